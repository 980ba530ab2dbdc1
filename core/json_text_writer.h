// Pieces of JSON text appended to one buffer, byte for byte as DumpJson
// (core/json_utils.h) writes them: for writers that walk their own values instead
// of building a document to dump.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zarn {

// A JSON string: quotes, the escapes nlohmann writes (\u00XX in lower case for other
// control characters), UTF-8 as it stands; invalid UTF-8 replaced as DumpJson replaces it.
void AppendJsonString(std::string& out, std::string_view text);
// Shortest round-trip form ("1.0" when whole); null for NaN and infinities.
void AppendJsonDouble(std::string& out, double value);
void AppendJsonInt(std::string& out, int64_t value);

}  // namespace zarn
