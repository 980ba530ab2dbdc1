// Start of the embedded Python runtime. The library is found under the Python home
// only (never the system's library folders) and loaded with dlopen on first use, so
// native commands never touch Python.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "python/python_api.h"

namespace zarn {

// Locating the runtime library
// File name of the newest known runtime library present under Dir (in Dir, Dir/lib
// or Dir/lib/<triplet>); the 3.11 library name when none is.
std::string FindPythonDllName(const std::string& dir);

// Full path of the library DllName (FindPythonDllName(Dir) when empty) under Dir: the
// first existing of the searched folders, else Dir/DllName. Pure path computation.
std::string PythonDllPath(const std::string& dir, const std::string& dllName = "");

// Interpreter names
// True when FileName (no folder) is exactly one of the interpreter program names.
bool IsPythonInterpreterName(std::string_view fileName);

// True when the running program was invoked under an interpreter name (the file
// name of argv[0] as given, links not resolved).
bool IsPythonInterpreterExe();

// The engine
struct TPythonEngineOptions {
  std::string pythonHome;                // made absolute; "" is the current folder
  std::string initScript;                // run in __main__ after the start when not empty
  std::vector<std::string> extraPaths;   // appended to sys.path
  std::string dllName;                   // "" -> FindPythonDllName(pythonHome)
  bool parseArgv = false;                // shape sys.argv as python3's command line does
  std::vector<std::string> argv;         // sys.argv source; empty -> the process arguments
  std::string programName;               // the runtime's program name; "" -> argv[0]
  std::string executable;                // sys.executable; "" -> argv[0] made absolute
};

// One interpreter per process. The runtime is loaded by InitPythonEngine and never
// unloaded; the calling thread holds the GIL afterwards. Nothing here ends the
// process: SystemExit comes back as EPySystemExit.
class TPythonEngine {
 public:
  TPythonEngine() = default;
  TPythonEngine(const TPythonEngine&) = delete;
  TPythonEngine& operator=(const TPythonEngine&) = delete;

  bool IsInitialized() const;
  // "3.11.2 (main, ...)".
  std::string Version() const;
  const std::string& DllPath() const { return dllPath_; }
  const std::string& PythonHome() const { return home_; }

  // Runs Code as a module body in __main__ under FileName; raises EPySystemExit or
  // EPythonError (traceback printed first). Python's streams are flushed after it;
  // answers false when flushing sys.stdout failed (reported as unraisable).
  bool ExecString(const std::string& code, const std::string& fileName = "<string>");
  // Evaluates an expression in __main__; a new reference.
  PPyObject EvalString(const std::string& expr, const std::string& fileName = "<string>");

  // Flushes sys.stdout and sys.stderr; a failure is reported as unraisable and
  // answers false.
  bool FlushStdStreams();
  // Flushes native streams, so that Python's output follows what native code wrote.
  static void FlushNativeStreams();

  // Ends the interpreter (flushing its buffers). Answers false when flushing stdout
  // failed, which python3 reports with status 120. Later releases of wrapped
  // objects only forget them.
  bool Finalize();

 private:
  friend void InitPythonEngine(TPythonEngine&, const TPythonEngineOptions&);
  std::string home_;
  std::string dllPath_;
  bool finalized_ = false;
};

// Adds work that TPythonEngine::Finalize runs first, in order (native threads of
// modules stop there).
void AtPythonFinalize(std::function<void()> fn);

// Finds, loads and starts the runtime for the engine: isolated, ignoring PYTHON*
// variables, no user site, no bytecode files, UTF-8 mode; sys.path cut to entries
// under the home, then the extra paths appended. Raises Exception "Unable to find
// Python DLL %s", "Unable to load Python DLL %s: %s", "Unable to find Python
// standard library in %s", or the init script's error.
void InitPythonEngine(TPythonEngine& engine, const TPythonEngineOptions& options);

// The invoked program as python3 sets sys.executable: Arg0 made absolute (links
// kept), else its first match on PATH; "" when not found. Callers that change PATH
// resolve it before and hand it in as TPythonEngineOptions::executable.
std::string InvokedProgramPath(const std::string& arg0);

// sys.argv as python3 builds it from its arguments (after the program name):
// "-c" and the rest behind the command, "-m" and the rest behind the module, the
// script and its arguments, or [""].
std::vector<std::string> InterpreterArgv(const std::vector<std::string>& args);

// True when Item (a sys.path entry) is kept for Home: Item plus a trailing "/"
// begins with Home, ASCII letters compared without case.
bool IsPathUnderHome(const std::string& item, const std::string& home);

}  // namespace zarn
