/*
 * Runs the host queries against files and values the tests prepare. The fixture points
 * ZARN_PLATFORM_ROOT at a new temporary directory, from which resolv.conf and taskbar_pins.json
 * are then read, and DNS queries go to a scripted local server named in that resolv.conf. Power
 * requests are process-wide, so their test compares with a count taken at its start. The remaining
 * test pins the results of calls this platform does not offer.
 */
#include "core/host_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/wmi.h"
#include "platform/power.h"
#include "platform/registry.h"
#include "tests/fakes/fake_dns.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

class PlatformRootTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so the variable is set before each test and
  // removed after it. The last argument replaces a value inherited from outside.
  void SetUp() override { setenv("ZARN_PLATFORM_ROOT", root.path().c_str(), 1); }
  void TearDown() override { unsetenv("ZARN_PLATFORM_ROOT"); }
  test::TempDir root;
};

using test::FakeDns;

TEST_F(PlatformRootTest, DnsSrvSortedThenBadAnswersGiveEmpty) {
  // The answers are a script used up in order, so the lookups below must keep this order: the
  // first SRV query gets Srv, the second Truncated, and the first CNAME query gets Cname.
  FakeDns dns({FakeDns::Srv, FakeDns::Truncated, FakeDns::Cname, FakeDns::Garbage, FakeDns::Garbage});
  // The fake server listens on a port known only at run time, so the nameserver entry carries it.
  test::WriteFile(root / "resolv.conf",
                  "# test\nnameserver 127.0.0.1:" + std::to_string(dns.port()) + "\nsearch corp.example\n");
  Json srv = GetDnsSrvRecords("_ldap._tcp.example.org");
  // Lower priority comes first, and equal priorities are ordered by rising weight: 5/10, 5/50,
  // then 10/0.
  EXPECT_EQ(srv.dump(),
            "[{\"name\":\"dc3.example.org\",\"port\":88,\"priority\":5,\"weight\":10},"
            "{\"name\":\"dc2.example.org\",\"port\":636,\"priority\":5,\"weight\":50},"
            "{\"name\":\"dc1.example.org\",\"port\":389,\"priority\":10,\"weight\":0}]");
  // An unusable answer yields an empty list, not an exception; the same holds for the garbled
  // CNAME answer below.
  EXPECT_EQ(GetDnsSrvRecords("_ldap._tcp.example.org").dump(), "[]");
  EXPECT_EQ(GetDnsCnameRecords("alias.example.org").dump(), "[\"real.example.org\"]");
  EXPECT_EQ(GetDnsCnameRecords("alias.example.org").dump(), "[]");
  EXPECT_EQ(GetDnsServers(), std::vector<std::string>{"127.0.0.1:" + std::to_string(dns.port())});
  EXPECT_EQ(GetDnsDomain(), "corp.example");
}

// Each write adds a stronger source while the weaker ones stay in place, which proves the order:
// Domain wins over DhcpDomain, and DhcpDomain over resolv.conf.
TEST_F(PlatformRootTest, DnsDomainPrefersTheRegistry) {
  test::WriteFile(root / "resolv.conf", "domain resolv.example\nnameserver 192.0.2.1\n");
  const std::string key = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
  EXPECT_EQ(GetDnsDomain(), "resolv.example");
  platform::RegWriteValue(platform::RegHive::LocalMachine, key, "DhcpDomain", std::string("dhcp.example"));
  EXPECT_EQ(GetDnsDomain(), "dhcp.example");
  platform::RegWriteValue(platform::RegHive::LocalMachine, key, "Domain", std::string("ad.example"));
  EXPECT_EQ(GetDnsDomain(), "ad.example");
}

TEST_F(PlatformRootTest, RebootReasonsInTableOrder) {
  using platform::RegHive;
  EXPECT_TRUE(GetRebootPendingReasons(true).empty());
  const std::string sm = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
  // The values are written in another order than the one expected, so a result in order of
  // creation would fail.
  platform::RegWriteValue(RegHive::LocalMachine, sm, "PendingFileRenameOperations2",
                          std::vector<std::string>{"a"});
  platform::RegWriteValue(RegHive::LocalMachine, sm, "PendingFileRenameOperations",
                          std::vector<std::string>{"b"});
  platform::RegWriteValue(RegHive::LocalMachine,
                          "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\RebootPending",
                          "x", int64_t{1});
  platform::RegWriteValue(RegHive::LocalMachine, "SOFTWARE\\Microsoft\\Updates", "UpdateExeVolatile",
                          int64_t{1});
  platform::RegWriteValue(RegHive::LocalMachine,
                          "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\RebootRequired",
                          "y", int64_t{1});
  // WindowsUpdates appears twice because UpdateExeVolatile and RebootRequired each report it and
  // duplicates are not merged. With false, the pending file renames are left out although both
  // values exist.
  EXPECT_EQ(GetRebootPendingReasons(false),
            (std::vector<std::string>{"WindowsUpdates", "WindowsUpdates", "Component Based Servicing"}));
  EXPECT_EQ(GetRebootPendingReasons(true),
            (std::vector<std::string>{"WindowsUpdates", "WindowsUpdates", "Component Based Servicing",
                                      "PendingFileRenameOperations", "PendingFileRenameOperations2"}));
}

TEST_F(PlatformRootTest, TaskbarPins) {
  test::WriteFile(root / "Editor.exe", "");
  test::WriteFile(root / "other.exe", "");
  EXPECT_TRUE(GetTaskbarPinnedItems().empty());
  PinProgramToTaskbar(root / "Editor.exe");
  PinProgramToTaskbar(root / "Editor.exe");  // pinned once
  // The last argument chooses between pinning (true, also the default) and unpinning (false).
  PinProgramToTaskbar(root / "other.exe", true);
  auto items = GetTaskbarPinnedItems();
  ASSERT_EQ(items.size(), 2u);
  // The display name is the file name without its extension.
  EXPECT_EQ(items[0].name, "Editor");
  EXPECT_EQ(items[0].path, root / "Editor.exe");
  try {
    PinProgramToTaskbar(root / "missing.exe");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid ProgramPath");
  }
  PinProgramToTaskbar(root / "other.exe", false);
  EXPECT_EQ(GetTaskbarPinnedItems().size(), 1u);
  // Unpinning by another path falls back to the display name, without case.
  test::RunProgram({"/bin/mkdir", root / "copy"}, {});
  test::WriteFile(root / "copy/EDITOR.EXE", "");
  PinProgramToTaskbar(root / "copy/EDITOR.EXE", false);
  EXPECT_TRUE(GetTaskbarPinnedItems().empty());
  // Everything is unpinned by now, and unpinning an item that is not pinned is an error, not a
  // silent success.
  EXPECT_THROW(PinProgramToTaskbar(root / "other.exe", false), EOleSysError);
  test::WriteFile(root / "taskbar_pins.json", "{broken");
  try {
    GetTaskbarPinnedItems();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unable to enumerate pinned items");
  }
  // Pinning on top of an unreadable list is refused too, instead of starting again from an empty
  // one.
  EXPECT_THROW(PinProgramToTaskbar(root / "other.exe"), Exception);
}

TEST(PowerRequest, HeldWhileReferencedAndReasonCut) {
  size_t before = platform::ActivePowerRequests().size();
  {
    auto req = CreatePowerRequest("Installing updates", PowerRequestSystemRequired);
    auto copy = req;
    // Ownership is shared: copy alone keeps the request active after this reset, until the block
    // ends.
    req.reset();
    auto held = platform::ActivePowerRequests();
    ASSERT_EQ(held.size(), before + 1);
    EXPECT_EQ(held.back().reason, "Installing updates");
    EXPECT_EQ(held.back().requestType, PowerRequestSystemRequired);
  }
  EXPECT_EQ(platform::ActivePowerRequests().size(), before);
  std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  // 1022 units plus a pair makes 1024, one too many. The whole emoji goes, since half a pair would
  // not be valid text.
  EXPECT_EQ(CutToUtf16Units(std::string(1022, 'a') + emoji, 1023), std::string(1022, 'a'));
  // 1021 + 2 fills the 1023 units exactly, so the emoji stays and only the b is cut.
  EXPECT_EQ(CutToUtf16Units(std::string(1021, 'a') + emoji + "b", 1023), std::string(1021, 'a') + emoji);
  // The accented letter is two bytes but one unit, leaving room for 1022 more: 1024 bytes for 1023
  // units.
  EXPECT_EQ(CutToUtf16Units("é" + std::string(2000, 'x'), 1023).size(), 2u + 1022u);
  auto longReq = CreatePowerRequest(std::string(5000, 'r'), PowerRequestDisplayRequired);
  EXPECT_EQ(longReq->Reason().size(), 1023u);
}

TEST(HostSwitches, NotOfferedHere) {
  // Starts as a non-null pointer so that the check below proves the call clears it even though it
  // fails.
  void* old = reinterpret_cast<void*>(1);
  EXPECT_EQ(DisableWow64FsRedirection(old), -1);
  EXPECT_EQ(old, nullptr);
  EXPECT_EQ(RevertWow64FsRedirection(old), -1);
  EXPECT_FALSE(ShellExecuteRunAs("/bin/true", ""));
  setenv("ZARN_PLATFORM_ROOT", "/some/root", 1);
  EXPECT_EQ(GetSystemDir(), "/some/root/system32");
  // This test has no fixture to clean up, so it must remove the variable itself or later tests
  // would see it.
  unsetenv("ZARN_PLATFORM_ROOT");
}

}  // namespace
}  // namespace zarn
