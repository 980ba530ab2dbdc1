/*
 * Appends JSON tokens straight to a caller's buffer, so a value can be written without building a
 * document. Strings are copied in runs between escapes, with nlohmann's dump taking over for
 * broken UTF-8; numbers are formatted on the stack and then appended.
 */
#include "core/json_text_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/json_fast_reader.h"
#include "core/zarn_json.h"

namespace zarn {

void AppendJsonString(std::string& out, std::string_view text) {
  const size_t mark = out.size();
  out.push_back('"');
  const char* p = text.data();
  const char* const end = p + text.size();
  // Bytes from run up to p need no escape and are not yet in out.
  const char* run = p;
  while (p < end) {
    while (end - p >= 8 && json_reader_detail::PlainWord(p)) p += 8;
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      size_t n = json_reader_detail::Utf8SequenceLength(p, static_cast<size_t>(end - p));
      if (n == 0) {
        // nlohmann's replacement rules for broken sequences, on this rare text.
        out.resize(mark);
        // The dump brings its own quotes and covers the whole text, so everything since mark had
        // to go first.
        out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
      }
      p += n;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++p;
      continue;
    }
    out.append(run, p);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static const char kHex[] = "0123456789abcdef";
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
    run = ++p;
  }
  out.append(run, end);
  out.push_back('"');
}

void AppendJsonDouble(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  char* e = nlohmann::detail::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, e);
}

void AppendJsonInt(std::string& out, int64_t value) {
  // The longest int64_t takes 20 characters with its sign, so the conversion cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

}  // namespace zarn
