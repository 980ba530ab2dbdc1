// Names that Windows, LDAP and archives compare without case compare in ASCII
// only: the same in every locale, and never on the bytes of UTF-8 sequences.
#pragma once

#include <string_view>

namespace zarn::platform {

inline char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool SameAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

}  // namespace zarn::platform
