#include "python/python_engine.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/cmdline.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

using test::TempDir;
using test::WriteFile;

TEST(FindPythonDllName, NewestPresentWinsElseDefault) {
  TempDir home;
  EXPECT_EQ(FindPythonDllName(home.path()), "libpython3.11.so.1.0");
  WriteFile(home / "libpython3.9.so.1.0", "");
  EXPECT_EQ(FindPythonDllName(home.path()), "libpython3.9.so.1.0");
  std::filesystem::create_directories(home / "lib/x86_64-linux-gnu");
  WriteFile(home / "lib/x86_64-linux-gnu/libpython3.12.so.1.0", "");
  EXPECT_EQ(FindPythonDllName(home.path()), "libpython3.12.so.1.0");
  WriteFile(home / "lib/libpython3.7m.so.1.0", "");
  EXPECT_EQ(FindPythonDllName(home.path()), "libpython3.12.so.1.0");
  // A folder carrying a library name is no library.
  std::filesystem::create_directories(home / "libpython3.14.so.1.0");
  EXPECT_EQ(FindPythonDllName(home.path()), "libpython3.12.so.1.0");
}

TEST(FindPythonDllName, OldAbiFlagNames) {
  TempDir home;
  WriteFile(home / "lib/libpython3.7m.so.1.0", "");
  EXPECT_EQ(FindPythonDllName(home.path()), "libpython3.7m.so.1.0");
  TempDir other;
  WriteFile(other / "libpython3.7.so.1.0", "");  // not a name 3.7 uses
  EXPECT_EQ(FindPythonDllName(other.path()), "libpython3.11.so.1.0");
}

TEST(PythonDllPath, FirstExistingFolderElseHome) {
  TempDir home;
  const std::string h = home.path();
  EXPECT_EQ(PythonDllPath(h), h + "/libpython3.11.so.1.0");
  EXPECT_EQ(PythonDllPath(h + "/"), h + "/libpython3.11.so.1.0");
  EXPECT_EQ(PythonDllPath(h, "libfoo.so"), h + "/libfoo.so");

  std::filesystem::create_directories(home / "lib/x86_64-linux-gnu");
  WriteFile(home / "lib/x86_64-linux-gnu/libpython3.11.so.1.0", "");
  EXPECT_EQ(PythonDllPath(h), h + "/lib/x86_64-linux-gnu/libpython3.11.so.1.0");
  WriteFile(home / "lib/libpython3.11.so.1.0", "");
  EXPECT_EQ(PythonDllPath(h), h + "/lib/libpython3.11.so.1.0");
  WriteFile(home / "libpython3.11.so.1.0", "");
  EXPECT_EQ(PythonDllPath(h), h + "/libpython3.11.so.1.0");

  // An explicit name is used unchanged even when a newer runtime is present.
  WriteFile(home / "lib/libpython3.13.so.1.0", "");
  EXPECT_EQ(PythonDllPath(h), h + "/lib/libpython3.13.so.1.0");
  EXPECT_EQ(PythonDllPath(h, "libpython3.11.so.1.0"), h + "/libpython3.11.so.1.0");
}

TEST(PythonDllPath, LinkToTheSystemLibraryCounts) {
  TempDir home;
  std::filesystem::create_directories(home / "lib");
  std::filesystem::create_symlink("/usr/lib/x86_64-linux-gnu/libpython3.11.so.1.0",
                                  home / "lib/libpython3.11.so.1.0");
  EXPECT_EQ(PythonDllPath(home.path()), home / "lib/libpython3.11.so.1.0");
}

TEST(IsPythonInterpreterName, ExactAndCaseSensitive) {
  struct Row {
    const char* name;
    bool want;
  } rows[] = {
      {"python3", true},     {"python", true},       {"zarnpython", true},
      {"Python3", false},    {"python3.11", false},  {"python3.exe", false},
      {"PYTHON", false},     {"zarn-get", false},    {"", false},
      {"python3 ", false},
  };
  for (const auto& r : rows) EXPECT_EQ(IsPythonInterpreterName(r.name), r.want) << r.name;
}

TEST(IsPythonInterpreterExe, FileNameOfArgv0AsInvoked) {
  struct Row {
    const char* arg0;
    bool want;
  } rows[] = {
      {"/tmp/t/python3", true}, {"python", true},          {"./zarnpython", true},
      {"/opt/python3/zarn-get", false}, {"/tmp/t/Python3", false}, {"", false},
  };
  for (const auto& r : rows) {
    const char* argv[] = {r.arg0};
    platform::SetCommandLine(1, argv);
    EXPECT_EQ(IsPythonInterpreterExe(), r.want) << r.arg0;
  }
  platform::SetCommandLine(0, nullptr);
}

}  // namespace
}  // namespace zarn
