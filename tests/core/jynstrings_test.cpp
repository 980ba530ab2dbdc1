/*
 * Checks the string, character, array and file helpers by their exact results, with weight on the
 * edges: empty text, counts out of range, letter case, bytes above ASCII. The larger sets of cases
 * sit in local row tables that a loop feeds to the helper, printing the input when a row fails;
 * the rest are direct calls. Several tests carry one string, array or file through a run of calls,
 * so the order of their assertions matters.
 */
#include "core/jynstrings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/support/test_support.h"

namespace zarn {
namespace {

using test::TempDir;

// The wanted numbers are exact differences, not just signs: "abcde" against "a" gives 5 - 1 = 4,
// and texts of equal length give the difference of their first unequal bytes.
TEST(Strings, CompareStrCase) {
  struct Row {
    const char *a, *b;
    bool cs;
    int want;
  } rows[] = {
      {"abc", "ABCD", true, -1},   // length first, whatever the case switch
      {"abc", "ABCD", false, -1},
      {"abcde", "a", true, 4},
      {"abc", "ABC", false, 0},
      {"abc", "ABC", true, 'a' - 'A'},
      {"abd", "abc", true, 1},
      {"", "", true, 0},
      {"\xC3\xA9", "\xC3\x89", false, 0xA9 - 0x89},  // bytes compare unsigned, no Unicode folding
  };
  for (const auto& r : rows) EXPECT_EQ(CompareStrCase(r.a, r.b, r.cs), r.want) << r.a << " " << r.b;
}

// Positions start at 1, so start 2 and count 3 on "abcd" select "bcd". An empty text is answered
// before the range check, which is why "" against "abc" gives -1 and not the -2 of a bad range.
TEST(Strings, CompareSubStr) {
  struct Row {
    const char *a, *b;
    int start, count;
    bool cs;
    int want;
  } rows[] = {
      {"hello world", "HELLO there", 1, 5, false, 0},
      {"hello world", "HELLO there", 1, 5, true, 'h' - 'H'},
      {"abc", "", 1, 1, true, -1},
      {"", "abc", 1, 1, true, -1},
      {"", "", 1, 1, true, 0},
      {"abc", "abc", 1, 0, true, -2},   // count below 1
      {"abc", "abc", 2, 3, true, -2},   // first text too short
      {"abcd", "xbc", 2, 3, true, 1},   // second range cut to "bc"
      {"abcd", "xbcd", 2, 3, true, 0},
  };
  // The call takes the case switch before the count, while the rows hold them the other way round;
  // bool and int convert silently, so a swap would still compile.
  for (const auto& r : rows)
    EXPECT_EQ(CompareSubStr(r.a, r.b, r.start, r.cs, r.count), r.want) << r.a << " " << r.b;
}

TEST(Strings, SearchesInLists) {
  EXPECT_TRUE(StrIsOneOf("b", {"a", "b"}));
  EXPECT_FALSE(StrIsOneOf("B", {"a", "b"}));
  // The list holds both "b" and "B": an exact search reaches index 2, a search without case stops
  // at index 1.
  EXPECT_EQ(StrIndexInArray("B", {"a", "b", "B"}, true), 2);
  EXPECT_EQ(StrIndexInArray("B", {"a", "b", "B"}, false), 1);
  EXPECT_FALSE(StrInArray("c", {"a", "b"}, false));
  TStringArray arr{"x.zip", "y.zarn"};
  EXPECT_TRUE(StrInArray("Y.ZARN", arr, false));
  EXPECT_EQ(StrEndsWithIndex("pkg.zarn", {".zip", ".zarn"}), 1);
  EXPECT_EQ(StrEndsWithIndex("pkg.ZARN", {".zip", ".zarn"}), -1);
  EXPECT_TRUE(StrEndsWithOne("a.zip", {".zarn", ".zip"}));
  // PosText ignores case and counts from 1, leaving 0 for "not found": "world" starts at offset 6,
  // hence 7.
  EXPECT_EQ(PosText("WORLD", "hello world"), 7u);
  EXPECT_EQ(PosText("x", "hello"), 0u);
  EXPECT_EQ(PosText("", "hello"), 0u);
  int idx = 0;
  EXPECT_TRUE(CharInChars("a/b/", '/', idx));
  EXPECT_EQ(idx, 3);  // searched from the last element
  // A failed search overwrites idx with -1, so a caller can't keep an earlier position in it.
  EXPECT_FALSE(CharInChars("ab", 'c', idx));
  EXPECT_EQ(idx, -1);
  EXPECT_EQ(CharCount("a.b.c", '.'), 2u);
}

TEST(Strings, CharacterClasses) {
  struct Row {
    char32_t c;
    bool alnum, digit;
  } rows[] = {
      {U'a', true, false}, {U'7', true, true}, {U'_', false, false}, {U' ', false, false},
      {U'\u00E9', true, false},   // é
      {U'\u0416', true, false},   // Cyrillic Zhe
      {U'\u4E2D', true, false},   // CJK
      {U'\u0663', true, true},    // Arabic-Indic three
      {U'\uFF15', true, true},    // fullwidth five
      {U'\u00B2', false, false},  // superscript two is not a decimal digit
      {U'\u2028', false, false},
      {U'\U0001D7D8', true, true},  // mathematical double-struck zero
  };
  for (const auto& r : rows) {
    EXPECT_EQ(IsAlphaNumChar(r.c), r.alnum) << std::hex << static_cast<uint32_t>(r.c);
    EXPECT_EQ(IsDigitChar(r.c), r.digit) << std::hex << static_cast<uint32_t>(r.c);
  }
  EXPECT_EQ(LowerChar('Q'), 'q');
  // A lone high byte may be part of a UTF-8 sequence, and changing it would damage the character.
  EXPECT_EQ(LowerChar('\xC9'), '\xC9');  // bytes above ASCII are left alone
}

TEST(Strings, BuildingAndCutting) {
  EXPECT_EQ(FillStr('-', 3), "---");
  EXPECT_EQ(FillStr('-', 0), "");
  EXPECT_EQ(FillStr('-', -2), "");
  // Widths count characters, not bytes: the text is five bytes but three characters, so width 5
  // adds two dots.
  EXPECT_EQ(StrPadLeft("\xC3\xA9t\xC3\xA9", 5, "."), "..\xC3\xA9t\xC3\xA9");  // é counts as one
  EXPECT_EQ(StrPadRight("ab", 4, "\xE2\x80\xA2"), "ab\xE2\x80\xA2\xE2\x80\xA2");  // multi-byte pad
  EXPECT_EQ(StrPadLeft("abcdef", 3, " "), "abcdef");
  EXPECT_EQ(StrPadLeft("\xFF\xFE", 3, " "), " \xFF\xFE");  // bad UTF-8 does not throw
  EXPECT_EQ(StrRemoveChars("a-b_c-", "-_"), "abc");
  EXPECT_EQ(ReplaceChar("a\\b\\c", '\\', '/'), "a/b/c");
  // StrCutRight drops that many from the end, whereas StrRight keeps that many; both clamp a count
  // larger than the text.
  EXPECT_EQ(StrCutRight("abcdef", 2), "abcd");
  EXPECT_EQ(StrCutRight("ab", 5), "");
  EXPECT_EQ(StrCutRight("ab", -1), "ab");
  EXPECT_EQ(StrRight("abcdef", 2), "ef");
  EXPECT_EQ(StrRight("ab", 5), "ab");
  EXPECT_EQ(StrRight("ab", 0), "");
}

TEST(Strings, CutToken) {
  std::string s = "key:=value:=more";
  EXPECT_EQ(CutToken(s, ":="), "key");
  EXPECT_EQ(s, "value:=more");
  // StrToken consumes its token just as CutToken does: the next cut finds only "more".
  EXPECT_EQ(StrToken(s, ":="), "value");
  EXPECT_EQ(CutToken(s, ":="), "more");
  EXPECT_EQ(s, "");
  s = "abc";
  EXPECT_EQ(CutToken(s, ""), "abc");  // an empty separator never matches
  EXPECT_EQ(s, "");
}

// Empty pieces are dropped before trimming, so ",a,,b," loses them while the blank in "a, ,b"
// survives as an empty item.
TEST(Strings, StrSplit) {
  struct Row {
    const char* text;
    const char* sep;
    bool trim;
    // Counts cuts, not items: 2 on "a,b,c,d" gives three items, the last one being the uncut rest.
    // -1 sets no limit.
    int max;
    TStringArray want;
  } rows[] = {
      {",a,,b,", ",", false, -1, {"a", "b"}},
      {"a, ,b", ",", true, -1, {"a", "", "b"}},  // a blank token trimmed is an empty item
      {"a, ,b", ",", false, -1, {"a", " ", "b"}},
      {"a,b,c,d", ",", false, 2, {"a", "b", "c,d"}},
      {"a,b", ",", false, 2, {"a", "b"}},
      {" a , b ,  c d ", ",", true, 2, {"a", "b", "c d"}},
      {"a::b:c", "::", false, -1, {"a", "b:c"}},  // separators are texts
      {"", ",", false, -1, {}},
      {"abc", "", false, -1, {"abc"}},
  };
  for (const auto& r : rows) EXPECT_EQ(StrSplit(r.text, r.sep, r.trim, r.max), r.want) << r.text;
}

TEST(Strings, SplitLinesAndJoin) {
  // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
  // Blank lines yield no item.
  EXPECT_EQ(SplitLines("one\r\n\r\ntwo"), (TStringArray{"one", "two"}));
  EXPECT_EQ(SplitLines("a\rb\nc\r\nd\n"), (TStringArray{"a", "b", "c", "d"}));
  EXPECT_EQ(SplitLines(""), TStringArray{});
  EXPECT_EQ(StrJoin(",", {"a", "b", "c"}), "a,b,c");
  EXPECT_EQ(StrJoin(",", {}), "");
  EXPECT_EQ(StrArrayJoin({"x"}, ", "), "x");
}

TEST(Strings, FilesRoundTrip) {
  TempDir dir;
  std::string f = dir / "data.bin";
  // The length is needed because a constructor given only the pointer would stop at the NUL after
  // "a".
  std::string bytes("a\0b\r\n\xFF", 6);
  StringToFile(f, bytes);
  EXPECT_EQ(FileToString(f), bytes);
  // The third argument appends; without it the next write replaces the whole content.
  StringToFile(f, "tail", true);
  EXPECT_EQ(FileToString(f), bytes + "tail");
  StringToFile(f, "new");
  EXPECT_EQ(FileToString(f), "new");
  EXPECT_THROW(FileToString(dir / "missing"), EFOpenError);
  EXPECT_THROW(StringToFile(dir / "no/such/dir/f", "x"), EFCreateError);
}

TEST(Strings, ArrayAddContainsIndex) {
  TStringArray a{"x"};
  EXPECT_FALSE(StrArrayAdd(a, "x", true));
  EXPECT_EQ(a, TStringArray{"x"});
  EXPECT_TRUE(StrArrayAdd(a, "x"));
  // Refused because "y" is in the list of excluded values, even though duplicates are allowed
  // here.
  EXPECT_FALSE(StrArrayAdd(a, "y", false, {"y", "z"}));
  EXPECT_TRUE(StrArrayAdd(a, "w", true, {"y"}));
  EXPECT_EQ(a, (TStringArray{"x", "x", "w"}));
  EXPECT_TRUE(StrArrayContains(a, "w"));
  EXPECT_FALSE(StrArrayContains(a, "W"));
  EXPECT_EQ(StrArrayIndexOf(a, "w"), 2);
  EXPECT_EQ(StrArrayIndexOf(a, "q"), -1);
}

TEST(Strings, ArrayDelete) {
  TStringArray a{"x", "x", "y", "x"};
  // With true each match goes; without it only the first does, as the next case shows.
  EXPECT_TRUE(StrArrayDelete(a, "x", true));
  EXPECT_EQ(a, TStringArray{"y"});
  a = {"x", "y", "x"};
  EXPECT_TRUE(StrArrayDelete(a, "x"));
  EXPECT_EQ(a, (TStringArray{"y", "x"}));
  EXPECT_FALSE(StrArrayDelete(a, "q", true));
  a = {"a", "b", "c", "b"};
  EXPECT_TRUE(StrArrayDeleteValues(a, {"b", "q"}));
  EXPECT_EQ(a, (TStringArray{"a", "c"}));
  EXPECT_FALSE(StrArrayDeleteValues(a, {"q"}));
}

TEST(Strings, ArraySetOperations) {
  // An empty list of values means "remove the empty strings"; once a value is given, empty strings
  // stay.
  EXPECT_EQ(StrArrayRemoveValues({"a", "", "b", ""}, {}), (TStringArray{"a", "b"}));
  EXPECT_EQ(StrArrayRemoveValues({"a", "", "b"}, {"a"}), (TStringArray{"", "b"}));
  // "a" comes out twice because the second list holds it twice.
  EXPECT_EQ(StrArrayIntersect({"a", "b", "c"}, {"c", "a", "a"}), (TStringArray{"a", "a", "c"}));
  TStringArray a{"a"};
  StrArrayAppend(a, {"a", "b"});
  EXPECT_EQ(a, (TStringArray{"a", "a", "b"}));
  // Merging adds only what is absent, so "c" enters once, but the two "a" already there are kept.
  StrArrayMerge(a, {"b", "c", "c"});
  EXPECT_EQ(a, (TStringArray{"a", "a", "b", "c"}));
}

TEST(Strings, HexLowerGivesTwoDigitsPerByte) {
  EXPECT_EQ(HexLower(std::string_view()), "");
  EXPECT_EQ(HexLower(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

}  // namespace
}  // namespace zarn
