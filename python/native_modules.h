// The native modules zarn-get gives its Python code, made once per process after the
// runtime started, in a fixed order, and the slots through which each module's own
// code fills them in.
//
// A module whose slot is empty is a stand-in: an empty module of its name with
// "__version__" (and "__file__" where the table sets one), so every Python route
// runs; calling a function it lacks is an ordinary AttributeError.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "python/python_module.h"

namespace zarn {

// Rows of the table, in the order they are made.
enum class TZarnNativeModule {
  zarnmemcache,
  openidconnect,
  pyldap,
  pyzarnpackage,
  zarnlicences,
  pyzarnwua,  // not in sys.modules: only the attribute zarnlicences.pyzarnwua
};

// What a module's own code adds. Each list runs in the order its entries were added;
// the executable's main adds them before the run.
struct TNativeModuleSlot {
  // Functions, added before the module is initialised.
  std::vector<std::function<void(TPythonModule&)>> beforeInit;
  // Types, constants or its own "__version__", once the module object exists.
  std::vector<std::function<void(TPythonModule&)>> afterInit;
};

TNativeModuleSlot& NativeModuleSlot(TZarnNativeModule which);

// The values the table writes into the modules.
struct TNativeModuleValues {
  std::string programPath;    // "__file__" of openidconnect, pyldap, pyzarnpackage, zarnlicences
  std::string buildVersion;   // "a.b.c.d": default "__version__"
  std::string versionText;    // "a.b.c.d-<revision>": zarnlicences.__version__
};

// Makes every module of the table (once; later calls do nothing) with the GIL held:
// default "__version__", beforeInit, initialise, afterInit, then the table's
// "__file__" and zarnlicences' "__version__", which hold over the module's own.
// Python errors raise. AfterRow, when set, is called with each row's name once made.
void RegisterNativeModules(const TNativeModuleValues& values,
                           const std::function<void(const char* row)>& afterRow = nullptr);

// The module object of a row once registered (borrowed), else null.
PPyObject NativeModuleObject(TZarnNativeModule which);

}  // namespace zarn
