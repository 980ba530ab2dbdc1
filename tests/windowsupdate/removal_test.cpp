// Removal of an installed update on a stand-in root: DISM or wusa by Windows version,
// KB numbers translated through servicing manifests and DISM's package list.
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "core/zarn_json.h"
#include "platform/clock.h"
#include "tests/support/test_support.h"
#include "windowsupdate/uzarnwua.h"

namespace zarn {
namespace {

// Removes one installed update and checks which tool command lines were run, what status and error
// were stored and which ids came back. Root lays out a complete platform folder with manifests,
// Windows version, update record and package list; Driver then works on it, and ToolRuns reads the
// commands back from the journal. Root must be called before Driver and again for each table row,
// so that the journal and the database start empty.
constexpr const char* kU4 = "00000004-0000-4000-8000-000000000004";
// The parts of the manifest's identity joined by tildes: name, key token, architecture, language
// and version. The neutral language is written as nothing, which is why two tildes meet.
constexpr const char* kPackage = "Package_for_KB5000009~31bf3856ad364e35~amd64~~10.0.1.0";

class WuaRemovalTest : public ::testing::Test {
 protected:
  // Exchanged by Root, so one test can go through several folders.
  std::unique_ptr<test::TempDir> dir;
  std::string root;
  platform::FakeClock clock;

  // No root is made here; each test calls Root with its own data before it makes a driver.
  void SetUp() override { platform::SetClock(&clock); }
  void TearDown() override {
    platform::SetClock(nullptr);
    unsetenv("ZARN_PLATFORM_ROOT");
  }
  // A fresh root (platform and base folder) holding U4, installed, with the KB given.
  void Root(const std::string& kb, const std::string& version, bool listed, const std::string& scenario) {
    dir = std::make_unique<test::TempDir>();
    root = dir->path();
    setenv("ZARN_PLATFORM_ROOT", root.c_str(), 1);
    test::WriteFile(root + "/zarn-get.ini", "[zarnwua]\nscan_service=WU\n");
    test::WriteFile(root + "/servicing/Packages/Package_for_KB5000009.mum",
                    R"(<?xml version="1.0" encoding="utf-8"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v3" manifestVersion="1.0">
  <assemblyIdentity name="Package_for_KB5000009" version="10.0.1.0" language="neutral"
                    processorArchitecture="amd64" publicKeyToken="31bf3856ad364e35"/>
  <package identifier="KB5000009" releaseType="Security Update"/>
</assembly>)");
    // A manifest without a package element contributes nothing.
    test::WriteFile(root + "/servicing/Packages/Other.mum",
                    R"(<assembly><assemblyIdentity name="Other" version="1.0" processorArchitecture="amd64"
                       publicKeyToken="31bf3856ad364e35"/></assembly>)");
    test::WriteFile(root + "/windows_version.json", version);
    // Revision 1 matters: the state below refers to the update as its id with _1, and the two must
    // agree for it to count as installed.
    Json record = {{"UpdateID", kU4}, {"RevisionNumber", 1}, {"Title", "U4"}, {"KBArticleIDs", {kb}}};
    test::WriteFile(root + "/wua/online.json", Json{{"2", Json::array({record})}}.dump());
    Json state = {{"updates", {{std::string(kU4) + "_1", {{"IsInstalled", true}}}}},
                  {"packages", listed ? Json::array({kPackage, "Package_for_Other~1~amd64~~1.0"}) : Json::array()},
                  {"scenario", ParseJson(scenario)}};
    test::WriteFile(root + "/wua/state.json", state.dump());
  }
  std::unique_ptr<TZarnWUA> Driver() {
    auto wua = std::make_unique<TZarnWUA>(root + "/zarn-get.ini");
    wua->SetBaseDir(root);
    wua->SetDBPath(root + "/db.sqlite");
    wua->OnWuaStep = [](TZarnWUA&, const std::string&, const std::string&) {};
    return wua;
  }
  // The tool command lines the stand-in ran.
  std::vector<std::string> ToolRuns() {
    std::vector<std::string> runs;
    std::string journal = test::ReadFile(root + "/wua/journal.jsonl");
    size_t start = 0;
    while (start < journal.size()) {
      size_t end = journal.find('\n', start);
      // Takes one journal line at a time. For a last line without a newline, end is npos and the
      // length is larger than what is left, which substr cuts to the rest.
      Json line = ParseJson(journal.substr(start, end - start));
      // Other effects are journalled as well; just the tool runs are of interest here.
      if (line["effect"] == "RunTool") runs.push_back(line["command"].get<std::string>());
      start = end == std::string::npos ? journal.size() : end + 1;
    }
    return runs;
  }
};

TEST_F(WuaRemovalTest, ByVersionAndPackageList) {
  // SYS stands for the system folder of each row's root.
  const std::string sys = "SYS";
  // The version decides the tool: 6.1 removes by KB number with wusa, 10.0 asks DISM for its
  // packages and removes by package name.
  const std::string win7 = R"({"major":6,"minor":1,"server":false})", win10 = R"({"major":10,"minor":0})";
  const std::string dismList = "\"" + sys + "/Dism.exe\" /Online /Get-Packages";
  const std::string dismRemove =
      "\"" + sys + "/Dism.exe\" /Online /Remove-Package /PackageName:" + kPackage + " /Quiet /NoRestart";
  struct Row {
    std::string kb, version;
    bool listed;
    std::string scenario;
    std::vector<std::string> runs;
    // An update that failed is reported in the error text while the tool runs before it still
    // count, so the two are checked separately.
    std::string status, error;  // error: "" when none stored, else a text the array holds
  };
  const Row rows[] = {
      // A KB that is not a number never reaches a command line.
      {"5000009 /extract:C:\\pwn", win7, true, "{}", {}, "ERROR",
       "kb5000009 /extract:C:\\pwn is not available for uninstallation"},
      {"5000009", win7, true, "{}", {"\"" + sys + "/wusa.exe\" /kb:5000009 /uninstall /Quiet /NoRestart"},
       "PENDING_REBOOT", ""},
      {"5000009", win10, true, "{}", {dismList, dismRemove}, "PENDING_REBOOT", ""},
      // Not listed by DISM: nothing was removed, so the error stays.
      {"5000009", win10, false, "{}", {dismList}, "ERROR", "kb5000009 is not available for uninstallation"},
      // A reboot-required answer to a removal is a failure of that update.
      {"5000009", win10, true, R"({"dism_remove_code":3010})", {dismList, dismRemove}, "ERROR",
       std::string(kU4) + " / [\"5000009\"] : System error, (OS Code 3010)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.kb + " " + r.version + " " + r.scenario);
    Root(r.kb, r.version, r.listed, r.scenario);
    auto wua = Driver();
    TStringArray removed;
    wua->UninstallUpdates({kU4}, removed);
    // The id is returned in every row, also in those that end in ERROR, so this list alone does
    // not show that a removal succeeded.
    EXPECT_EQ(removed, TStringArray{std::string(kU4) + "_1"});
    std::vector<std::string> runs;
    // Works on a copy, as the rows are const. Each command in the table contains SYS; without it
    // find would give npos and replace would throw.
    for (std::string run : r.runs) runs.push_back(run.replace(run.find("SYS"), 3, root + "/system32"));
    EXPECT_EQ(ToolRuns(), runs);
    EXPECT_EQ(wua->GetStatusText("zarnwua.status"), r.status);
    std::string error = wua->GetStatusText("zarnwua.error_msg");
    if (r.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      // Errors are stored as the text of a JSON array with one entry for each failed update.
      Json list = ParseJson(error);
      ASSERT_TRUE(list.is_array()) << error;
      ASSERT_EQ(list.size(), 1u) << error;
      // Compared as a prefix only, as more text may follow, for instance after the OS code.
      EXPECT_EQ(list[0].get<std::string>().rfind(r.error, 0), 0u) << error;
    }
  }
}

TEST_F(WuaRemovalTest, NoIdsWritesNothing) {
  Root("5000009", "{}", true, "{}");
  auto wua = Driver();
  // Filled beforehand to show that the call empties the result list even when there is nothing to
  // do.
  TStringArray removed{"x"};
  wua->UninstallUpdates({}, removed);
  EXPECT_TRUE(removed.empty());
  // Null means that no status was stored at all, so an earlier one would not be overwritten by an
  // empty request.
  EXPECT_TRUE(wua->GetStatusParam("zarnwua.status").is_null());
  EXPECT_TRUE(ToolRuns().empty());
}

TEST_F(WuaRemovalTest, DismNamesFromManifestsThatDismLists) {
  Root("5000009", "{}", true, "{}");
  // One entry is left from two manifests and two listed packages: Other.mum has no package
  // element, and Package_for_Other has no manifest.
  EXPECT_EQ(GetKBDismNames(), Json({{"kb5000009", kPackage}}));
}

}  // namespace
}  // namespace zarn
