// Small host of the engine for tests and benchmarks: starts the runtime the way the
// command-line tool does and runs code lines, or acts as "python3 -c CODE" when
// invoked under an interpreter name.
//   zarn_pyrun [--home H] [--lib NAME] CODE...
// Home: --home, else $ZARN_PYTHONHOME, else $ZARNBASEDIR. Status: 0, the SystemExit
// code, 1 for a Python error, 120 when flushing stdout failed, 210 when the engine
// did not start.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cmdline.h"
#include "python/python_engine.h"
#include "python/python_errors.h"

using namespace zarn;

int main(int argc, char** argv) {
  platform::SetCommandLine(argc, argv);
  TPythonEngineOptions options;
  const char* env = std::getenv("ZARN_PYTHONHOME");
  if (!env || !*env) env = std::getenv("ZARNBASEDIR");
  options.pythonHome = env ? env : "";
  if (const char* lib = std::getenv("ZARN_PYTHONLIBNAME")) options.dllName = lib;
  std::vector<std::string> code;
  bool interpreter = IsPythonInterpreterExe();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (interpreter) {
      if (a == "-c" && i + 1 < argc) {
        code.push_back(argv[++i]);
        break;
      }
      continue;
    }
    if (a == "--home" && i + 1 < argc) options.pythonHome = argv[++i];
    else if (a == "--lib" && i + 1 < argc) options.dllName = argv[++i];
    else code.push_back(a);
  }
  options.extraPaths = {options.pythonHome};
  options.parseArgv = interpreter;
  TPythonEngine engine;
  try {
    InitPythonEngine(engine, options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n1010 : ecPythonEngineInitFailed\n", e.what());
    return 210;
  }
  int status = 0;
  try {
    for (const std::string& c : code)
      if (!engine.ExecString(c)) status = 120;
  } catch (const EPySystemExit& e) {
    status = e.IsNumeric() ? e.Code() : 1;
    if (!e.IsNumeric()) std::fprintf(stderr, "%s\n", e.Text().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  if (!engine.Finalize() && status == 0) status = 120;
  return status;
}

// The runtime keeps some allocations past finalisation on purpose; they are not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
