/*
 * Checks how the installation folder is found and which settings and database paths follow from
 * it, then the search path, boot time, process secret, end-of-run steps and host description. The
 * code under test keeps results for the life of the process and reads the command line and
 * environment, so the fixture clears these around its tests, and the order of calls inside a test
 * matters. The climb out of subfolders is tested from outside, by running a copied helper program.
 */
#include "core/zarncommon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/zarnutils.h"
#include "platform/cmdline.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

void SetArgs(std::vector<std::string> args) {
  args.insert(args.begin(), "zarn-get");
  std::vector<const char*> argv;
  // The pointers are taken after the insert, because inserting can move the strings they point to.
  for (const auto& a : args) argv.push_back(a.c_str());
  platform::SetCommandLine(static_cast<int>(argv.size()), argv.data());
}

class ZarnCommon : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetZarnCommonCache();
    SetArgs({});
    // A value inherited from the caller's shell would otherwise be returned in place of the
    // derived folder.
    unsetenv("ZARNBASEDIR");
  }
  void TearDown() override {
    ResetZarnCommonCache();
    SetArgs({});
  }
  test::TempDir tmp;
};

// The probe run from a copy in each folder prints the installation folder.
TEST_F(ZarnCommon, BaseDirClimbsFromScriptsBinAndDlls) {
  // Folder names match in any case and at most two levels are climbed: i/dlls/bin loses bin and
  // then dlls, while i/scripts/dlls loses dlls and stops.
  struct Row {
    std::string folder, want;
  } rows[] = {
      {"i/Scripts", "i"},  {"i/DLLs", "i"}, {"i/dlls/bin", "i"}, {"i/BIN", "i"},
      {"i/other", "i/other"}, {"i/scripts/dlls", "i/scripts"},
      // "dlls" is only climbed after "scripts"/"bin", never the other way
      {"i/bin/x", "i/bin/x"},
  };
  for (const auto& r : rows) {
    std::string dir = tmp / r.folder;
    fs::create_directories(dir);
    std::string probe = dir + "/probe_paths";
    fs::copy_file(ZARN_PROBE_PATHS, probe, fs::copy_options::overwrite_existing);
    auto res = test::RunProgram({probe}, {{"HOME", tmp.path()}});
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.out, tmp / r.want + "\n") << r.folder;
  }
}

TEST_F(ZarnCommon, OptionAndEnvironmentAreTakenUncheckedAndNotCached) {
  SetArgs({"--zarnbasedir=/no/such/dir"});
  EXPECT_EQ(ZarnBaseDir(), "/no/such/dir");
  // The second option takes effect because the first answer was not stored.
  SetArgs({"--zarnbasedir=/other"});
  EXPECT_EQ(ZarnBaseDir(), "/other");
  SetArgs({});
  setenv("ZARNBASEDIR", "/from/env", 1);
  EXPECT_EQ(ZarnBaseDir(), "/from/env");
  unsetenv("ZARNBASEDIR");
  // the executable's folder exists, so it is cached from now on
  std::string derived = ZarnBaseDir();
  EXPECT_FALSE(derived.empty());
  SetArgs({"--zarnbasedir=/late"});
  EXPECT_EQ(ZarnBaseDir(), derived);
}

TEST_F(ZarnCommon, SetZarnBaseDirCachesAndResetsSettings) {
  int resets = 0;
  // The hook counts calls, so a reset missed or made twice by SetZarnBaseDir shows up as a number
  // other than 1.
  SetSettingsResetHook([&] { ++resets; });
  SetZarnBaseDir(tmp.path());
  SetArgs({"--zarnbasedir=/ignored"});
  EXPECT_EQ(ZarnBaseDir(), tmp.path());
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(ZarnIniFilename(), tmp / "zarn-get.ini");
  EXPECT_EQ(ZarnGetExePath(), tmp / "zarn-get");
  SetZarnIniFilename("/etc/other.ini");
  EXPECT_EQ(ZarnIniFilename(), "/etc/other.ini");
  // The hook refers to a local counter, so it must be gone before the test returns.
  SetSettingsResetHook(nullptr);
}

TEST_F(ZarnCommon, DatabasePaths) {
  SetZarnBaseDir(tmp.path());
  EXPECT_EQ(LocalDbPath(), ":memory:");
  EXPECT_EQ(PublicDbPath(), ":memory:");
  fs::create_directories(tmp / "db");
  // An empty file is enough: the path is chosen by the file being there, not by its content.
  test::WriteFile(tmp / "db/zarndb.sqlite", "");
  test::WriteFile(tmp / "db/zarnpublicdb.sqlite", "");
  EXPECT_EQ(LocalDbPath(), tmp / "db/zarndb.sqlite");
  EXPECT_EQ(PublicDbPath(), tmp / "db/zarnpublicdb.sqlite");
  fs::create_directories(tmp / "priv/db");
  test::WriteFile(tmp / "priv/db/zarndb.sqlite", "");
  test::WriteFile(tmp / "zarn-get.ini", "[global]\nprivate_dir=" + tmp / "priv" + "\n");
  EXPECT_EQ(LocalDbPath(), tmp / "priv/db/zarndb.sqlite");
  // Rewriting the file also drops private_dir. A dbpath naming a missing file gives the memory
  // database, although db/zarndb.sqlite still exists in the base folder.
  test::WriteFile(tmp / "zarn-get.ini", "[global]\ndbpath=" + tmp / "nosuch.sqlite" + "\n");
  EXPECT_EQ(LocalDbPath(), ":memory:");
  EXPECT_TRUE(IsPackageDir(tmp.path()) == false);
  fs::create_directories(tmp / "pkg/ZARN");
  test::WriteFile(tmp / "pkg/ZARN/control", "package: x\n");
  EXPECT_TRUE(IsPackageDir(tmp / "pkg"));
}

TEST_F(ZarnCommon, AppIniFilenameCandidates) {
  // A relative name lands in the application's data folder and an absolute one stays where it is.
  // The .ini ending is compared with case, so /a/b.INI becomes /a/b.INI.ini.
  struct Row {
    std::vector<std::string> args;
    std::string defaultFile, want;
  } rows[] = {
      {{"--config=myconf"}, "", "LAD/zarnself/myconf.ini"},
      {{"-ConfigFilename=/etc/z.conf"}, "", "/etc/z.conf.ini"},
      {{"-c", "/etc/z.ini"}, "", "/etc/z.ini"},
      {{}, "given.ini", "LAD/zarnself/given.ini"},
      {{}, "", "LAD/zarnself/zarnself.ini"},
      {{"--config=/a/b.INI"}, "", "/a/b.INI.ini"},
  };
  setenv("XDG_DATA_HOME", (tmp / "lad").c_str(), 1);
  for (const auto& r : rows) {
    // Without this reset every row after the first would get the first row's answer.
    ResetZarnCommonCache();
    SetArgs(r.args);
    std::string want = r.want;
    // LAD/ is a marker for the temporary data folder, whose path is not known when the table is
    // written; substr(4) drops the marker.
    if (want.rfind("LAD/", 0) == 0) want = tmp / "lad/" + want.substr(4);
    EXPECT_EQ(AppIniFilename("zarnself", r.defaultFile), want);
  }
  // computed once per process
  ResetZarnCommonCache();
  SetArgs({});
  AppIniFilename("zarnself");
  SetArgs({"--config=changed"});
  EXPECT_EQ(AppIniFilename("zarnself"), tmp / "lad/zarnself/zarnself.ini");
  unsetenv("XDG_DATA_HOME");
}

TEST(SanitizeProcessPath, KeepsEntriesUnderTheWindowsFolder) {
  const char* oldPath = std::getenv("PATH");
  // The text is copied because the setenv calls below can invalidate the pointer from getenv.
  std::string saved = oldPath ? oldPath : "";
  setenv("SystemRoot", "/Win", 1);
  // Matching ignores case but needs a whole folder name, so /WIN stays and /Windows/x goes. Order
  // and duplicates are kept.
  setenv("PATH", "/win/System32:/opt/zarn:/WIN:/Windows/x:/win/a/:/usr/bin:/win/System32", 1);
  SanitizeProcessPath();
  EXPECT_STREQ(std::getenv("PATH"), "/win/System32:/WIN:/win/a/:/win/System32");
  EXPECT_STREQ(std::getenv("CRYPTOGRAPHY_OPENSSL_NO_LEGACY"), "1");
  unsetenv("SystemRoot");
  // With SystemRoot unset, entries under /usr stay and /bin is dropped.
  setenv("PATH", "/usr/bin:/bin:/usr/local/bin", 1);
  SanitizeProcessPath();
  EXPECT_STREQ(std::getenv("PATH"), "/usr/bin:/usr/local/bin");
  setenv("PATH", saved.c_str(), 1);
}

TEST(BootTime, ChangeBeyondFiveSeconds) {
  int64_t boot = BootupTimeUtc();
  EXPECT_EQ(BootupTimeUtc(), boot);
  // The limit is in milliseconds and inclusive in both directions: a difference of 5000 is
  // tolerated, 5001 is not.
  EXPECT_FALSE(BootTimeChanged(boot + 5000));
  EXPECT_TRUE(BootTimeChanged(boot + 5001));
  EXPECT_FALSE(BootTimeChanged(boot - 5000));
  EXPECT_TRUE(BootTimeChanged(boot - 5001));
}

TEST(ProcessSecret, TwentyFourCharactersFixedForTheProcess) {
  const std::string& s = ProcessSecret();
  EXPECT_EQ(s.size(), 24u);
  // Equal addresses show that one stored string is handed out, not a fresh one per call.
  EXPECT_EQ(&ProcessSecret(), &s);
  EXPECT_EQ(ProcessSecret(), s);
}

TEST(EndOfRun, StepsRunInOrderOnceEvenAfterAFailingStep) {
  std::string order;
  // Logging is registered first yet runs last, so the order comes from the step and not from
  // registration.
  SetEndOfRunStep(EndOfRunStep::Logging, [&] { order += "log;"; });
  SetEndOfRunStep(EndOfRunStep::TempCleanup, [&] { order += "temp;"; });
  SetEndOfRunStep(EndOfRunStep::Settings, [&] {
    order += "settings;";
    throw std::runtime_error("boom");
  });
  SetEndOfRunStep(EndOfRunStep::Lock, [&] { order += "lock;"; });
  try {
    // The steps run in the scope's destructor while an exception is already unwinding. The error
    // thrown by the settings step must be caught there, or the process would terminate.
    ZarnCommonScope scope;
    throw std::runtime_error("run failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(order, "temp;settings;lock;log;");
  RunEndOfRun();
  EXPECT_EQ(order, "temp;settings;lock;log;");
}

TEST(HostInfos, MembersInOrder) {
  Json doc;
  GetHostInfos(doc);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  // The expected order is not alphabetical, so the check also needs Json to keep members in
  // insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"workgroup_name", "local_username", "computer_name", "domain_name",
                                            "username_at_domain", "description", "bios_infos", "uuid",
                                            "zarnget_version", "ipv4", "ipv6", "mac_addresses"}));
  std::string uuid = doc["uuid"];
  // A host may yield no uuid; otherwise the length is 32 digits plus 4 hyphens.
  if (!uuid.empty()) {
    EXPECT_EQ(uuid.size(), 36u);
  }
  for (const auto& a : doc["ipv4"]) EXPECT_NE(a.get<std::string>(), "127.0.0.1");
}

}  // namespace
}  // namespace zarn
