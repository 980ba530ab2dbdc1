/*
 * Adds three functions that report on the running interpreter: one splits and rejoins the loaded
 * library's path, the other two evaluate a short expression in __main__ through RunInMain.
 * Failures travel as EPyErrorPending, so the interpreter's own error reaches the caller.
 */
#include "python/python_runtime_methods.h"

#include "core/path_trailing.h"

namespace zarn {

namespace {

// Runs Code in __main__ under "<string>"; a new reference, or EPyErrorPending with
// the interpreter's own error left for the caller.
PPyObject RunInMain(const char* code, int mode) {
  const TPythonApi& py = Py();
  PyRef compiled(py.Py_CompileString(code, "<string>", mode));
  if (!compiled) throw EPyErrorPending();
  // Both the module and its dictionary are borrowed references, so only the compiled code and the
  // result need releasing.
  PPyObject main = py.PyImport_AddModule("__main__");
  if (!main) throw EPyErrorPending();
  PPyObject globals = py.PyModule_GetDict(main);
  PPyObject result = py.PyEval_EvalCode(compiled.get(), globals, globals);
  if (!result) throw EPyErrorPending();
  return result;
}

}  // namespace

void RegisterPythonRuntimeMethods(TPythonModule& module) {
  const TPyErrorPolicy bare = TPyErrorPolicy::MessageOnly();
  module.AddFunction(
      "libpython_path",
      [](PPyObject, PPyObject, PPyObject) -> PPyObject {
        const std::string& path = LoadedPythonPath();
        const size_t slash = path.find_last_of("/\\");
        const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
        const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
        PPyObject s = PyStrFromUtf8(AddTrailingBackslash(folder) + file);
        if (!s) throw EPyErrorPending();
        return s;
      },
      bare, "Path to Python runtime Dll/Module loaded by python module");
  module.AddFunction(
      "sys_argv", [](PPyObject, PPyObject, PPyObject) { return RunInMain("sys.argv", Py_eval_input); }, bare,
      "sys.argv arguments as seen by python module");
  module.AddFunction(
      "sys_path",
      [](PPyObject, PPyObject, PPyObject) {
        // The import binds sys in __main__, where the next expression looks it up. File mode
        // yields None, which the PyRef releases.
        PyRef done(RunInMain("import sys", Py_file_input));
        return RunInMain("sys.path", Py_eval_input);
      },
      bare, "sys.path in module");
}

}  // namespace zarn
