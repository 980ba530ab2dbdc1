// Names of the Windows SDK error constants (winerror.h) by value, from a table
// generated at build time. Lets codes that stand in for Windows statuses be
// shown the way Windows tools show them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarn::platform {

// The constants that carry the value, in byte order of their names; empty when none.
std::vector<std::string> WinErrorNames(uint32_t code);

}  // namespace zarn::platform
