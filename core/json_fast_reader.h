// The lexer and parser behind ReadGuardedJsonSax (core/json_reader.h): one pass
// over the contiguous text, the same grammar, values and event order as nlohmann's
// sax_parse (UTF-8 checked as it checks it, a leading BOM skipped, a NUL byte after
// the value ending the text), several bytes at a time where nlohmann reads one.
// It only says "refused": the guarded reader asks nlohmann's parser for the message,
// so messages stay nlohmann's. fuzz/json_reader_fuzz.cpp compares both on every input.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/utf8_encode.h"

namespace zarn {
namespace json_reader_detail {

// kStopped means a handler returned false, so the reason lies with the handler; kRefused means the
// text itself is not acceptable JSON.
enum class TFastResult { kDone, kStopped, kRefused };

// Length of the well-formed UTF-8 sequence at p (a lead byte of 0x80 or more), 0 if
// none: the ranges nlohmann's lexer accepts (no overlong forms, no surrogates).
inline std::size_t Utf8SequenceLength(const char* p, std::size_t left) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  // The bound i < left is tested before the byte is read, so a sequence cut off by the end of the
  // text gives 0 and not a read past it.
  auto in = [&](std::size_t i, unsigned lo, unsigned hi) { return i < left && u[i] >= lo && u[i] <= hi; };
  auto tail = [&](std::size_t i) { return in(i, 0x80, 0xBF); };
  const unsigned c = u[0];
  if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
  // The second byte has a narrower range after some lead bytes: E0 80 80 would be an overlong
  // form, ED A0 80 a surrogate, and F4 90 80 80 a value above U+10FFFF.
  if (c == 0xE0) return in(1, 0xA0, 0xBF) && tail(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return tail(1) && tail(2) ? 3 : 0;
  if (c == 0xED) return in(1, 0x80, 0x9F) && tail(2) ? 3 : 0;
  if (c == 0xF0) return in(1, 0x90, 0xBF) && tail(2) && tail(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return tail(1) && tail(2) && tail(3) ? 4 : 0;
  if (c == 0xF4) return in(1, 0x80, 0x8F) && tail(2) && tail(3) ? 4 : 0;
  return 0;
}

// Eight bytes with no quote, backslash, control character or non-ASCII byte: text
// that a JSON string holds, and writes, as it stands.
inline bool PlainWord(const char* s) {
  uint64_t w;
  std::memcpy(&w, s, 8);
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  // Sets the high bit of a byte that is zero: 0x00 - 1 borrows to 0xFF. A borrow can mark a higher
  // byte wrongly, but only when a lower one was really zero, so the test of the whole word stays
  // exact.
  auto zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  // XOR turns a quote (0x22) or backslash (0x5C) into a zero byte. Subtracting 0x20 finds control
  // characters: a tab, 0x09, becomes 0xE9 with its high bit set, while "A", 0x41, becomes 0x21.
  return ((w & kHigh) | ((w - 0x20 * kOnes) & ~w & kHigh) | zero(w ^ (0x22 * kOnes)) | zero(w ^ (0x5C * kOnes))) == 0;
}

// A state machine built on gotos, with open containers on stack_ and not in recursive calls, so
// nesting does not use up the call stack. It sets no depth limit itself; a handler can, by
// returning false from a start event. The text and the handler are borrowed and must outlive the
// parser.
template <class TJson, class TSax>
class TFastJsonParser {
  using String = typename TJson::string_t;

 public:
  TFastJsonParser(std::string_view text, TSax* sax)
      : p_(text.data()), end_(text.data() + text.size()), sax_(sax) {}

  TFastResult Run() {
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    bool ok = true;
  value:
    Blanks();
    if (p_ == end_) return TFastResult::kRefused;
    switch (*p_) {
      case '{':
        ++p_;
        // The size -1 is nlohmann's mark for an unknown element count, which a streaming parser
        // cannot give in advance.
        if (!sax_->start_object(static_cast<std::size_t>(-1))) return TFastResult::kStopped;
        Blanks();
        // An empty object is closed here, before anything is pushed. The key state therefore needs
        // no case for '}', and a trailing comma as in {"a":1,} is refused there.
        if (p_ < end_ && *p_ == '}') {
          ++p_;
          if (!sax_->end_object()) return TFastResult::kStopped;
          goto after;
        }
        stack_.push_back('{');
        goto key;
      case '[':
        ++p_;
        if (!sax_->start_array(static_cast<std::size_t>(-1))) return TFastResult::kStopped;
        Blanks();
        // Likewise for arrays: after a comma the value state sees the ']' of [1,] and refuses it.
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          if (!sax_->end_array()) return TFastResult::kStopped;
          goto after;
        }
        stack_.push_back('[');
        goto value;
      case '"':
        ++p_;
        if (!ScanString()) return TFastResult::kRefused;
        ok = sax_->string(str_);
        break;
      case 't':
        if (!Literal("true", 4)) return TFastResult::kRefused;
        ok = sax_->boolean(true);
        break;
      case 'f':
        if (!Literal("false", 5)) return TFastResult::kRefused;
        ok = sax_->boolean(false);
        break;
      case 'n':
        if (!Literal("null", 4)) return TFastResult::kRefused;
        ok = sax_->null();
        break;
      case '-': case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
        TFastResult r = Number();
        if (r != TFastResult::kDone) return r;
        break;
      }
      default:
        return TFastResult::kRefused;
    }
    if (!ok) return TFastResult::kStopped;
  // Reached after each complete value. With no container open only blanks may follow; otherwise a
  // comma leads to the next item, or the bracket matching the top of stack_ closes it and the
  // closed container is itself a complete value.
  after:
    if (stack_.empty()) {
      Blanks();
      // nlohmann's lexer takes a NUL byte for the end of the input.
      return p_ == end_ || *p_ == '\0' ? TFastResult::kDone : TFastResult::kRefused;
    }
    Blanks();
    if (p_ == end_) return TFastResult::kRefused;
    if (*p_ == ',') {
      ++p_;
      if (stack_.back() == '[') goto value;
      Blanks();
      goto key;
    }
    if (*p_ != (stack_.back() == '[' ? ']' : '}')) return TFastResult::kRefused;
    ++p_;
    // The top of stack_ chooses the end event, so it is popped only afterwards.
    ok = stack_.back() == '[' ? sax_->end_array() : sax_->end_object();
    stack_.pop_back();
    if (!ok) return TFastResult::kStopped;
    goto after;
  key:
    if (p_ == end_ || *p_ != '"') return TFastResult::kRefused;
    ++p_;
    if (!ScanString()) return TFastResult::kRefused;
    if (!sax_->key(str_)) return TFastResult::kStopped;
    Blanks();
    if (p_ == end_ || *p_ != ':') return TFastResult::kRefused;
    ++p_;
    goto value;
  }

 private:
  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  void Blanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool Literal(const char* word, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  // Integers as nlohmann's strtoull / strtoll give them, else the double of the text.
  TFastResult Number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !Digit(*p_)) return TFastResult::kRefused;
    // A leading zero stands alone. For "01" the number ends after the 0, and the 1 is then refused
    // as text following a value.
    if (*p_ == '0')
      ++p_;
    else
      while (p_ < end_ && Digit(*p_)) ++p_;
    const char* intEnd = p_;
    bool isFloat = false;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !Digit(*p_)) return TFastResult::kRefused;
      while (p_ < end_ && Digit(*p_)) ++p_;
      isFloat = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !Digit(*p_)) return TFastResult::kRefused;
      while (p_ < end_ && Digit(*p_)) ++p_;
      isFloat = true;
    }
    if (!isFloat) {
      uint64_t v = 0;
      bool fits = true;
      // The checked arithmetic clears fits once the digits exceed 64 bits: 18446744073709551615 is
      // still an unsigned integer, while 18446744073709551616 falls through to the double below.
      for (const char* d = start + (negative ? 1 : 0); d < intEnd && fits; ++d)
        fits = !__builtin_mul_overflow(v, uint64_t{10}, &v) && !__builtin_add_overflow(v, uint64_t(*d - '0'), &v);
      if (fits && !negative)
        return sax_->number_unsigned(v) ? TFastResult::kDone : TFastResult::kStopped;
      // The magnitude may be 2^63 because the lowest int64 is -2^63. Negating in unsigned
      // arithmetic avoids signed overflow; -9223372036854775809 is one too far and becomes a
      // double.
      if (fits && v <= uint64_t{1} << 63)
        return sax_->number_integer(static_cast<typename TJson::number_integer_t>(0 - v)) ? TFastResult::kDone
                                                                                           : TFastResult::kStopped;
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(start, p_, d);
    if (ec != std::errc() || ptr != p_) {
      // Out of range: strtod's answer (infinity is refused below, as nlohmann does).
      std::string copy(start, p_);
      // 1e400 gives infinity here and is refused; 1e-400 underflows to a finite value and is
      // accepted.
      d = std::strtod(copy.c_str(), nullptr);
    }
    // Infinity minus itself is NaN, which equals nothing, so this single test rejects both
    // infinity and NaN.
    if (!(d - d == 0)) return TFastResult::kRefused;
    str_.assign(start, p_);
    return sax_->number_float(d, str_) ? TFastResult::kDone : TFastResult::kStopped;
  }

  // Returns 0 to 0xFFFF, or -1 for a short or non-hex group. p_ may have moved on by then, which
  // does no harm because the callers give up on -1.
  int Hex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      int h = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  void AppendUtf8(uint32_t cp) { zarn::AppendUtf8(str_, cp); }

  bool Escape() {
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"': str_.push_back('"'); return true;
      case '\\': str_.push_back('\\'); return true;
      case '/': str_.push_back('/'); return true;
      case 'b': str_.push_back('\b'); return true;
      case 'f': str_.push_back('\f'); return true;
      case 'n': str_.push_back('\n'); return true;
      case 'r': str_.push_back('\r'); return true;
      case 't': str_.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    int cp = Hex4();
    // A low surrogate is valid only as the second half of a pair, so one standing first is
    // refused.
    if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      int low = Hex4();
      // The lower bound also catches the -1 of a failed Hex4.
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendUtf8(static_cast<uint32_t>(cp));
    return true;
  }

  // The string after its opening quote into str_, p_ past the closing quote.
  bool ScanString() {
    str_.clear();
    // Start of the bytes not yet copied. Plain text and valid UTF-8 only move p_, and the whole
    // run is appended at the next escape or the closing quote, so a string without escapes is
    // copied once.
    const char* run = p_;
    for (;;) {
      while (end_ - p_ >= 8 && PlainWord(p_)) p_ += 8;
      while (p_ < end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++p_;
      }
      // The text ended before a closing quote.
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        str_.append(run, p_);
        ++p_;
        return true;
      }
      if (c == '\\') {
        str_.append(run, p_);
        ++p_;
        if (!Escape()) return false;
        // The escape's decoded character is already in str_, so the next run starts after it.
        run = p_;
        continue;
      }
      if (c < 0x20) return false;
      std::size_t n = Utf8SequenceLength(p_, static_cast<std::size_t>(end_ - p_));
      if (n == 0) return false;
      p_ += n;
    }
  }

  const char* p_;
  const char* end_;
  TSax* sax_;
  // Reused for strings, keys and the text of floats. Handlers get strings and keys by non-const
  // reference and may move them out, so ScanString clears it first and Number assigns it anew.
  String str_;
  std::vector<char> stack_;
};

// Takes only the parse error of nlohmann's run over text the fast parser refused.
template <class TJson, class TSax>
struct TErrorRelay {
  // Receives parse_error alone. The other events return true without reaching it, so nlohmann's
  // run goes on to the fault and the handler does not see values twice.
  TSax* sax;
  // Lets the caller tell whether the second run reported an error.
  bool called = false;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(typename TJson::number_integer_t) { return true; }
  bool number_unsigned(typename TJson::number_unsigned_t) { return true; }
  bool number_float(typename TJson::number_float_t, const typename TJson::string_t&) { return true; }
  bool string(typename TJson::string_t&) { return true; }
  bool binary(typename TJson::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(typename TJson::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) {
    called = true;
    return sax->parse_error(position, token, e);
  }
};

}  // namespace json_reader_detail
}  // namespace zarn
