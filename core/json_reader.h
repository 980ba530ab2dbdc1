// The one reader of outside JSON text, and the one place that calls nlohmann's
// parse: text at most kJsonMaxBytes (or the caller's limit), arrays and objects
// nested at most kJsonMaxDepth, so every recursive walk over a document read from
// outside is bounded. Header-only, so the platform layer (below core) reads its
// files through it too. Code above platform uses ParseJson / ReadJson
// (core/json_utils.h), which raise EJsonParseError or answer a discarded value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_fast_reader.h"

namespace zarn {

inline constexpr int kJsonMaxDepth = 512;
inline constexpr size_t kJsonMaxBytes = size_t{256} << 20;

// Event reading (no document is built, so nesting costs nothing): false when the
// text is larger than maxBytes or the handler stops.
template <class TJson, class TSax>
bool ReadGuardedJsonSax(std::string_view text, TSax* sax, size_t maxBytes = kJsonMaxBytes) {
  using namespace json_reader_detail;
  if (text.size() > maxBytes) return false;
  switch (TFastJsonParser<TJson, TSax>(text, sax).Run()) {
    case TFastResult::kDone: return true;
    case TFastResult::kStopped: return false;
    case TFastResult::kRefused: break;
  }
  // Refused text is rare: nlohmann's parser names the fault, in its words.
  TErrorRelay<TJson, TSax> relay{sax};
  const bool answer = TJson::sax_parse(text.begin(), text.end(), &relay);
  if (relay.called) return answer;
  // Only if the two parsers disagreed (the fuzz target looks for that).
  return sax->parse_error(0, std::string(), nlohmann::detail::parse_error::create(101, 0, "syntax error", nullptr));
}

// nlohmann's own event parser over the same text, with no limit: only for the fuzz
// target that holds the fast parser to it.
template <class TJson, class TSax>
bool ReadJsonSaxReference(std::string_view text, TSax* sax) {
  return TJson::sax_parse(text.begin(), text.end(), sax);
}

// The value, or a discarded one with `error` (when given) saying why.
template <class TJson>
TJson ReadGuardedJson(std::string_view text, std::string* error = nullptr,
                      size_t maxBytes = kJsonMaxBytes, bool ignoreComments = false) {
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return TJson(TJson::value_t::discarded);
  };
  if (text.size() > maxBytes)
    return fail("JSON text of " + std::to_string(text.size()) + " bytes is larger than the " +
                std::to_string(maxBytes) + " allowed");
  // For text that parses, brackets outside strings are exactly its nesting.
  int depth = 0;
  bool inString = false, escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kJsonMaxDepth)
        return fail("JSON nesting deeper than " + std::to_string(kJsonMaxDepth) +
                    " levels at byte " + std::to_string(i));
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  try {
    if (ignoreComments) return TJson::parse(text.begin(), text.end(), nullptr, true, true);
    TJson value;
    nlohmann::detail::json_sax_dom_parser<TJson> builder(value, true);
    ReadGuardedJsonSax<TJson>(text, &builder, maxBytes);  // refused text throws nlohmann's error
    return value;
  } catch (const typename TJson::exception& e) {
    return fail(e.what());
  }
}

}  // namespace zarn
