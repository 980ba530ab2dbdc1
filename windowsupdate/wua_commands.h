// The Windows Update commands of the command line tool, given to it through its hooks.
#pragma once

namespace zarn {

// Fills the zarnwua-scan2 hook of the command line tool and the functions of the
// Python module pyzarnwua (zarnlicences.pyzarnwua).
void InstallZarnwuaRoutes();
void InstallPyZarnWuaModule();

}  // namespace zarn
