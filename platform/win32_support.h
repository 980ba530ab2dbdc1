// Helpers of the Windows twins (internal to platform/): the one pair of text
// conversions (text is UTF-8 everywhere in the program and UTF-16 only at a Win32
// call) and the errno that stands for a Win32 error.
#pragma once

#include <string>
#include <string_view>

namespace zarn::platform::detail {

// Invalid sequences become U+FFFD (the system's choice), never an error.
std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view utf16);

// The errno of a Win32 error code; EIO for one without a closer match.
int ErrnoOf(unsigned long win32Error);

// An environment variable in UTF-8; "" when unset.
std::string EnvUtf8(const char* name);

}  // namespace zarn::platform::detail
