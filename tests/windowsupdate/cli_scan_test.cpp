// zarn-get zarnwua-scan2 as a separate process with a scrubbed environment.
#include <filesystem>

#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "core/zarn_json.h"
#include "tests/fakes/fake_http_server.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// Starts the zarn-get program once for each table row, with its own platform root, base folder and
// local HTTP server, then checks the exit status, the printed JSON and the values left in the
// sqlite parameter table. A row can put a scenario into state.json between the making of the root
// and the run. A row that expects a failing status ends after the error message check, so its
// counts are not compared.
struct CliRow {
  const char* name;
  const char* scenario;  // state.json "scenario", or ""
  int status;
  int installed, pending, discarded;
  const char* storedStatus;
};

TEST(WuaCli, Scan2PrintsTheCounts) {
  const CliRow rows[] = {
      {"fixture", "", 0, 1, 2, 1, "PENDING_UPDATES"},
      {"search error", R"({"search_error":"0x8024402C"})", 224, 0, 0, 0, "ERROR"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    std::string P = dir / "p", S = dir / "s", B = dir / "b";
    test::Shell("python3 " + test::SourceDir() + "/tests/fixtures/wua/make_wua_root.py " + P + " " + S);
    // The root already has a state.json at this point, so the scenario is added to it and the
    // other keys are kept.
    if (*row.scenario) {
      Json state = ParseJson(test::ReadFile(P + "/wua/state.json"));
      state["scenario"] = ParseJson(row.scenario);
      test::WriteFile(P + "/wua/state.json", state.dump());
    }
    fakes::FakeHttpServer http;
    http.ServeFolder(S);
    test::WriteFile(B + "/zarn-get.ini", "[global]\nrepo_url=" + http.Url("/zarn") +
                                             "\n[zarnwua]\nallowed_kbs=KB1000002,KB1000004\nforbidden_kbs=KB1000003\n");
    std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}, {"ZARN_PLATFORM_ROOT", P},
                                              {"ZARNBASEDIR", B}, {"HOME", B}};
    // The child gets just the variables in this map, so sanitizer options have to be carried over
    // by name; one that is not set is left out.
    for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char* v = std::getenv(k)) env[k] = v;
    test::ProcessResult r = test::RunProgram({test::BinaryDir() + "/zarn-get", "--json", "zarnwua-scan2"}, env);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    std::string db = B + "/private/db/zarndb.sqlite";
    // The sqlite3 tool ends its output with a newline, hence the one added to the expected text.
    EXPECT_EQ(test::Shell("sqlite3 '" + db + "' \"select value from zarn_params where name='zarnwua.status'\""),
              std::string(row.storedStatus) + "\n");
    if (row.status != 0) {
      std::string msg =
          test::Shell("sqlite3 '" + db + "' \"select value from zarn_params where name='zarnwua.error_msg'\"");
      EXPECT_EQ(msg.rfind("0x8024402C \"Same as ERROR_WINHTTP_NAME_NOT_RESOLVED", 0), 0u) << msg;
      continue;
    }
    Json doc = ParseJson(test::Lines(r.out).at(0));
    const Json& result = doc["result"];
    EXPECT_EQ(result["installed"], row.installed);
    EXPECT_EQ(result["pending"], row.pending);
    EXPECT_EQ(result["discarded"], row.discarded);
    EXPECT_EQ(result["status"]["status"], row.storedStatus);
    Json updates = ParseJson(
        test::Shell("sqlite3 '" + db + "' \"select value from zarn_params where name='zarnwua.updates'\""));
    // The stored list holds all updates, whatever their state: 1 installed + 2 pending + 1
    // discarded = 4.
    EXPECT_EQ(updates.size(), 4u);
  }
}

}  // namespace
}  // namespace zarn
