// The Python module zarnlicences.pyzarnwua driven by a script run by zarn-get, on a
// stand-in root whose U1 ships an MSU (DISM) and U2 a cab (the agent's installer).
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "core/zarn_json.h"
#include "tests/fakes/fake_http_server.h"
#include "tests/python/python_home.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// Runs a Python script through the zarn-get program in a child process and judges the Python
// module by the lines that the script prints. SetUp builds a Python home in the base folder,
// publishes an MSU and a cab in a local repository, and writes the update records, the ini and a
// stopped service. Run stores the script, starts the program with a small environment that names
// those folders, and returns its output. State therefore passes between the test and the script
// only through files, the environment and standard output.
class PyZarnWuaTest : public ::testing::Test {
 protected:
  // First member on purpose: the four paths are built from it, and the folder outlives the server.
  test::TempDir dir;
  std::string P = dir / "p", S = dir / "s", B = dir / "b", T = dir / "t";
  fakes::FakeHttpServer http;

  void SetUp() override {
    // Both folders are made up front, before the Python home is placed in one and the first
    // scratch file in the other.
    fs::create_directories(B);
    fs::create_directories(T);
    test::MakePythonHome(B);
    http.ServeFolder(S);
    test::WriteFile(B + "/zarn-get.ini", "[global]\nrepo_url=" + http.Url("/zarn") +
                                             "\n[zarnwua]\nscan_service=WU\nallowed_kbs=KB5000001,KB5000002\n");
    Json list = Json::array();
    // Publish runs while the list is being built, so each file is in the repository before a
    // record names it. Both tuples have the same element types, which a braced list in a range
    // loop requires.
    for (const auto& [id, kb, file] : {std::tuple{"00000001-0000-4000-8000-000000000001", "5000001",
                                                  Publish("windows10.0-kb5000001-x64", ".msu")},
                                       std::tuple{"00000002-0000-4000-8000-000000000002", "5000002",
                                                  Publish("u2", ".cab")}})
      list.push_back({{"UpdateID", id}, {"KBArticleIDs", {kb}},
                      {"Categories", {{{"Name", "Security Updates"}, {"Type", "UpdateClassification"}}}},
                      {"DownloadContents", {"http://127.0.0.1:1/ms/" + file}}});
    test::WriteFile(P + "/wua/online.json", Json{{"2", list}}.dump());
    // The service starts stopped and disabled, so the script can see it started inside the context
    // manager and put back afterwards.
    test::WriteFile(P + "/services.json", R"({"wuauserv":{"state":1,"start_type":4}})");
  }
  std::string Publish(const std::string& stem, const std::string& ext) {
    // The content is made from the stem, which gives the two files different hashes.
    std::string content = stem + " bytes";
    test::WriteFile(T + "/content", content);
    std::string sha1 = test::Shell("sha1sum '" + T + "/content' | cut -c1-40");
    // Cuts the newline that the shell command leaves after the hash; it would otherwise end up in
    // the file name.
    sha1.erase(sha1.find_last_not_of("\n") + 1);
    test::WriteFile(S + "/zarnwua/" + stem + "_" + sha1 + ext, content);
    return stem + "_" + sha1 + ext;
  }
  test::ProcessResult Run(const std::string& script) {
    test::WriteFile(T + "/t.py", script);
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/bin:/bin"}, {"HOME", T}, {"ZARNBASEDIR", B}, {"ZARN_PLATFORM_ROOT", P}};
    // The child does not inherit the test's environment, so sanitizer options are passed on when
    // they are set.
    for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char* v = std::getenv(k)) env[k] = v;
    return test::RunProgram({test::BinaryDir() + "/zarn-get", T + "/t.py"}, env);
  }
};

// One script covers the module in sequence, since later steps build on earlier ones: the scan
// counts 2 installed only because the install came first. Bad arguments must raise and leave the
// module usable. A step callback that calls free_instance during a scan must be told that the
// instance is busy, while the same call between runs succeeds.
TEST_F(PyZarnWuaTest, InstallWithProgressFromTheAgentThreadAndMisuse) {
  // Lines meant for the test begin with "> ". Threads, busy messages and parameter names are
  // gathered in lists or sets and printed sorted or as a yes or no, because their number and order
  // may differ from run to run.
  test::ProcessResult r = Run(R"(import threading, zarnlicences
w = zarnlicences.pyzarnwua
main = threading.get_ident()
seen = []
w.set_on_wua_step(lambda label, message: None)
def progress(index, count, current, overall):
    seen.append(threading.get_ident())
    return False
w.set_install_progress_callback(progress)
for bad in (lambda: w.set_install_progress_callback(5), lambda: w.scan_updates_status(update_ids="x")):
    try:
        bad()
    except Exception as e:
        print("> refused:", e)
try:
    w.set_loglevel("debug", "x")
except TypeError:
    print("> refused: TypeError")
keys = w.install_updates()
print("> keys:", sorted(keys))
print("> progress on another thread:", bool(seen) and main not in seen)
steps = []
def step(label, message):
    try:
        w.free_instance()
    except Exception as e:
        steps.append(str(e))
w.set_on_wua_step(step)
print("> counts:", w.scan_updates_status())
print("> busy:", sorted(set(steps)))
print("> status:", w.stored_zarnwua_status()["status"])
w.free_instance()
class Zarn:
    config_filename = zarn_base_dir = dbpath = persistent_root_dir = None
    zarnwua_enabled = 1
w.update_from_zarn(Zarn())
params = set()
w.set_on_zarndb_setparam(lambda name, value: params.add((name, type(value).__name__)))
w.scan_updates_status()
print("> setparam:", sorted(p for p in params if p[0] in ("zarnwua.status", "zarnwua.last_scan_duration", "zarnwua.updates")))
print("> rescan needed:", w.check_rescan_needed())
w.free_instance()
import json, os
try:
    with w.PyWuaContextManager() as m:
        print("> in the block:", m is w, json.load(open(os.environ["ZARN_PLATFORM_ROOT"] + "/services.json"))["wuauserv"]["state"])
        raise ValueError("x")
except ValueError as e:
    print("> raised:", e)
service = json.load(open(os.environ["ZARN_PLATFORM_ROOT"] + "/services.json"))["wuauserv"]
print("> service after:", service["start_type"], service["state"])
print("> runtime:", callable(w.sys_path), w.__doc__)
)");
  // If the script failed, its lines would be incomplete, so the test ends here and shows both
  // streams.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The script's own lines; the downloads print their progress too.
  std::vector<std::string> lines;
  // Keeps the marked lines and cuts the two marker characters, so "> status: OK" becomes "status:
  // OK".
  for (const auto& l : test::Lines(r.out))
    if (l.rfind("> ", 0) == 0) lines.push_back(l.substr(2));
  // The whole list is compared, so a missing, extra or moved line fails. The service lines belong
  // together: state 4 inside the block, then start type 4 and state 1 once the ValueError has left
  // it, the same values as SetUp wrote.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "refused: Callback must be None or callable", "refused: Invalid value for list argument",
                "refused: TypeError",
                "keys: ['00000001-0000-4000-8000-000000000001_1', '00000002-0000-4000-8000-000000000002_1']",
                "progress on another thread: True", "counts: {'installed': 2, 'pending': 0, 'discarded': 0}",
                "busy: ['pyzarnwua instance busy']", "status: OK",
                "setparam: [('zarnwua.last_scan_duration', 'int'), ('zarnwua.status', 'str'), ('zarnwua.updates', 'list')]",
                "rescan needed: False", "in the block: True 4", "raised: x",
                "service after: 4 1", "runtime: True Module to represent Zarn WUA client as python methods"}))
      << r.err;
}

}  // namespace
}  // namespace zarn
