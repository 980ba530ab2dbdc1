/*
 * Checks how the JSON helpers read, write, compare, sort, search and convert Json values. The
 * parse tests cover readers that report failure in different ways, by an exception, an empty
 * optional, a discarded value or a false result, and expect them to share the same depth limit.
 * Two notions of sameness follow: SOEquals tells an integer from a float, while DefaultSOCompare
 * orders values across kinds and may call them level. The last tests copy between documents and
 * targets, with an optional list of keys to keep. Each test builds its own values, so none depends
 * on another having run.
 */
#include "core/json_utils.h"

#include "core/json_element_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zarn {
namespace {

// A malformed literal throws here and ends the test, so a typing slip in a test text cannot pass
// as an empty value.
Json J(const char* text) { return ParseJson(text); }

TEST(JsonParse, DepthLimitFailsLikeSyntaxError) {
  // The pair sits on both sides of the limit: exactly kJsonMaxDepth levels must pass and one more
  // must fail.
  std::string ok(kJsonMaxDepth, '['), deep(kJsonMaxDepth + 1, '[');
  ok += std::string(kJsonMaxDepth, ']');
  deep += std::string(kJsonMaxDepth + 1, ']');
  EXPECT_NO_THROW(ParseJson(ok));
  EXPECT_THROW(ParseJson(deep), EJsonParseError);
  // Brackets inside strings do not count.
  std::string inString = "\"" + std::string(2000, '[') + "\\\"{\"";
  // The escaped quote near the end must not close the string, so the brace after it is still text.
  EXPECT_NO_THROW(ParseJson(inString));
  EXPECT_THROW(ParseJson("{\"a\":"), EJsonParseError);
  EXPECT_FALSE(TryParseJson("[1,").has_value());
  // A hostile text of a million levels fails fast instead of exhausting the stack.
  EXPECT_THROW(ParseJson(std::string(1000000, '[')), EJsonParseError);
}

TEST(JsonParse, SizeLimitAndDiscardedForm) {
  try {
    // The text has 6 bytes against a limit of 4, the two numbers expected in the message.
    ParseJson("[1, 2]", 4);
    ADD_FAILURE();
  } catch (const EJsonParseError& e) {
    EXPECT_STREQ(e.what(), "JSON text of 6 bytes is larger than the 4 allowed");
  }
  // ReadJson does not throw; a discarded value is its sign of failure, for excess depth as well as
  // for bad syntax.
  EXPECT_TRUE(ReadJson(std::string(kJsonMaxDepth + 1, '[')).is_discarded());
  EXPECT_TRUE(ReadJson("{").is_discarded());
  // The second argument lets comments through; without it the same text is refused.
  EXPECT_EQ(ReadJson("// c\n[1]", true), Json::array({1}));
  EXPECT_TRUE(ReadJson("// c\n[1]").is_discarded());
}

// Element by element, a text gives what the whole-document reader gives, and it
// refuses exactly the texts that reader refuses.
TEST(JsonParse, ElementsOfAnArrayMatchTheWholeRead) {
  std::string ok(kJsonMaxDepth, '['), deep(kJsonMaxDepth + 1, '[');
  ok += std::string(kJsonMaxDepth, ']');
  deep += std::string(kJsonMaxDepth + 1, ']');
  // The first text repeats the key "b" inside one object, so both readers must settle duplicates
  // alike. Objects and scalars at the top check the path that bypasses the callback. The entries
  // after ok must be refused: cut short, followed by extra characters, lacking a value, empty or
  // nested too deep.
  const std::vector<std::string> texts = {
      R"([{"b": 1, "a": [2, {"c": null}], "b": 3}, 5, "x", [], [[1.5, true]], {}])",
      "[]", " [ 7 ] ", R"({"k": [1, 2], "n": {"m": -4}})", "\"text\"", "12", ok,
      "[1,", "[1] 2", "[{\"a\": }]", "", deep, std::string(1000000, '['), "[1, 2]]"};
  for (const std::string& text : texts) {
    // Cutting the trace keeps the text of a million brackets out of a failure report.
    SCOPED_TRACE(text.substr(0, 60));
    std::optional<Json> whole = TryParseJson(text);
    Json elements = Json::array();
    bool isArray = false;
    Json value;
    std::string error;
    // Items of a top-level array arrive through the callback, while another kind of top value
    // lands in value; isArray tells which of the two to look at.
    const bool read = ReadGuardedJsonElements<Json>(
        text, [&](Json&& e) { elements.push_back(std::move(e)); }, isArray, value, &error);
    // This has to be an ASSERT: once it holds, a successful read proves that whole has a value,
    // and the lines below dereference it.
    ASSERT_EQ(read, whole.has_value()) << error;
    if (!read) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(isArray, whole->is_array());
    EXPECT_EQ((isArray ? elements : value).dump(), whole->dump());
  }
  bool isArray = false;
  Json value;
  // A null error pointer is accepted, and the byte limit applies here too: 6 bytes against 4.
  EXPECT_FALSE(ReadGuardedJsonElements<Json>("[1, 2]", [](Json&&) {}, isArray, value, nullptr, 4));
}

TEST(JsonDump, ValuesDeeperThanTheReaderAllowsAreRefused) {
  Json deep = Json::array();
  Json* at = &deep;
  // Each step adds one array inside the last and moves at down to it. The outer array plus
  // kJsonMaxDepth inner ones make the depth one more than the limit. The pointers stay good
  // because no array gets a second item.
  for (int i = 0; i < kJsonMaxDepth; ++i) at = &at->emplace_back(Json::array());
  EXPECT_EQ(JsonDepth(deep), static_cast<size_t>(kJsonMaxDepth) + 1);
  EXPECT_THROW(DumpJson(deep), EJsonParseError);
  // The value dumped is the right side of the comma, a fresh array of two levels.
  EXPECT_EQ(DumpJson((*at = 1, Json::array({Json::array()}))), "[[]]");
  // A scalar has depth 0, whereas an empty array already counts as 1.
  EXPECT_EQ(JsonDepth(Json(3)), 0u);
}

TEST(JsonDump, InvalidUtf8IsReplaced) {
  // The literal is split because "b" is a hex digit and would otherwise be taken into the \xff
  // escape. The bytes EF BF BD are U+FFFD, the replacement character.
  Json v = std::string("a\xff" "b");
  EXPECT_EQ(DumpJson(v), "\"a\xEF\xBF\xBD" "b\"");
  // C3 opens a two-byte sequence that never gets its second byte, so it is replaced as well.
  EXPECT_EQ(JsonText(Json::array({std::string("\xc3")})), "[\"\xEF\xBF\xBD\"]");
}

TEST(JsonText, Forms) {
  // A string on its own loses its quotes and null becomes empty text, but strings inside a
  // container keep their quotes. The largest uint64_t shows that unsigned numbers do not pass
  // through a signed or floating type.
  struct Case { Json v; std::string text; } cases[] = {
      {"abc", "abc"}, {42, "42"}, {-7, "-7"}, {1.0, "1.0"}, {0.1, "0.1"}, {true, "true"},
      {false, "false"}, {nullptr, ""}, {J("{\"a\":[1,\"x\"]}"), "{\"a\":[1,\"x\"]}"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"}};
  for (const auto& c : cases) EXPECT_EQ(JsonText(c.v), c.text) << c.v.dump();
}

TEST(SOEquals, KindAware) {
  // Member order does not matter in objects, item order does in arrays, and a number never equals
  // its text or its floating twin.
  struct Case { const char* a; const char* b; bool equal; } cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"1.5", "1.5", true},
      {"{\"a\":1,\"b\":[true,null]}", "{\"b\":[true,null],\"a\":1}", true},
      {"{\"a\":1}", "{\"a\":1,\"b\":2}", false},
      {"{\"a\":1,\"c\":2}", "{\"a\":1,\"b\":2}", false},
      {"[1,2]", "[2,1]", false},
      {"\"x\"", "\"x\"", true},
      {"\"1\"", "1", false},
      {"null", "null", true},
      {"null", "false", false},
      {"[]", "{}", false},
  };
  for (const auto& c : cases) {
    Json a = J(c.a), b = J(c.b);
    EXPECT_EQ(SOEquals(&a, &b), c.equal) << c.a << " vs " << c.b;
  }
  // The largest uint64_t and -1 share one bit pattern, so comparing raw 64-bit values would
  // wrongly make them equal. A plain 5 is equal in both integer forms.
  Json big = std::numeric_limits<uint64_t>::max(), minusOne = -1;
  EXPECT_FALSE(SOEquals(big, minusOne));
  EXPECT_TRUE(SOEquals(Json(uint64_t{5}), Json(int64_t{5})));
  Json nan = std::nan(""), nan2 = std::nan("");
  // NaN differs from NaN, as in IEEE arithmetic.
  EXPECT_FALSE(SOEquals(&nan, &nan2));
  Json one = 1;
  EXPECT_FALSE(SOEquals(&one, nullptr));
  EXPECT_TRUE(SOEquals(nullptr, nullptr));
}

TEST(DefaultSOCompare, Order) {
  // Unlike SOEquals, the order puts 1 and 1.0 level. A string against a number is compared as
  // text.
  struct Case { const char* a; const char* b; int sign; } cases[] = {
      {"9", "10", -1}, {"2", "1.5", 1}, {"1", "1.0", 0}, {"\"b\"", "\"a\"", 1},
      {"false", "true", -1}, {"null", "null", 0}, {"\"10\"", "9", -1},  // text "10" < "9"
      {"[1]", "[1]", 0},
  };
  for (const auto& c : cases) {
    int r = DefaultSOCompare(J(c.a), J(c.b));
    // Only the sign is compared, since the size of the result differs between kinds.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
  Json one = 1;
  EXPECT_LT(DefaultSOCompare(nullptr, &one), 0);
  EXPECT_GT(DefaultSOCompare(&one, nullptr), 0);
  EXPECT_EQ(DefaultSOCompare(nullptr, nullptr), 0);
  // Against a string, true counts as the text "true", and the result is the difference of the
  // first unlike characters: 97 - 116 = -19.
  EXPECT_EQ(DefaultSOCompare(Json("abc"), Json(true)), 'a' - 't');
  // With "true" as common start, the lengths decide: 6 - 4 = 2.
  EXPECT_EQ(DefaultSOCompare(Json("truest"), Json(true)), 2);  // lengths differ
  EXPECT_EQ(DefaultSOCompare(Json(int64_t{-1}), Json(std::numeric_limits<uint64_t>::max())), -1);
}

TEST(SortSOArray, DefaultReverseAndCustom) {
  Json a = J("[3, 1.5, 10, 2, -4]");
  SortSOArray(a);
  EXPECT_EQ(a.dump(), "[-4,1.5,2,3,10]");
  // A null comparator stands for the default order, which the last argument turns round.
  SortSOArray(a, nullptr, true);
  EXPECT_EQ(a.dump(), "[10,3,2,1.5,-4]");
  Json s = J("[\"b\",\"a\",\"c\"]");
  SortSOArray(s, [](const Json& x, const Json& y) { return DefaultSOCompare(y, x); });
  EXPECT_EQ(s.dump(), "[\"c\",\"b\",\"a\"]");
  Json notArray = J("{\"b\":1}");
  // A value that is not an array comes back unchanged.
  SortSOArray(notArray);
  EXPECT_EQ(notArray.dump(), "{\"b\":1}");
}

// The classic partitioning fixes the order of equal items: check it on a case
// where a stable sort would give another order.
TEST(SortSOArray, OrderOfEqualItemsIsTheQuicksorts) {
  Json a = J("[{\"k\":1,\"id\":\"a\"},{\"k\":0,\"id\":\"b\"},{\"k\":1,\"id\":\"c\"},"
             "{\"k\":0,\"id\":\"d\"},{\"k\":1,\"id\":\"e\"}]");
  // A partition around the middle item that also swaps equal items gives the expected order. With
  // c as pivot, a and e swap, then c and d, leaving "ebdca". The left part "ebd" around b becomes
  // "dbe", and the right part "ca" becomes "ac", which together read "dbeac".
  SortSOArrayByFields(a, {"k"});
  std::string ids;
  for (const auto& e : a) ids += e["id"].get<std::string>();
  // Worked through by hand: a stable sort would give "bdace".
  EXPECT_EQ(ids, "dbeac");
}

TEST(SortSOArray, LargeAndAdversarialInputs) {
  Json a = Json::array();
  // 7919 shares no factor with 20000, so the products modulo 20000 hit each value from 0 to 19999
  // once, and the sorted item i must equal i.
  for (int i = 0; i < 20000; ++i) a.push_back((i * 7919) % 20000);
  SortSOArray(a);
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(a[i].get<int>(), i);
  Json same = Json::array();
  // Equal items throughout are a classic bad case for quicksort; the sort has to finish and keep
  // the count.
  for (int i = 0; i < 20000; ++i) same.push_back(1);
  SortSOArray(same);
  EXPECT_EQ(same.size(), 20000u);
}

TEST(SortSOArrayByFields, NumbersFieldsAndMissing) {
  Json a = J("[{\"n\":10,\"s\":\"x\"},{\"n\":9,\"s\":\"y\"},{\"s\":\"z\"},{\"n\":9,\"s\":\"a\"}]");
  // Numbers compare as numbers, so 9 comes before 10, a missing field sorts first, and "s" settles
  // the tie between the two nines.
  SortSOArrayByFields(a, {"n", "s"});
  EXPECT_EQ(a.dump(),
            "[{\"s\":\"z\"},{\"n\":9,\"s\":\"a\"},{\"n\":9,\"s\":\"y\"},{\"n\":10,\"s\":\"x\"}]");
  SortSOArrayByFields(a, {"n", "s"}, true);
  EXPECT_EQ(a.dump(),
            "[{\"n\":10,\"s\":\"x\"},{\"n\":9,\"s\":\"y\"},{\"n\":9,\"s\":\"a\"},{\"s\":\"z\"}]");
}

TEST(FindSOByFields, KeyFieldsAndWhole) {
  Json arr = J("[{\"a\":1,\"b\":\"x\"},{\"a\":2,\"b\":\"y\",\"c\":0},{\"a\":2,\"b\":\"z\"}]");
  Json pat = J("{\"a\":2,\"b\":\"z\"}");
  // The first match wins: items 1 and 2 both have a equal to 2, and item 1 is returned.
  const Json* hit = FindSOByFields(&pat, static_cast<const Json*>(&arr), {"a"});
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ((*hit)["b"], "y");
  hit = FindSOByFields(&pat, static_cast<const Json*>(&arr), {"a", "b"});
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ((*hit)["b"], "z");
  // Without a field list the whole value must match; the result points into arr and is not a copy.
  hit = FindSOByFields(&pat, static_cast<const Json*>(&arr));
  EXPECT_EQ(hit, &arr[2]);
  Json pat2 = J("{\"a\":2.0}");
  // 2.0 does not find 2, the same distinction of kinds as in SOEquals.
  EXPECT_EQ(FindSOByFields(&pat2, static_cast<const Json*>(&arr), {"a"}), nullptr);
  EXPECT_EQ(FindSOByFields(nullptr, static_cast<const Json*>(&arr), {"a"}), nullptr);
  // A non-const array gives a writable pointer, so the member added through it shows up in arr.
  Json* mut = FindSOByFields(&pat, &arr, {"b"});
  ASSERT_NE(mut, nullptr);
  (*mut)["found"] = true;
  EXPECT_TRUE(arr[2]["found"].get<bool>());
}

TEST(ExtractField, ObjectsArraysAndOthers) {
  Json arr = J("[{\"n\":1},{\"m\":2},[5,6,7],\"str\",3,{\"n\":\"x\"}]");
  // Objects and arrays each give one entry, null where the field is absent, while "str" and 3 are
  // skipped: six items, four results.
  EXPECT_EQ(ExtractField(&arr, "n")->dump(), "[1,null,null,\"x\"]");
  // For an inner array the name is read as an index, so "1" picks 6 out of [5,6,7].
  EXPECT_EQ(ExtractField(&arr, "1")->dump(), "[null,null,6,null]");
  Json obj = J("{\"n\":1}");
  EXPECT_FALSE(ExtractField(&obj, "n").has_value());
  EXPECT_TRUE(ExtractField(&obj, "n", false)->is_null());
  EXPECT_FALSE(ExtractField(nullptr, "n").has_value());
}

TEST(StringArrays, SplitAndTextForms) {
  // Empty parts are kept at the start and in the middle, but one after a final separator is
  // dropped.
  EXPECT_EQ(SplitToSOArray("a,,b", ",").dump(), "[\"a\",\"\",\"b\"]");
  EXPECT_EQ(SplitToSOArray("a,b,", ",").dump(), "[\"a\",\"b\"]");
  EXPECT_EQ(SplitToSOArray(",a", ",").dump(), "[\"\",\"a\"]");
  EXPECT_EQ(SplitToSOArray("", ",").dump(), "[]");
  EXPECT_EQ(SplitToSOArray("a::b", "::").dump(), "[\"a\",\"b\"]");

  Json arr = J("[\"a\",1,null,true,[1]]");
  EXPECT_EQ(SOArrayToStringArray(&arr), (std::vector<std::string>{"a", "1", "", "true", "[1]"}));
  EXPECT_TRUE(SOArrayToStringArray(nullptr).empty());
  Json text = "a,,b";
  EXPECT_EQ(SOToStringArray(&text), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(SOToStringArray(&arr).size(), 5u);
  // Unlike SOToStringArray, this form drops empty parts, and from an object it takes the member
  // values.
  EXPECT_EQ(VariantToStringArray(text), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(VariantToStringArray(J("{\"x\":\"1\",\"y\":\"\",\"z\":2}")),
            (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(VariantToStringArray(Json("")).empty());

  // The number 1 in the array does not match the text "1".
  EXPECT_TRUE(StrInSOArray("1", &arr) == false);
  EXPECT_TRUE(StrInSOArray("a", &arr));

  Json doc = J("{\"old\":1}");
  // The texts are stored as strings without being parsed, and the former object is replaced, not
  // extended.
  StringArrayToDocVariant({"[1,2]", "x"}, doc);
  EXPECT_EQ(doc.dump(), "[\"[1,2]\",\"x\"]");
  StringArrayToDocVariant({}, doc);
  EXPECT_TRUE(doc.is_array() && doc.empty());
}

TEST(DocBridge, DocVariantToSO) {
  Json doc = J("{\"a\":1,\"b\":{\"a\":2,\"c\":3},\"c\":[{\"a\":4,\"d\":5}],\"d\":1.5}");
  Json target = Json::object();
  DocVariantToSO(doc, target);
  EXPECT_TRUE(SOEquals(doc, target));
  std::vector<std::string> keys{"a", "b"};
  Json filtered = J("{\"keep\":true}");
  // The key list works at each level, so "c" goes both at the top and inside "b", while "keep"
  // stays because the copy merges into its target.
  DocVariantToSO(doc, filtered, &keys);
  EXPECT_EQ(filtered.dump(), "{\"keep\":true,\"a\":1,\"b\":{\"a\":2}}");

  Json arrTarget = J("[0]");
  try {
    DocVariantToSO(doc, arrTarget);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Bad Superobject target type. stObject expected");
  }
  Json objTarget = Json::object();
  try {
    // The expected type in the message follows the source: an object needs an object target, an
    // array needs an array.
    DocVariantToSO(J("[1]"), objTarget);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Bad Superobject target type. stArray expected");
  }
  // Items are appended after the 0 already there, which also shows that the refused copy above
  // left arrTarget alone.
  DocVariantToSO(J("[1,{\"a\":1,\"z\":2}]"), arrTarget, &keys);
  EXPECT_EQ(arrTarget.dump(), "[0,1,{\"a\":1}]");
}

TEST(DocBridge, SOToDocVariant) {
  Json src = J("{\"a\":{\"x\":1,\"a\":2},\"b\":[{\"a\":1,\"y\":2}],\"z\":3}");
  std::vector<std::string> keys{"a", "b"};
  Json doc;
  SOToDocVariant(&src, doc, &keys);
  // The filter skips top members and members of objects in arrays, not of a nested member.
  EXPECT_EQ(doc.dump(), "{\"a\":{\"x\":1,\"a\":2},\"b\":[{\"a\":1}]}");
  Json arrDoc = J("[1]");
  Json srcArr = J("[{\"a\":1,\"q\":2},2.5]");
  SOToDocVariant(&srcArr, arrDoc, &keys);
  // An array source is appended to an array document, with the key list applied to the object in
  // it.
  EXPECT_EQ(arrDoc.dump(), "[1,{\"a\":1},2.5]");
  Json untouched = J("{\"k\":1}");
  SOToDocVariant(nullptr, untouched);
  EXPECT_EQ(untouched.dump(), "{\"k\":1}");
  Json str = "s";
  try {
    SOToDocVariant(&str, untouched);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unsupported source Superobject type. stObject or stArray expected");
  }
}

}  // namespace
}  // namespace zarn
