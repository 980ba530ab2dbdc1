// The file-name safety rule shared by archive extraction and configuration
// names: a name that cannot climb out of the folder it is joined to.
#pragma once

#include <string_view>

namespace zarn {

// False for a name starting with "/" or "\", holding ":" or "\\", or holding a
// ".." segment, and for ".", "..", "\" and "/" themselves; "" is safe.
bool IsSafeFileName(std::string_view name);

// False when a segment of the path ("/" or "\" between them) cannot be held by
// Windows: a reserved device name in any letter case and with any extension (CON,
// PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$), a trailing "." or " ", or one of
// < > : " | ? * or a control byte.
bool IsWindowsFileName(std::string_view path);

}  // namespace zarn
