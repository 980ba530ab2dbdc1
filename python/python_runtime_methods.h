// The three interpreter-introspection functions several native modules carry:
// libpython_path, sys_argv and sys_path.
#pragma once

#include "python/python_module.h"

namespace zarn {

// Adds them, with their docstrings, to a module not yet initialised.
void RegisterPythonRuntimeMethods(TPythonModule& module);

}  // namespace zarn
