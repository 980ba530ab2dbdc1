/*
 * Asks FormatMessageW for a code's text in US English, then with language 0, and returns the first
 * one that is not empty after trimming.
 */
#include "platform/system_messages.h"

#include <windows.h>

#include "platform/win32_support.h"

namespace zarn::platform {

std::string SystemMessageText(uint32_t code) {
  for (DWORD lang : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
    wchar_t* buffer = nullptr;
    // The system allocates the buffer and stores its address through the cast pointer; LocalFree
    // releases it once the text is copied.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, lang, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (n == 0 || !buffer) continue;
    std::wstring text(buffer, n);
    LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
    if (!text.empty()) return detail::Utf8(text);
  }
  return {};
}

}  // namespace zarn::platform
