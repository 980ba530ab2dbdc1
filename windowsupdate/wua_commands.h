// The Windows Update commands of the command line tool, given to it through its hooks.
#pragma once

namespace zarn {

// Fills the zarnwua-scan2 hook of the command line tool.
void InstallZarnwuaRoutes();

}  // namespace zarn
