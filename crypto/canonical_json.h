// The canonical JSON text that signatures cover: compact, pure ASCII, every code
// point above U+007F written as \uxxxx (UTF-16 units, lower-case hex), numbers in
// the form the document parser keeps. Signer and checker both write through it.
#pragma once

#include <string>
#include <string_view>

#include "core/zarn_json.h"

namespace zarn {

// Appends the canonical text of a value (objects keep their stored member order).
// Raises EZarnException for a string or name that is not valid UTF-8.
void AppendCanonicalJson(const Json& value, std::string& out);
void AppendCanonicalString(std::string_view text, std::string& out);
// Shortest round-trip digits, ".0" when integral, exponent outside 1e-4..1e15.
void AppendCanonicalDouble(double value, std::string& out);
std::string CanonicalDouble(double value);

}  // namespace zarn
