// For the Windows twins only: the one pair of UTF-8 <-> UTF-16 conversions at the
// edge of the Win32 API, and the mapping of its error codes to errno values.
#pragma once

#include <string>
#include <string_view>

namespace zarn::platform {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// Sets errno from a Win32 error code (GetLastError()); answers false for chaining.
bool SetErrnoFromWin32(unsigned long error);

}  // namespace zarn::platform
