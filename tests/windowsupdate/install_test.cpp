// Download-and-install runs on a stand-in root: U1 ships an MSU (DISM), U2 a cab
// (the agent's installer), both fetched from a fake repository on 127.0.0.1.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "core/zarn_json.h"
#include "platform/clock.h"
#include "tests/fakes/fake_http_server.h"
#include "tests/support/test_support.h"
#include "windowsupdate/uzarnwua.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// Drives whole download-and-install runs and checks the returned ids, the stored status values,
// the journal of effects, the cache and the installed flags. The fixture publishes two files in a
// local repository and writes two update records that point to them; a test then picks a scenario,
// makes a driver and calls DownloadInstallUpdates. Scenario has to come before Driver in each
// test, and the driver has to be reset before Installed is asked, because the state file is
// written when the driver goes away.
constexpr const char* kU1 = "00000001-0000-4000-8000-000000000001";
constexpr const char* kU2 = "00000002-0000-4000-8000-000000000002";

class WuaInstallTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  // These depend on dir being declared before them.
  std::string P = dir / "p", S = dir / "s", B = dir / "b";
  fakes::FakeHttpServer http;
  platform::FakeClock clock;
  std::string msu, cab;

  void SetUp() override {
    setenv("ZARN_PLATFORM_ROOT", P.c_str(), 1);
    platform::SetClock(&clock);
    http.ServeFolder(S);
    test::WriteFile(B + "/zarn-get.ini", "[global]\nrepo_url=" + http.Url("/zarn") +
                                             "\n[zarnwua]\nscan_service=WU\nallowed_kbs=KB5000001,KB5000002\n");
    // Publishing comes before the records, whose URLs need the hashed names; the scratch file is
    // overwritten by the second call, which is harmless once the first copy is in the repository.
    msu = Publish("windows10.0-kb5000001-x64", ".msu", "msu bytes");
    cab = Publish("u2", ".cab", "cab bytes");
    Json u1 = {{"UpdateID", kU1}, {"Title", "U1"}, {"KBArticleIDs", {"5000001"}},
               {"Categories", {{{"Name", "Security Updates"}, {"Type", "UpdateClassification"}}}},
               {"DownloadContents", {"http://127.0.0.1:1/ms/" + msu}}};
    Json u2 = {{"UpdateID", kU2}, {"Title", "U2"}, {"KBArticleIDs", {"5000002"}},
               {"Categories", {{{"Name", "Security Updates"}, {"Type", "UpdateClassification"}}}},
               {"DownloadContents", {"http://127.0.0.1:1/ms/" + cab}}};
    test::WriteFile(P + "/wua/online.json", Json{{"2", Json::array({u1, u2})}}.dump());
  }
  void TearDown() override {
    // The clock is a member of the fixture, so the global pointer must be gone before the fixture
    // is.
    platform::SetClock(nullptr);
    unsetenv("ZARN_PLATFORM_ROOT");
  }
  std::string Publish(const std::string& stem, const std::string& ext, const std::string& content) {
    std::string tmp = dir / "content";
    test::WriteFile(tmp, content);
    std::string sha1 = test::Shell("sha1sum '" + tmp + "' | cut -c1-40");
    sha1.erase(sha1.find_last_not_of("\n") + 1);
    std::string name = stem + "_" + sha1 + ext;
    test::WriteFile(S + "/zarnwua/" + name, content);
    return name;
  }
  // Replaces the whole state file, so installed flags of an earlier run go too. The argument must
  // be JSON text, for example {} gives {"scenario":{}}.
  void Scenario(const std::string& scenario) { test::WriteFile(P + "/wua/state.json", R"({"scenario":)" + scenario + "}"); }
  std::unique_ptr<TZarnWUA> Driver() {
    auto wua = std::make_unique<TZarnWUA>(B + "/zarn-get.ini");
    wua->SetBaseDir(B);
    wua->SetDBPath(B + "/db.sqlite");
    wua->OnWuaStep = [](TZarnWUA&, const std::string&, const std::string&) {};
    return wua;
  }
  // Keys are the update id followed by a revision, such as kU1 with _1, so the id is compared as a
  // prefix. An update without an entry counts as not installed.
  bool Installed(const std::string& id) {
    Json state = ParseJson(test::ReadFile(P + "/wua/state.json"));
    for (auto& [k, v] : state["updates"].items())
      if (k.rfind(id, 0) == 0) return v["IsInstalled"].get<bool>();
    return false;
  }
  std::string Journal() { return test::ReadFile(P + "/wua/journal.jsonl"); }
};

TEST_F(WuaInstallTest, InstallRunStoresItsResults) {
  Scenario("{}");
  auto wua = Driver();
  TStringArray result;
  // With an empty id list both allowed updates are taken; DismCodes passes kU1 to limit the run to
  // one.
  wua->DownloadInstallUpdates(false, {}, false, result);
  EXPECT_EQ(result, (TStringArray{std::string(kU1) + "_1", std::string(kU2) + "_1"}));
  EXPECT_EQ(wua->GetStatusText("zarnwua.status"), "OK");
  EXPECT_EQ(wua->GetStatusParam("zarnwua.last_install_batch"),
            Json({std::string(kU1) + "_1", std::string(kU2) + "_1"}));
  EXPECT_EQ(wua->GetStatusText("zarnwua.last_install_result"), "Succeeded 0x00000000");
  EXPECT_EQ(wua->GetStatusText("zarnwua.last_install_reboot_required"), "0");
  std::string journal = Journal();
  // The journal is JSON, so the quotes inside the command line appear there with a backslash, and
  // the searched text has to contain those backslashes.
  EXPECT_NE(journal.find("\"" + P + "/system32/dism.exe\\\" /Online /Quiet /NoRestart /Add-Package /PackagePath:\\\"" +
                         wua->GetWuaCacheDir() + "/" + msu + "\\\""),
            std::string::npos)
      << journal;
  EXPECT_NE(journal.find("\"effect\":\"CopyToCache\",\"update\":\"" + std::string(kU2)), std::string::npos);
  // The MSU went after DISM, the cab after the cache copy.
  EXPECT_TRUE(fs::is_empty(wua->GetWuaCacheDir()));
  wua.reset();  // the stand-in writes its state when the driver lets it go
  EXPECT_TRUE(Installed(kU1));
  EXPECT_TRUE(Installed(kU2));
}

TEST_F(WuaInstallTest, DismCodes) {
  struct Row {
    const char* code;
    bool installed;
  };
  // The failure first: 3010 leaves a pending reboot, which wins over errors.
  for (const Row r : {Row{"\"800F081F\"", false}, Row{"0", true}, Row{"3010", true}, Row{"\"00240006\"", true},
                      Row{"\"80240017\"", true}}) {
    SCOPED_TRACE(r.code);
    Scenario(std::string(R"({"dism_add_code":)") + r.code + "}");
    auto wua = Driver();
    TStringArray result;
    wua->DownloadInstallUpdates(false, {kU1}, false, result);
    std::string cache = wua->GetWuaCacheDir();
    // A failed MSU stays in the cache, an installed one is deleted.
    EXPECT_EQ(fs::exists(cache + "/" + msu), !r.installed);
    if (!r.installed) {
      EXPECT_EQ(wua->GetStatusText("zarnwua.status"), "ERROR");
      // The message gives the code in decimal: 0x800F081F is 2147483648 + 985119 = 2148468767.
      EXPECT_EQ(wua->GetStatusText("zarnwua.error_msg"),
                "Failed to install MSU KB " + cache + "/" + msu + ", return code: 2148468767 Component Store corruption");
    }
    wua.reset();
    EXPECT_EQ(Installed(kU1), r.installed);
    // The failing row leaves its MSU behind; without this the next row would not start from an
    // empty cache.
    fs::remove_all(cache);
  }
}

TEST_F(WuaInstallTest, MissingFilesEndInErrorAndAreNotInstalled) {
  Scenario("{}");
  // SetUp has already written the record, so U2 still names a file that the repository no longer
  // has, while U1 is complete.
  fs::remove(S + "/zarnwua/" + cab);
  auto wua = Driver();
  std::vector<std::string> steps;
  // The callback keeps a reference to steps, which is declared after the driver and would be
  // destroyed first; the reset further down ends the driver while steps still exists.
  wua->OnWuaStep = [&](TZarnWUA&, const std::string&, const std::string& m) { steps.push_back(m); };
  TStringArray result;
  wua->DownloadInstallUpdates(false, {}, false, result);
  // A missing file for one update does not hold back the other: U1 is still installed, though the
  // run as a whole ends in ERROR.
  EXPECT_EQ(result, TStringArray{std::string(kU1) + "_1"});
  EXPECT_EQ(wua->GetStatusText("zarnwua.status"), "ERROR");
  wua.reset();
  EXPECT_FALSE(Installed(kU2));
  bool reported = false;
  for (const auto& s : steps) reported |= s.rfind("  ERROR 1 Missing files for update " + std::string(kU2), 0) == 0;
  EXPECT_TRUE(reported);
}

TEST_F(WuaInstallTest, AsyncInstallAbortedFromTheAgentThread) {
  // Three cab updates for the installer; the progress answer at index 1 aborts the rest.
  Json list = Json::array();
  for (int n = 2; n <= 4; ++n) {
    std::string name = Publish("u" + std::to_string(n), ".cab", "cab " + std::to_string(n));
    char id[64];
    // For n = 2 this gives 00000002-0000-4000-8000-000000000002, 36 characters, well within the
    // buffer.
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", n, n);
    list.push_back({{"UpdateID", id}, {"KBArticleIDs", {"500000" + std::to_string(n)}},
                    {"Categories", {{{"Name", "Security Updates"}, {"Type", "UpdateClassification"}}}},
                    {"DownloadContents", {"http://127.0.0.1:1/ms/" + name}}});
  }
  test::WriteFile(P + "/wua/online.json", Json{{"2", list}}.dump());
  // The ini from SetUp allows only KB5000001 and KB5000002; KB5000003 and KB5000004 need the
  // general allowance.
  test::WriteFile(B + "/zarn-get.ini", "[global]\nrepo_url=" + http.Url("/zarn") +
                                           "\n[zarnwua]\nscan_service=WU\ndefault_allow=1\n");
  Scenario("{}");
  auto wua = Driver();
  // The progress callback runs on another thread, so indexes and agent are touched only under this
  // lock.
  std::mutex lock;
  std::vector<int64_t> indexes;
  std::thread::id caller = std::this_thread::get_id(), agent;
  wua->OnInstallProgress = [&](int64_t index, int64_t count, int64_t, int64_t) {
    std::lock_guard g(lock);
    indexes.push_back(index);
    agent = std::this_thread::get_id();
    EXPECT_EQ(count, 3);
    // True asks for the abort: index 0 answers false and goes on, index 1 answers true, so index 2
    // is never reported.
    return index == 1;
  };
  TStringArray result;
  wua->DownloadInstallUpdates(false, {}, false, result);
  std::lock_guard g(lock);
  EXPECT_EQ(indexes, (std::vector<int64_t>{0, 1}));
  EXPECT_NE(agent, caller);
  EXPECT_NE(Journal().find("\"effect\":\"RequestAbort\""), std::string::npos);
  // One result for each update in order: the two that reported progress share a code, and the
  // third, whose turn did not come, has a different one.
  EXPECT_NE(Journal().find("\"results\":[2,2,5]"), std::string::npos) << Journal();
  EXPECT_EQ(wua->GetStatusText("zarnwua.status"), "ERROR");
  EXPECT_EQ(wua->GetStatusText("zarnwua.last_install_result").rfind("Aborted", 0), 0u);
}

}  // namespace
}  // namespace zarn
