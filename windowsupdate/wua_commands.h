// The Windows Update commands of the command line tool, given to it through its hooks.
#pragma once

namespace zarn {

class PZarnGet;

// Fills the zarnwua-scan2 and install-msu hooks of the command line tool and the
// functions of the Python module pyzarnwua (zarnlicences.pyzarnwua).
void InstallZarnwuaRoutes();
void InstallPyZarnWuaModule();
// install-msu: the tool's arguments are the update packages.
void RunInstallMsu(PZarnGet& app);

}  // namespace zarn
