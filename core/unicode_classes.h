// Unicode character classes for code points, from built-in tables so that the
// answer does not depend on the process locale.
#pragma once

#include <string>
#include <string_view>

namespace zarn {

// Letter (Lu, Ll, Lt, Lm, Lo) or decimal digit (Nd).
bool IsUnicodeLetterOrDigit(char32_t c);

// Decimal digit (Nd) of any script.
bool IsUnicodeDecimalDigit(char32_t c);

// Simple lower-case folding of a code point: ASCII, Latin-1, Latin Extended-A,
// Greek, Cyrillic and fullwidth Latin letters, as case-insensitive file systems fold
// them; others unchanged.
char32_t FoldCase(char32_t c);
// The same over UTF-8 text; bytes of ill-formed sequences are kept as they are.
std::string FoldCaseUtf8(std::string_view text);

}  // namespace zarn
