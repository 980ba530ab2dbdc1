/*
 * Walks a JSON value recursively and appends its text to one string owned by the caller. Member
 * names and string values share one escaper, and floats use the JSON library's own number writer.
 * Text is appended as it is produced, so when an exception leaves one of these functions, the
 * string holds a partial document and must be discarded.
 */
#include "crypto/canonical_json.h"

#include <cmath>
#include <cstdint>

#include "core/zarn_errors.h"

namespace zarn {

namespace {

const char kHex[] = "0123456789abcdef";

void AppendU(unsigned unit, std::string& out) {
  char buf[6] = {'\\', 'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15],
                 kHex[unit & 15]};
  out.append(buf, 6);
}

[[noreturn]] void BadText() {
  throw EZarnException("Invalid UTF-8 text in JSON document");
}

// Bytes that pass through unchanged: printable ASCII but the quote and backslash.
struct PlainTable {
  // Indexed by the unsigned byte value. 0x7f counts as plain; control bytes and bytes from 0x80 up
  // stay false and are handled one at a time.
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0x20; c <= 0x7f; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr PlainTable kPlain;

}  // namespace

void AppendCanonicalString(std::string_view text, std::string& out) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    const unsigned char* run = p;
    while (p < end && kPlain.plain[*p]) ++p;
    if (p > run) out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p >= end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: AppendU(c, out);
      }
      continue;
    }
    // Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
    uint32_t cp;
    int extra;
    // C0 and C1 could only start overlong forms and F5 upwards would pass U+10FFFF, so they are
    // refused here together with stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) cp = c & 0x1F, extra = 1;
    else if (c >= 0xE0 && c <= 0xEF) cp = c & 0x0F, extra = 2;
    else if (c >= 0xF0 && c <= 0xF4) cp = c & 0x07, extra = 3;
    else BadText();
    // The sequence takes extra + 1 bytes, so exactly extra bytes left means it is cut short.
    if (end - p <= extra) BadText();
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) BadText();
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // The lead byte alone cannot rule these out: E0 80 80 decodes to 0 and ED A0 80 to U+D800.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      BadText();
    p += extra + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      AppendU(0xD800 + (cp >> 10), out);
      AppendU(0xDC00 + (cp & 0x3FF), out);
    } else {
      AppendU(cp, out);
    }
  }
  out += '"';
}

void AppendCanonicalDouble(double value, std::string& out) {
  // JSON has no number for NaN or the infinities.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  // The library writes no terminating zero, so the length comes from the returned end.
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<size_t>(end - buf));
}

std::string CanonicalDouble(double value) {
  std::string out;
  AppendCanonicalDouble(value, out);
  return out;
}

void AppendCanonicalJson(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendCanonicalString(it.key(), out);
        out += ':';
        AppendCanonicalJson(it.value(), out);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        AppendCanonicalJson(item, out);
      }
      out += ']';
      break;
    }
    case Json::value_t::string:
      AppendCanonicalString(value.get_ref<const std::string&>(), out);
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<int64_t>());
      break;
    // Kept apart from the signed case, because a value above the int64_t maximum would turn
    // negative there.
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      AppendCanonicalDouble(value.get<double>(), out);
      break;
    case Json::value_t::binary:
      throw EZarnException("Binary values cannot be signed");
    default:  // null, discarded
      out += "null";
      break;
  }
}

}  // namespace zarn
