// Scans of a fixture catalogue served over HTTP into a real SQLite file, with the
// agent's stand-in root read back afterwards.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "core/jynlogging.h"
#include "core/wmi.h"
#include "core/zarn_json.h"
#include "packages/uzarndb.h"
#include "platform/clock.h"
#include "tests/fakes/fake_http_server.h"
#include "tests/support/test_support.h"
#include "windowsupdate/uzarnwua.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// Called with the platform root and the served folder, it fills both; --catalogue replaces the
// built-in list of updates.
std::string Script() { return test::SourceDir() + "/tests/fixtures/wua/make_wua_root.py"; }

// Keeps just the 64 hex digits and drops the file name, so that sums of files at different paths
// can be compared.
std::string Sha256(const std::string& file) { return test::Shell("sha256sum '" + file + "' | cut -c1-64"); }

// Gives each test its own platform root (P), web server folder (S) and base directory (B). A scan
// reads the ini file in B, fetches the catalogue over HTTP from S, sets hidden flags in P and
// stores its results in the database under B. The helpers then read these files directly, not
// through the driver.
class WuaScanTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Members are initialised in the order of declaration, so dir must stay above these paths.
  std::string P = dir / "p", S = dir / "s", B = dir / "b";
  fakes::FakeHttpServer http;
  std::vector<std::string> steps;

  // The script has to run before the folder is served. A failed assert here makes gtest skip the
  // test body, so no test runs on a half-built root.
  void SetUp() override {
    setenv("ZARN_PLATFORM_ROOT", P.c_str(), 1);
    std::string out = test::Shell("python3 " + Script() + " " + P + " " + S);
    ASSERT_TRUE(fs::exists(S + "/zarnwua/wsusscn2.cab")) << out;
    http.ServeFolder(S);
    WriteIni("");
  }
  void TearDown() override { unsetenv("ZARN_PLATFORM_ROOT"); }

  // Replaces the whole file. extra comes last and so belongs to the [zarnwua] section. With these
  // lists updates 2 and 4 are allowed and 3 is forbidden.
  void WriteIni(const std::string& extra) {
    test::WriteFile(B + "/zarn-get.ini", "[global]\nrepo_url=" + http.Url("/zarn") +
                                             "\n[zarnwua]\nallowed_kbs=KB1000002,KB1000004\nforbidden_kbs=KB1000003\n" +
                                             extra);
  }
  std::string DbPath() { return B + "/private/db/zarndb.sqlite"; }
  // Builds a new driver on each call, so two scans share only what is on disk. The step messages
  // of all drivers collect in the fixture's steps until a test clears them.
  std::unique_ptr<TZarnWUA> Driver() {
    auto wua = std::make_unique<TZarnWUA>(B + "/zarn-get.ini");
    wua->SetBaseDir(B);
    wua->SetDBPath(DbPath());
    wua->OnWuaStep = [this](TZarnWUA&, const std::string&, const std::string& m) { steps.push_back(m); };
    return wua;
  }
  Json State() { return ParseJson(test::ReadFile(P + "/wua/state.json")); }
  // Updates are keyed by id, and the number forms its first eight hex digits: 3 looks for
  // "00000003-". A missing update fails the test outright, as a bare false could satisfy an
  // EXPECT_FALSE.
  bool Hidden(const Json& state, int n) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%08x-", n);
    for (auto& [k, v] : state["updates"].items())
      if (k.rfind(prefix, 0) == 0) return v["IsHidden"].get<bool>();
    ADD_FAILURE() << "no update " << n;
    return false;
  }
  // Asks the sqlite3 tool rather than the driver. Its output ends in a newline, which is why plain
  // texts are compared with "\n"; a missing row gives an empty string.
  std::string Param(const std::string& name) {
    return test::Shell("sqlite3 '" + DbPath() + "' \"select value from zarn_params where name='" + name + "'\"");
  }
  int Count(const std::string& method, const std::string& path) {
    int n = 0;
    for (const auto& r : http.Log())
      if (r.method == method && r.path == path) ++n;
    return n;
  }
  bool HasStep(const std::string& prefix) {
    for (const auto& s : steps)
      if (s.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

TEST_F(WuaScanTest, ScanStoresParamsHidesAndKeepsTheCacheFresh) {
  TScanCounts counts = Driver()->ScanUpdatesStatus(false);
  EXPECT_EQ(counts.installed, 1);
  EXPECT_EQ(counts.pending, 2);
  EXPECT_EQ(counts.discarded, 1);
  EXPECT_EQ(Param("zarnwua.status"), "PENDING_UPDATES\n");
  Json updates = ParseJson(Param("zarnwua.updates"));
  // An assert, since the lines below index into the array.
  ASSERT_EQ(updates.size(), 4u);
  for (const auto& u : updates) EXPECT_EQ(u.size(), 26u);
  EXPECT_EQ(updates[0].begin().key(), "update_id");
  Json records = ParseJson(Param("zarnwua.updates_localstatus"));
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0]["status"], "OK");
  EXPECT_EQ(records[0]["install_date"], "2024-02-01T08:00:00");
  EXPECT_EQ(records[2]["status"], "DISCARDED");
  Json state = State();
  // Hiding follows the verdict both ways: forbidden update 3 becomes hidden, and allowed update 4
  // loses the flag it starts with.
  EXPECT_TRUE(Hidden(state, 3));
  EXPECT_FALSE(Hidden(state, 4));
  std::string cab = B + "/private/cache/wua/wsusscn2.cab";
  ASSERT_TRUE(fs::exists(cab));
  EXPECT_EQ(Sha256(cab), Sha256(S + "/zarnwua/wsusscn2.cab"));
  EXPECT_EQ(Count("GET", "/zarnwua/wsusscn2.cab"), 1);

  // Second run: only HEAD requests for the cab; the forbidden update stays hidden.
  http.ClearLog();
  // The second driver writes to the same list, and messages of the first scan would spoil the
  // checks below.
  steps.clear();
  counts = Driver()->ScanUpdatesStatus(false);
  EXPECT_EQ(counts.discarded, 1);
  EXPECT_EQ(Count("GET", "/zarnwua/wsusscn2.cab"), 0);
  // How many HEAD requests are made is left open; what counts is that the file was checked but not
  // fetched.
  EXPECT_GE(Count("HEAD", "/zarnwua/wsusscn2.cab"), 1);
  EXPECT_TRUE(HasStep("wsusscn2.cab file unchanged"));
  EXPECT_FALSE(HasStep("Disable"));
  EXPECT_TRUE(Hidden(State(), 3));
  // The history the stand-in wrote back with the flags still dates the installed update.
  EXPECT_EQ(State()["history"].size(), 1u);
  EXPECT_EQ(ParseJson(Param("zarnwua.updates_localstatus"))[0]["install_date"], "2024-02-01T08:00:00");
}

TEST_F(WuaScanTest, StoredStatusAndSummary) {
  auto wua = Driver();
  wua->ScanUpdatesStatus(false);
  Json status = wua->GetStoredStatus();
  EXPECT_EQ(status["status"], "PENDING_UPDATES");
  EXPECT_TRUE(status["enabled"].get<bool>());
  EXPECT_TRUE(status["last_scan_duration"].is_number_integer());
  // Null because a scan installs nothing, even though update 1 has an install_date of its own from
  // the history.
  EXPECT_TRUE(status["last_install_date"].is_null());
  EXPECT_TRUE(status["rules_packages"].is_array());
  EXPECT_EQ(status["settings"]["scan_service"], "OFFLINE");
  Json summary = wua->GetSummaryStatus();
  // The summary adds the pending and discarded counts but does not mention the installed update.
  EXPECT_EQ(summary["status"], "PENDING_UPDATES, 2 pending, 1 discarded");
}

TEST_F(WuaScanTest, SetParamEventLeavesTheFileAndSeesTheVerdict) {
  Driver()->ScanUpdatesStatus(false);  // creates the file
  std::string before = Sha256(DbPath());
  auto wua = Driver();
  std::vector<std::pair<std::string, Json>> written;
  // With a handler set, values go to it instead of the database. Comparing the sum of the whole
  // file shows that the second scan wrote nothing there.
  wua->SetOnZarnDBSetParam([&](const std::string& n, const Json& v) { written.emplace_back(n, v); });
  wua->ScanUpdatesStatus(false);
  EXPECT_EQ(Sha256(DbPath()), before);
  std::string last;
  // Later entries overwrite earlier ones, so the check sees the final status and not one stored on
  // the way.
  for (const auto& [n, v] : written)
    if (n == "zarnwua.status") last = v.get<std::string>();
  EXPECT_EQ(last, "PENDING_UPDATES");
  // Reads see the values written through the event.
  EXPECT_EQ(wua->GetStoredStatus()["status"], "PENDING_UPDATES");
}

TEST_F(WuaScanTest, TamperedCatalogueIsRefusedAndTheCacheKept) {
  Driver()->ScanUpdatesStatus(false);
  std::string cab = B + "/private/cache/wua/wsusscn2.cab";
  std::string cachedSum = Sha256(cab);
  // The server's cab changes but its .sha1 does not match.
  std::string served = S + "/zarnwua/wsusscn2.cab";
  {
    // Opening for both reading and writing patches one byte in place and keeps the size. The inner
    // block closes the stream before touch, as a late flush would reset the file time.
    std::fstream f(served, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(60);
    f.put('\x5a');
  }
  // A newer date is needed to make the driver download at all. With the old one the cached cab
  // could count as current, and the checksum would never be tested.
  test::Shell("touch -d '+1 min' '" + served + "'");
  EXPECT_ANY_THROW(Driver()->ScanUpdatesStatus(false));
  EXPECT_EQ(Sha256(cab), cachedSum);
  // The download is kept beside the cached cab under this name, and a refused one must not stay
  // there.
  EXPECT_FALSE(fs::exists(cab + ".new"));
  EXPECT_EQ(Param("zarnwua.status"), "PENDING_UPDATES\n");  // failed before the scan began

  // A .sha1 of 39 hex digits.
  test::WriteFile(served + ".sha1", std::string(39, 'a') + "\n");
  try {
    Driver()->ScanUpdatesStatus(false);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), http.Url("/zarnwua/wsusscn2.cab") + ".sha1 is not sha1: " + std::string(39, 'a'));
  }
}

TEST_F(WuaScanTest, SigntoolRefusalKeepsTheOldCatalogue) {
  Driver()->ScanUpdatesStatus(false);
  std::string cab = B + "/private/cache/wua/wsusscn2.cab";
  std::string cachedSum = Sha256(cab);
  // A shell script under the tool's name; the exit code 1 is what counts as refusal.
  test::WriteFile(B + "/utils/signtool.exe", "#!/bin/sh\necho \"bad signature on $3\" >&2\nexit 1\n");
  // The file is run as a program, so it needs the execute bit.
  fs::permissions(B + "/utils/signtool.exe", fs::perms::owner_all);
  // Only the date changes. Content and .sha1 still match, so the checksum passes and the signature
  // is the check that fails.
  test::Shell("touch -d '+1 min' '" + S + "/zarnwua/wsusscn2.cab'");
  http.ClearLog();
  EXPECT_ANY_THROW(Driver()->ScanUpdatesStatus(false));
  // One GET proves that the error came after the download and not before it.
  EXPECT_EQ(Count("GET", "/zarnwua/wsusscn2.cab"), 1);
  EXPECT_EQ(Sha256(cab), cachedSum);
  EXPECT_FALSE(fs::exists(cab + ".new"));
  // Next run downloads again.
  http.ClearLog();
  EXPECT_ANY_THROW(Driver()->ScanUpdatesStatus(false));
  // The refused file left nothing behind that could pass for a current copy; otherwise this run
  // would skip the download.
  EXPECT_EQ(Count("GET", "/zarnwua/wsusscn2.cab"), 1);
}

TEST_F(WuaScanTest, FailedSearchStoresError) {
  Json state = State();
  // Added to the state that was read, so the updates in the file are kept when it is written back.
  state["scenario"] = {{"search_error", "0x8024402C"}};
  test::WriteFile(P + "/wua/state.json", state.dump());
  // The error reaches the caller, but status and message are stored first, as the next two checks
  // show.
  EXPECT_THROW(Driver()->ScanUpdatesStatus(false), EOleSysError);
  EXPECT_EQ(Param("zarnwua.status"), "ERROR\n");
  EXPECT_EQ(Param("zarnwua.error_msg").rfind("0x8024402C \"Same as ERROR_WINHTTP_NAME_NOT_RESOLVED", 0), 0u);
}

TEST_F(WuaScanTest, RulesPackagesWithEscapingUuidsAreSkipped) {
  Driver()->ScanUpdatesStatus(false);  // creates the database
  const char* bad[] = {"../../x", "..\\x", "C:x", "a/../../b", "/abs"};
  std::string plain = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  // Adds an installed package of section wsus. The order number becomes the last digit of the
  // date, 1 giving 2024-01-01, so it must stay below 10.
  auto add = [&](const std::string& uuid, int order) {
    test::Shell("sqlite3 '" + DbPath() + "' \"insert into zarn_localstatus(package_uuid,package,version,section," +
                "install_status,install_date) values ('" + uuid + "','pkg" + std::to_string(order) + "','1','wsus','OK','2024-01-0" +
                std::to_string(order) + "')\"");
  };
  int n = 1;
  for (const char* uuid : bad) add(uuid, n++);
  add(plain, n);
  const std::string allowAll = R"({"allowed_kbs":["KB1000003"],"default_allow":true})";
  // The directory has to exist for "a/../../b" to resolve on disk. From private/persistent it
  // leads to private/b, where one of the files below is placed.
  fs::create_directories(B + "/private/persistent/a");
  // These are the places the bad uuids would lead to, "../../x" for example to B/x. If one of the
  // files were read, KB1000003 would show up in the allowed list checked below.
  for (const std::string& target : {B + "/x", B + "/private/persistent/..\\x", B + "/private/persistent/C:x",
                                   B + "/private/b"})
    test::WriteFile(target + "/zarnwua_rules.json", allowAll);
  // The one well-formed uuid adds KB1000099, which matches no update. The counts therefore stay as
  // in a plain scan, and only the rules list shows that the file was read.
  test::WriteFile(B + "/private/persistent/" + plain + "/zarnwua_rules.json", R"({"allowed_kbs":["KB1000099"]})");
  std::string applied;
  SetupLogging("TZarnwuaLog", "info", "zarnwua", applied, dir / "log");
  auto wua = Driver();
  TScanCounts counts = wua->ScanUpdatesStatus(false);
  EXPECT_EQ(counts.pending, 2);
  EXPECT_EQ(counts.discarded, 1);
  EXPECT_EQ(wua->GetRules().allowed_kbs, (TStringArray{"KB1000002", "KB1000004", "KB1000099"}));
  // The stored list names all six packages, including the five whose directories were refused.
  EXPECT_EQ(ParseJson(Param("zarnwua.rules_packages")).size(), 6u);
  // The log is read from disk, so buffered lines must be written out first.
  ZarnwuaLog().Flush();
  std::string log = test::ReadFile(dir / "log/zarnwua.log");
  int warnings = 0;
  for (size_t at = log.find("Bad persistent dir for package "); at != std::string::npos;
       at = log.find("Bad persistent dir for package ", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 5) << log;
  // Detaches the log from this test's temporary directory, which is about to be removed.
  ZarnwuaLog().Apply({});
}

TEST_F(WuaScanTest, SupersedenceCycleAndDeepChainEnd) {
  // A <-> B, and a chain of 17 levels under C0.
  Json catalogue = Json::array();
  auto rec = [](const std::string& id, std::vector<std::string> sup) {
    return Json{{"UpdateID", id}, {"RevisionNumber", 1}, {"Title", id}, {"KBArticleIDs", Json::array()},
                {"SupersededUpdateIDs", sup}};
  };
  catalogue.push_back(rec("A", {"B"}));
  catalogue.push_back(rec("B", {"A"}));
  // C0 names C1 and so on down to C17, which names nothing. That makes 17 steps from C0, past the
  // limit of 15.
  for (int i = 0; i <= 17; ++i)
    catalogue.push_back(rec("C" + std::to_string(i), i < 17 ? std::vector<std::string>{"C" + std::to_string(i + 1)}
                                                           : std::vector<std::string>{}));
  test::WriteFile(dir / "catalogue.json", catalogue.dump());
  // Builds the root again over the one from SetUp, this time from the catalogue written above.
  test::Shell("python3 " + Script() + " " + P + " " + S + " --catalogue " + (dir / "catalogue.json"));
  // These records have no KB numbers, so the KB lists cannot decide and the default has to allow
  // them.
  WriteIni("default_allow=1\ninclude_potentially_superseded_updates=1\n");
  auto wua = Driver();
  wua->ScanUpdatesStatus(false);
  int depthSteps = 0;
  for (const auto& s : steps)
    if (s.rfind("SetStatusSupersed error. More than 15 recursion levels for ", 0) == 0) ++depthSteps;
  // At least one, as a walk from C1 still has 16 steps below it and can hit the limit as well.
  EXPECT_GE(depthSteps, 1);
  Json records = ParseJson(Param("zarnwua.updates_localstatus"));
  std::map<std::string, std::string> status;
  for (const auto& r : records) status[r["update_id"]] = r["status"];
  EXPECT_EQ(status["A_1"], "SUPERSEDED");
  EXPECT_EQ(status["B_1"], "SUPERSEDED");
  EXPECT_EQ(status["C1_1"], "SUPERSEDED");
  // C16 lies too deep for a walk from C0 but is still marked, since entries nearer to it, such as
  // C15, lead there too.
  EXPECT_EQ(status["C16_1"], "SUPERSEDED");
}

TEST_F(WuaScanTest, HostileCatalogueMemberIsRefused) {
  // 300 MB of zeros compress to a small cabinet whose member is declared too large.
  std::string member = dir / "catalogue.json";
  test::Shell("truncate -s 300M '" + member + "'");
  std::string cab = dir / "hostile.cab";
  test::Shell("gcab -c -z -n '" + cab + "' '" + member + "'");
  // The large file is no longer needed once packed; only the cabinet is read.
  fs::remove(member);
  try {
    platform::ReadWuaCabinet(cab);
    ADD_FAILURE() << "read";
  } catch (const platform::EWuaError& e) {
    EXPECT_EQ(e.Code(), platform::WU_E_INVALID_FILE);
  }
  // Begins with the cabinet signature, so looking at the first four bytes is not enough to refuse
  // it.
  test::WriteFile(dir / "notcab.cab", "MSCF but not really");
  EXPECT_THROW(platform::ReadWuaCabinet(dir / "notcab.cab"), platform::EWuaError);
}

TEST_F(WuaScanTest, AsyncSearchReportsProgressOnTheClock) {
  Json state = State();
  // On the fake clock a search of 12 seconds is unfinished at the polls at 5 and 10 and done at
  // 15. No real time passes.
  state["scenario"] = {{"search_time", 12}};
  test::WriteFile(P + "/wua/state.json", state.dump());
  platform::FakeClock clock;
  platform::SetClock(&clock);
  auto wua = Driver();
  std::vector<double> progress;
  wua->OnSearchProgress = [&](bool, int64_t, double p) {
    progress.push_back(p);
    return false;
  };
  wua->ScanUpdatesStatus(false);
  platform::SetClock(nullptr);
  // -1, three polls of 5 s at 5*100/300 percent each, then 100.
  ASSERT_EQ(progress.size(), 5u);
  EXPECT_EQ(progress.front(), -1);
  EXPECT_NEAR(progress[3], 5.0, 0.01);
  EXPECT_EQ(progress.back(), 100);

  // A true answer stops the search.
  auto stopped = Driver();
  stopped->OnSearchProgress = [](bool, int64_t, double) { return true; };
  try {
    stopped->ScanUpdatesStatus(false);
    ADD_FAILURE() << "no stop";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Stop requested");
  }
  // A requested stop is stored like any other failure and replaces the status left by the first
  // scan.
  EXPECT_EQ(Param("zarnwua.status"), "ERROR\n");
}

TEST_F(WuaScanTest, DisabledDriverChangesNothingInTheFirstPass) {
  // The allow and forbid lists stay in the file, so the difference from a normal scan comes from
  // this switch alone.
  WriteIni("enabled=0\n");
  auto wua = Driver();
  TScanCounts counts = wua->ScanUpdatesStatus(false);
  EXPECT_EQ(counts.installed + counts.pending + counts.discarded, 0);
  // The final hiding still applies: no verdict hid the forbidden one, the hidden one stays discarded.
  Json state = State();
  // The reverse of a normal scan: update 3 stays visible and update 4 keeps the hidden flag it
  // started with.
  EXPECT_FALSE(Hidden(state, 3));
  EXPECT_TRUE(Hidden(state, 4));
}

TEST(WuaCriteria, GrammarSubset) {
  test::TempDir root;
  setenv("ZARN_PLATFORM_ROOT", root.path().c_str(), 1);
  // The outer key is the server selection, so a searcher set to 2 sees these two updates.
  test::WriteFile(root / "wua/online.json",
                  R"({"2":[{"UpdateID":"s","Type":"Software"},{"UpdateID":"d","Type":"Driver"}]})");
  auto session = platform::CreateUpdateSession();
  auto searcher = session->CreateUpdateSearcher();
  searcher->ServerSelection = 2;
  // In the third row the bracket finds d and the part after "or" finds s, which makes two. The
  // last row is valid but matches neither entry, and that gives an empty result and no error.
  const std::pair<const char*, size_t> ok[] = {
      {"Type='Software' or Type='Driver'", 2}, {"IsInstalled=0 and Type!='Driver'", 1},
      {"(IsHidden=0 and Type='Driver') or UpdateID='s'", 2}, {"RevisionNumber=2", 0}};
  for (const auto& [criteria, n] : ok) EXPECT_EQ(searcher->Search(criteria).size(), n) << criteria;
  // Refused are an "or" inside a bracket joined by "and", an unknown property, "!=" on
  // IsInstalled, an unknown type and a dangling "and".
  for (const char* bad : {"Type='Software' and (IsInstalled=0 or IsHidden=0)", "Title='x'", "IsInstalled!=0",
                          "Type='Other'", "IsInstalled=0 and"}) {
    try {
      searcher->Search(bad);
      ADD_FAILURE() << bad;
    } catch (const platform::EWuaError& e) {
      EXPECT_EQ(e.Code(), platform::WU_E_INVALID_CRITERIA) << bad;
    }
  }
  // Selection 3 looks the server up by ServiceID. The criteria are valid, so the error can only
  // come from the unknown service.
  searcher->ServerSelection = 3;
  searcher->ServiceID = "unknown";
  try {
    searcher->Search("IsInstalled=0");
    ADD_FAILURE();
  } catch (const platform::EWuaError& e) {
    EXPECT_EQ(e.Code(), platform::WU_E_NO_SERVICE);
  }
  unsetenv("ZARN_PLATFORM_ROOT");
}

}  // namespace
}  // namespace zarn
