// Policies and service control on the file-backed registry and service manager of
// a temporary platform root.
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "core/zarn_json.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "tests/support/test_support.h"
#include "windowsupdate/uzarnwua.h"

namespace zarn {
namespace {

// Checks what switching the Windows Update service off and on leaves in the policy keys and in the
// service manager, both of which are files under a temporary root. A test makes a root with a
// given service state, builds a driver from an ini section, calls it, and then reads the hive file
// itself instead of asking the driver. NewRoot has to come before Driver, which writes its ini
// into the current root. Table tests take a new root for each row, so no value can carry over from
// the row before.
constexpr const char* kPolicy = "SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsUpdate";
constexpr const char* kAu = "SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsUpdate\\AU";

class WuaPolicyTest : public ::testing::Test {
 protected:
  // Held by pointer so that NewRoot can exchange the folder in the middle of a test.
  std::unique_ptr<test::TempDir> dir;
  std::string root;
  platform::FakeClock clock;

  void SetUp() override {
    platform::SetClock(&clock);
    NewRoot(R"({"wuauserv":{"state":4,"start_type":2}})");
  }
  void TearDown() override {
    platform::SetClock(nullptr);
    unsetenv("ZARN_PLATFORM_ROOT");
  }
  // A fresh platform root: registry and service manager as a new machine has them.
  void NewRoot(const std::string& services) {
    dir = std::make_unique<test::TempDir>();
    root = dir->path();
    // The variable has to follow each change of root, or the registry and service calls would go
    // on using the previous folder.
    setenv("ZARN_PLATFORM_ROOT", root.c_str(), 1);
    test::WriteFile(root + "/services.json", services);
  }
  std::unique_ptr<TZarnWUA> Driver(const std::string& section) {
    // The ini must exist before the driver is constructed from its path.
    test::WriteFile(root + "/zarn-get.ini", "[zarnwua]\n" + section);
    auto wua = std::make_unique<TZarnWUA>(root + "/zarn-get.ini");
    wua->OnWuaStep = [](TZarnWUA&, const std::string&, const std::string&) {};
    return wua;
  }
  // The hive file as written.
  Json Hklm() { return ParseJson(test::ReadFile(root + "/registry/HKEY_LOCAL_MACHINE.json")); }
  static std::string Lower(std::string s) {
    // The cast matters: tolower is undefined for negative values, which a plain char can hold.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  // Key paths compare without case.
  Json Key(const Json& hive, const std::string& key) {
    for (auto& [k, v] : hive.items())
      if (Lower(k) == Lower(key)) return v;
    // A missing key comes back as null, so is_object() on the result tells whether the key exists.
    return nullptr;
  }
  int StartType() {
    // Starts with a value that is no start type, so a query that sets nothing cannot pass for a
    // real answer.
    int t = -1;
    platform::QueryServiceStartType("", "wuauserv", t);
    return t;
  }
};

TEST_F(WuaPolicyTest, DisableWritesThePoliciesOfEachSource) {
  struct Row {
    const char* source;
    const char* wsusServer;  // set after loading, as a host's settings may leave it
    int access;
    Json useServer;      // null: not written
    const char* server;  // nullptr: no server texts
    bool wsusPolicies;
  };
  // OFFLINE points the client at the local machine, WU turns the server use off with a 0, and WSUS
  // turns it on even when no server is configured, in which case no server text is written.
  const Row rows[] = {
      {"OFFLINE", "", 1, 1, "https://127.0.0.1", true},
      {"WU", "", 0, 0, nullptr, false},
      {"WSUS", "", 1, 1, nullptr, true},
      {"WSUS", "https://wsus:8531", 1, 1, "https://wsus:8531", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.source) + " " + r.wsusServer);
    NewRoot(R"({"wuauserv":{"state":4,"start_type":2}})");
    auto wua = Driver("");
    // The source is set on the loaded driver, so one empty ini section serves all rows.
    wua->GetParams().scan_service = r.source;
    wua->GetParams().wsus_server = r.wsusServer;
    wua->DisableWindowsUpdateService();
    Json hive = Hklm();
    Json policy = Key(hive, kPolicy), au = Key(hive, kAu);
    // The two assertions end the test here if a key is missing, before the lines below index into
    // it.
    ASSERT_TRUE(policy.is_object());
    ASSERT_TRUE(au.is_object());
    EXPECT_EQ(policy["SetDisableUXWUAccess"], 1);
    EXPECT_EQ(policy["DisableWindowsUpdateAccess"], r.access);
    EXPECT_EQ(au["NoAutoUpdate"], 1);
    EXPECT_EQ(au["AUOptions"], 1);
    EXPECT_EQ(Key(hive, "SOFTWARE\\Policies\\Microsoft\\Windows\\Gwx")["DisableGwx"], 1);
    // A value that was not written is turned into null, the same as the row's null, so one
    // comparison covers both absence and content.
    EXPECT_EQ(au.contains("UseWUServer") ? au["UseWUServer"] : Json(nullptr), r.useServer);
    EXPECT_EQ(policy.contains("DisableDualScan"), r.wsusPolicies);
    EXPECT_EQ(au.contains("FillEmptyContentUrls"), r.wsusPolicies);
    for (const char* name : {"WUServer", "WUStatusServer", "UpdateServiceUrlAlternate"}) {
      if (r.server)
        EXPECT_EQ(policy[name], r.server) << name;
      else
        EXPECT_FALSE(policy.contains(name)) << name;
    }
    // The row began with start type 2 and state 4, automatic and running; it must end with 4 and
    // 1, disabled and stopped.
    EXPECT_EQ(StartType(), 4);
    EXPECT_EQ(platform::QueryServiceState("", "wuauserv"), 1);
  }
}

TEST_F(WuaPolicyTest, EnableRemovesOnlyOwnPoliciesUnlessForced) {
  // An administrator's policy (no SetDisableUXWUAccess) stays; ours go; force removes both.
  struct Row {
    // The flags say who wrote the policies, whether removal is forced, and whether the policy key
    // should still be there afterwards.
    bool ours, force, policiesLeft;
  };
  for (const Row r : {Row{false, false, true}, Row{true, false, false}, Row{false, true, false}}) {
    SCOPED_TRACE(testing::Message() << r.ours << r.force);
    // The service begins stopped and disabled, so the 2 and 4 expected at the end can come only
    // from the call under test.
    NewRoot(R"({"wuauserv":{"state":1,"start_type":4}})");
    auto wua = Driver("enabled=0\n");
    if (r.ours) {
      wua->DisableWindowsUpdateService();
    } else {
      platform::RegWriteValue(platform::RegHive::LocalMachine, kAu, "NoAutoUpdate", int64_t{1});
      platform::RegWriteValue(platform::RegHive::LocalMachine, kPolicy, "WUServer", std::string("http://admin"));
    }
    // Forcing needs the direct call; the other rows take the path through the settings, where
    // enabled=0 leads to the same clean-up.
    if (r.force)
      EXPECT_TRUE(wua->EnableWindowsUpdateService(true));
    else
      wua->ApplySettingsToHost();
    EXPECT_EQ(Key(Hklm(), kPolicy).is_object(), r.policiesLeft);
    // The service is turned back on in all three rows, even in the one where the policies stay.
    EXPECT_EQ(StartType(), 2);
    EXPECT_EQ(platform::QueryServiceState("", "wuauserv"), 4);
  }
}

TEST_F(WuaPolicyTest, StatusDocumentAndLastInstall) {
  auto wua = Driver("scan_service=OFFLINE\n");
  EXPECT_THROW(wua->GetWuauservStatus(), Exception);  // no wuapi.dll
  wua->DisableWindowsUpdateService();
  wua->SaveLastInstallResult(0);
  Json results = Key(Hklm(), "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\Results\\Install");
  EXPECT_EQ(results["LastError"], 0);
  // 19 is the length of a date and time written as YYYY-MM-DD HH:MM:SS.
  EXPECT_EQ(results["LastSuccessTime"].get<std::string>().size(), 19u);
}

}  // namespace
}  // namespace zarn
