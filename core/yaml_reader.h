// YAML text of outside origin as a JSON document: at most kJsonMaxBytes of text,
// flow collections nested at most kJsonMaxDepth deep before the parser sees them
// (the parser recurses on them), the document walk bounded the same way, and at
// most kYamlMaxNodes nodes once aliases are expanded (an alias bomb stays small
// as text but not as a document). And the writer back to YAML text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/zarn_json.h"

namespace zarn {

inline constexpr size_t kYamlMaxNodes = 1000000;

// Mappings become objects (keys as their text, order kept), sequences arrays; plain
// scalars by the YAML 1.2 core schema: null (null, ~, empty), booleans (true/false
// in three casings), int64 (decimal, 0o octal, 0x hex), floats (.inf, .nan too);
// quoted scalars and every other plain one are strings. Raises EZarnException with
// the reason on bad input.
Json YamlToJson(std::string_view text);

// Block style, indent 2; a string that would read back as another kind is
// double-quoted, so YamlToJson(JsonToYaml(v)) == v for every value.
std::string JsonToYaml(const Json& value);

}  // namespace zarn
