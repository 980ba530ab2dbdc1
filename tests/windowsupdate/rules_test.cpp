// Settings, rules, repository URL, result texts and the service context.
#include <cstdlib>
#include <ctime>

#include <sstream>

#include <gtest/gtest.h>

#include "core/zarn_json.h"
#include "packages/uZarnRepo.h"
#include "platform/clock.h"
#include "platform/services.h"
#include "tests/support/test_support.h"
#include "windowsupdate/uzarnwua.h"

namespace zarn {
namespace {

// An update held in memory. Rule and delay checks read what they need from data, so a test changes
// an outcome only through that struct. The state getters other than IsHidden answer a constant
// false, and SetIsHidden is the one setter that stores anything.
struct FakeUpdate : platform::IUpdate {
  platform::WuaUpdateData data;
  bool hidden = false;
  const platform::WuaUpdateData& Data() const override { return data; }
  bool IsInstalled() const override { return false; }
  bool IsHidden() const override { return hidden; }
  bool IsDownloaded() const override { return false; }
  bool IsPresent() const override { return false; }
  void SetIsHidden(bool h) override { hidden = h; }
  std::vector<std::shared_ptr<platform::IUpdate>> BundledUpdates() const override { return {}; }
  void CopyToCache(const std::vector<std::string>&) override {}
  void AcceptEula() override {}
};

// The fixed id and revision 7 join to "aaaa-1_7", the full form used in the rule rows. KB numbers
// go in without their prefix: {"1"} is what the list entry "KB1" matches.
FakeUpdate MakeUpdate(std::vector<std::string> kbs, std::vector<platform::WuaCategory> cats = {},
                      std::string severity = "") {
  FakeUpdate u;
  u.data.UpdateID = "aaaa-1";
  u.data.RevisionNumber = 7;
  u.data.KBArticleIDs = std::move(kbs);
  u.data.Categories = std::move(cats);
  u.data.MsrcSeverity = std::move(severity);
  return u;
}

struct RuleRow {
  const char* name;
  const char* rules;  // JSON merged into empty rules
  FakeUpdate update;
  bool allowed;
};

// Pins the order of precedence. A forbidden entry wins over an allowed one of another kind, but
// KBs are taken in turn: with KBs 1 and 2, allowed KB1 settles the verdict before forbidden KB2 is
// looked at. Bare ids work one way only, as "aaaa-1" forbids revision 7 while allowing needs
// "aaaa-1_7". Of the products only the first category counts, whereas any classification may
// match.
TEST(WuaRules, VerdictTable) {
  const platform::WuaCategory prodA{"A", "Product"}, prodB{"B", "Product"}, secu{"Security", "UpdateClassification"},
      crit{"Critical", "UpdateClassification"};
  const RuleRow rows[] = {
      {"nothing decides: default", R"({})", MakeUpdate({"1"}), false},
      {"forbidden kb beats allowed update id", R"({"forbidden_kbs":["KB1"],"allowed_updates":["aaaa-1_7"]})",
       MakeUpdate({"1"}), false},
      {"forbidden bare id refuses every revision", R"({"forbidden_updates":["aaaa-1"],"allowed_kbs":["KB1"]})",
       MakeUpdate({"1"}), false},
      {"allowed bare id does not allow", R"({"allowed_updates":["aaaa-1"]})", MakeUpdate({"1"}), false},
      {"allowed full id allows", R"({"allowed_updates":["aaaa-1_7"]})", MakeUpdate({"1"}), true},
      {"kb case matters", R"({"allowed_kbs":["kb1"]})", MakeUpdate({"1"}), false},
      {"first kb decides", R"({"allowed_kbs":["KB1"],"forbidden_kbs":["KB2"]})", MakeUpdate({"1", "2"}), true},
      {"only the first product counts", R"({"allowed_products":["B"]})", MakeUpdate({"1"}, {prodA, prodB}), false},
      {"first product allows", R"({"allowed_products":["A"]})", MakeUpdate({"1"}, {prodA, prodB}), true},
      {"any classification allows", R"({"allowed_classifications":["Critical"]})",
       MakeUpdate({"1"}, {secu, crit}), true},
      {"severity", R"({"allowed_severities":["Important"]})", MakeUpdate({"1"}, {}, "Important"), true},
      {"no severity matches only an empty entry", R"({"allowed_severities":["Important"]})", MakeUpdate({"1"}),
       false},
      {"empty severity entry", R"({"allowed_severities":[""]})", MakeUpdate({"1"}), true},
      {"upper-case keys merge", R"({"ALLOWED_KBS":["KB1"]})", MakeUpdate({"1"}), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Merging appends to the lists, so each row needs a fresh object. A shared one would carry the
    // entries of earlier rows into later verdicts.
    TZarnWUARules rules;
    rules.MergeFromDoc(Json::parse(row.rules));
    EXPECT_EQ(rules.IsAllowed(row.update), row.allowed);
  }
}

TEST(WuaRules, IniListsKeepBlanksAndMergeAppendsOnce) {
  test::TempDir dir;
  // The list is split at commas without trimming: " KB2" keeps its leading blank and the empty
  // item between the two commas is dropped.
  test::WriteFile(dir / "zarn-get.ini", "[zarnwua]\nallowed_kbs=KB1, KB2,,KB3\ndefault_allow=1\n");
  TZarnWUARules rules;
  rules.LoadFromIniFile(dir / "zarn-get.ini", "zarnwua");
  EXPECT_EQ(rules.allowed_kbs, (TStringArray{"KB1", " KB2", "KB3"}));
  EXPECT_TRUE(rules.default_allow);
  // True on two grounds: KB1 is listed, and default_allow is on.
  EXPECT_TRUE(rules.IsAllowed(MakeUpdate({"1"})));

  // KB1 is already in the list and is not added twice, while KB9 goes to the end. default_allow is
  // a single value, so the later document overwrites it.
  rules.MergeFromDoc(Json::parse(R"({"allowed_kbs":["KB1","KB9"],"default_allow":false})"));
  // Duplicates are found by exact case, which makes "kb1" a fifth entry beside "KB1".
  rules.MergeFromDoc(Json::parse(R"({"allowed_kbs":["kb1"]})"));
  EXPECT_EQ(rules.allowed_kbs, (TStringArray{"KB1", " KB2", "KB3", "KB9", "kb1"}));
  EXPECT_FALSE(rules.default_allow);
  // A document passed directly must be an object, and an array throws. The file variant below
  // swallows such errors instead.
  EXPECT_THROW(rules.MergeFromDoc(Json::array()), Exception);

  // A bad rules file is logged and changes nothing.
  test::WriteFile(dir / "bad.json", "[1,2");
  rules.MergeFromJsonFile(dir / "bad.json");
  rules.MergeFromJsonFile(dir / "missing.json");
  // Three entries from the ini file plus KB9 and kb1: neither call above added, removed or threw
  // anything.
  EXPECT_EQ(rules.allowed_kbs.size(), 5u);
}

// The uuid becomes a directory name, so either kind of slash, a drive prefix and the empty string
// are refused. Two dots are harmless inside a longer name: "a..b" passes because it is not a path
// step of its own.
TEST(WuaRules, SafePackageUuid) {
  const std::pair<const char*, bool> rows[] = {
      {"1b4e28ba-2fa1-11d2-883f-0016d3cca427", true}, {"../../x", false}, {"..\\x", false},
      {"C:x", false},  {"a/../../b", false}, {"/abs", false}, {"\\abs", false}, {"a\\\\b", false},
      {"a..b", true},  {"", false},
  };
  for (const auto& [uuid, safe] : rows) EXPECT_EQ(IsSafePackageUuid(uuid), safe) << uuid;
}

TEST(WuaParams, CheckDefaultsTable) {
  struct Row {
    const char* scan;
    const char* server;
    const char* wantScan;
    const char* wantServer;
    bool proxy, downloader;
  };
  // Only the exact upper-case "WSUS" brings in the default server, the proxy command and the
  // downloader; "wsus" passes through unchanged. An empty service becomes OFFLINE, and WU drops a
  // configured server.
  const Row rows[] = {
      {"", "", "OFFLINE", "", false, false},
      {"WU", "http://x", "WU", "", false, false},
      {"WSUS", "", "WSUS", "http://127.0.0.1:8098", true, true},
      {"WSUS", "http://w:1", "WSUS", "http://w:1", true, true},
      {"wsus", "", "wsus", "", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.scan);
    TZarnWUAParams p;
    p.scan_service = r.scan;
    p.wsus_server = r.server;
    // Starts as true so that the WSUS rows show it being switched off and the other rows show it
    // left alone.
    p.direct_download = true;
    p.CheckDefaults();
    EXPECT_EQ(p.scan_service, r.wantScan);
    EXPECT_EQ(p.wsus_server, r.wantServer);
    EXPECT_EQ(!p.proxy_cmd.empty(), r.proxy);
    EXPECT_EQ(p.use_downloader, r.downloader);
    EXPECT_EQ(p.direct_download, !r.downloader);
    if (r.proxy) {
      // The quote right after the script name shows that its path is quoted, so a blank in the
      // path does not split the command.
      EXPECT_NE(p.proxy_cmd.find("proxylocal.py\""), std::string::npos) << p.proxy_cmd;
    }
  }
}

// Loading goes key by key. FILTER matches in any case, an unknown key is passed over, and a value
// of the wrong kind leaves the default: user_locale stays 1033 and postboot_delay stays "10m". The
// result is still true; text that is not an object gives false.
TEST(WuaParams, JsonLoadSkipsUnknownAndWrongKinds) {
  TZarnWUAParams p;
  EXPECT_TRUE(p.LoadFromJsonText(
      R"({"FILTER":"IsInstalled=0","user_locale":"x","unknown":1,"default_allow":true,"postboot_delay":5})"));
  EXPECT_EQ(p.filter(), "IsInstalled=0");
  EXPECT_EQ(p.user_locale, 1033);
  EXPECT_TRUE(p.default_allow);
  EXPECT_EQ(p.postboot_delay, "10m");
  EXPECT_FALSE(p.LoadFromJsonText("[1]"));
  Json doc = p.AsJson();
  // The count and the leading key pin the exported layout, so adding or moving a setting means
  // changing these two lines.
  EXPECT_EQ(doc.size(), 13u);
  EXPECT_EQ(doc.begin().key(), "filter");
  EXPECT_TRUE(doc["user_locale"].is_number_integer());
}

// An update changed 47 hours ago is inside a 2-day delay whatever the local zone.
TEST(WuaParams, InstallDelayIsUtc) {
  // The zones lie up to 14 hours from UTC. Mixing local and UTC time would shift the age by hours,
  // and the samples of 47 and 49 hours sit only one hour either side of the 48-hour limit.
  const char* zones[] = {"UTC", "Pacific/Kiritimati", "America/Los_Angeles"};
  for (const char* zone : zones) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    // Setting the variable alone does not make the C library reload its zone data.
    tzset();
    platform::FakeClock clock(1'700'000'000'000);
    // The clock is a local of this loop pass and is installed by address, so it must be taken out
    // again before the pass ends.
    platform::SetClock(&clock);
    TZarnWUAParams p;
    p.install_delay = "2d";
    FakeUpdate u = MakeUpdate({"1"});
    u.data.LastDeploymentChangeTime = clock.UnixMs() - int64_t{47} * 3600 * 1000;
    EXPECT_TRUE(p.IsUpdateDelayed(u));
    u.data.LastDeploymentChangeTime = clock.UnixMs() - int64_t{49} * 3600 * 1000;
    EXPECT_FALSE(p.IsUpdateDelayed(u));
    // A delay that cannot be parsed holds the update back, even at 49 hours. An empty one means no
    // delay at all.
    p.install_delay = "two days";
    EXPECT_TRUE(p.IsUpdateDelayed(u));
    p.install_delay = "";
    EXPECT_FALSE(p.IsUpdateDelayed(u));
    platform::SetClock(nullptr);
  }
  // TZ belongs to the whole process; without this, later tests would run in the last zone of the
  // list.
  unsetenv("TZ");
  tzset();
}

// When the path ends in "zarn", that last segment becomes "zarnwua", and login and query are
// dropped. A trailing slash, a longer name or text that is no URL leaves the input as it was.
TEST(WuaDriver, DoGetRepoUrl) {
  const std::pair<const char*, const char*> rows[] = {
      {"https://u:p@srv:8443/zarn?x", "https://srv:8443/zarnwua"},
      {"http://srv/a/zarn", "http://srv/a/zarnwua"},
      {"http://srv/zarn", "http://srv/zarnwua"},
      {"http://srv/zarn/", "http://srv/zarn/"},
      {"http://srv/zarnx", "http://srv/zarnx"},
      {"not a url", "not a url"},
  };
  auto repo = TZarnRepo::Create();
  for (const auto& [in, out] : rows) {
    std::string url = in, proxy;
    // url is input and output at once, and the return value tells whether it was changed.
    bool changed = TZarnWUA::DoGetRepoUrl(*repo, url, proxy);
    EXPECT_EQ(url, out) << in;
    EXPECT_EQ(changed, std::string(in) != out) << in;
  }
}

TEST(WuaTexts, ResultCodes) {
  EXPECT_EQ(WUErrorCodeToText(0), "Successful");
  EXPECT_EQ(WUErrorCodeToText(0x00240001), "Windows Update Agent was stopped successfully.");
  // The cast turns the code negative. 0x80240017 is 2149842967, and less 2^32 that is -2145124329,
  // the number used below, so signed and unsigned forms must find the same text.
  EXPECT_EQ(WUErrorCodeToText(static_cast<int32_t>(0x80240017)),
            "Operation wasn't performed because there are no applicable updates.");
  EXPECT_EQ(WUErrorCodeToText(0x80240031), "The file is in the wrong format.");
  EXPECT_EQ(WUErrorCodeToText(0x12345678), "Unknown error code");
  EXPECT_EQ(WUErrorCodeToText(-2145124329), "Operation wasn't performed because there are no applicable updates.");
  struct Row {
    int64_t code;
    const char* text;
  } rows[] = {{0x80200053, "NA"}, {0x802450FF, "Unknown error code"}, {3010, "Unknown error code"}};
  for (const auto& r : rows) EXPECT_EQ(WUErrorCodeToText(r.code), r.text) << r.code;
  // Every row of the published table, read here and not through the build's copy.
  std::istringstream table(test::ReadFile(test::SourceDir() + "/windowsupdate/windows_update_error_texts.tsv"));
  int read = 0;
  for (std::string line; std::getline(table, line);) {
    // Columns are the hex code, one that is not checked here, and the text. Without any tab, tab1
    // is npos and npos + 1 wraps to 0, so the second search fails too and the assert stops before
    // substr.
    size_t tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1);
    ASSERT_NE(tab2, std::string::npos) << line;
    EXPECT_EQ(WUErrorCodeToText(std::stoll(line.substr(0, tab1), nullptr, 16)), line.substr(tab2 + 1)) << line;
    ++read;
  }
  // Without a count, an empty or shortened table would pass unnoticed. It has to follow the number
  // of rows in the file.
  EXPECT_EQ(read, 282);
  // rfind with position 0 tests for a prefix: the hex code comes first, then the quoted text.
  // Other exceptions keep their own message.
  EXPECT_EQ(WuaExceptionText(EOleSysError(0x8024402C)).rfind("0x8024402C \"Same as ERROR_WINHTTP_NAME_NOT_RESOLVED", 0),
            0u);
  EXPECT_EQ(WuaExceptionText(Exception("plain")), "plain");
}

// wuauserv disabled, and its start fails: restore puts it back to disabled.
TEST(WuaService, RestorePutsBackTheStartTypeWhenTheStartFailed) {
  struct Row {
    const char* services;
    bool changed;
    int startTypeAfter, stateAfter;
  };
  // In Windows terms state 1 is stopped and 4 running, start type 2 is automatic and 4 disabled.
  // ServiceChanged is true even for a service that already runs, which restore then leaves
  // running. With no such service, nothing is changed.
  const Row rows[] = {
      {R"({"wuauserv":{"state":1,"start_type":4,"start_outcome":"fail"}})", true, 4, 1},
      {R"({"wuauserv":{"state":1,"start_type":4}})", true, 4, 1},
      {R"({"wuauserv":{"state":4,"start_type":2}})", true, 2, 4},
      {R"({})", false, -1, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.services);
    test::TempDir root;
    // The services are read from services.json below this root, so it must be set before the first
    // service call.
    setenv("ZARN_PLATFORM_ROOT", root.path().c_str(), 1);
    test::WriteFile(root / "services.json", r.services);
    platform::FakeClock clock;
    platform::SetClock(&clock);
    TEnsureWuaServRunningCtx ctx;
    InitWuaServCtx(ctx);
    // The same context goes through all three calls, as restore depends on what this step recorded
    // in it.
    EnsureWuaServRunning(ctx);
    EXPECT_EQ(ctx.ServiceChanged, r.changed);
    RestoreWuaServ(ctx);
    // Stays -1 when the query finds no service, as the last row expects.
    int startType = -1;
    platform::QueryServiceStartType("", "wuauserv", startType);
    EXPECT_EQ(startType, r.startTypeAfter);
    EXPECT_EQ(platform::QueryServiceState("", "wuauserv"), r.stateAfter);
    platform::SetClock(nullptr);
    unsetenv("ZARN_PLATFORM_ROOT");
  }
}

TEST(WuaService, ProxyStartsAndIsEnded) {
  test::TempDir root;
  setenv("ZARN_PLATFORM_ROOT", root.path().c_str(), 1);
  TEnsureWuaServRunningCtx ctx;
  InitWuaServCtx(ctx);
  // Sleeps far longer than the test runs, so the process is still alive when restore has to end
  // it. The root holds no services.json, so the proxy starts even where wuauserv does not exist.
  ctx.ProxyCmd = "\"/bin/sleep\" 300";
  EnsureWuaServRunning(ctx);
  EXPECT_EQ(ctx.ProxyError, 0);
  ASSERT_NE(ctx.ProxyPid, 0u);
  RestoreWuaServ(ctx);
  // Clearing the id keeps a second restore from acting on a process that is gone.
  EXPECT_EQ(ctx.ProxyPid, 0u);

  TEnsureWuaServRunningCtx bad;
  InitWuaServCtx(bad);
  // A proxy that cannot be started is reported through ProxyError and does not throw. Restore must
  // then cope with there being no process to end.
  bad.ProxyCmd = "\"/nonexistent/proxy\" x";
  EnsureWuaServRunning(bad);
  EXPECT_NE(bad.ProxyError, 0);
  EXPECT_EQ(bad.ProxyPid, 0u);
  RestoreWuaServ(bad);
  unsetenv("ZARN_PLATFORM_ROOT");
}

}  // namespace
}  // namespace zarn
