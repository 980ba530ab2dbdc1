// The YAML parser behind YamlToJson, a plugin (libzarn_yaml, yaml-cpp) so that the
// program starts without the parser's library.
#pragma once

#include <string>

#include "core/zarn_json.h"

namespace zarn {

class IYamlParser {
 public:
  virtual ~IYamlParser() = default;
  // The document as JSON, nested at most maxDepth; false and the reason on bad input.
  virtual bool ToJson(const std::string& text, int maxDepth, Json& out, std::string& error) = 0;
};

}  // namespace zarn
