/*
 * Checks what the platform layer must do alike on Windows and POSIX, from the registry, services
 * and identity to files, clock and console. Tests that touch system state build on
 * PlatformRootTest, which points ZARN_PLATFORM_ROOT at a fresh folder, while the rest use
 * temporary folders, changed environment variables or no set-up. Where an answer depends on the
 * machine, the test compares answers with each other or checks their form instead of a fixed
 * value. The clock and the power requests belong to the whole process, so their tests put them
 * back before they end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/host_names.h"
#include "platform/identity.h"
#include "platform/machine_id.h"
#include "platform/netif.h"
#include "platform/power.h"
#include "platform/process_info.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/special_folders.h"
#include "tests/platform/platform_test_env.h"
#include "tests/support/test_support.h"

namespace zarn::platform {
namespace {

// Keys of a test live below one key of their own, removed before and after: on
// Windows the registry is the system's.
class Registry : public PlatformRootTest {
 protected:
  static constexpr const char* kBase = "Software\\ZarnPlatformTest";
  // The fixture's members are built before SetUp runs, so this already cleans below the fresh
  // root.
  void SetUp() override { Clean(); }
  void TearDown() override { Clean(); }
  void Clean() {
    // LocalMachine is cleaned in both views because the tests write to both. The results are
    // ignored, since the key is usually not there.
    for (RegView view : {RegView::Bits32, RegView::Bits64}) RegDeleteKey(RegHive::LocalMachine, kBase, view);
    RegDeleteKey(RegHive::CurrentUser, kBase);
  }
  std::string Key(const std::string& rel) { return std::string(kBase) + "\\" + rel; }
};

TEST_F(Registry, WritesReadsAndMatchesWithoutCase) {
  const std::string key = Key("Services\\lanmanserver\\parameters");
  EXPECT_FALSE(RegKeyExists(RegHive::LocalMachine, key));
  // The last two bytes are one UTF-8 letter, which must come back unchanged.
  RegWriteValue(RegHive::LocalMachine, key, "srvcomment", RegValue(std::string("lab pc \xc3\xa9")));
  RegWriteValue(RegHive::LocalMachine, key, "Size", RegValue(int64_t{42}));
  RegWriteValue(RegHive::LocalMachine, key, "List", RegValue(std::vector<std::string>{"a", "b"}));

  EXPECT_EQ(RegReadString(RegHive::LocalMachine, "SOFTWARE\\zarnplatformtest\\services\\LanmanServer\\Parameters",
                          "SrvComment"),
            "lab pc \xc3\xa9");
  EXPECT_EQ(std::get<int64_t>(*RegReadValue(RegHive::LocalMachine, key, "size")), 42);
  EXPECT_EQ(std::get<std::vector<std::string>>(*RegReadValue(RegHive::LocalMachine, key, "list")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(RegReadString(RegHive::LocalMachine, key, "Size"), "");  // not a string
  EXPECT_FALSE(RegReadValue(RegHive::LocalMachine, key, "missing"));
  EXPECT_FALSE(RegReadValue(RegHive::CurrentUser, key, "srvcomment"));
  // A backslash before or after the path makes no difference.
  EXPECT_TRUE(RegKeyExists(RegHive::LocalMachine, "\\" + Key("Services\\")));
  // Only direct children are listed, under the spelling they were created with; "parameters" lies
  // one level deeper.
  EXPECT_EQ(RegSubKeys(RegHive::LocalMachine, Key("Services")), std::vector<std::string>{"lanmanserver"});

  // an overwrite with another case keeps one value
  RegWriteValue(RegHive::LocalMachine, key, "SRVCOMMENT", RegValue(std::string("new")));
  // Still srvcomment, Size and List.
  EXPECT_EQ(RegValueNames(RegHive::LocalMachine, key).size(), 3u);
  EXPECT_EQ(RegReadString(RegHive::LocalMachine, key, "srvcomment"), "new");

  EXPECT_TRUE(RegDeleteValue(RegHive::LocalMachine, key, "size"));
  EXPECT_FALSE(RegDeleteValue(RegHive::LocalMachine, key, "size"));
  // Deletes the whole tree, so `key`, one level further down, is gone as well. A second delete
  // finds nothing and returns false.
  EXPECT_TRUE(RegDeleteKey(RegHive::LocalMachine, Key("services")));
  EXPECT_FALSE(RegKeyExists(RegHive::LocalMachine, key));
  EXPECT_FALSE(RegDeleteKey(RegHive::LocalMachine, Key("services")));
}

TEST_F(Registry, IntegersOfEveryWidthAndEmptyLists) {
  const std::string key = Key("numbers");
  // The values lie around the 32-bit limit: 0xFFFFFFFF just fits, 0x100000000 needs one bit more,
  // and -5 would come back as 4294967291 if it were cut to 32 unsigned bits.
  for (int64_t v : {int64_t{0}, int64_t{0xFFFFFFFF}, int64_t{0x100000000}, int64_t{-5}}) {
    RegWriteValue(RegHive::CurrentUser, key, "n", RegValue(v));
    EXPECT_EQ(std::get<int64_t>(*RegReadValue(RegHive::CurrentUser, key, "n")), v);
  }
  RegWriteValue(RegHive::CurrentUser, key, "none", RegValue(std::vector<std::string>{}));
  // An empty list must stay a list; std::get throws if the value comes back as another type.
  EXPECT_TRUE(std::get<std::vector<std::string>>(*RegReadValue(RegHive::CurrentUser, key, "none")).empty());
}

// A 32-bit program's Software key is the WOW6432Node of the 64-bit view.
TEST_F(Registry, ThirtyTwoBitViewLivesBelowWow6432Node) {
  RegWriteValue(RegHive::LocalMachine, Key("Sub"), "v", RegValue(std::string("32")), RegView::Bits32);
  RegWriteValue(RegHive::LocalMachine, Key("Sub"), "v", RegValue(std::string("64")), RegView::Bits64);
  EXPECT_EQ(RegReadString(RegHive::LocalMachine, Key("Sub"), "v", RegView::Bits32), "32");
  EXPECT_EQ(RegReadString(RegHive::LocalMachine, Key("Sub"), "v", RegView::Bits64), "64");
  // Without a view the call reads the 64-bit one.
  EXPECT_EQ(RegReadString(RegHive::LocalMachine, Key("Sub"), "v"), "64");
  EXPECT_EQ(RegReadString(RegHive::LocalMachine, "Software\\WOW6432Node\\ZarnPlatformTest\\Sub", "v",
                          RegView::Bits64),
            "32");
  // Deleting in one view must leave the key of the same name in the other.
  EXPECT_TRUE(RegDeleteKey(RegHive::LocalMachine, kBase, RegView::Bits32));
  EXPECT_FALSE(RegKeyExists(RegHive::LocalMachine, Key("Sub"), RegView::Bits32));
  EXPECT_TRUE(RegKeyExists(RegHive::LocalMachine, Key("Sub"), RegView::Bits64));
}

using Services = PlatformRootTest;

// A missing service gives 0 or false from each call, and the empty name is treated the same way.
TEST_F(Services, UnknownServicesAreNeitherQueriedNorStarted) {
  int type = -1;
  EXPECT_EQ(QueryServiceState("", "zarn-no-such-service"), 0);
  EXPECT_FALSE(QueryServiceStartType("", "zarn-no-such-service", type));
  EXPECT_FALSE(SendServiceStart(".", "zarn-no-such-service"));
  EXPECT_FALSE(SendServiceStop("", "zarn-no-such-service"));
  EXPECT_FALSE(ChangeServiceStartType("", "zarn-no-such-service", SERVICE_DISABLED));
  EXPECT_EQ(QueryServiceState("", ""), 0);
}

using Identity = PlatformRootTest;

// What holds on every system, whoever runs the tests.
TEST_F(Identity, AnswersAgreeWithEachOther) {
  std::string sid = GetCurrentUserSid();
  EXPECT_EQ(sid.rfind("S-1-5-", 0), 0u) << sid;
  // These are relations, not fixed values, so they hold for root, for LocalSystem and for an
  // ordinary user.
  EXPECT_EQ(IsLocalSystem(), sid == kLocalSystemSid);
  EXPECT_EQ(IsAdmin(), IsMemberOfBuiltinGroup(kRidAdministrators));
  EXPECT_TRUE(IsMemberOfBuiltinGroup(kRidUsers));
  EXPECT_FALSE(IsMemberOfBuiltinGroup(546));  // Guests
}

TEST(Sid, StandardText) {
  uint32_t sub[] = {32, 544};
  EXPECT_EQ(FormatSid(5, sub, 2), "S-1-5-32-544");
  uint32_t one[] = {18};
  EXPECT_EQ(FormatSid(5, one, 1), "S-1-5-18");
  // An authority too large for 32 bits is written in hex with 12 digits, while 5 above stays
  // decimal.
  EXPECT_EQ(FormatSid(0x010000000000ULL, one, 1), "S-1-0x010000000000-18");
  std::string prefix = MachineSidPrefix();
  EXPECT_EQ(prefix.rfind("S-1-5-21-", 0), 0u);
  EXPECT_EQ(UserSidForUid(1000), prefix + "-1000");
  EXPECT_EQ(GroupSidForGid(5), prefix + "-1000000005");
}

TEST(SpecialFolders, KnownFoldersEndInASeparatorAndExist) {
  for (int id : {CSIDL_LOCAL_APPDATA, CSIDL_APPDATA, CSIDL_PERSONAL, CSIDL_COMMON_APPDATA, CSIDL_PROFILE}) {
    std::string path = GetSpecialFolderPath(id);
    // ASSERT, because back() must not be called on an empty string.
    ASSERT_FALSE(path.empty()) << id;
    EXPECT_TRUE(path.back() == '/' || path.back() == '\\') << path;
    EXPECT_TRUE(std::filesystem::is_directory(path)) << path;
  }
  // An unknown folder number gives an empty path.
  EXPECT_EQ(GetSpecialFolderPath(0x7777), "");
  EXPECT_FALSE(HomeDir().empty());
}

TEST(HostNames, EnvironmentFirst) {
  {
    EnvVar u("USERNAME", "alice");
    EnvVar c("COMPUTERNAME", "PC-01");
    EXPECT_EQ(LocalUserName(), "alice");
    EXPECT_EQ(LocalComputerName(), "PC-01");
    EXPECT_EQ(ComputerNameOfKind(ComputerNameNetBIOS), "PC-01");
  }
  // With USERNAME and COMPUTERNAME unset, the user comes from USER and the computer name from the
  // system, whose value is unknown here; it must only be non-empty and without a domain part.
  EnvVar u("USERNAME", nullptr);
  EnvVar user("USER", "bob");
  EnvVar c("COMPUTERNAME", nullptr);
  EXPECT_EQ(LocalUserName(), "bob");
  EXPECT_FALSE(LocalComputerName().empty());
  EXPECT_EQ(LocalComputerName().find('.'), std::string::npos);
  EXPECT_FALSE(ComputerFQDN().empty());
  EXPECT_EQ(ComputerNameOfKind(99), "");
}

TEST(MachineId, GuidForm) {
  std::string id = MachineId();
  // A machine may have no id, so empty is accepted. Otherwise 32 digits and 4 hyphens make 36
  // characters.
  EXPECT_TRUE(id.empty() || FormatAsGuid(id).size() == 36) << id;
  EXPECT_EQ(FormatAsGuid("0123456789abcdef0123456789abcdef"), "01234567-89AB-CDEF-0123-456789ABCDEF");
  EXPECT_EQ(FormatAsGuid("0123"), "");
  // The right length, but the last character is no hex digit; such input gives an empty text.
  EXPECT_EQ(FormatAsGuid("0123456789abcdef0123456789abcdeg"), "");
}

TEST(FakeClock, SleepsMoveTimeOnly) {
  FakeClock clock;
  SetClock(&clock);
  int64_t start = CurrentClock().MonotonicMs();
  // Adds 5000 ms to the fake time without any real wait.
  CurrentClock().SleepMs(5000);
  EXPECT_EQ(CurrentClock().MonotonicMs() - start, 5000);
  // Must come before `clock` goes out of scope, or the process would keep a pointer to a dead
  // object. Null brings back the default clock.
  SetClock(nullptr);
  EXPECT_NE(&CurrentClock(), &clock);
}

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporaries) {
  test::TempDir d;
  std::string f = d / "x.json";
  WriteFileAtomic(f, "one");
  // Much longer than the first text, so a partial write would show.
  WriteFileAtomic(f, std::string(100000, 'z'));
  std::string got;
  ASSERT_TRUE(ReadWholeFile(f, got));
  EXPECT_EQ(got, std::string(100000, 'z'));
  EXPECT_THROW(WriteFileAtomic(d / "missing/x.json", "z"), std::system_error);
  EXPECT_FALSE(ReadWholeFile(d / "missing/x.json", got));
  // Counted before ForceDirectories adds the folder "a", so that x.json is the only entry.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(d.path())) ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_TRUE(ForceDirectories(d / "a/b/c"));
  EXPECT_TRUE(std::filesystem::is_directory(d / "a/b/c"));
  EXPECT_FALSE(ForceDirectories(f));  // a file is in the way
}

TEST(PowerRequests, HeldUntilClearedInOrder) {
  uint64_t a = PowerRequestCreate("backup \xc3\xa9", 0);
  uint64_t b = PowerRequestCreate("install", 1);
  auto held = ActivePowerRequests();
  // ASSERT, since the lines below index the list, which keeps the requests in the order they were
  // made.
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].id, a);
  EXPECT_EQ(held[0].reason, "backup \xc3\xa9");
  EXPECT_EQ(held[1].requestType, 1);
  PowerRequestClear(a);
  held = ActivePowerRequests();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].id, b);
  PowerRequestClear(b);
  // Clearing an id that is already gone has no effect.
  PowerRequestClear(b);
  EXPECT_TRUE(ActivePowerRequests().empty());
}

TEST(Console, ColoursOnlyOnTerminals) {
  EXPECT_STREQ(AnsiColorSequence(ccLightRed), "\x1b[91m");
  // Colours run from 0 to 15, so 16 has no sequence.
  EXPECT_STREQ(AnsiColorSequence(16), "");
  test::TempDir d;
  std::string f = d / "out.txt";
  FILE* out = std::fopen(f.c_str(), "wb");
  // The stream is a file and not a terminal, so neither colour call may write a byte into it.
  SetConsoleTextColor(out, ccGreen);
  std::fputs("plain", out);
  ResetConsoleTextColor(out);
  std::fclose(out);
  EXPECT_EQ(test::ReadFile(f), "plain");
}

TEST(NetInterfaces, LoopbackIsListed) {
  bool loopback = false;
  for (const auto& nic : NetInterfaces()) {
    if (nic.loopback) loopback = true;
    if (!nic.mac.empty()) {
      // Six pairs of hex digits and five separators make 17 characters. An interface without a
      // hardware address has an empty one.
      EXPECT_EQ(nic.mac.size(), 17u);
    }
  }
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace zarn::platform
