/*
 * Finds the Python library under a home folder, loads and starts it, runs code in it and shuts it
 * down. InitPythonEngine drives the start: it resolves the home, loads the API, sets the flags and
 * names the runtime reads while starting, starts it, then fills sys.argv, sys.executable and
 * sys.path before the init script goes through ExecString. The flags and names have no effect on
 * the start if they are set after Py_InitializeEx. Python failures are mostly turned into C++
 * exceptions by CheckPyError. The started flag is shared by the process, while the finalized state
 * belongs to the engine object.
 */
#include "python/python_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "core/format_str.h"
#include "core/zarn_errors.h"
#include "core/zarnutils.h"
#include "platform/cmdline.h"
#include "platform/file_system.h"
#include "platform/python_runtime.h"
#include "python/python_errors.h"

namespace zarn {

namespace {

bool IsFile(const std::string& path) {
  return platform::IsRegularFile(path);
}

// First existing location of Name under Dir, or empty.
std::string LocateLibrary(const std::string& dir, const std::string& name) {
  for (const std::string& sub : platform::PythonLibrarySubdirs()) {
    std::string path = JoinPath({dir, sub, name});
    if (IsFile(path)) return path;
  }
  return {};
}

}  // namespace

// The order of KnownPythonRuntimes decides: the first entry with a file present wins, even if
// later ones exist too.
std::string FindPythonDllName(const std::string& dir) {
  for (const auto& rt : platform::KnownPythonRuntimes())
    if (!LocateLibrary(dir, rt.fileName).empty()) return rt.fileName;
  return platform::DefaultPythonRuntime().fileName;
}

std::string PythonDllPath(const std::string& dir, const std::string& dllName) {
  std::string name = dllName.empty() ? FindPythonDllName(dir) : dllName;
  std::string found = LocateLibrary(dir, name);
  // The fallback path need not exist, so a caller that wants to load it has to test for the file,
  // as InitPythonEngine does.
  return found.empty() ? JoinPath({dir, name}) : found;
}

bool IsPythonInterpreterName(std::string_view fileName) {
  for (const std::string& n : platform::PythonInterpreterNames())
    if (fileName == n) return true;
  return false;
}

bool IsPythonInterpreterExe() {
  const std::string& arg0 = platform::ProgramArg0();
  size_t slash = arg0.rfind('/');
  return IsPythonInterpreterName(slash == std::string::npos ? std::string_view(arg0)
                                                           : std::string_view(arg0).substr(slash + 1));
}

namespace {

// The runtime keeps the pointers it is given for its whole life.
struct StartStrings {
  std::wstring home;
  std::wstring programName;
};
// Allocated once and not freed, so the buffers handed to the runtime outlive static destruction at
// exit. Assigning a member again would invalidate the pointer the runtime holds.
StartStrings& KeptStrings() {
  static StartStrings* s = new StartStrings;
  return *s;
}

// Set once the runtime has really started and not reset by Finalize, so a second start in the same
// process is refused, while a start that failed earlier leaves it false.
bool gEngineStarted = false;

std::string AbsoluteLexical(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path.empty() ? "." : path, ec);
  if (ec) p = path;
  // Normalising can leave a trailing slash: "." in /opt/py becomes "/opt/py/." and then
  // "/opt/py/", which the loop below trims to "/opt/py". The root "/" stays as it is.
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool IsExecutableFile(const std::string& path) {
  return IsFile(path) && platform::IsExecutable(path);
}

// The invoked program as python3 sets sys.executable: argv[0] made absolute (links
// kept), or the first match on PATH.
std::string InvokedExecutable(const std::string& arg0) {
  if (arg0.empty()) return {};
  // A name with a slash is not looked up on PATH and is not checked for existence.
  if (arg0.find('/') != std::string::npos) return AbsoluteLexical(arg0);
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  // The test is <= so that an empty last entry is still visited: for "/bin:" the second round
  // starts at 5, equal to the size, and yields "". An empty entry stands for the current folder.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = JoinPath({dir.empty() ? "." : dir, arg0});
    if (IsExecutableFile(candidate)) return AbsoluteLexical(candidate);
    start = end + 1;
  }
  return {};
}

// Works on ASCII letters alone, so the result doesn't depend on the locale and UTF-8 bytes pass
// through unchanged.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Both the module and its dict are borrowed references, so callers must not release the result.
// PyImport_AddModule creates __main__ if it isn't there yet.
PPyObject MainDict() {
  PPyObject main = Py().PyImport_AddModule("__main__");
  if (!main) CheckPyError();
  return Py().PyModule_GetDict(main);
}

PyRef NewStrChecked(const std::string& s) {
  PyRef r(PyStrFromUtf8(s));
  if (!r) CheckPyError();
  return r;
}

// Edits the existing sys.path list in place: first drops the entries outside the home, then
// appends the extra paths. The extras come last because they may lie outside the home and would
// otherwise be removed again.
void RestrictSysPath(const std::string& home, const std::vector<std::string>& extraPaths) {
  const TPythonApi& py = Py();
  PPyObject path = py.PySys_GetObject("path");
  if (!path || !PyHasTypeFlag(path, Py_TPFLAGS_LIST_SUBCLASS))
    throw Exception("sys.path is not a list");
  Py_ssize_t i = 0;
  while (i < py.PyList_Size(path)) {
    std::string item = PyStrOf(py.PyList_GetItem(path, i));
    if (IsPathUnderHome(item, home)) {
      // The index moves on only for a kept entry. After a deletion the next entry has shifted into
      // the same position, and advancing would skip it.
      ++i;
    } else if (py.PySequence_DelItem(path, i) < 0) {
      CheckPyError();
    }
  }
  std::vector<std::string> present;
  for (Py_ssize_t k = 0; k < py.PyList_Size(path); ++k) present.push_back(PyStrOf(py.PyList_GetItem(path, k)));
  for (std::string extra : extraPaths) {
    while (extra.size() > 1 && extra.back() == '/') extra.pop_back();
    // Entries are compared as exact text after trimming slashes, so "/a/b/" and "/a/b" given
    // together are added once.
    if (std::find(present.begin(), present.end(), extra) != present.end()) continue;
    PyRef s = NewStrChecked(extra);
    if (py.PyList_Append(path, s.get()) < 0) CheckPyError();
    present.push_back(extra);
  }
}

void SetSysList(const char* name, const std::vector<std::string>& items) {
  const TPythonApi& py = Py();
  PyRef list(py.PyList_New(0));
  if (!list) CheckPyError();
  for (const std::string& item : items) {
    PyRef s = NewStrChecked(item);
    // The list takes its own reference, so the string can be released at the end of each round.
    if (py.PyList_Append(list.get(), s.get()) < 0) CheckPyError();
  }
  if (py.PySys_SetObject(name, list.get()) < 0) CheckPyError();
}

}  // namespace

std::string InvokedProgramPath(const std::string& arg0) { return InvokedExecutable(arg0); }

bool IsPathUnderHome(const std::string& item, const std::string& home) {
  std::string text = item;
  // The added slash lets a folder match a home that is written with one: "/opt/py" matches
  // "/opt/py/".
  if (text.empty() || text.back() != '/') text += '/';
  if (text.size() < home.size()) return false;
  for (size_t i = 0; i < home.size(); ++i)
    if (AsciiUpper(text[i]) != AsciiUpper(home[i])) return false;
  return true;
}

// Walks over the interpreter's own options until something decides what runs. For {"-X", "dev",
// "-c", "pass", "a"} it skips the first two, stops at "-c", drops the command text "pass" and
// returns {"-c", "a"}.
std::vector<std::string> InterpreterArgv(const std::vector<std::string>& args) {
  static const std::vector<std::string> valueOptions{"-X", "-W", "--check-hash-based-pycs"};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-c" || a == "-m") {
      std::vector<std::string> out{a};
      // The command or module name at i + 1 is left out. If "-c" is the last argument there is
      // nothing behind it and the result is just {"-c"}.
      if (i + 2 <= args.size()) out.insert(out.end(), args.begin() + static_cast<long>(std::min(i + 2, args.size())), args.end());
      return out;
    }
    // A lone "-" counts as the script, so it stays as the first element, followed by its
    // arguments.
    if (a == "-" || a.empty() || a[0] != '-') return {args.begin() + static_cast<long>(i), args.end()};
    // The option's value is a separate argument and must not be taken for the script. A joined
    // form such as "-Xdev" isn't in the list and skips nothing extra.
    if (std::find(valueOptions.begin(), valueOptions.end(), a) != valueOptions.end()) ++i;
  }
  return {""};
}

bool TPythonEngine::IsInitialized() const {
  // The order matters: Py() is consulted only after the API is known to be loaded.
  return !finalized_ && PythonApiLoaded() && Py().Py_IsInitialized();
}

std::string TPythonEngine::Version() const {
  return PythonApiLoaded() ? Py().Py_GetVersion() : "";
}

void TPythonEngine::FlushNativeStreams() {
  // The C++ streams go first, since they may pass their text on to the stdio buffers that are
  // flushed after them.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

bool TPythonEngine::FlushStdStreams() {
  if (!IsInitialized()) return true;
  const TPythonApi& py = Py();
  bool ok = true;
  for (const char* name : {"stdout", "stderr"}) {
    PPyObject stream = py.PySys_GetObject(name);
    // The stream is a borrowed reference. Python uses None here when the process has no such
    // stream.
    if (!stream || stream == py.Py_None) continue;
    // Code may close a standard stream (json.tool closes stdout); python3 then
    // flushes nothing either.
    PyRef closed(py.PyObject_GetAttrString(stream, "closed"));
    // An object put in place of the stream may lack "closed". That error is cleared and the flush
    // is still tried.
    if (!closed) py.PyErr_Clear();
    else if (py.PyObject_IsTrue(closed.get()) == 1) continue;
    PyRef r(PyCallMethodNoArgs(stream, "flush"));
    if (!r) {
      py.PyErr_WriteUnraisable(stream);
      // A failure on stderr is reported too, but leaves the answer true.
      if (std::string(name) == "stdout") ok = false;
    }
  }
  return ok;
}

bool TPythonEngine::ExecString(const std::string& code, const std::string& fileName) {
  if (!IsInitialized()) throw Exception("Python engine not initialised");
  // Native text still buffered would otherwise appear after the output of the script.
  FlushNativeStreams();
  const TPythonApi& py = Py();
  PyRef compiled(py.Py_CompileString(code.c_str(), fileName.c_str(), Py_file_input));
  if (!compiled) CheckPyError();
  PPyObject globals = MainDict();
  // The same dict serves as globals and locals, as for a module body, so names defined by one call
  // are visible to the next.
  PyRef result(py.PyEval_EvalCode(compiled.get(), globals, globals));
  if (!result) CheckPyError();
  return FlushStdStreams();
}

PPyObject TPythonEngine::EvalString(const std::string& expr, const std::string& fileName) {
  if (!IsInitialized()) throw Exception("Python engine not initialised");
  const TPythonApi& py = Py();
  PyRef compiled(py.Py_CompileString(expr.c_str(), fileName.c_str(), Py_eval_input));
  if (!compiled) CheckPyError();
  PPyObject globals = MainDict();
  PyRef result(py.PyEval_EvalCode(compiled.get(), globals, globals));
  if (!result) CheckPyError();
  // Ownership passes to the caller, who has to release the object. No streams are flushed on this
  // path.
  return result.release();
}

namespace {
std::vector<std::function<void()>>& FinalizeHooks() {
  static auto* hooks = new std::vector<std::function<void()>>;
  return *hooks;
}
}  // namespace

void AtPythonFinalize(std::function<void()> fn) { FinalizeHooks().push_back(std::move(fn)); }

bool TPythonEngine::Finalize() {
  if (!IsInitialized()) return true;
  // Hooks run while the interpreter is still up, so they can call Python. The runtime is marked as
  // finalizing only after them.
  for (const auto& hook : FinalizeHooks()) hook();
  FlushNativeStreams();
  SetPythonFinalizing();
  // Set before the teardown, so IsInitialized already answers false to code that runs during it.
  finalized_ = true;
  const TPythonApi& py = Py();
  // Runtimes without Py_FinalizeEx can't report a flush failure, so the older call below answers
  // true.
  if (py.Py_FinalizeEx) return py.Py_FinalizeEx() >= 0;
  py.Py_Finalize();
  return true;
}

void InitPythonEngine(TPythonEngine& engine, const TPythonEngineOptions& options) {
  if (gEngineStarted) throw Exception("The Python engine is already started");
  const std::string home = AbsoluteLexical(options.pythonHome);
  const std::string name = options.dllName.empty() ? FindPythonDllName(home) : options.dllName;
  const std::string path = PythonDllPath(home, name);
  if (!IsFile(path)) throw Exception(FormatStr("Unable to find Python DLL %", JoinPath({home, name})));

  LoadPythonApi(path);
  const TPythonApi& py = Py();
  // The library may already be running in this process without this engine having started it.
  if (py.Py_IsInitialized()) throw Exception("The Python engine is already started");

  // Without its standard library the runtime ends the process during its start.
  const std::string ver = std::to_string(py.major) + "." + std::to_string(py.minor);
  if (!IsFile(home + "/lib/python" + ver + "/os.py") &&
      !IsFile(home + "/lib/python" + std::to_string(py.major) + std::to_string(py.minor) + ".zip"))
    throw Exception(FormatStr("Unable to find Python standard library in %", home));

  // Each flag on its own: older runtimes read PYTHON* variables unless told.
  *py.Py_IsolatedFlag = 1;
  *py.Py_IgnoreEnvironmentFlag = 1;
  *py.Py_NoUserSiteDirectory = 1;
  *py.Py_DontWriteBytecodeFlag = 1;
  // Where the runtime has no UTF-8 mode, just the standard streams are set to UTF-8, with their
  // default error handling.
  if (py.Py_UTF8Mode) *py.Py_UTF8Mode = 1;
  else if (py.Py_SetStandardStreamEncoding) py.Py_SetStandardStreamEncoding("utf-8", nullptr);

  const std::string arg0 = platform::ProgramArg0();
  StartStrings& kept = KeptStrings();
  kept.home = Utf8ToWide(home);
  py.Py_SetPythonHome(kept.home.c_str());
  std::string programName = !options.programName.empty() ? options.programName : arg0;
  if (!programName.empty()) {
    kept.programName = Utf8ToWide(programName);
    py.Py_SetProgramName(kept.programName.c_str());
  }

  TPythonEngine::FlushNativeStreams();
  // The argument 1 makes Python install its signal handlers, so an interrupt raises
  // KeyboardInterrupt.
  py.Py_InitializeEx(1);
  if (!py.Py_IsInitialized()) throw Exception(FormatStr("Unable to load Python DLL %: %", path, "start failed"));
  gEngineStarted = true;
  // From 3.7 on the runtime creates the GIL itself while starting.
  if (py.PyEval_InitThreads && (py.major == 3 && py.minor < 7)) py.PyEval_InitThreads();
  engine.home_ = home;
  engine.dllPath_ = path;

  std::vector<std::string> argv = options.argv;
  // Guarantees at least one element, which the begin() + 1 below relies on when the program name
  // is cut off.
  if (argv.empty()) {
    argv.push_back(arg0);
    const auto& rest = platform::CommandLineArgs();
    argv.insert(argv.end(), rest.begin(), rest.end());
  }
  if (options.parseArgv) argv = InterpreterArgv({argv.begin() + 1, argv.end()});
  SetSysList("argv", argv);

  // When the program can't be found, sys.executable becomes an empty string.
  std::string executable = !options.executable.empty() ? options.executable : InvokedExecutable(arg0);
  {
    PyRef exe = NewStrChecked(executable);
    if (py.PySys_SetObject("executable", exe.get()) < 0) CheckPyError();
  }

  RestrictSysPath(home, options.extraPaths);

  // Runs last, so the script sees the final argv and path. If it throws, the engine stays started.
  if (!options.initScript.empty()) engine.ExecString(options.initScript, "<string>");
}

}  // namespace zarn
