/*
 * Runs WMI-style queries against JSON files: the fixture points ZARN_PLATFORM_ROOT at a temporary
 * directory and writes one file per class below wmi/root/cimv2, and WmiQuery or WmiGetObject fills
 * a Json array from them. The variable belongs to the whole process, so it is set before each test
 * and removed after it. Failures are checked by the code carried in EOleSysError.
 */
#include "core/wmi.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/test_support.h"

namespace zarn {
namespace {

class Wmi : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZARN_PLATFORM_ROOT", root.path().c_str(), 1);
    std::string dir = root / "wmi/root/cimv2";
    test::RunProgram({"/bin/mkdir", "-p", dir}, {});
    // The three disks differ on purpose: C: has no sizes of its own, D: has a Size but no
    // FreeSpace, and E: has both, stored as text.
    test::WriteFile(dir + "/Win32_LogicalDisk.json",
                    "[{\"Name\":\"C:\",\"DriveType\":3,\"_path\":\"" + root.path() + "\"},"
                    "{\"Name\":\"D:\",\"DriveType\":5,\"Size\":\"0\"},"
                    "{\"Name\":\"E:\",\"DriveType\":3,\"Size\":\"1000\",\"FreeSpace\":\"200\"}]");
    test::WriteFile(dir + "/Win32_QuickFixEngineering.json",
                    "[{\"HotFixID\":\"KB100\",\"Description\":\"Update\"},"
                    "{\"HotFixID\":\"KB200\",\"Description\":\"Security Update\"}]");
  }
  void TearDown() override { unsetenv("ZARN_PLATFORM_ROOT"); }

  // Puts a space after each name, so one string shows both which instances matched and in what
  // order; no match gives "". Only Name is requested, so the where clause must be able to test
  // properties that are not selected.
  std::string Names(const std::string& cls, const std::string& where) {
    Json r;
    WmiQuery(cls, {"Name"}, where, r);
    std::string out;
    for (const auto& o : r) out += o["Name"].get<std::string>() + " ";
    return out;
  }
  test::TempDir root;
};

// The keys follow the order of the request, and a property an instance lacks is still present, as
// null. An empty property list returns everything, and the class name is matched without regard to
// case.
TEST_F(Wmi, QuerySelectsNamedPropertiesInOrder) {
  Json r;
  WmiQuery("Win32_LogicalDisk", {"FreeSpace", "Name"}, "", r);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].size(), 2u);
  EXPECT_EQ(r[0].begin().key(), "FreeSpace");
  EXPECT_TRUE(r[0]["FreeSpace"].is_string());  // live from the folder, as WMI's uint64 text
  EXPECT_TRUE(r[1]["FreeSpace"].is_null());
  WmiQuery("win32_quickfixengineering", {}, "", r);
  EXPECT_EQ(r.dump(), "[{\"HotFixID\":\"KB100\",\"Description\":\"Update\"},"
                      "{\"HotFixID\":\"KB200\",\"Description\":\"Security Update\"}]");
}

// Sizes are stored as text but compared as numbers with a numeric literal: "1000" lies between 100
// and 5000. In LIKE, "_" stands for one character and "%" for any run, ignoring case, so 'c%'
// removes C:. An unknown property equals NULL, and a blank clause selects all.
TEST_F(Wmi, WhereClauses) {
  struct Case { const char* where; const char* names; } cases[] = {
      {"WHERE Name = 'C:'", "C: "},
      {"where name = \"c:\"", "C: "},
      {"WHERE DriveType = 3", "C: E: "},
      {"WHERE DriveType <> 3", "D: "},
      {"WHERE DriveType != 3", "D: "},
      {"WHERE Size > 100 AND Size < 5000", "E: "},
      {"WHERE Size <= 1000 AND DriveType = 3", "E: "},
      {"WHERE Name = 'D:' OR Name = 'E:'", "D: E: "},
      {"WHERE NOT (DriveType = 3)", "D: "},
      {"WHERE Name LIKE '_:' AND NOT Name LIKE 'c%'", "D: E: "},
      {"WHERE Missing = NULL", "C: D: E: "},
      {"WHERE (Name = 'C:' OR Name = 'D:') AND DriveType = 5", "D: "},
      {"   ", "C: D: E: "},
  };
  for (const auto& c : cases) EXPECT_EQ(Names("Win32_LogicalDisk", c.where), c.names) << c.where;
}

// A clause that cannot be parsed gives 80041017 and an unknown class 80041010, so callers can tell
// them apart.
TEST_F(Wmi, InvalidQueriesAndClasses) {
  for (const char* bad : {"WHERE Name = 'C:' ; DROP x", "Name = 'C:'", "WHERE", "WHERE Name =",
                          "WHERE Name = 'C:", "WHERE (Name = 'C:'", "WHERE Name ~ 1",
                          "WHERE 'C:' = Name", "WHERE Name = 'C:' AND", "WHERE Name LIKE 3"}) {
    try {
      Json r;
      WmiQuery("Win32_LogicalDisk", {}, bad, r);
      FAIL() << bad;
    } catch (const EOleSysError& e) {
      EXPECT_STREQ(e.what(), "OLE error 80041017") << bad;
      EXPECT_EQ(e.ErrorCode(), 0x80041017u);
    }
  }
  try {
    Json r;
    WmiQuery("Win32_NoSuchClass", {}, "", r);
    FAIL();
  } catch (const EOleSysError& e) {
    EXPECT_STREQ(e.what(), "OLE error 80041010");
  }
  Json r;
  EXPECT_THROW(WmiGetObject("Win32_LogicalDisk", {}, {}, r, "root\\other"), EOleSysError);
  // The parentheses balance, so this is refused for its depth alone; it must raise instead of
  // exhausting the stack.
  std::string deep = "WHERE " + std::string(5000, '(') + "Name = 'C:'" + std::string(5000, ')');
  EXPECT_THROW(WmiQuery("Win32_LogicalDisk", {}, deep, r), EOleSysError);
}

// Names and values pair up by position and must all match: Name "C:" with DriveType 3 finds one
// disk, with 5 none. No match leaves an empty array, and empty filter lists select every instance.
TEST_F(Wmi, GetObjectAndsFiltersAndListsEachInstanceOnce) {
  Json r;
  WmiGetObject("Win32_LogicalDisk", {"Name", "DriveType"}, {"C:", 3}, r);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["Name"], "C:");
  WmiGetObject("Win32_LogicalDisk", {"DriveType"}, {3}, r);
  EXPECT_EQ(r.size(), 2u);
  WmiGetObject("Win32_LogicalDisk", {"Name", "DriveType"}, {"C:", 5}, r);
  EXPECT_TRUE(r.is_array() && r.empty());
  WmiGetObject("Win32_LogicalDisk", {}, {}, r);
  EXPECT_EQ(r.size(), 3u);
}

TEST_F(Wmi, LiveClassesWithoutStandIn) {
  unsetenv("ZARN_PLATFORM_ROOT");
  test::TempDir empty;
  setenv("ZARN_PLATFORM_ROOT", empty.path().c_str(), 1);
  Json r;
  WmiQuery("Win32_LogicalDisk", {"Name", "FreeSpace"}, "WHERE Name = '/'", r);
  // Whether "/" is listed depends on the machine running the test, so an empty answer is accepted
  // here.
  if (!r.empty()) {
    EXPECT_EQ(r[0].size(), 2u);
    EXPECT_FALSE(r[0]["FreeSpace"].get<std::string>().empty());
  }
  WmiQuery("Win32_OperatingSystem", {"Caption", "OSArchitecture"}, "", r);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_FALSE(r[0]["OSArchitecture"].get<std::string>().empty());
}

// State 4 counts as running and state 1 does not. Names ignore case, and an unknown service is
// simply not running.
TEST_F(Wmi, ServiceRunning) {
  test::WriteFile(root / "services.json",
                  "{\"zarnservice\":{\"state\":4},\"stopped\":{\"state\":1}}");
  EXPECT_TRUE(IsServiceRunning("zarnservice"));
  EXPECT_TRUE(IsServiceRunning("ZarnService"));
  EXPECT_FALSE(IsServiceRunning("stopped"));
  EXPECT_FALSE(IsServiceRunning("no-such-service"));
}

}  // namespace
}  // namespace zarn
