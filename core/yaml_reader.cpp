#include "core/yaml_reader.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstdlib>

#include "core/json_reader.h"
#include "core/zarn_errors.h"

namespace zarn {

namespace {

// Flow brackets outside quotes: what the parser would recurse into.
bool FlowNestingWithin(std::string_view text, int limit) {
  int depth = 0;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      if (c == quote && !(quote == '"' && i > 0 && text[i - 1] == '\\')) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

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

Json Convert(const YAML::Node& node, int depth) {
  if (depth > kJsonMaxDepth) throw EZarnException("YAML nested too deep");
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      Json out = Json::object();
      for (const auto& item : node) {
        if (!item.first.IsScalar()) throw EZarnException("YAML mapping key is not a scalar");
        out[item.first.Scalar()] = Convert(item.second, depth + 1);
      }
      return out;
    }
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& item : node) out.push_back(Convert(item, depth + 1));
      return out;
    }
    case YAML::NodeType::Scalar: return Scalar(node);
    default: return nullptr;
  }
}

}  // namespace

Json YamlToJson(std::string_view text) {
  if (text.size() > kJsonMaxBytes) throw EZarnException("YAML text too large");
  if (!FlowNestingWithin(text, kJsonMaxDepth)) throw EZarnException("YAML nested too deep");
  try {
    return Convert(YAML::Load(std::string(text)), 0);
  } catch (const YAML::Exception& e) {
    throw EZarnException(e.what());
  }
}

}  // namespace zarn
