// The file-name safety rule shared by archive extraction and configuration
// names: a name that cannot climb out of the folder it is joined to.
#pragma once

#include <string_view>

namespace zarn {

// False for a name starting with "/" or "\", holding ":" or "\\", or holding a
// ".." segment, and for ".", "..", "\" and "/" themselves; "" is safe.
bool IsSafeFileName(std::string_view name);

}  // namespace zarn
