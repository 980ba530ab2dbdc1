/*
 * Checks how the embedded Python runtime is located, started and ended. The lookup and argument
 * helpers are called directly in this process, the lookups against temporary folders filled step
 * by step, so the order of writes within a test matters. Startup is observed from outside:
 * PyProcess builds a Python home, a child process runs with a chosen environment, and its status,
 * stdout and stderr are compared. The child runs its arguments as code snippets, unless it is
 * started through a link named python3, when it takes interpreter options such as -c.
 */
#include "python/python_engine.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "platform/cmdline.h"
#include "tests/python/python_fixture.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

using test::TempDir;
using test::WriteFile;

// The highest version wins whichever folder holds it, and the default 3.11 is only for a home with
// no library: 3.9 alone is returned although it is older. The order is not that of text, in which
// 3.9 would sort after 3.12.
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

// Files are added from the last folder searched to the first, so each new one must displace the
// previous answer: lib/x86_64-linux-gnu, then lib, then the home itself.
TEST(PythonDllPath, FirstExistingFolderElseHome) {
  TempDir home;
  const std::string h = home.path();
  // With no file anywhere the result is still a full path in the home, which a later load error
  // can then name.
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
  // Without a name argument the newest name is chosen first and its folder second, so 3.13 in lib
  // beats 3.11 in the home.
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

// The whole name must match: a version suffix, an extension or even a trailing space makes it an
// ordinary program.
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

// Only the last path component counts, so a folder called python3 does not turn zarn-get into an
// interpreter.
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
  // The command line is shared by the whole process; clearing it keeps the last row from reaching
  // later tests.
  platform::SetCommandLine(0, nullptr);
}

}  // namespace
}  // namespace zarn

// The engine started in a separate process (tests/python/pyrun_main.cpp).
namespace zarn {
namespace {

using test::ProcessResult;
using test::RunProgram;
using test::TempDir;

// A temporary Python home together with the means to run the test program over it. The home lasts
// as long as this object, so keep it alive until the child has ended.
struct PyProcess {
  TempDir base;
  PyProcess() { test::MakePythonHome(base.path()); }
  // Entries in extra replace defaults of the same name, so a test can also override PATH or
  // ZARNBASEDIR.
  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"ZARNBASEDIR", base.path()}};
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }
  // Each string in code is one argument of the child, executed in order in the same process. The
  // vector is taken by value because the program path is inserted in front.
  ProcessResult Run(std::vector<std::string> code, std::map<std::string, std::string> extra = {},
                    const std::string& cwd = "") const {
    code.insert(code.begin(), test::PyRunProgram());
    return RunProgram(code, Env(std::move(extra)), "", cwd);
  }
};

TEST(PythonStart, IsolatedUtf8AndPathConfinedToHome) {
  PyProcess p;
  const std::string b = p.base.path();
  ProcessResult r = p.Run({"import sys; print(sys.flags.isolated, sys.flags.dont_write_bytecode, "
                           "sys.flags.utf8_mode, sys.flags.no_user_site); print(sys.path)"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The zip is listed although the home has none, and the standard library appears under the home
  // although it is a link to the system's folder.
  EXPECT_EQ(test::Lines(r.out), (std::vector<std::string>{
                                    "1 1 1 1", "['" + b + "/lib/python311.zip', '" + b + "/lib/python3.11', '" + b +
                                                   "/lib/python3.11/lib-dynload', '" + b + "']"}));
}

// The link's name alone selects interpreter mode. As in python3, sys.argv keeps "-c" in first
// place and drops the code text.
TEST(PythonStart, InterpreterNameSetsExecutableAndArgv) {
  PyProcess p;
  TempDir t;
  std::filesystem::create_symlink(test::PyRunProgram(), t / "python3");
  ProcessResult r = RunProgram({t / "python3", "-c", "import sys; print(sys.executable); print(sys.argv)", "a"},
                               p.Env());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::Lines(r.out), (std::vector<std::string>{t / "python3", "['-c', 'a']"}));
  // A relaunch through sys.executable reaches this program again.
  r = RunProgram({t / "python3", "-c",
                  "import subprocess,sys; subprocess.run([sys.executable,'-c','print(7)'], check=True)"},
                 p.Env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "7\n");
}

TEST(PythonStart, HostileEnvironmentAndFolderAreIgnored) {
  PyProcess p;
  TempDir evil;
  std::filesystem::create_directories(evil / ".local/lib/python3.11/site-packages");
  // Each file would be picked up by a normal start: json.py shadows the standard module from the
  // working directory or PYTHONPATH, and the other two are imported by site on its own.
  for (const char* f : {"json.py", "sitecustomize.py", "usercustomize.py"}) test::WriteFile(evil / f, "print('PWNED')\n");
  // The site module executes .pth lines that begin with import, so merely scanning this folder
  // would print the text.
  test::WriteFile(evil / ".local/lib/python3.11/site-packages/x.pth", "import os; print('PWNED')\n");
  ProcessResult r = p.Run({"import json; print(json.__file__)"},
                          {{"HOME", evil.path()}, {"PYTHONPATH", evil.path()}, {"PYTHONHOME", evil.path()},
                           {"PYTHONSTARTUP", evil / "json.py"}, {"PYTHONUSERBASE", evil / ".local"}},
                          evil.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, p.base / "lib/python3.11/json/__init__.py\n");
  EXPECT_EQ(r.err.find("PWNED"), std::string::npos);
  // The walk is recursive because Python puts bytecode in a __pycache__ subfolder.
  for (const auto& e : std::filesystem::recursive_directory_iterator(evil.path()))
    EXPECT_NE(e.path().extension(), ".pyc") << e.path();
}

TEST(PythonStart, LibraryLookupFailures) {
  PyProcess p;
  TempDir empty;
  // ZARN_PYTHONHOME takes precedence over the ZARNBASEDIR that Env sets. LD_LIBRARY_PATH offers a
  // folder where a search by bare name could find the system runtime, and the start must fail all
  // the same.
  ProcessResult r = p.Run({"pass"}, {{"ZARN_PYTHONHOME", empty.path()},
                                     {"LD_LIBRARY_PATH", "/usr/lib/x86_64-linux-gnu"}});
  EXPECT_EQ(r.status, 210);
  EXPECT_EQ(test::Lines(r.err)[0], "Unable to find Python DLL " + empty.path() + "/libpython3.11.so.1.0");

  // A newer name that is no library: found first, and its load failure is reported.
  test::WriteFile(p.base / "lib/libpython3.12.so.1.0", std::string(4096, '\x5a'));
  r = p.Run({"pass"});
  EXPECT_EQ(r.status, 210);
  // The operator / binds tighter than +, so the path is built first. Searching backwards from
  // position 0 makes this a test for a prefix.
  EXPECT_EQ(r.err.rfind("Unable to load Python DLL " + p.base / "lib/libpython3.12.so.1.0: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("invalid ELF header"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("1010 : ecPythonEngineInitFailed"), std::string::npos);
  // An explicit name is used unchanged.
  r = p.Run({"print('ok')"}, {{"ZARN_PYTHONLIBNAME", "libpython3.11.so.1.0"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

// The runtime library is present here, so only the missing lib/python3.11 can stop the start.
TEST(PythonStart, HomeWithoutStandardLibrary) {
  TempDir home;
  std::filesystem::create_directories(home / "lib");
  std::filesystem::create_symlink(test::kSystemPythonLib, home / "lib/libpython3.11.so.1.0");
  ProcessResult r = RunProgram({test::PyRunProgram(), "pass"}, {{"PATH", "/usr/bin:/bin"}, {"ZARN_PYTHONHOME", home.path()}});
  EXPECT_EQ(r.status, 210);
  EXPECT_EQ(test::Lines(r.err)[0], "Unable to find Python standard library in " + home.path());
}

TEST(PythonStart, OutputOrderExitCodesAndFlush) {
  PyProcess p;
  TempDir t;
  std::filesystem::create_symlink(test::PyRunProgram(), t / "python3");
  // The first snippet's output must survive the failure of the second, whose uncaught exception
  // gives status 1.
  ProcessResult r = p.Run({"print('x')", "raise ValueError('boom')"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "x\n");
  EXPECT_NE(r.err.find("ValueError: boom"), std::string::npos);

  // Python buffers a stdout that is no terminal, so the "x" arrives only if sys.exit still leads
  // to a flush.
  r = RunProgram({t / "python3", "-c", "import sys; print('x'); sys.exit(3)"}, p.Env());
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "x\n");

  // No locale is set in the environment, yet the output has to be UTF-8: U+00E9 becomes the bytes
  // c3 a9.
  r = RunProgram({t / "python3", "-c", "print('\\u00e9t\\u00e9')"}, p.Env());
  EXPECT_EQ(r.out, "\xc3\xa9t\xc3\xa9\n");
}

// Writes to /dev/full fail for lack of space. The print itself only fills the buffer, so the error
// shows up in the final flush, for which Python uses exit status 120.
TEST(PythonStart, FailedFlushEndsWith120) {
  PyProcess p;
  TempDir t;
  std::filesystem::create_symlink(test::PyRunProgram(), t / "python3");
  // Shell redirection to /dev/full, as a user would.
  std::string cmd = "env -i PATH=/usr/bin:/bin ZARNBASEDIR='" + p.base.path() + "' '" + (t / "python3") +
                    "' -c 'print(1)' >/dev/full 2>/dev/null";
  // The result of std::system is a wait status, not an exit code, hence the two macros.
  int st = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 120);
}

// No separator is needed after the prefix, so /opt/Zarnother/x counts as under /opt/Zarn. Letter
// case is ignored, but ä is not taken for a.
TEST(IsPathUnderHome, PlainPrefixWithoutCase) {
  struct Row {
    const char* item;
    bool want;
  } rows[] = {
      {"/opt/zarn/lib", true},  {"/OPT/ZARN", true},       {"/opt/Zarnother/x", true},
      {"/opt/zarn", true},      {"/usr/lib/python3", false}, {"", false},
      {"/opt/zar", false},      {"/opt/zärn", false},
  };
  for (const auto& r : rows) EXPECT_EQ(IsPathUnderHome(r.item, "/opt/Zarn"), r.want) << r.item;
}

// Options before the script, -c or -m are dropped along with their values, such as utf8 after -X.
// What follows belongs to the program: in "script.py -c x" the -c stays. With no program at all
// the result is one empty string, not an empty list.
TEST(InterpreterArgv, ShapedAsPython3Does) {
  using V = std::vector<std::string>;
  struct Row {
    V args, want;
  } rows[] = {
      {{"-c", "print(1)", "a", "b"}, {"-c", "a", "b"}},
      {{"-I", "-X", "utf8", "-c", "x"}, {"-c"}},
      {{"-m", "json.tool", "f"}, {"-m", "f"}},
      {{"-q"}, {""}},
      {{}, {""}},
      {{"script.py", "-c", "x"}, {"script.py", "-c", "x"}},
      {{"-W", "error", "s.py"}, {"s.py"}},
      {{"-", "a"}, {"-", "a"}},
  };
  for (const auto& r : rows) EXPECT_EQ(InterpreterArgv(r.args), r.want);
}

}  // namespace
}  // namespace zarn
