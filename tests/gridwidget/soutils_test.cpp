/*
 * Checks the JSON helpers, the CSV reader and the folding and glob functions on literals held in
 * memory. Most tests parse short JSON texts through J, call one helper and compare the result with
 * an enum value or with the text from SODump, so the order of keys and the difference between 1
 * and 1.0 count in what is expected. Tables of cases print their input on a failure, which names
 * the broken row. The tests share no state and can run in any order.
 */
#include "gridwidget/soutils.h"

#include <gtest/gtest.h>

#include "gridwidget/text_fold.h"

namespace zarn {
namespace {

Json J(const char* text) { return Json::parse(text); }

// A text loses its quotes and null becomes empty, while other values keep their JSON form. The
// last row is the largest unsigned 64-bit number, which would lose digits if it passed through a
// double.
TEST(SOUtils, TextForms) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {R"("abc")", "abc"}, {"12", "12"},      {"-3", "-3"},        {"1.5", "1.5"},
      {"1.0", "1.0"},      {"0.1", "0.1"},    {"true", "true"},    {"false", "false"},
      {"null", ""},        {R"({"a":[1,2]})", R"({"a":[1,2]})"}, {"18446744073709551615", "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(SOAsString(J(c.json)), c.text) << c.json;
  // The cast makes this a pointer argument, as a bare nullptr also converts to a JSON null value.
  EXPECT_EQ(SOAsString(static_cast<const Json*>(nullptr)), "");
}

TEST(SOUtils, PathsReadAndWrite) {
  Json row = J(R"({"a":{"b":{"c":3}},"x.y":1,"s":"t"})");
  EXPECT_EQ(*SOGetPath(row, "a.b.c"), 3);
  EXPECT_EQ(SOGetPath(row, "a.b.z"), nullptr);
  EXPECT_EQ(SOGetPath(row, "s.t"), nullptr);      // a non-object step
  EXPECT_EQ(SOGetPath(row, "x.y"), nullptr);      // by path the dot splits
  EXPECT_EQ(*SOGetMember(row, "x.y"), 1);         // the exact name does not
  EXPECT_EQ(SOGetMember(J("[1]"), "a"), nullptr);

  // The missing step "n" is created as an object on the way to "m".
  EXPECT_TRUE(SOSetPath(row, "n.m", 5));
  EXPECT_EQ(row["n"]["m"], 5);
  EXPECT_FALSE(SOSetPath(row, "s.q", 1));          // a text stands in the way
  EXPECT_EQ(row["s"], "t");
  // A default Json is null, and the first write turns it into an object.
  Json empty;
  EXPECT_TRUE(SOSetPath(empty, "a", 1));
  EXPECT_EQ(SODump(empty), R"({"a":1})");
}

// Numbers compare by value across integer, unsigned and floating types. Turned into unsigned, -1
// would equal 18446744073709551615, so that row fails if signs are dropped. Texts go by bytes, "B"
// (0x42) before "a" (0x61). Mixed kinds, nulls, objects and arrays give cpError even when both
// sides are the same.
TEST(SOUtils, ValueComparison) {
  using R = TSOCompareResult;
  struct Case {
    const char *a, *b;
    R expected;
  } cases[] = {
      {"9", "10", R::cpLess},         {"9", "10.5", R::cpLess},      {"1", "1.0", R::cpEqual},
      {"-1", "18446744073709551615", R::cpLess}, {"2.5", "2", R::cpGreater},
      {R"("a")", R"("b")", R::cpLess}, {R"("B")", R"("a")", R::cpLess}, {"false", "true", R::cpLess},
      {"1", R"("1")", R::cpError},    {"null", "null", R::cpError},  {"{}", "{}", R::cpError},
      {"[1]", "[1]", R::cpError},     {"true", "1", R::cpError},
  };
  for (const auto& c : cases) EXPECT_EQ(SOCompareValues(J(c.a), J(c.b)), c.expected) << c.a << " " << c.b;
}

TEST(SOUtils, CompareByKeys) {
  using R = TSOCompareResult;
  Json id1 = J(R"({"id":1})"), id1x = J(R"({"id":1,"x":2})"), id2 = J(R"({"id":2})");
  Json none = J(R"({"x":2})"), nul = J(R"({"id":null})");
  EXPECT_EQ(SOCompareByKeys(&id1, &id1x, {}), R::cpEqual);  // only the common key
  EXPECT_EQ(SOCompareByKeys(&id1, &id2, {"id"}), R::cpLess);
  // A row without the key sorts before one that has it, and a null row pointer sorts the same way.
  EXPECT_EQ(SOCompareByKeys(&none, &id1, {"id"}), R::cpLess);
  EXPECT_EQ(SOCompareByKeys(&id1, &none, {"id"}), R::cpGreater);
  EXPECT_EQ(SOCompareByKeys(&none, &nul, {"id"}), R::cpEqual);  // missing and null are alike
  EXPECT_EQ(SOCompareByKeys(nullptr, &id1, {"id"}), R::cpLess);
  EXPECT_EQ(SOCompareByKeys(&id1, nullptr, {"id"}), R::cpGreater);
  EXPECT_EQ(SOCompareByKeys(nullptr, nullptr, {"id"}), R::cpError);
  EXPECT_EQ(SOCompareByKeys(&id1, &none, {}), R::cpError);  // no common key
  Json arr = J("[1]");
  EXPECT_EQ(SOCompareByKeys(&arr, &id1, {"id"}), R::cpError);
  Json nested1 = J(R"({"a":{"b":1}})"), nested2 = J(R"({"a":{"b":1.0}})");
  EXPECT_EQ(SOCompareByKeys(&nested1, &nested2, {"a.b"}), R::cpEqual);
  EXPECT_EQ(SOCompareByKeys(&nested1, &nested2, {"a.b"}, true), R::cpEqual);  // both missing by exact name
  // The given comparer replaces the comparison of values: both ids are 1, yet its cpGreater is the
  // result.
  auto always = [](const Json&, const Json&) { return R::cpGreater; };
  EXPECT_EQ(SOCompareByKeys(&id1, &id1x, {"id"}, false, always), R::cpGreater);
}

TEST(SOUtils, ExtractFields) {
  Json row = J(R"({"id":1,"a":{"b":2},"z":3})");
  EXPECT_EQ(SODump(SOExtractFields(row, {})), SODump(row));
  // A dotted key is rebuilt as a nested object, and the unknown "q" is kept as null so that the
  // row has each key asked for.
  EXPECT_EQ(SODump(SOExtractFields(row, {"id", "a.b", "q"})), R"({"id":1,"a":{"b":2},"q":null})");
  // Absent rows give an empty optional, whereas a value that is not an array throws.
  EXPECT_FALSE(ExtractFieldsFromRows(nullptr, {"id"}).has_value());
  Json notArray = J("{}");
  EXPECT_THROW(
      {
        try {
          ExtractFieldsFromRows(&notArray, {"id"});
        } catch (const EZarnException& e) {
          EXPECT_STREQ(e.what(), "Need a TSuperObject Array");
          // Thrown again so that EXPECT_THROW can check the type after the text was checked here.
          throw;
        }
      },
      EZarnException);
  Json rows = J(R"([{"id":1,"x":1},{"id":2}])");
  EXPECT_EQ(SODump(*ExtractFieldsFromRows(&rows, {"id"})), R"([{"id":1},{"id":2}])");
}

TEST(SOUtils, KeysJoinAndSplit) {
  // The result is sorted and keeps the duplicates of the second list: "a" stands there twice and
  // comes out twice, and "b" is dropped.
  EXPECT_EQ(CommonKeys({"a", "b", "c"}, {"c", "a", "a"}), (TStringArray{"a", "a", "c"}));
  Json arr = J(R"([1,"x",null,true])");
  // Null joins as an empty text, which leaves two commas side by side.
  EXPECT_EQ(JoinSO(",", &arr), "1,x,,true");
  Json one = J("2.5");
  EXPECT_EQ(JoinSO(",", &one), "2.5");
  EXPECT_EQ(JoinSO(",", nullptr), "");
}

// A CR, an LF or the pair ends a line, and the pair counts once. A line end at the very end opens
// no further line: "a\n" gives one line, "\n" one empty line and "" none.
TEST(SOUtils, SplitTextLines) {
  struct Case {
    const char* text;
    const char* lines;
  } cases[] = {
      {"", "[]"},          {"a", R"(["a"])"},          {"a\r\nb\nc\rd", R"(["a","b","c","d"])"},
      {"a\n", R"(["a"])"}, {"a\n\nb", R"(["a","","b"])"}, {"\n", R"([""])"},
  };
  for (const auto& c : cases) EXPECT_EQ(SODump(SplitTextLines(c.text)), c.lines) << c.text;
}

TEST(SOUtils, ParseRefusesDeepNesting) {
  Json out = 7;
  // 600 levels are refused and 512 below are accepted, so the limit lies between them. The refused
  // parse leaves the 7 in place.
  std::string deep = std::string(600, '[') + std::string(600, ']');
  EXPECT_FALSE(SOParse(deep, out));
  EXPECT_EQ(out, 7);
  std::string ok = std::string(512, '[') + std::string(512, ']');
  EXPECT_TRUE(SOParse(ok, out));
  // brackets inside strings do not count
  EXPECT_TRUE(SOParse("[\"" + std::string(1000, '[') + "\\\"\"]", out));
  EXPECT_FALSE(SOParse("{bad", out));
  EXPECT_FALSE(SOParse("", out));
  EXPECT_EQ(SODump(Json(std::string("\xff"))), "\"\xEF\xBF\xBD\"");  // invalid UTF-8 never throws
}

TEST(SOUtils, FormatD) {
  EXPECT_EQ(SOFormatD("Selected / Total : %d / %d", {2, 3}), "Selected / Total : 2 / 3");
  // The one number fills the first %d. The rest stays as written, and %% is not reduced to % as
  // printf would do.
  EXPECT_EQ(SOFormatD("%d%%d", {1}), "1%%d");
}

TEST(CSVToSO, Table) {
  struct Case {
    const char* text;
    // With 0 the separator is found in the header line. The header "name" has none, so "x;y" below
    // it stays one cell.
    char sep;
    // When true, an unquoted cell that is strict JSON gets its typed value, so 1, true and null
    // are converted while 007 stays text. A quoted "1" stays text too.
    bool parse;
    // A short row leaves out the keys it has no cell for, extra cells are dropped and empty lines
    // are skipped. A header without rows gives one row of empty texts, and a dotted header name
    // gives nested objects.
    const char* expected;
  } cases[] = {
      {"a;b\n1;2\n3;4", 0, true, R"([{"a":1,"b":2},{"a":3,"b":4}])"},
      {"a,b", 0, true, R"([{"a":"","b":""}])"},
      {"", 0, true, "[{}]"},
      {"a,b\nx", 0, true, R"([{"a":"x"}])"},
      {"a\tb;c\n1;2\t3", 0, true, R"([{"a":"1;2","b;c":3}])"},  // tab beats semicolon
      {"a;b\n1;2;3", 0, true, R"([{"a":1,"b":2}])"},
      {"a;b\n\n1;2", 0, true, R"([{"a":1,"b":2}])"},
      {"a;b\n007;x y", 0, true, R"([{"a":"007","b":"x y"}])"},  // strict JSON only
      {"a;b\ntrue;null", 0, true, R"([{"a":true,"b":null}])"},
      {"a;b\n1;2", 0, false, R"([{"a":"1","b":"2"}])"},
      {"p.q;p.r\n1;2", 0, true, R"([{"p":{"q":1,"r":2}}])"},
      {"a;b\n1;\"x;\"\"y\"\" z\"", 0, true, R"([{"a":1,"b":"x;\"y\" z"}])"},
      {"a,b\n\"1\",\"line\nbreak\"", 0, true, R"([{"a":"1","b":"line\nbreak"}])"},  // kept as it is
      {"a,b\r\n\"x\r\ny\",2\r\n3,\"\"\r\n", 0, true, R"([{"a":"x\r\ny","b":2},{"a":3,"b":""}])"},
      {"a;b\r1;2\r3;4", 0, true, R"([{"a":1,"b":2},{"a":3,"b":4}])"},
      {"\"a\";\"b\"\n1;;", 0, true, R"([{"a":1,"b":""}])"},
      {"name\nx;y", 0, true, R"([{"name":"x;y"}])"},  // no separator in the header
      {"a|b\n1|2", '|', true, R"([{"a":1,"b":2}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(SODump(CSVToSO(c.text, c.sep, c.parse)), c.expected) << c.text;
  // The length is given because the text holds a NUL byte, where a plain literal would end: 4
  // bytes of header, 2 for the NUL line and 3 for the row. The NUL line is skipped like an empty
  // one.
  std::string nul("a;b\n\0\n1;2", 9);
  EXPECT_EQ(SODump(CSVToSO(nul)), R"([{"a":1,"b":2}])");
}

TEST(TextFold, FoldAndCount) {
  EXPECT_EQ(SOFoldCase("ÉtÉ ABC"), "été abc");
  // The last sigma also folds to σ, not to the word-final ς, so a letter folds alike wherever it
  // stands.
  EXPECT_EQ(SOFoldCase("ΣΑΣ"), "σασ");
  // An invalid byte passes through and folding goes on after it. The literal is split because
  // "\xffA" would be read as one longer hex escape.
  EXPECT_EQ(SOFoldCase("\xff" "A"), "\xff" "a");
  EXPECT_EQ(SOUtf8Length("été"), 3u);
  EXPECT_EQ(SOUtf8Left("été", 2), "ét");
  EXPECT_EQ(SOUtf8Left("ab", 5), "ab");
}

// The pattern must cover the whole text. A star takes any run, even an empty one, and a question
// mark takes one character, so é counts once despite its two bytes. Brackets are plain characters
// here.
TEST(TextFold, Glob) {
  struct Case {
    const char *text, *pattern;
    bool match;
  } cases[] = {
      {"abc", "abc", true},   {"abc", "ab", false},   {"abc", "a*", true},    {"abc", "*c", true},
      {"abc", "*b*", true},   {"abc", "a?c", true},   {"aéc", "a?c", true},   {"ac", "a?c", false},
      {"", "*", true},        {"", "", true},         {"", "?", false},       {"a[b]", "a[b]", true},
      {"ab", "a[b]", false},  {"aXbXc", "a*b*c", true}, {"abab", "*ab", true}, {"mississippi", "*sip*", true},
      {"abc", "**c", true},   {"ab", "a*b*c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SOGlobMatch(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
}

TEST(TextFold, GlobBombStaysLinearPerStar) {
  // The text has no b, so no match exists. The twelve "*a" can be placed on the 200 letters in
  // more than 10^18 ways, and a matcher that tried them all would not finish even one round.
  std::string text(200, 'a');
  std::string pattern;
  for (int i = 0; i < 12; ++i) pattern += "*a";
  pattern += "*b";
  for (int i = 0; i < 5000; ++i) ASSERT_FALSE(SOGlobMatch(text, pattern));
}

}  // namespace
}  // namespace zarn
