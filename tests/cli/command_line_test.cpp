/*
 * Feeds literal parameter lists and strings to the command-line helpers in this process and
 * compares what comes back. The tests go from splitting words into action and arguments, through
 * option lookup and its precedence rules, down to converting single values from base64, integer
 * and boolean text. They share no state, so their order is free. The converters report bad input
 * differently: base64 gives an empty string, integers throw, booleans give an empty optional.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include "core/zarn_errors.h"

namespace zarn {
namespace {

using Words = std::vector<std::string>;

TEST(ParseCommandLine, SplitsActionArgumentsAndOptionValues) {
  struct Row {
    Words params;
    std::string action;
    // One-based position of the action in params, 0 when there is none: in "-c file install pkg"
    // the option takes "file", so install is 3.
    int index;
    Words args;
  } rows[] = {
      {{}, "", 0, {}},
      {{"-c", "file", "install", "pkg"}, "install", 3, {"pkg"}},
      {{"--config=file", "install", "pkg"}, "install", 2, {"pkg"}},
      {{"install", "-r", "pkg"}, "install", 1, {}},
      {{"/c", "install"}, "/c", 1, {"install"}},
      // a value that is itself a value-taking option makes the next word a value too
      {{"-c", "-r", "x", "install"}, "install", 4, {}},
      {{"-x", "a", "b"}, "a", 2, {"b"}},
      {{"-U", "u", "-q", "q", "-L", "l", "show", "a", "b"}, "show", 7, {"a", "b"}},
      // case matters: "-C" takes no value
      {{"-C", "install", "x"}, "install", 2, {"x"}},
      {{"--", "install"}, "install", 2, {}},
  };
  for (const Row& r : rows) {
    TParsedCommandLine p = ParseCommandLine(r.params);
    EXPECT_EQ(p.Action, r.action);
    EXPECT_EQ(p.ActionIndex, r.index);
    EXPECT_EQ(p.Args, r.args);
  }
}

// A bare lookup takes the whole name, so "output" does not find "output_format". A value runs from
// the first "=", which leaves "b=c" for "--a=b=c".
TEST(ConsoleOptions, LookupRules) {
  TConsoleOptions o({"--output_format=txt", "-json", "-c", "my.ini", "--output_format=html",
                     "--empty", "-l", "--x=1", "install", "--a=b=c"});
  EXPECT_EQ(o.GetOptionValue("output_format"), "html");  // last one wins
  EXPECT_TRUE(o.HasOption("json"));                       // single dash matches a long name
  EXPECT_TRUE(o.HasOption('j', "json"));
  EXPECT_EQ(o.GetOptionValue('c', "config"), "my.ini");
  EXPECT_TRUE(o.HasOption("empty"));
  EXPECT_EQ(o.GetOptionValue("empty"), "");
  EXPECT_EQ(o.GetOptionValue('l', "loglevel"), "");  // next parameter is an option
  EXPECT_EQ(o.GetOptionValue("a"), "b=c");
  EXPECT_FALSE(o.HasOption("Output_format"));  // names are case-sensitive
  EXPECT_FALSE(o.HasOption("install"));
  EXPECT_FALSE(o.HasOption("output"));
  EXPECT_FALSE(TConsoleOptions({"-"}).HasOption(""));
}

// The long form comes later here and still loses, so "last one wins" does not reach across the two
// spellings.
TEST(ConsoleOptions, ShortLetterIsTriedBeforeTheLongName) {
  TConsoleOptions o({"-c", "short.ini", "--config=long.ini"});
  EXPECT_EQ(o.GetOptionValue('c', "config"), "short.ini");
  EXPECT_EQ(o.GetOptionValue("config"), "long.ini");
}

TEST(ConsoleOptions, FirstOptionValueOverAlternativeNames) {
  TConsoleOptions dashed({"--private-key-password=x"});
  TConsoleOptions encoded({"--private_key_password_64=c2VjcmV0"});
  TConsoleOptions direct({"--PrivateKeyPassword=y", "--private_key_password=z"});
  TConsoleOptions named64({"--CommonName64=Ym9i"});
  TConsoleOptions bad64({"--private_key_password_64=c2Vj*mV0"});
  const std::vector<std::string> names = {"private_key_password", "PrivateKeyPassword"};
  EXPECT_EQ(dashed.GetFirstOptionValue(names, "d"), "x");
  EXPECT_EQ(encoded.GetFirstOptionValue(names, "d"), "secret");
  // The order of names decides, not the order of parameters: "y" is given first, but
  // private_key_password is listed first.
  EXPECT_EQ(direct.GetFirstOptionValue(names, "d"), "z");
  EXPECT_EQ(named64.GetFirstOptionValue({"CommonName64", "CommonName"}, "d"), "bob");
  // An option that is present but malformed gives an empty string; the default "d" is only for an
  // absent one.
  EXPECT_EQ(bad64.GetFirstOptionValue(names, "d"), "");
  EXPECT_EQ(TConsoleOptions({}).GetFirstOptionValue(names, "d"), "d");
}

// Padding may be left out, but if given it must be complete: "Zg" and "Zg==" give "f", "Zg=" gives
// nothing. Empty and malformed input look the same to the caller.
TEST(Base64Option, StrictDecoding) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"", ""},         {"Zm9v", "foo"},  {"Zm8=", "fo"},   {"Zm8", "fo"},  {"Zg==", "f"},
      {"Zg", "f"},      {"Zg=", ""},      {"Z", ""},        {"Zm9v YmFy", ""},
      {"Zm9v\n", ""},   {"Zm-v", ""},     {"Zm_v", ""},     {"=Zg=", ""},   {"Zg===", ""},
      {"YWJjZA==", "abcd"},
  };
  for (const Row& r : rows) EXPECT_EQ(DecodeBase64Option(r.in), r.out) << r.in;
}

TEST(Overrides, IntegerConversion) {
  EXPECT_EQ(StrToInt32("8088"), 8088);
  EXPECT_EQ(StrToInt32("-5"), -5);
  EXPECT_EQ(StrToInt32("+7"), 7);
  EXPECT_EQ(StrToInt32("2147483647"), 2147483647);
  EXPECT_EQ(StrToInt32("-2147483648"), INT32_MIN);
  for (const char* bad : {"abc", "", "99999999999", "2147483648", "12a", " 1", "1 ", "0x10",
                          "+", "-", "1.0", "+-1"}) {
    // ADD_FAILURE is reached only if the call returns, so a bad text that converts is reported by
    // name.
    try {
      StrToInt32(bad);
      ADD_FAILURE() << bad;
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.what()), "\"" + std::string(bad) + "\" is an invalid integer");
    }
  }
}

TEST(Overrides, BooleanWords) {
  for (const char* w : {"true", "1", "yes", "on", "ON", "True", "YES"})
    EXPECT_EQ(ParseBooleanWord(w), std::optional<bool>(true)) << w;
  for (const char* w : {"false", "0", "no", "off", "OFF", "No"})
    EXPECT_EQ(ParseBooleanWord(w), std::optional<bool>(false)) << w;
  // No trimming and no guessing: " on" is unknown, which differs from a recognised false.
  for (const char* w : {"maybe", "", " on", "2", "yes!"})
    EXPECT_FALSE(ParseBooleanWord(w).has_value()) << w;
}

}  // namespace
}  // namespace zarn
