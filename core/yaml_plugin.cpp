// yaml-cpp behind IYamlParser: mappings become objects, sequences arrays, plain
// scalars null/true/false/numbers where they read as one, other scalars strings.
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstdint>
#include <stdexcept>

#include "core/yaml_parser.h"

namespace zarn {
namespace {

Json Scalar(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  if (node.Tag() == "!") return s;  // quoted: always text
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  int64_t i = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
  if (ec == std::errc() && end == s.data() + s.size()) return i;
  double d = 0;
  auto [dend, dec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (dec == std::errc() && dend == s.data() + s.size() && s.find_first_of("0123456789") != std::string::npos)
    return d;
  return s;
}

// The plugin has no project exception type: its own reasons travel as runtime_error.
Json Convert(const YAML::Node& node, int depth, int maxDepth) {
  if (depth > maxDepth) throw std::runtime_error("YAML nested too deep");
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      Json out = Json::object();
      for (const auto& item : node) {
        if (!item.first.IsScalar()) throw std::runtime_error("YAML mapping key is not a scalar");
        out[item.first.Scalar()] = Convert(item.second, depth + 1, maxDepth);
      }
      return out;
    }
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& item : node) out.push_back(Convert(item, depth + 1, maxDepth));
      return out;
    }
    case YAML::NodeType::Scalar: return Scalar(node);
    default: return nullptr;
  }
}

class YamlCppParser : public IYamlParser {
 public:
  bool ToJson(const std::string& text, int maxDepth, Json& out, std::string& error) override {
    try {
      out = Convert(YAML::Load(text), 0, maxDepth);
      return true;
    } catch (const std::exception& e) {
      error = e.what();
      return false;
    }
  }
};

}  // namespace
}  // namespace zarn

extern "C" __attribute__((visibility("default"))) void* zarn_plugin_yaml() {
  static zarn::YamlCppParser parser;
  return &parser;
}
