/*
 * Runs the template helpers as a template author would: a small template and JSON data go through
 * the renderer and the resulting text is compared. A table covers the plain cases; separate tests
 * cover what a table can't hold, such as name lookup, hostile values, the clock, the time zone and
 * very large input. Some expected values come from command line tools, so openssl, base64 and
 * Python must be installed. The last test calls the name case functions directly.
 */
#include "core/mustache_helpers.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "core/name_case.h"
#include "core/totp.h"
#include "core/uzarnmustache.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

// Passes no partials, so templates given here must do without them. The data defaults to an empty
// object for helpers fed only with literals.
std::string Render(const std::string& templ, const Json& data = Json::object()) {
  return TZarnMustache::Parse(templ)->Render(data, nullptr, false);
}

struct THelperCase {
  // Bare words in a call are looked up in the data, while quoted texts and numbers are literals:
  // in {{JOIN l,"; "}} only l comes from the data. The template also labels a failing row.
  const char* templ;
  // Parsed as JSON before use. A row whose text contains a parenthesis followed by a quote needs a
  // raw string with its own delimiter, as the javascript link row has, or the literal would end
  // early.
  const char* data;
  // Brackets around a call make an empty result visible, and empty text is how many rows expect
  // bad arguments to show: PAD without a width, CHR of 256 and the unclosed pattern "(" all give
  // it.
  const char* expected;
};

// Some results need arithmetic to follow. Day number 45000.5 counts from 1899-12-30, so it is noon
// on 2023-03-15, while TimeLogToText counts seconds from 1970. HumanBytes cuts instead of
// rounding: 900 / 1024 is 0.87 and shows as 0.8 KB. PAD to width 4 shortens "abcdef" to three
// characters and a star. SLICE excludes its end, so 1,2 gives one item. Equals tells the integer 1
// from 1.0 but ignores the order of object members.
const THelperCase kHelperCases[] = {
    // TOJSON2
    {"{{TOJSON2 s}}", R"({"s":"a\"b"})", R"("a\"b")"},
    {"{{TOJSON2 s}}", R"({"s":"é"})", "\"é\""},
    {"{{TOJSON2 o}}", R"({"o":{"nom":"é","emoji":"😀"}})", R"({"nom":"\u00e9","emoji":"\ud83d\ude00"})"},
    {"[{{TOJSON2 s}}][{{TOJSON2 n}}]", R"({"s":"","n":null})", "[][]"},
    {"{{TOJSON2 n}}{{TOJSON2 b}}", R"({"n":1.5,"b":false})", "1.5false"},
    // JOIN, JOINVALUES, GET, COUNT, ITEMS
    {"{{JOIN l}}|{{JOIN l,\"; \"}}|{{JOIN o}}", R"({"l":["a",1,true],"o":{"x":1,"y":2}})", "a,1,true|a; 1; true|x,y"},
    {"{{JOINVALUES o,\"-\"}}", R"({"o":{"x":1,"y":"b"}})", "1-b"},
    {"{{JOINVALUES l,\",\",\"n\"}}", R"({"l":[{"n":"a"},3,{"m":1},{"n":"c"}]})", "a,c"},
    {"{{GET o,\"a.b\",\"dflt\"}}|{{GET o,\"a.z\",\"dflt\"}}|{{GET o,\"l.0\",\"dflt\"}}|[{{GET o,\"a.b\"}}]",
     R"({"o":{"a":{"b":"v"},"l":[1]}})", "v|dflt|dflt|[]"},
    {"{{COUNT l}}{{COUNT o}}[{{COUNT s}}]", R"({"l":[1,2,3],"o":{"a":1},"s":"abc"})", "31[]"},
    {"{{ITEMS o}}[{{ITEMS l}}]", R"({"o":{"a":1,"b":[2]},"l":[1]})", R"([{"key":"a","value":1},{"key":"b","value":[2]}][])"},
    // PAD, PADLEFT
    {"[{{PAD s,4}}]", R"({"s":"abcdef"})", "[abc*]"},
    {"[{{PADLEFT s,4,\"0\"}}]", R"({"s":"ab"})", "[00ab]"},
    {"[{{PAD s,5,\"é\"}}]", R"({"s":"àb"})", "[àbééé]"},
    {"[{{PAD s,6}}]", R"({"s":"a\r\nb\nc"})", "[a b c ]"},
    {"[{{PADLEFT s,6}}]", R"({"s":"a\r\nb\rc"})", "[ a b c]"},
    {"[{{PAD s,1000000000}}][{{PAD s}}]", R"({"s":"x"})", "[][]"},
    // FIRST, LAST, SLICE
    {"{{FIRST l,2}}{{LAST l,2}}{{FIRST l,9}}{{LAST l,0}}{{FIRST l,-1}}", R"({"l":[1,2,3]})", "[1,2][2,3][1,2,3][][]"},
    {"[{{FIRST s,1}}]", R"({"s":"abc"})", "[]"},
    {"{{SLICE l,-1,0}}{{SLICE l,10,0}}{{SLICE l,0,3}}{{SLICE l,1,2}}{{SLICE l,2,1}}", R"({"l":[1,2,3]})",
     "[3][3][1,2,3][2][]"},
    // Encodings and digests (see the outside-tool checks below)
    {"{{B64ENCODE s}}|{{B64DECODE e}}|{{B64DECODE u}}|[{{B64DECODE bad}}]",
     R"({"s":"ab?","e":"YWI/","u":"YQ","bad":"a$b="})", "YWI/|ab?|a|[]"},
    {"{{SHA256 s}}", R"({"s":""})", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"{{CHR n}}{{CHR l}}[{{CHR big}}]", R"({"n":65,"l":[98,99],"big":256})", "Abc[]"},
    // CSV
    {"{{CSV l,\";\"}}", R"({"l":[{"a":1,"b":"x"},{"b":"y"}]})", "a;b\r\n1;\"x\"\r\n\"\";\"y\"\r\n"},
    {"{{CSV l,\",\",\"n\",\"o.k\"}}", R"({"l":[{"n":5000000000,"o":{"k":0.5}},{"n":true,"o":{"k":{"z":1}}}]})",
     "n,o.k\r\n\"5000000000\",0.5\r\n\"true\",\"{\"\"z\"\":1}\"\r\n"},
    // IIF
    {"{{IIF c,\"a\",\"b\"}}", R"({"c":"0"})", "a"},
    {"{{IIF c,\"a\",\"b\"}}{{IIF f,\"a\",\"b\"}}{{IIF e,\"a\",\"b\"}}{{IIF n,\"a\",\"b\"}}",
     R"({"c":3,"f":1.5,"e":[],"n":null})", "abbb"},
    {"[{{IIF true,\"a\"}}]", "{}", "[]"},
    // Case conversions
    {"{{UNCAMELCASE a}}|{{UNCAMELCASE b}}|{{UNCAMELCASE c}}|{{UNCAMELCASE d}}",
     R"({"a":"OnLine","b":"OnMyLINE","c":"Value2Go","d":"Item_Count__Total"})",
     "On line|On my LINE|Value 2 go|Item - count: total"},
    {"{{UNSNAKECASE s}}", R"({"s":"user_first_name"})", "User first name"},
    {"{{SnakeCase a}} {{KebabCase b}} {{DotCase c}} {{CamelCase d}}",
     R"({"a":"XMLParser","b":"userPrincipalName","c":"sAMAccountName","d":"user_name"})",
     "xml_parser user-principal-name s.am.account.name UserName"},
    {"{{EnumTrim e}}|{{EnumTrimRight e}}|{{EnumTrim j}}", R"({"e":"ecUnknownAction","j":"ecMissingJSonFilename"})",
     "Unknown action|UnknownAction|Missing J son filename"},
    {"{{TitleCase s}}|{{Lower u}}|{{Upper l}}", R"({"s":"élan vital x","u":"ÀÉÎ Straße","l":"àéî"})",
     "Élan Vital X|àéî straße|ÀÉÎ"},
    // Standard helpers
    {"{{ToJson s}}|{{ToJson o}}|{{JsonQuote n}}|{{JsonQuoteUri s}}", R"({"s":"a é","o":{"k":"é"},"n":12})",
     R"("a é"|{"k":"é"}|"12"|%22a%20%C3%A9%22)"},
    {"{{Match s,\"b+c\"}} {{Match s,\"B\"}} {{MatchI s,\"B\"}} [{{Match s,\"(\"}}]", R"({"s":"abbc"})",
     "true false true []"},
    {"{{Glob f,\"*.txt\"}} {{Glob f,\"?e[a-z]d*\"}} {{Glob f,\"*.TXT\"}} {{GlobI f,\"*.TXT\"}} {{Glob f,\"read\"}}",
     R"({"f":"readme.txt"})", "true true false true false"},
    {"{{PowerOfTwo n}}[{{PowerOfTwo big}}]", R"({"n":10,"big":63})", "1024[]"},
    {"{{Equals a,b}} {{Equals a,c}} {{Equals o,p}}", R"({"a":1,"b":1.0,"c":1,"o":{"x":1,"y":2},"p":{"y":2,"x":1}})",
     "false true true"},
    {"{{If a}} {{If z}} {{If a,\">=\",b}}", R"({"a":2,"z":0,"b":10})", "true false false"},
    {"{{ExtractFileName p}} {{ExtractFileName w}}", R"({"p":"/a/b/c.txt","w":"C:\\x\\y.exe"})", "c.txt y.exe"},
    {"{{HumanBytes a}}|{{HumanBytes b}}|{{HumanBytes c}}|{{HumanBytes d}}|{{HumanBytes e}}|{{HumanBytes f}}",
     R"({"a":1536,"b":0,"c":900,"d":1024,"e":-1,"f":5000000000})", "1.5 KB|0 B|0.8 KB|1 KB||4.6 GB"},
    {"{{Sub s,1,2}}|{{Sub s,3,10}}|{{Sub s,9,1}}", R"({"s":"héllo"})", "él|lo|"},
    {"{{Values o}}{{Values l}}{{Keys o}}", R"({"o":{"b":1,"a":"x"},"l":[1]})", R"([1,"x"][1]["b","a"])"},
    {"{{Product 2,3,4}} {{Product l}} {{Product 2,0.5}} {{ProductValue l2,\"n\"}}",
     R"({"l":[5,6],"l2":[{"n":2},{"n":1.5},3]})", "24 30 1.0 3.0"},
    {"{{DateTimeToText d}}|{{DateToText d}}|{{DateFmt d,\"dd/mm/yy hh:nn:ss.zzz\"}}|{{TimeLogToText t}}",
     R"({"d":45000.5,"t":86400})", "2023-03-15 12:00:00|2023-03-15|15/03/23 12:00:00.000|1970-01-02 00:00:00"},
    {"{{DateFmt d,\"yyyy-mm-dd\"}}|{{DateTimeToText bad}}|",R"({"d":"2024-02-29T23:59:58Z","bad":"2024-13-01"})",
     "2024-02-29||"},
    {"{{SimpleToHtml s}}", R"({"s":"a<b>\nsee https://x.org/p?a=1&b=2."})",
     "a&lt;b&gt;<br>see <a href=\"https://x.org/p?a=1&amp;b=2\">https://x.org/p?a=1&amp;b=2</a>."},
    {"{{WikiToHtml s}}", R"({"s":"Hi *bold* _it_ `<c>`\n\n* one\n* two"})",
     "<p>Hi <strong>bold</strong> <em>it</em> <code>&lt;c&gt;</code></p>\n<ul>\n<li>one</li>\n<li>two</li>\n</ul>\n"},
    {"{{MarkdownToHtml s}}", R"({"s":"# Title\ntext **b** *i* [l](https://e.org)\n\n1. x\n\n```\n<raw>\n```\n<script>"})",
     "<h1>Title</h1>\n<p>text <strong>b</strong> <em>i</em> <a href=\"https://e.org\">l</a></p>\n<ol>\n<li>x</li>\n</ol>\n"
     "<pre><code>&lt;raw&gt;\n</code></pre>\n<p>&lt;script&gt;</p>\n"},
    {"{{MarkdownToHtml s}}", R"J({"s":"[x](javascript:alert(1))"})J", "<p>[x](javascript:alert(1))</p>\n"},
    // EVALUATE
    {"{{EVALUATE \"1+2*3\",v}}|{{EVALUATE e,v}}|{{EVALUATE \"x\",v,\"dflt\"}}", R"({"e":"x*2 + Y","v":{"x":2.5,"y":1}})",
     "7|6.0|2.5"},
    {"{{EVALUATE \"s + '!'\",v}}|{{EVALUATE \"b and (n > 2)\",v}}|{{EVALUATE \"encodedate(2024,1,31)\",v}}",
     R"({"v":{"s":"hi","b":true,"n":3}})", "hi!|true|2024-01-31T00:00:00"},
    {"[{{EVALUATE \"1\"}}]", "{}", "[]"},
    {"{{EVALUATE \"1 +\",v}}", R"({"v":{}})", "Error evaluating: Unexpected \"end of expression\" at position 4"},
    {"{{EVALUATE \"1 div 0\",v,-1}}", R"({"v":{}})", "-1"},
};

TEST(MustacheHelpers, CaseTable) {
  for (const THelperCase& c : kHelperCases) {
    EXPECT_EQ(Render(c.templ, Json::parse(c.data)), c.expected) << c.templ;
  }
}

TEST(MustacheHelpers, RegistrationReplacesNamesEqualWithoutCase) {
  const TMustacheHelpers& helpers = ZarnMustacheHelpers();
  std::vector<std::string> names = helpers.Names();
  // Makes 65: the nine taken off are the names listed below, whose spelling was replaced by one
  // that differs only in case. Adding a helper, or another such clash, changes this sum.
  EXPECT_EQ(names.size(), 44u + 30u - 9u);
  for (const char* replaced : {"LocalDateTime", "LocalDate", "LocalTime", "ToJson2", "UnCamelCase",
                               "Join", "JoinValues", "Count", "Get"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), replaced), 0) << replaced;
    // The old spelling is gone from the list of names but must still resolve, because lookup
    // ignores case.
    EXPECT_NE(helpers.Find(replaced), nullptr) << replaced;
  }
  EXPECT_EQ(helpers.Find("join"), helpers.Find("JOIN"));
  EXPECT_EQ(helpers.Find("nosuchhelper"), nullptr);
}

TEST(MustacheHelpers, HelpersNeverRaise) {
  // Every helper gets hostile values; none may throw into the renderer.
  const Json values[] = {Json(), Json::array(), Json::object(), Json("x"), Json(-1),
                         Json::parse(R"([null,null,null,null])"), Json::parse(R"([[1],"",-99999999999])")};
  for (const std::string& name : ZarnMustacheHelpers().Names()) {
    // A backward search from position 0 can match only at the start, so this skips the helpers
    // whose names begin with HTTP; the loop makes no claim about them.
    if (name.rfind("HTTP", 0) == 0) continue;
    for (const Json& v : values) {
      // Only the absence of an exception is checked; the returned value doesn't matter.
      EXPECT_NO_THROW(CallMustacheHelper(ZarnMustacheHelpers().Find(name), v)) << name;
    }
  }
}

TEST(MustacheHelpers, CalcTotpGivesTheCurrentCode) {
  const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  // The code depends on the clock and may change while the test runs. Taking it before and after
  // the render means that one of the two matches even when a new period starts in between.
  int before = TotpCalculate(secret);
  Json code = Render("{{CALCTOTP s}}", {{"s", secret}});
  int after = TotpCalculate(secret);
  // The number is compared as plain decimal text, without padding zeros.
  EXPECT_TRUE(code == std::to_string(before) || code == std::to_string(after)) << code;
  EXPECT_EQ(Render("[{{CALCTOTP s}}]", {{"s", "not base32!"}}), "[]");
}

TEST(MustacheHelpers, LocalDatesShiftFromUtc) {
  const char* savedTz = getenv("TZ");
  // Copied because the pointer from getenv may not survive the setenv below; afterwards savedTz
  // only tells whether the variable existed.
  std::string saved = savedTz ? savedTz : "";
  setenv("TZ", "Europe/Paris", 1);
  // Makes the C library read the changed variable.
  tzset();
  // Day number 45474.5 is the same noon on 2024-07-01 as the text in d, so both must move to 14:00
  // in Paris, which is two hours ahead of UTC in summer. The year 10000 gives empty text.
  Json data = {{"d", "2024-07-01T12:00:00Z"}, {"n", 45474.5}, {"bad", "10000-01-01"}};
  EXPECT_EQ(Render("{{LOCALDATETIME d}}|{{LOCALDATE d}}|{{LOCALTIME d}}|{{LocalTime n}}|[{{LOCALDATE bad}}]", data),
            "2024-07-01 14:00:00|2024-07-01|14:00:00|14:00:00|[]");
  // An empty TZ is not the same as an unset one, so a variable that was absent is removed again.
  // The check above is an EXPECT and lets this run after a failure, keeping later tests in their
  // own time zone.
  if (savedTz) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

// Collects standard output until the command closes it. Error messages aren't captured and the
// exit status isn't looked at, so a failing tool shows up as a mismatch in the caller.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

TEST(MustacheHelpers, DigestsAndBase64MatchOutsideTools) {
  Json data = {{"v", "héllo"}};
  struct {
    const char* helper;
    // The octal escapes \303\251 are the two UTF-8 bytes of é, so the tool hashes the same bytes
    // as the data holds. With -r openssl prints the digest first, and cut drops the input name
    // after it.
    const char* command;
  } rows[] = {
      {"SHA256", "printf 'h\\303\\251llo' | openssl dgst -sha256 -r | cut -d' ' -f1"},
      {"SHA1", "printf 'h\\303\\251llo' | openssl dgst -sha1 -r | cut -d' ' -f1"},
      {"MD5", "printf 'h\\303\\251llo' | openssl dgst -md5 -r | cut -d' ' -f1"},
      {"B64ENCODE", "printf 'h\\303\\251llo' | base64"},
  };
  for (const auto& row : rows) {
    // The tools end their output with a newline that the helpers don't produce, hence the
    // stripping before the comparison.
    std::string expected = Shell(row.command);
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == ' ')) expected.pop_back();
    EXPECT_EQ(Render(std::string("{{") + row.helper + " v}}", data), expected) << row.helper;
  }
}

// Lets an independent reader undo the quoting: the doubled quotes become single ones again and the
// semicolon in "x;y" doesn't split the field. The number 7 returns as text, since CSV carries no
// types.
TEST(MustacheHelpers, CsvReadsBackWithPythonCsv) {
  test::TempDir dir;
  Json data = Json::parse(R"({"l":[{"a":"say \"hi\"","b":"x;y"},{"a":7,"b":"plain"}]})");
  test::WriteFile(dir / "out.csv", Render("{{CSV l,\";\"}}", data));
  std::string read = Shell("/usr/bin/python3 -c 'import csv,sys; print(list(csv.reader(sys.stdin, delimiter=\";\")))' < " +
                           dir.path() + "/out.csv");
  EXPECT_EQ(read, "[['a', 'b'], ['say \"hi\"', 'x;y'], ['7', 'plain']]\n");
}

TEST(MustacheHelpers, HugePadWidthStaysSmall) {
  struct rusage before {};
  getrusage(RUSAGE_SELF, &before);
  EXPECT_EQ(Render("[{{PAD x,1000000000}}]", {{"x", "a"}}), "[]");
  // One above the largest accepted width. A width over 65536 gives empty text instead of a cut or
  // partly padded one.
  EXPECT_EQ(Render("[{{PADLEFT x,65537}}]", {{"x", "a"}}), "[]");
  // Text and padding are both ASCII, so the size in bytes equals the width in characters.
  EXPECT_EQ(Render("{{PAD x,65536}}", {{"x", "a"}}).size(), 65536u);
}

TEST(MustacheHelpers, DeepExpressionGivesTheErrorText) {
  // 100000 nested parentheses would exhaust the stack of a parser that recursed without a limit.
  // The call has no default value, so the failure must come back as error text.
  std::string expression(100000, '(');
  expression += "1";
  expression += std::string(100000, ')');
  std::string out = Render("{{EVALUATE e,v}}", {{"e", expression}, {"v", Json::object()}});
  // Checks only the prefix, and prints at most 80 characters on failure.
  EXPECT_EQ(out.rfind("Error evaluating: ", 0), 0u) << out.substr(0, 80);
}

// A run of capitals breaks before its last letter when a lower case one follows, so "XMLParser"
// splits into XML and Parser. Digits form words of their own, and repeated separators shrink to
// one underscore.
TEST(NameCase, SnakeCaseExamples) {
  const std::pair<const char*, const char*> rows[] = {
      {"XMLParser", "xml_parser"}, {"userPrincipalName", "user_principal_name"}, {"a1b", "a_1_b"},
      {"sAMAccountName", "s_am_account_name"}, {"a__b", "a_b"}, {"a-b", "a_b"}, {"-abc", "_abc"},
      {"a-bC", "a_bc"}};
  for (const auto& [in, out] : rows) EXPECT_EQ(ToSnakeCase(in), out) << in;
  // The flag decides whether the first word is capitalised. Joining loses the breaks between
  // digits, so "Tls12" can't be turned back into "tls_1_2".
  EXPECT_EQ(ToCamelCase("tls_1_2", true), "Tls12");
  EXPECT_EQ(ToCamelCase("XML", true), "Xml");
  EXPECT_EQ(ToCamelCase("user_principal_name", false), "userPrincipalName");
}

}  // namespace
}  // namespace zarn
