#include "python/python_actions.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "cli/exit_codes.h"
#include "cli/zarnget.h"
#include "core/format_str.h"
#include "core/zarncommon.h"
#include "core/zarnutils.h"
#include "platform/cmdline.h"
#include "platform/host_names.h"
#include "platform/machine_id.h"
#include "platform/process_info.h"
#include "platform/special_folders.h"
#include "python/native_modules.h"
#include "python/python_engine.h"
#include "python/python_errors.h"
#include "python/uPythonClass.h"
#include "python_build_options.h"

namespace zarn {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDropActionArgv = "import sys; del sys.argv[0:%]";
constexpr const char* kScriptFolderFirst = "import os; sys.path.insert(0,os.path.dirname(sys.argv[0]))";
constexpr const char* kScriptInteract = "import code;  code.interact(local=locals())";
constexpr const char* kShellInteract = "import code;  code.interact(local=locals());";
constexpr const char* kLoggingPrelude =
    "import sys,logging\r\nlogger = logging.getLogger()\r\nhdlr = logging.StreamHandler(sys.stderr)\r\n"
    "hdlr.setFormatter(logging.Formatter(\"%(asctime)s %(levelname)s %(message)s\"))\r\n"
    "logger.addHandler(hdlr);\r\n"
    "logger.setLevel({\"debug\":logging.DEBUG,\"warning\":logging.WARNING,\"info\":logging.INFO,"
    "\"error\":logging.ERROR,\"critical\":logging.CRITICAL}[_loglevel])";
constexpr const char* kLibraryPrelude =
    "from common import *\r\nfrom setuphelpers import *\r\nimport zarnutils\r\n"
    "ZARN = Zarn(_config_filename,dbpath=_zarndbpath)";
constexpr const char* kInterpreterInteract = "import code;  code.interact(banner=%,local=locals())";
constexpr const char* kUsage =
    "usage: python.exe [option] ... [-c cmd | -m mod | file | -] [arg] ...\n"
    "Options:\n"
    "-c cmd : program passed in as string (terminates option list)\n"
    "-h     : print this help message and exit (also --help)\n"
    "-m mod : run library module as a script (terminates option list)\n"
    "-q     : don't print version and copyright messages on interactive startup\n"
    "-V     : print the Python version number and exit (also --version)\n"
    "         when given twice, print more information about the build\n"
    "-x     : skip first line of source, allowing use of non-Unix forms of #!cmd\n";

// What the routes keep for the life of the process.
struct TPythonRouteState {
  TPythonEngine engine;
  TStringArray PythonArgv;    // sys.argv; empty: the process arguments
  std::string PythonScript;   // interpreter mode: the script named on the command line
  std::string executable;     // sys.executable, resolved before PATH is cleaned
};

TPythonRouteState& State() {
  static auto* s = new TPythonRouteState;
  return *s;
}

// Times the steps of InitPythonGlobals in a bench build, on stderr.
class TStepClock {
 public:
  void Mark(const char* step) {
    if constexpr (kPythonBenchTiming) {
      auto now = std::chrono::steady_clock::now();
      std::fprintf(stderr, "InitPythonGlobals %s: %.3f ms\n", step,
                   std::chrono::duration<double, std::milli>(now - last_).count());
      last_ = now;
    }
  }
  void Total() {
    if constexpr (kPythonBenchTiming)
      std::fprintf(stderr, "InitPythonGlobals steps 2-5: %.3f ms\n",
                   std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - modulesStart_).count());
  }
  void StartModules() {
    if constexpr (kPythonBenchTiming) modulesStart_ = std::chrono::steady_clock::now();
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point modulesStart_ = last_;
};

void StdoutLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

bool EndsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool IsFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool IsFolder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::string FullPath(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

// A non-empty option value, else the environment variable.
std::string OptionOrEnv(const PZarnGet& app, const char* option, const char* env) {
  std::string v = app.HasOption(option) ? app.GetOptionValue(option) : std::string();
  return v.empty() ? platform::EnvValue(env) : v;
}

TPythonEngine& GetPythonEngine(PZarnGet& app) {
  TPythonRouteState& st = State();
  if (st.engine.IsInitialized()) return st.engine;
  try {
    TPythonEngineOptions o;
    o.pythonHome = OptionOrEnv(app, "zarn_pythonhome", "ZARN_PYTHONHOME");
    if (o.pythonHome.empty()) o.pythonHome = app.BaseDir;
    o.dllName = OptionOrEnv(app, "zarn_pythonlibname", "ZARN_PYTHONLIBNAME");
    const bool interpreter = IsPythonInterpreterExe();
    if (interpreter && !st.PythonScript.empty()) o.programName = st.PythonScript;
    o.argv = st.PythonArgv;
    o.parseArgv = interpreter && st.PythonScript.empty();
    o.extraPaths = {app.BaseDir};
    o.executable = st.executable;
    InitPythonEngine(st.engine, o);
  } catch (...) {
    app.SetExitCode(ecPythonEngineInitFailed);
    throw;
  }
  return st.engine;
}

// Cleans PATH, starts the engine, makes the native modules; answers __main__.
PPythonClass InitPythonGlobals(PZarnGet& app) {
  TPythonRouteState& st = State();
  TStepClock clock;
  // python3 names the program it was started as, which a PATH entry such as ~/bin
  // may have found.
  if (st.executable.empty()) st.executable = InvokedProgramPath(platform::ProgramArg0());
  SanitizeProcessPath();
  clock.Mark("1 PATH");
  GetPythonEngine(app);
  clock.Mark("engine start");
  clock.StartModules();
  // A module that fails to build fails the engine start: its error was taken from
  // Python, so none is left pending for the first script call.
  try {
    RegisterNativeModules({platform::ExecutablePath(), platform::BuildVersion(), platform::BuildVersionText()},
                          [&](const char* row) { clock.Mark(row); });
  } catch (...) {
    app.SetExitCode(ecPythonEngineInitFailed);
    throw;
  }
  PPyObject main = Py().PyImport_AddModule("__main__");
  if (!main) CheckPyError();
  PPythonClass wrapped = WrapBorrowed(main);
  clock.Mark("4 main module");
  clock.Total();
  return wrapped;
}

// Compiles Source from its bytes, as python3 reads a file (a BOM or coding line
// decides the encoding, a NUL byte is an error), and runs it in __main__.
void ExecSource(const std::string& source, const std::string& fileName) {
  TPythonEngine& engine = State().engine;
  TPythonEngine::FlushNativeStreams();
  const TPythonApi& py = Py();
  PyRef bytes(py.PyBytes_FromStringAndSize(source.data(), static_cast<Py_ssize_t>(source.size())));
  if (!bytes) CheckPyError();
  PyRef builtins(py.PyImport_ImportModule("builtins"));
  if (!builtins) CheckPyError();
  PyRef code(WrapBorrowed(builtins.get())->CallRaw("compile", {TPyArg::Object(bytes.get()), fileName, "exec"}, {}));
  PPyObject main = py.PyImport_AddModule("__main__");
  if (!main) CheckPyError();
  PPyObject globals = py.PyModule_GetDict(main);
  PyRef result(py.PyEval_EvalCode(code.get(), globals, globals));
  if (!result) CheckPyError();
  engine.FlushStdStreams();
}

std::string ReadSource(const std::string& path) {
  std::string source;
  if (!platform::ReadWholeFile(path, source))
    throw EOSError("Unable to read " + path + ": " + std::strerror(errno), errno);
  return source;
}

// Appends a line, with a line end first when the text lacks one.
void AppendLine(std::string& code, const std::string& line) {
  if (!code.empty() && code.back() != '\n') code += '\n';
  code += line;
}

// The tool's exit code of a system exit, after Python's buffered output; prints the
// value when it is no number.
int SystemExitCode(const EPySystemExit& e) {
  bool print = false;
  const int code = ExitCodeOfSystemExit(e.ExitValue(), &print);
  State().engine.FlushStdStreams();
  if (print) StdoutLine(e.Text());
  return code;
}

// Ends the interpreter as python3 does (exit handlers, buffers); false when flushing
// stdout failed.
bool EndPython() { return State().engine.Finalize(); }

// ---- The tool's routes ---------------------------------------------------------------

void RunScriptAction(PZarnGet& app) {
  PPythonClass main = InitPythonGlobals(app);
  TPythonEngine& engine = State().engine;
  engine.ExecString(FormatStr(kDropActionArgv, app.ActionIndex));
  engine.ExecString(kScriptFolderFirst);
  main->SetAttribute("__file__", FullPath(app.Action));
  std::string code = ReadSource(app.Action);
  if (app.HasOption('i', "")) AppendLine(code, kScriptInteract);
  ExecSource(code, "<string>");
}

void RunCodeAction(PZarnGet& app) {
  TPythonRouteState& st = State();
  const TStringArray& params = platform::CommandLineArgs();
  // The first parameter behind the action is the first code line, not an argument.
  st.PythonArgv = {""};
  for (size_t i = static_cast<size_t>(app.ActionIndex) + 1; i < params.size(); ++i)
    st.PythonArgv.push_back(params[i]);
  PPythonClass main = InitPythonGlobals(app);
  main->SetAttribute("_loglevel", app.LogLevelWord);
  main->SetAttribute("_config_filename", ZarnIniFilename());
  const bool shell = app.Action == "shell";
  TStringArray parts;
  if (!GetCmdParamEx("loglevel", 'l').empty()) parts.push_back(kLoggingPrelude);
  if (GetCmdParamEx("initzarn", '\0', shell ? "1" : "0") == "1") {
    main->SetAttribute("_zarndbpath", LocalDbPath());
    parts.push_back(kLibraryPrelude);
  }
  parts.insert(parts.end(), app.Args.begin(), app.Args.end());
  if (shell || app.HasOption('C', "shell")) parts.push_back(std::string(kShellInteract) + "\n");
  std::string code;
  for (size_t i = 0; i < parts.size(); ++i) code += (i ? "\n" : "") + parts[i];
  st.engine.ExecString(code, "<string>");
}

void RunZarnGetPy(PZarnGet& app) {
  PPythonClass main = InitPythonGlobals(app);
  const std::string path = JoinPath({ZarnBaseDir(), "zarn-get.py"});
  std::string code = ReadSource(path);
  main->SetAttribute("__file__", path);
  ExecSource(code, "<string>");
}

void RunPythonAction(PZarnGet& app) {
  const std::string& action = app.Action;
  if (EndsWith(action, ".py")) {
    // A named script that is not there is a typo, not success.
    if (!IsFile(action)) return app.ReportUnknownAction();
    return RunScriptAction(app);
  }
  if (action == "shell" || action == "run") return RunCodeAction(app);
  RunZarnGetPy(app);
}

void RunPythonRoute(PZarnGet& app) {
  try {
    RunPythonAction(app);
  } catch (const EPySystemExit& e) {
    app.SetRawExitCode(SystemExitCode(e));
  } catch (...) {
    EndPython();
    throw;
  }
  EndPython();
}

// ---- Interpreter mode ------------------------------------------------------------------

// What the walk over the parameters found (only the parameters before the script or
// the -c / -m value count).
struct TInterpreterCommand {
  int versions = 0;
  bool help = false, inspect = false, quiet = false, skipFirstLine = false;
  std::optional<std::string> module, command, script;
  size_t scriptIndex = 0;
  std::string missingValueOf;
};

TInterpreterCommand WalkInterpreterParams(const TStringArray& params) {
  static constexpr std::array<const char*, 6> kValueOptions = {"--check-hash-based-pycs", "-m", "-c",
                                                              "-l", "-X", "-W"};
  TInterpreterCommand c;
  for (size_t i = 0; i < params.size(); ++i) {
    const std::string& p = params[i];
    if (p == "-m" || p == "-c") {
      if (i + 1 >= params.size()) c.missingValueOf = p;
      else (p == "-m" ? c.module : c.command) = params[i + 1];
      return c;
    }
    bool takesValue = false;
    for (const char* o : kValueOptions) takesValue = takesValue || p == o;
    if (takesValue) {
      ++i;
    } else if (p == "-V" || p == "--version") {
      ++c.versions;
    } else if (p == "-VV") {
      c.versions += 2;
    } else if (p == "-h" || p == "--help") {
      c.help = true;
      return c;
    } else if (p == "-i") {
      c.inspect = true;
    } else if (p == "-q") {
      c.quiet = true;
    } else if (p == "-x") {
      c.skipFirstLine = true;
    } else if (p.empty() || p[0] != '-') {
      c.script = p;
      c.scriptIndex = i;
      return c;
    }
  }
  return c;
}

std::string UserHome() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    std::string v = platform::EnvValue(name);
    if (!v.empty()) return v;
  }
  return platform::HomeDir();
}

int CannotOpen(const std::string& path) {
  std::fflush(stdout);
  std::fprintf(stderr, "can't open file %s\n", path.c_str());
  return 2;
}

// A script file's code: without its first line for -x, the console line for -i.
std::string InterpreterSource(const std::string& path, const TInterpreterCommand& cmd,
                              const std::string& interact) {
  std::string code = ReadSource(path);
  if (cmd.skipFirstLine) {
    const size_t lf = code.find('\n');
    code.erase(0, lf == std::string::npos ? code.size() : lf + 1);
  }
  if (cmd.inspect) AppendLine(code, interact);
  return code;
}

int RunInterpreter(PZarnGet& app, const TInterpreterCommand& cmd) {
  TPythonRouteState& st = State();
  const std::string interact = FormatStr(kInterpreterInteract, cmd.quiet ? "''" : "None");
  PPythonClass main = InitPythonGlobals(app);
  if (cmd.versions > 0) {
    std::string version = st.engine.Version();
    if (cmd.versions == 1) version = version.substr(0, version.find(' '));
    StdoutLine("Python " + version);
    return 0;
  }
  if (cmd.module) {
    st.PythonScript = *cmd.module;
    // The name goes in as a str value, never into code. Looking it up first makes a
    // missing module an ordinary error rather than runpy's exit with a text.
    PyRef runpy(Py().PyImport_ImportModule("runpy"));
    if (!runpy) CheckPyError();
    PPythonClass r = WrapBorrowed(runpy.get());
    r->Call("_get_module_details", {*cmd.module});
    r->Call("_run_module_as_main", {*cmd.module});
    st.engine.FlushStdStreams();
    return 0;
  }
  if (cmd.command) {
    std::string code = *cmd.command;
    if (cmd.inspect) code += "\n" + interact;
    st.engine.ExecString(code, "<string>");
    return 0;
  }
  if (!cmd.script) {
    st.engine.ExecString(interact, "<string>");
    return 0;
  }
  const std::string& script = st.PythonScript;
  if (IsFile(script)) {
    const std::string path = FullPath(script);
    main->SetAttribute("__file__", path);
    ExecSource(InterpreterSource(path, cmd, interact), path);
    return 0;
  }
  if (IsFolder(script)) {
    const std::string path = FullPath(JoinPath({script, "__main__.py"}));
    if (!IsFile(path)) return CannotOpen(script);
    main->SetAttribute("__file__", path);
    // The folder first on sys.path, as python3 runs a folder.
    PPyObject sysPath = Py().PySys_GetObject("path");
    if (!sysPath) throw Exception("sys.path is missing");
    WrapBorrowed(sysPath)->Call("insert", {0, script});
    ExecSource(InterpreterSource(path, cmd, interact), path);
    return 0;
  }
  return CannotOpen(script);
}

int RunAsPythonExe(PZarnGet& app) {
  TPythonRouteState& st = State();
  const TStringArray& params = platform::CommandLineArgs();
  const TInterpreterCommand cmd = WalkInterpreterParams(params);
  if (cmd.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!cmd.missingValueOf.empty()) {
    std::fprintf(stderr, "Argument expected for the %s option\n", cmd.missingValueOf.c_str());
    return 2;
  }
  if (cmd.script) {
    // sys.argv begins with the script; a leading "~" of each item is the home folder.
    const std::string home = UserHome();
    st.PythonScript = ExpandHomeTilde(*cmd.script, home);
    for (size_t i = cmd.scriptIndex; i < params.size(); ++i)
      st.PythonArgv.push_back(ExpandHomeTilde(params[i], home));
  }
  int code = 0;
  try {
    code = RunInterpreter(app, cmd);
  } catch (const EPySystemExit& e) {
    code = SystemExitCode(e);
  } catch (const std::exception& e) {
    // A start failure keeps its own code.
    if (app.ExitCode() == 0) app.SetExitCode(ecPythonEngineError);
    StdoutLine(e.what());
    code = app.ExitCode();
  }
  if (!EndPython() && code == 0) code = 120;
  return code;
}

}  // namespace

std::string ExpandHomeTilde(const std::string& text, const std::string& home) {
  if (home.empty() || text.empty() || text[0] != '~') return text;
  if (text.size() > 1 && text[1] != '/' && text[1] != '\\') return text;
  return home + text.substr(1);
}

Json CallPythonObjectRoute(PZarnGet& app, const std::string& classExpr, const std::string& argument,
                           const std::string& method) {
  Json result;
  try {
    InitPythonGlobals(app);
    result = NewPythonObject(classExpr, {argument})->CallAsVariant(method, {}, {});
  } catch (...) {
    EndPython();
    throw;
  }
  EndPython();
  return result;
}

void InstallPythonRoutes() {
  TZarnGetHooks& hooks = ZarnGetHooks();
  hooks.CallPythonObject = &CallPythonObjectRoute;
  hooks.RunPython = &RunPythonRoute;
  hooks.RunAsPythonExe = &RunAsPythonExe;
}

}  // namespace zarn
