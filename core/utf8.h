// Well-formed UTF-8: the check and the one repair rule for outside text that
// must be UTF-8 (index and control texts, whatever is later dumped as strict JSON).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zarn {

// Length of the well-formed UTF-8 sequence at text[at] (no overlong forms, surrogates
// or code points past U+10FFFF), 0 when it is not one.
size_t Utf8SequenceLength(std::string_view text, size_t at);
bool IsValidUtf8(std::string_view text);
// Each byte of an ill-formed sequence becomes U+FFFD.
std::string RepairUtf8(std::string_view text);

}  // namespace zarn
