/*
 * Converts between YAML text and JSON through a plugin that does the parsing and writing. Reading
 * checks the size, then the flow nesting, and only then loads the parser. A refusal by either
 * check, the loader or the parser comes out as EZarnException.
 */
#include "core/yaml_reader.h"

#include <stdexcept>

#include "core/json_reader.h"
#include "core/yaml_parser.h"
#include "core/zarn_errors.h"
#include "platform/plugin_loader.h"

namespace zarn {

namespace {

// Flow brackets outside quotes: what the parser would recurse into.
bool FlowNestingWithin(std::string_view text, int limit) {
  int depth = 0;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      // A doubled quote inside a single-quoted text closes and reopens it, which leaves the depth
      // right.
      if (c == quote && !(quote == '"' && i > 0 && text[i - 1] == '\\')) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Closers at depth 0 are ignored, so stray ones cannot make room for later openers.
      --depth;
    }
  }
  return true;
}

// The parser is a plugin: the program starts without yaml-cpp.
IYamlParser& Parser() {
  try {
    return platform::LoadPlugin<IYamlParser>("yaml");
  } catch (const std::runtime_error& e) {
    throw EZarnException(e.what());
  }
}

}  // namespace

Json YamlToJson(std::string_view text) {
  if (text.size() > kJsonMaxBytes) throw EZarnException("YAML text too large");
  if (!FlowNestingWithin(text, kJsonMaxDepth)) throw EZarnException("YAML nested too deep");
  Json out;
  std::string error;
  if (!Parser().ToJson(std::string(text), kJsonMaxDepth, kYamlMaxNodes, out, error)) throw EZarnException(error);
  return out;
}

std::string JsonToYaml(const Json& value) {
  std::string out, error;
  if (!Parser().ToYaml(value, kJsonMaxDepth, out, error)) throw EZarnException(error);
  return out;
}

}  // namespace zarn
