// The YAML reader and writer behind core/yaml_reader.h, a plugin (libzarn_yaml,
// yaml-cpp) so that the program starts without the parser's library.
#pragma once

#include <cstddef>
#include <string>

#include "core/zarn_json.h"

namespace zarn {

class IYamlParser {
 public:
  virtual ~IYamlParser() = default;
  // The first document as JSON, nested at most maxDepth, at most maxNodes nodes with
  // aliases expanded; false and the reason on bad input.
  virtual bool ToJson(const std::string& text, int maxDepth, size_t maxNodes, Json& out, std::string& error) = 0;
  // Block style, indent 2; false and the reason when the value cannot be written.
  virtual bool ToYaml(const Json& value, int maxDepth, std::string& out, std::string& error) = 0;
};

}  // namespace zarn
