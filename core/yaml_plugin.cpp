// yaml-cpp behind IYamlParser: the reader (core schema scalars, alias expansion
// counted before any node is built) and the writer of core/yaml_reader.h.
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/yaml_parser.h"

namespace zarn {
namespace {

// The limits of the call being served (the plugin has no project settings or
// exception type: its reasons travel as runtime_error).
thread_local int maxDepth_ = 0;
// Thread-local because one static parser serves all callers: calls on different threads cannot
// overwrite each other's limits. Writing sets only the depth, as Emit does not count nodes.
thread_local size_t maxNodes_ = 0;

// Empty input is refused, so a bare sign, or an exponent with no digits as in 1e, does not pass as
// a number.
bool AllOf(std::string_view s, const char* set) {
  return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
}

bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (s == w) return true;
  return false;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsCoreFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++intDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++fracDigits;
  }
  if (intDigits == 0 && fracDigits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (!AllOf(s.substr(i), "0123456789")) return false;
    return true;
  }
  return i == s.size();
}

// The value of a plain scalar by the core schema; nullopt: a string.
std::optional<Json> PlainValue(std::string_view s) {
  if (s.empty() || OneOf(s, {"~", "null", "Null", "NULL"})) return Json(nullptr);
  if (OneOf(s, {"true", "True", "TRUE"})) return Json(true);
  if (OneOf(s, {"false", "False", "FALSE"})) return Json(false);
  auto integer = [](std::string_view digits, int base, bool negative) -> std::optional<Json> {
    uint64_t u = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (!negative && u <= static_cast<uint64_t>(INT64_MAX)) return Json(static_cast<int64_t>(u));
    // The negative side reaches one further: for -9223372036854775808 the magnitude is INT64_MAX +
    // 1, and 0 - u gives the bit pattern of INT64_MIN.
    if (negative && u <= static_cast<uint64_t>(INT64_MAX) + 1) return Json(static_cast<int64_t>(0 - u));
    return std::nullopt;
  };
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && AllOf(s.substr(2), "01234567")) {
    if (auto v = integer(s.substr(2), 8, false)) return v;
    return std::nullopt;
  }
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && AllOf(s.substr(2), "0123456789abcdefABCDEF")) {
    if (auto v = integer(s.substr(2), 16, false)) return v;
    return std::nullopt;
  }
  const bool negative = s[0] == '-';
  std::string_view unsigned_ = s[0] == '-' || s[0] == '+' ? s.substr(1) : s;
  // A decimal beyond int64 falls through to the float rule, so 9223372036854775808 becomes a
  // double; octal and hex beyond it stay text.
  if (AllOf(unsigned_, "0123456789"))
    if (auto v = integer(unsigned_, 10, negative)) return v;
  if (OneOf(unsigned_, {".inf", ".Inf", ".INF"}))
    return Json(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  if (OneOf(s, {".nan", ".NaN", ".NAN"})) return Json(std::numeric_limits<double>::quiet_NaN());
  if (IsCoreFloat(s)) {
    double d = 0;
    auto [end, ec] = std::from_chars(unsigned_.data(), unsigned_.data() + unsigned_.size(), d);
    if (end == unsigned_.data() + unsigned_.size() && (ec == std::errc() || ec == std::errc::result_out_of_range))
      return Json(negative ? -d : d);
  }
  return std::nullopt;
}

Json Scalar(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  // yaml-cpp tags quoted scalars with !, which keeps "5" a text while plain 5 becomes a number.
  if (node.Tag() == "!") return s;  // quoted: always text
  if (auto v = PlainValue(s)) return *v;
  return s;
}

// Nodes of the first document with every alias expanded, counted from the parser's
// events before any node is built: an alias bomb is refused in the time of its text.
class TExpandedCounter : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { Leaf(anchor, 1); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    // An anchor is recorded when its node ends, so an alias inside its own collection counts as 1
    // here; Convert's depth and node limits stop such a cycle.
    Add(anchor < sizes_.size() ? sizes_[anchor] : 1);
  }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, const std::string&) override {
    Leaf(anchor, 1);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open_.push_back({anchor, 1});
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open_.push_back({anchor, 1});
  }
  void OnMapEnd() override { Close(); }

 private:
  // One entry per collection still being read; count starts at 1 for the collection itself. In {a:
  // &x [1, 2], b: *x} the list closes at 3, the alias adds 3 again, and the map comes to 1 + 1 + 3
  // + 1 + 3 = 9, keys included. Convert does not count keys, so this check is the stricter one.
  struct Open {
    YAML::anchor_t anchor;
    size_t count;
  };
  void Add(size_t n) {
    size_t& into = open_.empty() ? total_ : open_.back().count;
    // An oversized n is replaced by the limit plus one instead of being added, so the sum cannot
    // wrap around before the test below.
    into = n > maxNodes_ ? maxNodes_ + 1 : into + n;
    if (into > maxNodes_)
      throw std::runtime_error("YAML document of more than " + std::to_string(maxNodes_) + " nodes");
  }
  void Leaf(YAML::anchor_t anchor, size_t n) {
    Remember(anchor, n);
    Add(n);
  }
  void Close() {
    Open o = open_.back();
    // Popped before Leaf runs, so the finished count goes to the parent collection, or to total_
    // at the root, and not back into itself.
    open_.pop_back();
    Leaf(o.anchor, o.count);
  }
  void Remember(YAML::anchor_t anchor, size_t n) {
    if (anchor == YAML::NullAnchor) return;
    if (anchor >= sizes_.size()) sizes_.resize(anchor + 1, 1);
    sizes_[anchor] = n;
  }

  std::vector<Open> open_;
  std::vector<size_t> sizes_;
  size_t total_ = 0;
};

void CheckExpandedSize(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  TExpandedCounter counter;
  // Only the first document is read, the same one YAML::Load returns; syntax errors throw from
  // here too.
  parser.HandleNextDocument(counter);
}

// Builds the JSON recursively; one Walk serves one document, as its count starts at zero. An
// aliased node is visited once per use, so the count covers the expanded size.
struct Walk {
  size_t nodes = 0;

  Json Convert(const YAML::Node& node, int depth) {
    if (depth > maxDepth_) throw std::runtime_error("YAML nested too deep");
    if (++nodes > maxNodes_)
      throw std::runtime_error("YAML document of more than " + std::to_string(maxNodes_) + " nodes");
    switch (node.Type()) {
      case YAML::NodeType::Map: {
        Json out = Json::object();
        for (const auto& item : node) {
          if (!item.first.IsScalar()) throw std::runtime_error("YAML mapping key is not a scalar");
          // A repeated key overwrites the earlier value, so the last one wins.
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
};

std::string FloatText(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
  char buf[64];
  // With no format given, to_chars writes the shortest text that reads back to the same double,
  // well within 64 characters.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string text(buf, end);
  // A float written like an integer would read back as one.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

void Emit(YAML::Emitter& out, const Json& v, int depth) {
  if (depth > maxDepth_) throw std::runtime_error("YAML nested too deep");
  switch (v.type()) {
    case Json::value_t::object:
      out << YAML::BeginMap;
      for (const auto& [key, item] : v.items()) {
        out << YAML::Key;
        if (key.empty()) out << YAML::DoubleQuoted;
        out << key << YAML::Value;
        Emit(out, item, depth + 1);
      }
      out << YAML::EndMap;
      break;
    case Json::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& item : v) Emit(out, item, depth + 1);
      out << YAML::EndSeq;
      break;
    case Json::value_t::string: {
      const std::string& s = v.get_ref<const std::string&>();
      // Texts such as 5, true or the empty one would read back as another kind; the quotes make
      // Scalar take them as text.
      if (PlainValue(s)) out << YAML::DoubleQuoted;
      out << s;
      break;
    }
    case Json::value_t::boolean: out << YAML::TrueFalseBool << YAML::LowerCase << v.get<bool>(); break;
    case Json::value_t::number_integer: out << v.get<int64_t>(); break;
    case Json::value_t::number_unsigned: out << v.get<uint64_t>(); break;
    case Json::value_t::number_float: out << FloatText(v.get<double>()); break;
    default: out << YAML::Null; break;
  }
}

class YamlCppParser : public IYamlParser {
 public:
  bool ToJson(const std::string& text, int maxDepth, size_t maxNodes, Json& out, std::string& error) override {
    maxDepth_ = maxDepth;
    maxNodes_ = maxNodes;
    try {
      // The text is parsed twice: this pass only counts events, and the node tree is built once
      // the count has passed.
      CheckExpandedSize(text);
      // Assigned only when the whole conversion succeeds; after a failure out keeps its earlier
      // value.
      out = Walk().Convert(YAML::Load(text), 0);
      return true;
    } catch (const std::exception& e) {
      error = e.what();
      return false;
    }
  }

  bool ToYaml(const Json& value, int maxDepth, std::string& out, std::string& error) override {
    maxDepth_ = maxDepth;
    try {
      YAML::Emitter emitter;
      emitter.SetIndent(2);
      Emit(emitter, value, 0);
      // The emitter records errors instead of throwing, so its state is checked before the text is
      // used.
      if (!emitter.good()) {
        error = emitter.GetLastError();
        return false;
      }
      out = std::string(emitter.c_str(), emitter.size()) + "\n";
      return true;
    } catch (const std::exception& e) {
      error = e.what();
      return false;
    }
  }
};

}  // namespace
}  // namespace zarn

// C linkage keeps the name unmangled for lookup. The instance is static, so a caller must not
// delete it. As void* the pointer loses its type, and a second base ahead of IYamlParser would
// shift the address a caller expects.
extern "C" __attribute__((visibility("default"))) void* zarn_plugin_yaml() {
  static zarn::YamlCppParser parser;
  return &parser;
}
