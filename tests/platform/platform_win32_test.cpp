// Tests of the Windows side only: what the real system (here Wine) answers.
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/host_names.h"
#include "platform/identity.h"
#include "platform/machine_id.h"
#include "platform/pe_image.h"
#include "platform/pe_version.h"
#include "platform/process_info.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/special_folders.h"
#include "tests/platform/platform_test_env.h"

namespace zarn::platform {
namespace {

// Waits up to 30 s for the service manager to report `state`.
bool ReachesState(const std::string& service, int state) {
  // 600 polls 50 ms apart make up the 30 s. Polling is needed because a start or stop request may
  // return before the service has changed its state.
  for (int i = 0; i < 600; ++i) {
    if (QueryServiceState("", service) == state) return true;
    CurrentClock().SleepMs(50);
  }
  return false;
}

using Services = PlatformRootTest;
using Identity = PlatformRootTest;

// The print spooler of the Wine prefix: a demand-start service that really runs.
TEST_F(Services, StartStopAndStartTypeOfASystemService) {
  const std::string svc = "Spooler";
  int type = -1;
  // Without the service the rest makes no sense, so the test stops here.
  ASSERT_TRUE(QueryServiceStartType("", svc, type));
  EXPECT_EQ(type, SERVICE_DEMAND_START);
  ASSERT_TRUE(ChangeServiceStartType(".", svc, SERVICE_DISABLED));
  EXPECT_TRUE(QueryServiceStartType("", svc, type));
  EXPECT_EQ(type, SERVICE_DISABLED);
  EXPECT_FALSE(SendServiceStart("", svc));
  // Puts the start type back as it was found. ASSERT, since the start below would be refused while
  // the service is disabled.
  ASSERT_TRUE(ChangeServiceStartType("", svc, SERVICE_DEMAND_START));

  EXPECT_TRUE(SendServiceStart("", svc));
  EXPECT_TRUE(ReachesState(svc, SERVICE_RUNNING));
  // The string is \\. in plain text, a third way to name this machine beside "" and ".".
  EXPECT_TRUE(SendServiceStop("\\\\.", svc));
  EXPECT_TRUE(ReachesState(svc, SERVICE_STOPPED));
}

TEST_F(Identity, LocalAccountSidLiesBelowTheMachineSid) {
  std::string sid = GetCurrentUserSid(), prefix = MachineSidPrefix();
  ASSERT_EQ(prefix.rfind("S-1-5-21-", 0), 0u) << prefix;
  // The hyphen makes the match end at a whole number: without it the prefix S-1-5-21-1-2-3 would
  // also fit S-1-5-21-1-2-34.
  EXPECT_EQ(sid.rfind(prefix + "-", 0), 0u) << sid;
  EXPECT_FALSE(IsLocalSystem());
}

TEST(MachineId, IsTheMachineGuid) {
  // The 64-bit view is named so that a 32-bit build would read the same key and not the one below
  // WOW6432Node.
  std::string guid = RegReadString(RegHive::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid",
                                   RegView::Bits64);
  ASSERT_EQ(MachineId().size(), 32u);
  std::string upper = guid;
  // FormatAsGuid gives capitals, so the registry text is raised to match. The cast to unsigned
  // char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(FormatAsGuid(MachineId()), upper);
}

TEST(HostNames, DomainAndNamesFromTheSystem) {
  {
    // The inner block ends this override before the other checks start.
    EnvVar d("USERDOMAIN", "LAB");
    EXPECT_EQ(UserDomainName(), "LAB");
  }
  // With all three variables unset, the names have to come from the system itself.
  EnvVar c("COMPUTERNAME", nullptr);
  EnvVar u("USERNAME", nullptr);
  EnvVar user("USER", nullptr);
  EXPECT_FALSE(LocalComputerName().empty());
  EXPECT_FALSE(LocalUserName().empty());
  EXPECT_FALSE(ComputerNameOfKind(ComputerNameDnsHostname).empty());
}

TEST(SpecialFolders, AreTheUsersKnownFolders) {
  std::string local = EnvValue("LOCALAPPDATA");
  ASSERT_FALSE(local.empty());
  // The folder path ends in a backslash, while HomeDir returns the profile path without one.
  EXPECT_EQ(GetSpecialFolderPath(CSIDL_LOCAL_APPDATA), local + "\\");
  EXPECT_EQ(HomeDir(), EnvValue("USERPROFILE"));
}

// The helper program beside the tests, as the linker built it, read from its file.
TEST(PEImage, ReadsAWindowsBuildFromItsFile) {
  std::string helper = ExecutableDir() + "/" + ZARN_PLATFORM_HELPER;
  auto pe = PEImage::Open(helper);
  ASSERT_TRUE(pe.Ok());
  EXPECT_TRUE(pe.Is64());
  // 0x8664 is the PE machine number for x86-64.
  EXPECT_EQ(pe.Machine(), 0x8664);
  EXPECT_FALSE(pe.Sections().empty());
  EXPECT_EQ(pe.FixedFileVersion(), (PEFileVersion{4, 3, 2, 1}));
  auto strings = pe.VersionStrings();
  ASSERT_FALSE(strings.empty());
  // The strings keep the order they have in the file, so the first one can be checked by its
  // index.
  EXPECT_EQ(strings[0], (std::pair<std::string, std::string>{"CompanyName", "Zarn Tests"}));
  EXPECT_EQ(PEFileVersionText(helper), "4.3.2.1");
  // A folder or a missing file must give a failed result, not an exception.
  EXPECT_FALSE(PEImage::Open(ExecutableDir()).Ok());  // a folder
  EXPECT_FALSE(ReadPEFileVersion(ExecutableDir() + "/no-such.exe"));
}

}  // namespace
}  // namespace zarn::platform
