// For the Windows twins only: the names the twins use for the one pair of UTF-8 <->
// UTF-16 conversions and the errno of a Win32 error (both kept in win32_support).
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/win32_support.h"

namespace zarn::platform {

inline std::wstring Widen(std::string_view utf8) { return detail::Wide(utf8); }
inline std::string Narrow(std::wstring_view utf16) { return detail::Utf8(utf16); }

// Sets errno from a Win32 error code (GetLastError()); answers false for chaining.
inline bool SetErrnoFromWin32(unsigned long error) {
  errno = detail::ErrnoOf(error);
  return false;
}

}  // namespace zarn::platform
