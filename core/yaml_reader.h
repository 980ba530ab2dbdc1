// YAML text of outside origin as a JSON document: at most kJsonMaxBytes of text,
// flow collections nested at most kJsonMaxDepth deep before the parser sees them
// (the parser recurses on them), and the document walk bounded the same way.
#pragma once

#include <string>
#include <string_view>

#include "core/zarn_json.h"

namespace zarn {

// Mappings become objects (keys as their text), sequences arrays; plain scalars
// that read as null, true/false, integers or decimals become those, every other
// scalar a string. Raises EZarnException with the parser's reason on bad input.
Json YamlToJson(std::string_view text);

}  // namespace zarn
