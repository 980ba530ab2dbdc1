// The guarded reader's own lexer against nlohmann's parser (the reader it replaced)
// and the text writer against nlohmann's dump, on the inputs where they could part.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/json_text_writer.h"
#include "core/json_utils.h"

namespace zarn {
namespace {

// Each event with its kind and value, floats by their bits and text.
struct TLog {
  // The bar after each event separates neighbours, so the integers 1 and 2 cannot look like 12.
  std::string log;
  // Stays empty unless the reader itself reports a parse error.
  std::string error;
  void Put(const std::string& s) { log += s + "|"; }
  // Put returns nothing; the comma operator then yields true, which tells the reader to go on. The
  // other handlers do the same.
  bool null() { return Put("null"), true; }
  bool boolean(bool v) { return Put(v ? "true" : "false"), true; }
  bool number_integer(Json::number_integer_t v) { return Put("i" + std::to_string(v)), true; }
  bool number_unsigned(Json::number_unsigned_t v) { return Put("u" + std::to_string(v)), true; }
  bool number_float(Json::number_float_t v, const std::string& s) {
    uint64_t bits;
    // Comparing bits keeps -0.0 apart from 0.0, which an ordinary comparison would call equal. The
    // number's source text is logged beside them.
    std::memcpy(&bits, &v, sizeof bits);
    return Put("d" + std::to_string(bits) + "/" + s), true;
  }
  bool string(std::string& v) { return Put("s" + v), true; }
  // JSON text never produces this event, but the handler interface requires the method.
  bool binary(Json::binary_t&) { return Put("b"), true; }
  bool start_object(std::size_t) { return Put("{"), true; }
  // The k keeps an object key apart from a string value, which is logged with s.
  bool key(std::string& v) { return Put("k" + v), true; }
  bool end_object() { return Put("}"), true; }
  bool start_array(std::size_t) { return Put("["), true; }
  bool end_array() { return Put("]"), true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    // Returning false ends the read after the first error.
    return false;
  }
};

TEST(JsonFastReader, SameEventsValuesAndMessagesAsNlohmann) {
  // The lengths are given because these texts contain a NUL, at which a string built from the bare
  // literal would end. For the first, 3 + 1 + 4 = 8 bytes.
  const std::string nul("[1]\0tail", 8), nulInString("[\"a\0\"]", 6);
  const std::string texts[] = {
      // escapes and surrogates
      R"(["\"\\\/\b\f\n\r\t", "\u0000\u001f\u00e9\u20ac\uffff", "\ud83d\ude00", "\uD834\uDD1E"])",
      R"(["\ud800"])", R"(["\udc00"])", R"(["\ud800\u0041"])", R"(["\ud800x"])", R"(["\u12"])", R"(["\x"])",
      R"(["\u00G0"])",
      // numbers: kinds, limits, overflow, underflow, bad forms
      "[0, -0, 1, -1, 9223372036854775807, 9223372036854775808, -9223372036854775808, -9223372036854775809]",
      "[18446744073709551615, 18446744073709551616, 123456789012345678901234567890, -123456789012345678901]",
      "[0.0, -0.0, 1.5, 1e3, 1E+3, 1e-3, 2.5E-08, 1.7976931348623157e308, 5e-324, 1e-400, 0.1, 123.456e2]",
      "[1e400]", "[-1e400]", "[01]", "[-01]", "[1.]", "[.5]", "[1e]", "[1e+]", "[-]", "[+1]", "[0x10]", "[1.5e3x]",
      // UTF-8 as it stands and refused forms
      "[\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf\"]", "[\"\x7f\"]",
      "[\"\xc0\xaf\"]", "[\"\xc3\"]", "[\"\xed\xa0\x80\"]", "[\"\xf4\x90\x80\x80\"]", "[\"\xe0\x80\xaf\"]",
      "[\"\xff\"]", "[\"\x80\"]", "[\"a\tb\"]", "[\"a\nb\"]", nulInString,
      // structure, whitespace, trailing bytes, BOM
      R"({"a": {"b": [[], {}, [{}]]}, "a": 2, "": null})", " \t\r\n[ 1 , 2 ] \n", "[1,]", "{\"a\":1,}", "{\"a\" 1}",
      "{1: 2}", "[1 2]", "[1] x", "[1]]", "", "   ", "\xef\xbb\xbf[1]", "\xef\xbb[1]", nul, std::string("\0", 1),
      "tru", "true", "nul", "falsey", "\"top\"", "7", "{", "[", "[\"unterminated",
      "[" + std::string(200, 'a') + "\\n" + std::string(37, 'b') + "\"]",
  };
  for (const std::string& text : texts) {
    TLog fast, slow;
    bool fastOk = ReadGuardedJsonSax<Json>(text, &fast);
    bool slowOk = Json::sax_parse(text.begin(), text.end(), &slow);
    EXPECT_EQ(fastOk, slowOk) << text;
    EXPECT_EQ(fast.error, slow.error) << text;
    // Events are compared only for valid text. For invalid text the result and message must agree,
    // but how many events came before the error is left open.
    if (slowOk) {
      EXPECT_EQ(fast.log, slow.log) << text;
    }
    // The document reader gives nlohmann's document, or its message.
    std::string error;
    // The same text goes through the second entry point, which builds a document. For the
    // duplicate key in {"a": ..., "a": 2} this also checks that the same value survives.
    Json doc = ReadGuardedJson<Json>(text, &error);
    if (slowOk) {
      EXPECT_EQ(doc.dump(), Json::parse(text).dump()) << text;
    } else {
      // Without a handler, failure shows as a discarded value and a filled error string, not as an
      // exception.
      EXPECT_TRUE(doc.is_discarded()) << text;
      EXPECT_EQ(error, slow.error) << text;
    }
  }
}

TEST(JsonFastReader, NestingLimitAndHandlerStopStayTheReaders) {
  std::string error;
  // One level above the limit is refused, while the check further down accepts exactly the limit.
  // Together they fix the boundary at kJsonMaxDepth.
  EXPECT_TRUE(ReadGuardedJson<Json>(std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']'), &error)
                  .is_discarded());
  EXPECT_EQ(error, "JSON nesting deeper than 512 levels at byte 512");
  EXPECT_FALSE(ReadGuardedJson<Json>(std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']')).is_discarded());
  // A handler that stops ends the read with no error of the reader's.
  struct TStop : TLog {
    // The base method is not virtual, so this one hides it and takes effect only because the
    // reader is handed a TStop pointer.
    bool start_array(std::size_t) { return false; }
  } stop;
  EXPECT_FALSE(ReadGuardedJsonSax<Json>("[1, 2]", &stop));
  EXPECT_EQ(stop.error, "");
  EXPECT_FALSE(ReadGuardedJsonSax<Json>("[1]", &stop, 2));
}

TEST(JsonTextWriter, SameBytesAsDumpJson) {
  // Besides the escapes, the rows hold broken UTF-8: lone bytes, a cut sequence, a surrogate and
  // an overlong form. What replaces them must match DumpJson byte for byte. The row with a NUL
  // needs its length of 4.
  const std::string strings[] = {
      "", "plain ascii text longer than eight bytes", "\"\\/\b\f\n\r\t", std::string("\0\x01\x1f\x7f", 4),
      "caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x82\xac", "\xff\xfe", "ab\xc3", "\xed\xa0\x80 lone surrogate",
      "\xc0\xaf overlong", "mixed \xe9t\xc3\xa9 and \"quotes\" \x05", std::string(100, 'x') + "\x1b[0m",
  };
  for (const std::string& s : strings) {
    // The leading x shows that the writer appends and does not clear what the buffer already
    // holds.
    std::string out = "x";
    AppendJsonString(out, s);
    EXPECT_EQ(out, "x" + DumpJson(Json(s))) << s;
  }
  // JSON has no notation for NaN and the infinities, so the writer must choose the same text for
  // them as DumpJson. 5e-324 is the smallest positive double.
  const double doubles[] = {0.0, -0.0, 1.0, 1.5, 12345.5, 0.1, 1e300, 1e-300, 5e-324, 1e21, 1e22, 123456789012.0,
                            -2.5e-8, std::numeric_limits<double>::max(), NAN, INFINITY, -INFINITY};
  for (double d : doubles) {
    std::string out;
    AppendJsonDouble(out, d);
    // The text is compared, not the number, so a lost sign on -0.0 or a different choice of
    // exponent form would fail.
    EXPECT_EQ(out, DumpJson(Json(d))) << d;
  }
  // The minimum has no positive counterpart in int64, so a writer that negates before printing
  // digits would overflow on it.
  for (int64_t i : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    std::string out;
    AppendJsonInt(out, i);
    EXPECT_EQ(out, DumpJson(Json(i)));
  }
}

}  // namespace
}  // namespace zarn
