// Unicode character classes for code points, from built-in tables so that the
// answer does not depend on the process locale.
#pragma once

namespace zarn {

// Letter (Lu, Ll, Lt, Lm, Lo) or decimal digit (Nd).
bool IsUnicodeLetterOrDigit(char32_t c);

// Decimal digit (Nd) of any script.
bool IsUnicodeDecimalDigit(char32_t c);

}  // namespace zarn
