// The Python routes of the built zarn-get, run as a separate process under a
// scrubbed environment: a base $B whose Python home links Debian's runtime, a folder
// $T with a link python3 to zarn-get, scripts in $D, home $H. In arguments, files,
// environment and expectations "$B", "$T", "$D", "$H" and "$Z" (the program's real
// path) are replaced.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/python/python_home.h"
#include "tests/support/test_support.h"
#include "zarn_build_version.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;
using Texts = std::map<std::string, std::string>;

// One command line and what it must give. An expectation left at its default is skipped, except
// status, which is then compared with 0, so an empty stdout has to be asked for with noOutput. The
// rows use designated initializers, which C++ accepts only in declaration order; moving a field
// here breaks rows that name it in the old order.
struct PyRow {
  std::string name;
  std::string program;  // "zarn-get", "python3" ($T/python3), or a path
  Words args;
  Texts files = {};      // path under the work folder ("B/..", "D/..", "T/..") -> content
  Texts env = {};        // added to PATH, HOME, ZARNBASEDIR
  std::string input = "";
  std::string cwd = "$D";
  int status = 0;
  Words lines = {};      // exact stdout lines; "text*" matches a line so begun; {} = not checked
  bool noOutput = false; // stdout must be empty
  Words outLacks = {};
  std::string errHas = "";
  std::string errLacks = "";
  Words sameOutAs = {};  // a command (under the same environment) whose stdout ours must equal
  bool noRuntime = false;  // base without the Python runtime
};

// Canonical resolves links, so this is the text that $Z stands for in the expected __file__
// values. It throws if the file is absent; CheckAll asserts that it exists before a row runs.
std::string ZarnGet() { return fs::canonical(test::BinaryDir() + "/zarn-get").string(); }

// Fresh folders for one row.
class Work {
 public:
  // The four folders come first because the runtime and the python3 link are placed inside them.
  // With runtime false, B is left empty.
  explicit Work(bool runtime) {
    for (const char* d : {"B", "T", "D", "H"}) fs::create_directories(dir_ / d);
    if (runtime) test::MakePythonHome(dir_ / "B");
    fs::create_symlink(ZarnGet(), dir_ / "T/python3");
  }

  std::string operator/(const std::string& rel) const { return dir_ / rel; }

  // The search resumes after the inserted value, so a value that held its own variable could not
  // loop forever. The length 2 in replace fits because each name is a dollar sign and one letter:
  // with D at /tmp/w/D, "$D/a.py" becomes "/tmp/w/D/a.py".
  std::string Subst(std::string s) const {
    const std::pair<const char*, std::string> vars[] = {
        {"$B", dir_ / "B"}, {"$T", dir_ / "T"}, {"$D", dir_ / "D"}, {"$H", dir_ / "H"}, {"$Z", ZarnGet()}};
    for (const auto& [var, value] : vars)
      for (size_t at = s.find(var); at != std::string::npos; at = s.find(var, at + value.size()))
        s.replace(at, 2, value);
    return s;
  }

 private:
  test::TempDir dir_;
};

// Later writes win: a row may replace PATH, HOME or ZARNBASEDIR, as the PATH test does, and may
// use the variables in its values.
std::map<std::string, std::string> Env(const PyRow& row, const Work& w) {
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"}, {"HOME", w / "H"}, {"ZARNBASEDIR", w / "B"}};
  for (const auto& [k, v] : row.env) env[k] = w.Subst(v);
  // Sanitizer settings of the test process carry over to the child, so an instrumented zarn-get
  // keeps the same options. They are written last and override a row's own values.
  for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* v = std::getenv(k)) env[k] = v;
  return env;
}

// Both short names lead to one binary, directly or through the link in T; the name it is started
// by separates the command routes from interpreter mode. Anything else, such as /bin/sh, is taken
// as a path.
std::string Program(const std::string& program, const Work& w) {
  if (program == "zarn-get") return ZarnGet();
  if (program == "python3") return w / "T/python3";
  return w.Subst(program);
}

// Lays out the work folder, runs the program and compares each expectation the row sets. It uses
// EXPECT throughout, so one mismatch does not hide the others, and the trace tells which row
// failed.
void Check(const PyRow& row) {
  SCOPED_TRACE(row.name);
  Work w(!row.noRuntime);
  // File text is substituted as well as arguments, so a script can name $D. Parent folders are
  // made first because rows use nested paths such as D/pkg/x.py.
  for (const auto& [path, content] : row.files) {
    fs::create_directories(fs::path(w / path).parent_path());
    test::WriteFile(w / path, w.Subst(content));
  }
  Words argv = {Program(row.program, w)};
  for (const auto& a : row.args) argv.push_back(w.Subst(a));
  const auto env = Env(row, w);
  test::ProcessResult r = test::RunProgram(argv, env, row.input, w.Subst(row.cwd));
  EXPECT_EQ(r.status, row.status) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
  Words lines = test::Lines(r.out);
  if (!row.lines.empty()) {
    EXPECT_EQ(lines.size(), row.lines.size()) << r.out;
    // Stops at the shorter list, so a wrong line count is reported above without reading past the
    // end of either.
    for (size_t i = 0; i < std::min(lines.size(), row.lines.size()); ++i) {
      std::string want = w.Subst(row.lines[i]);
      // The star is cut off and the rest becomes a prefix: "-c*" accepts a line that begins with
      // "-c", and a lone "*" shrinks to the empty prefix, which any line satisfies. rfind from
      // position 0 can match only at the start.
      if (!want.empty() && want.back() == '*') {
        want.pop_back();
        EXPECT_EQ(lines[i].rfind(want, 0), 0u) << "line " << i << ": " << lines[i];
      } else {
        EXPECT_EQ(lines[i], want) << "line " << i;
      }
    }
  }
  if (row.noOutput) {
    EXPECT_EQ(r.out, "");
  }
  // These texts and errLacks are searched for as written, without substitution, unlike errHas.
  for (const auto& t : row.outLacks) EXPECT_EQ(r.out.find(t), std::string::npos) << t;
  if (!row.errHas.empty()) {
    EXPECT_NE(r.err.find(w.Subst(row.errHas)), std::string::npos) << r.err;
  }
  if (!row.errLacks.empty()) {
    EXPECT_EQ(r.err.find(row.errLacks), std::string::npos) << r.err;
  }
  // The reference command runs with the same environment, input and folder, so only the program
  // differs. Its stdout is the expectation; its status and stderr are not compared.
  if (!row.sameOutAs.empty()) {
    Words yard;
    for (const auto& a : row.sameOutAs) yard.push_back(w.Subst(a));
    test::ProcessResult y = test::RunProgram(yard, env, row.input, w.Subst(row.cwd));
    EXPECT_EQ(r.out, y.out) << "stderr:\n" << r.err;
  }
}

// Each row gets its own work folder, so rows cannot see each other's files and their order does
// not matter.
void CheckAll(const std::vector<PyRow>& rows) {
  ASSERT_TRUE(test::FileExists(test::BinaryDir() + "/zarn-get"));
  for (const PyRow& row : rows) Check(row);
}

const char kPrintArgv[] = "import sys\nprint(sys.argv)\n";
// Stands in for B/common.py. The constructor prints both arguments, so a row can tell whether a
// Zarn was built, and with which configuration and database path.
const char kZarnStub[] =
    "class Zarn:\n    def __init__(self, config, dbpath):\n        print(config)\n        print(dbpath)\n";

TEST(PythonRoutes, ScriptRoute) {
  // Shows in one line the arguments, the first search folder and the script's path. The rows that
  // run it from "/" prove that $D comes from the script's location and not from the current
  // folder.
  const char hello[] = "import sys\nprint(sys.argv, sys.path[0], __file__)\n";
  // A failure prints a four-digit code on stdout and exits with 200 plus its last two digits,
  // since a process status cannot hold the full number: 1017 gives 217 and 1024 gives 224. A path
  // that is not an existing script falls through to the action lookup, hence "Unknown action" and
  // not a Python error.
  CheckAll({
      {.name = "script with arguments",
       .program = "zarn-get",
       .args = {"$D/hello.py", "a", "b"},
       .files = {{"D/hello.py", hello}},
       .cwd = "/",
       .lines = {"['$D/hello.py', 'a', 'b'] $D $D/hello.py"}},
      {.name = "options before the script stay out of sys.argv",
       .program = "zarn-get",
       .args = {"-l", "debug", "$D/hello.py", "a"},
       .files = {{"D/hello.py", hello}},
       .cwd = "/",
       .lines = {"[DEBUG] Logging*", "['$D/hello.py', 'a'] $D $D/hello.py"}},
      {.name = "missing script is an unknown action",
       .program = "zarn-get",
       .args = {"$D/missing.py"},
       .status = 217,
       .lines = {"Unknown action $D/missing.py", "1017 : Unknown action"}},
      {.name = "script's system exit gives its status",
       .program = "zarn-get",
       .args = {"s.py"},
       .files = {{"D/s.py", "print('x')\nimport sys; sys.exit(3)\n"}},
       .status = 3,
       .lines = {"x"}},
      {.name = "without a runtime a script is an unknown action",
       .program = "zarn-get",
       .args = {"hello.py"},
       .files = {{"D/hello.py", hello}},
       .status = 217,
       .lines = {"Unknown action hello.py", "1017 : Unknown action"},
       .noRuntime = true},
      {.name = "other actions run zarn-get.py with the process arguments",
       .program = "zarn-get",
       .args = {"frob", "x"},
       .files = {{"B/zarn-get.py", "import sys\nprint(sys.argv[1:], __file__)\nsys.exit(0)\n"}},
       .lines = {"['frob', 'x'] $B/zarn-get.py"}},
      {.name = "zarn-get.py missing",
       .program = "zarn-get",
       .args = {"frobnicate"},
       .status = 224,
       .lines = {"Unable to read $B/zarn-get.py*", "1024 : Unexpected error"}},
      {.name = "a NUL byte in a script is an error",
       .program = "zarn-get",
       .args = {"f.py"},
       .files = {{"D/f.py", std::string("print(1)\0\n", 10)}},
       .status = 224,
       .lines = {"ValueError: source code string cannot contain null bytes",
                 "1024 : Unexpected error"}},
  });
}

TEST(PythonRoutes, RunAndShell) {
  // For run, the first argument is code and sys.argv[0] is empty; the later ones are both visible
  // in sys.argv and executed in turn, so "print(2)" appears in the list and then prints 2. In the
  // shell row, exit() must end with status 0 and without the 1024 report. The native modules carry
  // the binary's own path as __file__, except zarnmemcache, which has none, and pyzarnwua is
  // reachable only as an attribute of zarnlicences.
  CheckAll({
      {.name = "code lines in order, arguments after the first",
       .program = "zarn-get",
       .args = {"run", "import sys; print(sys.argv)", "print(2)"},
       .lines = {"['', 'print(2)']", "2"}},
      {.name = "initzarn imports the product library",
       .program = "zarn-get",
       .args = {"run", "--initzarn=1", "pass"},
       .files = {{"B/common.py", kZarnStub}, {"B/setuphelpers.py", ""}, {"B/zarnutils.py", ""}},
       .lines = {"$B/zarn-get.ini", ":memory:"}},
      {.name = "run without initzarn does not import it",
       .program = "zarn-get",
       .args = {"run", "print('ZARN' in globals())"},
       .files = {{"B/common.py", kZarnStub}, {"B/setuphelpers.py", ""}, {"B/zarnutils.py", ""}},
       .lines = {"False"}},
      {.name = "shell ends with exit()",
       .program = "zarn-get",
       .args = {"shell"},
       .files = {{"B/common.py", kZarnStub}, {"B/setuphelpers.py", ""}, {"B/zarnutils.py", ""}},
       .input = "print(6*7)\nexit()\n",
       .status = 0,
       .outLacks = {"1024"}},
      {.name = "log level prelude",
       .program = "zarn-get",
       .args = {"-l", "debug", "run", "logging.debug('from the prelude')"},
       .errHas = "DEBUG from the prelude"},
      {.name = "native modules",
       .program = "zarn-get",
       .args = {"run",
                "import zarnlicences as z, pyldap, zarnmemcache, openidconnect, pyzarnpackage; "
                "print(z.__version__, z.__file__, type(z.pyzarnwua).__name__)"},
       .lines = {std::string(ZARN_BUILD_VERSION "-" ZARN_BUILD_REVISION) + " $Z module"}},
      {.name = "module order, files and versions",
       .program = "zarn-get",
       .args = {"run",
                "import sys\n"
                "names = ['zarnmemcache', 'openidconnect', 'pyldap', 'pyzarnpackage', 'zarnlicences']\n"
                "print([n for n in sys.modules if n in names] == names)\n"
                "print([getattr(sys.modules[n], '__file__', None) for n in names])\n"
                "import zarnlicences\n"
                "print(zarnlicences.pyzarnwua.__version__, 'pyzarnwua' in sys.modules)\n"
                "zarnmemcache = sys.modules['zarnmemcache']\n"
                "try:\n    zarnmemcache.nosuch()\nexcept AttributeError:\n    print('AttributeError')"},
       .lines = {"True", "[None, '$Z', '$Z', '$Z', '$Z']", ZARN_BUILD_VERSION " False",
                 "AttributeError"}},
  });
}

TEST(PythonRoutes, SystemExitInEveryRoute) {
  struct ExitRow {
    std::string code;
    int status;
    Words lines;
    // Only an uncaught exception needs its own value here: run reports it as 1024, the interpreter
    // as 1014. The system exits end alike in both.
    int interpreterStatus;  // -1: the same
    Words interpreterLines;
  };
  // A status of 300 does not fit in a byte and must end as 1, not as 44, which plain truncation
  // would give. 1024 is the exception and is reported like an unexpected error. True counts as 1.
  // A text argument is printed on stdout before the error line, after anything the code had
  // already printed.
  const std::vector<ExitRow> exits = {
      {"import sys; sys.exit()", 0, {}, -1, {}},
      {"import sys; sys.exit(3)", 3, {}, -1, {}},
      {"import sys; sys.exit(True)", 1, {}, -1, {}},
      {"import sys; sys.exit(300)", 1, {}, -1, {}},
      {"import sys; sys.exit(1024)", 224, {"1024 : Unexpected error"}, -1, {}},
      {"import sys; sys.exit('bye')", 224, {"bye", "1024 : Unexpected error"}, -1, {}},
      {"print('out'); import sys; sys.exit('bye')", 224, {"out", "bye", "1024 : Unexpected error"}, -1, {}},
      {"raise ValueError('v')", 224, {"ValueError: v", "1024 : Unexpected error"},
       214, {"ValueError: v", "1014 : Python engine error"}},
  };
  std::vector<PyRow> rows;
  // Each exit becomes two rows, one through run and one through python3 -c, so a case added to the
  // table covers both routes.
  for (const ExitRow& e : exits) {
    // An empty lines list would leave stdout unchecked, so noOutput is switched on for the silent
    // exits.
    rows.push_back({.name = "run: " + e.code, .program = "zarn-get", .args = {"run", e.code},
                    .status = e.status, .lines = e.lines, .noOutput = e.lines.empty()});
    // A negative interpreterStatus takes over both the status and the lines of the run route.
    // noOutput can still look at e.lines alone, because the row with separate interpreter lines
    // prints something in both routes.
    rows.push_back({.name = "python3: " + e.code, .program = "python3", .args = {"-c", e.code},
                    .status = e.interpreterStatus < 0 ? e.status : e.interpreterStatus,
                    .lines = e.interpreterStatus < 0 ? e.lines : e.interpreterLines,
                    .noOutput = e.lines.empty()});
  }
  // The table rows look only at stdout and status, so the traceback on stderr gets a row of its
  // own.
  rows.push_back({.name = "traceback on stderr", .program = "python3", .args = {"-c", "raise ValueError('v')"},
                  .status = 214, .errHas = "Traceback (most recent call last)"});
  CheckAll(rows);
}

TEST(PythonRoutes, InterpreterMode) {
  // Options count only before the script, -c or -m; after it they belong to sys.argv, so "-i"
  // behind a.py must not open a console. A plain script does not put its folder first on sys.path,
  // whereas a folder argument does put itself there. In the console row the prompt has no newline,
  // so 10 follows it on the same line, and the end of input leaves a last bare prompt.
  CheckAll({
      {.name = "-c", .program = "python3", .args = {"-c", "print(6*7)"}, .lines = {"42"}},
      {.name = "-V", .program = "python3", .args = {"-V"}, .sameOutAs = {"/usr/bin/python3", "-V"}},
      {.name = "-VV", .program = "python3", .args = {"-VV"}, .sameOutAs = {"/usr/bin/python3", "-VV"}},
      {.name = "-c argv", .program = "python3", .args = {"-c", "import sys; print(sys.argv)", "a", "b"},
       .lines = {"['-c', 'a', 'b']"}},
      {.name = "-m json.tool",
       .program = "python3",
       .args = {"-m", "json.tool"},
       .input = "{\"a\":1}\n",
       .errLacks = "Exception ignored",
       .sameOutAs = {"/usr/bin/python3", "-m", "json.tool"}},
      {.name = "-x skips the first line",
       .program = "python3",
       .args = {"-x", "s.py"},
       .files = {{"D/s.py", "not python\nprint(1)\n"}},
       .lines = {"1"}},
      {.name = "flags after the script are its arguments",
       .program = "python3",
       .args = {"a.py", "-x", "-i"},
       .files = {{"D/a.py", kPrintArgv}},
       .lines = {"['a.py', '-x', '-i']"},
       .errLacks = "Type \"help\""},
      {.name = "a folder without __main__.py",
       .program = "python3",
       .args = {"pkg"},
       .files = {{"D/pkg/x.py", ""}},
       .status = 2,
       .noOutput = true,
       .errHas = "can't open file pkg"},
      {.name = "a folder runs its __main__.py with the folder first",
       .program = "python3",
       .args = {"pkg", "z"},
       .files = {{"D/pkg/__main__.py", "import sys\nprint(sys.path[0], sys.argv, __file__)\n"}},
       .lines = {"pkg ['pkg', 'z'] $D/pkg/__main__.py"}},
      {.name = "a script sees its full path and no folder on sys.path",
       .program = "python3",
       .args = {"a.py"},
       .files = {{"D/a.py", "import sys\nprint(__file__, sys.path[0] == '$D')\n"}},
       .lines = {"$D/a.py False"}},
      {.name = "a missing script",
       .program = "python3",
       .args = {"nosuch.py"},
       .status = 2,
       .noOutput = true,
       .errHas = "can't open file nosuch.py"},
      {.name = "-h",
       .program = "python3",
       .args = {"-h"},
       .lines = {"usage: python.exe [option] ... [-c cmd | -m mod | file | -] [arg] ...", "*", "-c*",
                 "-h*", "-m*", "-q*", "-V*", "*", "-x*"}},
      {.name = "-i after -c opens the console",
       .program = "python3",
       .args = {"-q", "-i", "-c", "x = 5"},
       .input = "print(x * 2)\n",
       .lines = {">>> 10", ">>> "}},
  });
}

TEST(PythonRoutes, HostileArguments) {
  // The tilde is expanded in later arguments too, but only before a slash, so "~x" stays as typed.
  // The module name would print a line if it were pasted into source text. The error message
  // itself contains PWNED followed by a quote, so the forbidden text is PWNED with a newline,
  // which only executed code would give.
  CheckAll({
      {.name = "a leading ~ is the home folder, dots and all",
       .program = "python3",
       .args = {"~/a.py", "~/b", "~x"},
       .files = {{"T/first.last-x/a.py", kPrintArgv}},
       .env = {{"HOME", "$T/first.last-x"}},
       .lines = {"['$T/first.last-x/a.py', '$T/first.last-x/b', '~x']"}},
      {.name = "a module name is never code",
       .program = "python3",
       .args = {"-m", "x\");print(\"PWNED\");(\""},
       .status = 214,
       .lines = {"ImportError: No module named x\");print(\"PWNED\");(\"", "1014 : Python engine error"},
       .outLacks = {"PWNED\n"}},
  });
}

TEST(PythonRoutes, HostileSources) {
  // The latin-1 byte e9 and the UTF-8 pair c3 a9 are the same letter, so both scripts must print
  // c3 a9. The NUL script is built with an explicit length of 10, eight characters plus NUL and
  // newline; without it the text would end at the NUL and the row would test nothing.
  CheckAll({
      {.name = "UTF-8 BOM",
       .program = "python3",
       .args = {"bom.py"},
       .files = {{"D/bom.py", "\xef\xbb\xbfprint('\xc3\xa9')\n"}},
       .lines = {"\xc3\xa9"},
       .sameOutAs = {"/usr/bin/python3", "-I", "bom.py"}},
      {.name = "coding line",
       .program = "python3",
       .args = {"latin.py"},
       .files = {{"D/latin.py", "# -*- coding: latin-1 -*-\nprint('\xe9')\n"}},
       .lines = {"\xc3\xa9"},
       .sameOutAs = {"/usr/bin/python3", "-I", "latin.py"}},
      {.name = "NUL byte",
       .program = "python3",
       .args = {"f.py"},
       .files = {{"D/f.py", std::string("print(1)\0\n", 10)}},
       .status = 214,
       .lines = {"ValueError: source code string cannot contain null bytes", "1014 : Python engine error"}},
  });
}

TEST(PythonRoutes, StartFailures) {
  // $H exists but holds no Python library, so the message shows the path that was tried. The third
  // row keeps the bad variable and still prints 1, because the option names $B. In the last row
  // only the library name changes, so the folder is still $B.
  CheckAll({
      {.name = "interpreter mode",
       .program = "python3",
       .args = {"-c", "pass"},
       .env = {{"ZARN_PYTHONHOME", "$H"}},
       .status = 210,
       .lines = {"Unable to find Python DLL $H/libpython3.11.so.1.0", "1010 : Python engine init failed"}},
      {.name = "run",
       .program = "zarn-get",
       .args = {"run", "pass"},
       .env = {{"ZARN_PYTHONHOME", "$H"}},
       .status = 210,
       .lines = {"Unable to find Python DLL $H/libpython3.11.so.1.0", "1010 : Python engine init failed"}},
      {.name = "the option wins over the variable",
       .program = "zarn-get",
       .args = {"--zarn_pythonhome=$B", "run", "print(1)"},
       .env = {{"ZARN_PYTHONHOME", "$H"}},
       .lines = {"1"}},
      {.name = "a named library that is not there",
       .program = "python3",
       .args = {"-c", "pass"},
       .env = {{"ZARN_PYTHONLIBNAME", "libpython3.99.so"}},
       .status = 210,
       .lines = {"Unable to find Python DLL $B/libpython3.99.so", "1010 : Python engine init failed"}},
  });
}

TEST(PythonRoutes, PathAndExecutable) {
  // The shell finds python3 in $T, the first PATH entry, so our link runs. Inside Python that
  // entry is gone from PATH, yet sys.executable still names the link and not the binary behind it.
  CheckAll({
      {.name = "PATH keeps only /usr entries; sys.executable is the invoked program",
       .program = "/bin/sh",
       .args = {"-c", "python3 -c 'import sys,os; print(sys.executable, os.environ[\"PATH\"])'"},
       .env = {{"PATH", "$T:/usr/bin"}},
       .lines = {"$T/python3 /usr/bin"}},
  });
}

}  // namespace
}  // namespace zarn
