// Tests of the POSIX side only: the file-backed stand-ins' own files, POSIX users
// and groups, file modes and links.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/host_names.h"
#include "platform/identity.h"
#include "platform/machine_id.h"
#include "platform/plugin_loader.h"
#include "platform/process_info.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/special_folders.h"
#include "tests/platform/platform_test_env.h"
#include "tests/support/test_support.h"

namespace zarn::platform {
namespace {

using RegistryStandIn = PlatformRootTest;

// The document is flat: the whole key path, backslashes included, is one member name, and the
// values of the key sit in the object below it.
TEST_F(RegistryStandIn, StandInKeepsOneJsonDocumentPerHive) {
  const std::string key = "System\\CurrentControlSet\\Services\\lanmanserver\\parameters";
  RegWriteValue(RegHive::LocalMachine, key, "srvcomment", RegValue(std::string("lab pc")));
  // Differs from the first write only in case, so it must replace that value under the spelling
  // first used, not add a second one.
  RegWriteValue(RegHive::LocalMachine, key, "SRVCOMMENT", RegValue(std::string("new")));
  // The 32-bit view puts WOW6432Node after Software, so "Software\\X" is stored as
  // "Software\\WOW6432Node\\X".
  RegWriteValue(RegHive::LocalMachine, "Software\\X", "v", RegValue(int64_t{1}), RegView::Bits32);
  auto doc = nlohmann::json::parse(test::ReadFile(dir / "registry/HKEY_LOCAL_MACHINE.json"));
  EXPECT_EQ(doc[key]["srvcomment"], "new");
  EXPECT_EQ(doc["Software\\WOW6432Node\\X"]["v"], 1);
}

// A hive that does not parse counts as one without values, and the next write starts a new
// document in its place. The last read also asks in upper case for what was written in lower case.
TEST_F(RegistryStandIn, CorruptHiveReadsAsEmptyAndIsReplacedWhole) {
  test::WriteFile(dir / "registry/HKEY_LOCAL_MACHINE.json", "{not json");
  EXPECT_FALSE(RegReadValue(RegHive::LocalMachine, "a", "b"));
  RegWriteValue(RegHive::LocalMachine, "a", "b", RegValue(std::string("c")));
  EXPECT_EQ(RegReadString(RegHive::LocalMachine, "A", "B"), "c");
}


using Services = PlatformRootTest;

TEST_F(Services, OutcomesOfStartAndStop) {
  // State 1 is stopped and start type 2 is automatic. The outcome members choose how a request
  // ends: "never" accepts the start but leaves it pending, while "fail" and "refuse" turn the
  // request down.
  test::WriteFile(dir / "services.json", R"({
    "zarnservice": {"state": 1, "start_type": 2},
    "stuck": {"state": 1, "start_outcome": "never", "stop_outcome": "refuse"},
    "broken": {"state": 1, "start_outcome": "fail"}
  })");
  EXPECT_EQ(QueryServiceState("", "ZarnService"), SERVICE_STOPPED);
  // 0 stands for "no answer" and cannot be mistaken for a state, since SERVICE_STOPPED is 1.
  EXPECT_EQ(QueryServiceState("", "nosuch"), 0);
  // Only this machine is served: "", "." and "localhost" all mean it, and any other host has no
  // services.
  EXPECT_EQ(QueryServiceState("otherhost", "zarnservice"), 0);
  EXPECT_TRUE(SendServiceStart(".", "zarnservice"));
  EXPECT_EQ(QueryServiceState("", "zarnservice"), SERVICE_RUNNING);
  EXPECT_TRUE(SendServiceStop("localhost", "zarnservice"));
  EXPECT_EQ(QueryServiceState("", "zarnservice"), SERVICE_STOPPED);

  // True means only that the request was accepted, so a caller has to query the state to learn
  // whether the service came up.
  EXPECT_TRUE(SendServiceStart("", "stuck"));
  EXPECT_EQ(QueryServiceState("", "stuck"), SERVICE_START_PENDING);
  EXPECT_FALSE(SendServiceStop("", "stuck"));
  EXPECT_FALSE(SendServiceStart("", "broken"));
  EXPECT_EQ(QueryServiceState("", "broken"), SERVICE_STOPPED);

  int type = -1;
  EXPECT_TRUE(QueryServiceStartType("", "zarnservice", type));
  EXPECT_EQ(type, SERVICE_AUTO_START);
  EXPECT_TRUE(ChangeServiceStartType("", "zarnservice", SERVICE_DISABLED));
  EXPECT_TRUE(QueryServiceStartType("", "zarnservice", type));
  EXPECT_EQ(type, SERVICE_DISABLED);
  EXPECT_FALSE(SendServiceStart("", "zarnservice"));  // a disabled service stays stopped
  EXPECT_EQ(QueryServiceState("", "zarnservice"), SERVICE_STOPPED);
  // Windows start types run from 0 to 4, so 9 is refused.
  EXPECT_FALSE(ChangeServiceStartType("", "zarnservice", 9));
  EXPECT_FALSE(QueryServiceStartType("", "nosuch", type));
}


using Identity = PlatformRootTest;

// Without identity.json the answers follow the effective user, and root counts as both
// administrator and LocalSystem. The test then rewrites the file several times in one process, so
// the answers must come from its present content and not from an earlier call.
TEST_F(Identity, FollowsEuidAndOverrides) {
  bool root = geteuid() == 0;
  EXPECT_EQ(IsAdmin(), root);
  EXPECT_EQ(IsLocalSystem(), root);
  EXPECT_TRUE(IsMemberOfBuiltinGroup(kRidUsers));
  EXPECT_FALSE(IsMemberOfBuiltinGroup(546));
  EXPECT_EQ(GetCurrentUserSid(), root ? std::string("S-1-5-18") : UserSidForUid(geteuid()));

  test::WriteFile(dir / "identity.json", R"({"admin": false, "sid": "S-1-5-21-1-2-3-1001"})");
  EXPECT_FALSE(IsAdmin());
  EXPECT_FALSE(IsMemberOfBuiltinGroup(kRidAdministrators));
  EXPECT_FALSE(IsLocalSystem());
  EXPECT_EQ(GetCurrentUserSid(), "S-1-5-21-1-2-3-1001");
  // A second spelling of "admin". The line tells something only as root, since other users are no
  // administrators anyway.
  test::WriteFile(dir / "identity.json", R"({"is_admin": false})");
  EXPECT_FALSE(IsAdmin());
  test::WriteFile(dir / "identity.json", R"({"local_system": true, "machine_sid": "S-1-5-21-7-8-9"})");
  EXPECT_TRUE(IsLocalSystem());
  EXPECT_EQ(UserSidForUid(1000), "S-1-5-21-7-8-9-1000");
  // Group ids are moved up by 1000000000 so that they do not meet user ids under the same prefix:
  // gid 5 ends in 1000000005, while uid 1000 ends in plain 1000.
  EXPECT_EQ(GroupSidForGid(5), "S-1-5-21-7-8-9-1000000005");
}

TEST_F(Identity, AdminGroupSettingGrantsAdministrator) {
  // The process's own group is used because whoever runs the tests is in it. getgrgid returns null
  // for a group id without an entry, hence the ASSERT before gr_name is read.
  struct group* gr = getgrgid(getegid());
  ASSERT_NE(gr, nullptr);
  test::WriteFile(dir / "identity.json", std::string(R"({"admin_group": ")") + gr->gr_name + "\"}");
  EXPECT_TRUE(IsAdmin());
  EXPECT_TRUE(IsMemberOfBuiltinGroup(kRidAdministrators));
  // A group that does not exist grants nothing, and the answer falls back to the effective user.
  test::WriteFile(dir / "identity.json", R"({"admin_group": "no-such-group-zarn"})");
  EXPECT_EQ(IsAdmin(), geteuid() == 0);
}

// As root, the other branch is checked in a child that drops to "nobody".
TEST_F(Identity, UnprivilegedUserIsNeitherAdminNorLocalSystem) {
  if (geteuid() != 0) {
    EXPECT_FALSE(IsAdmin());
    EXPECT_EQ(GetCurrentUserSid(), UserSidForUid(geteuid()));
    return;
  }
  int fds[2];
  // The child sends its answers through a pipe, because a failed expectation in the child would
  // not be counted by the parent.
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    std::string out = "drop-failed";
    // The order matters: after setuid the process may no longer change its groups. If a step
    // fails, "drop-failed" goes to the parent and fails the comparison there.
    if (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0)
      out = std::string(IsAdmin() ? "admin" : "user") + (IsLocalSystem() ? " system " : " plain ") +
            GetCurrentUserSid();
    ssize_t n = write(fds[1], out.data(), out.size());
    // _exit ends the child at once; a return would let it go on with the remaining tests as a
    // second copy of the runner.
    _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  // The parent must close its own write end, or the read loop below would never see the end of the
  // pipe.
  close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(got, "user plain " + UserSidForUid(65534));
}


TEST(SpecialFolders, XdgFoldersWithTrailingSlashCreatedPrivate) {
  test::TempDir home;
  EnvVar h("HOME", home.path().c_str());
  EnvVar data("XDG_DATA_HOME", nullptr);
  EnvVar config("XDG_CONFIG_HOME", (home / "cfg").c_str());
  // With XDG_DATA_HOME unset the folder is the default below HOME; the set XDG_CONFIG_HOME is
  // taken as it is.
  EXPECT_EQ(GetSpecialFolderPath(CSIDL_LOCAL_APPDATA), home / ".local/share/");
  EXPECT_EQ(GetSpecialFolderPath(CSIDL_APPDATA), home / "cfg/");
  struct stat st{};
  // Nothing in the test makes "cfg", so the folder found here was created by the call above.
  ASSERT_EQ(stat((home / "cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(GetSpecialFolderPath(0x7777), "");
  // relative XDG values are ignored, as the XDG rules say
  EnvVar rel("XDG_DATA_HOME", "relative/dir");
  EXPECT_EQ(GetSpecialFolderPath(CSIDL_LOCAL_APPDATA), home / ".local/share/");
}


TEST(AtomicWrite, KeepsModeAndLeavesNoTemporaries) {
  test::TempDir d;
  std::string f = d / "x.json";
  WriteFileAtomic(f, "one");
  // Gives the file a mode of its own, so that the second write has something to keep.
  chmod(f.c_str(), 0600);
  WriteFileAtomic(f, "two");
  EXPECT_EQ(test::ReadFile(f), "two");
  struct stat st{};
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THROW(WriteFileAtomic(d / "missing/x.json", "z"), std::system_error);
}

// A write through a link must change the target and leave the link in place. Putting a new file at
// the link's own path would turn the link into a plain file and leave real.ini old.
TEST(AtomicWrite, FollowsLinksRefusesReadOnlyAndHonoursUmask) {
  test::TempDir d;
  std::string real = d / "real.ini", link = d / "link.ini";
  WriteFileAtomic(real, "old");
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  WriteFileAtomic(link, "new");
  struct stat st{};
  // lstat looks at the link itself; stat would follow it and report a regular file.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(test::ReadFile(real), "new");

  // Root may write whatever the mode bits say, so the refusal can be seen only as another user.
  if (geteuid() != 0) {
    chmod(real.c_str(), 0444);
    EXPECT_THROW(WriteFileAtomic(real, "refused"), std::system_error);
    EXPECT_EQ(test::ReadFile(real), "new");
  }

  // With this umask a new file gets 0666 & ~027 = 0640. The umask belongs to the whole process, so
  // it is put back before anything is checked.
  mode_t old = umask(027);
  WriteFileAtomic(d / "fresh", "x", kUmaskMode);
  umask(old);
  ASSERT_EQ(stat((d / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(d.path())) ++entries;
  // These are real.ini, link.ini and fresh; a temporary left behind would raise the count.
  EXPECT_EQ(entries, 3);
}


// The first 24 of the 32 hex digits give three numbers of 8 digits each, written in decimal:
// "0000000a" becomes 10. The last 8 digits do not enter the prefix.
TEST(Sid, MachinePrefixComesFromTheMachineId) {
  std::string id = MachineId();
  if (id.size() != 32) GTEST_SKIP() << "no /etc/machine-id";
  EXPECT_EQ(MachineSidPrefix(), "S-1-5-21-" + std::to_string(std::stoul(id.substr(0, 8), nullptr, 16)) + "-" +
                                    std::to_string(std::stoul(id.substr(8, 8), nullptr, 16)) + "-" +
                                    std::to_string(std::stoul(id.substr(16, 8), nullptr, 16)));
}

TEST(LazyLibrary, FindsTheFunctionOrNamesWhatIsMissing) {
  auto strlenOfLibc = reinterpret_cast<size_t (*)(const char*)>(platform::LazyLibrarySymbol("libc.so.6", "strlen"));
  EXPECT_EQ(strlenOfLibc("four"), 4u);
  // Turns the exception into its text, and a call that does not throw into "found", so both cases
  // can be compared as strings.
  auto why = [](const char* soname, const char* symbol) {
    try {
      platform::LazyLibrarySymbol(soname, symbol);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("found");
  };
  EXPECT_EQ(why("libc.so.6", "zarn_no_such_function"), "Unable to load libc.so.6: no zarn_no_such_function");
  // Only the start is compared, as the rest of the message is the reason for the failed load.
  EXPECT_EQ(why("libzarn-no-such.so.0", "f").rfind("Unable to load libzarn-no-such.so.0: ", 0), 0u);
}

TEST(HostNames, DomainIsTheComputerName) {
  EnvVar c("COMPUTERNAME", "PC-01");
  EXPECT_EQ(UserDomainName(), "PC-01");
}

}  // namespace
}  // namespace zarn::platform
