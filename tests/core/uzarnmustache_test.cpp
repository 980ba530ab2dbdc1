/*
 * Checks the Mustache engine from outside: TZarnMustache::Parse turns a template into a tree, the
 * tree renders a Json document, and the text or the exception message is compared with the
 * expected one. The Render helper joins these steps, and tests that need the tree itself call
 * Parse directly. Limits and the translate hook are set through free functions and outlast a test,
 * so the tests that change them put them back. Error tables match only a fragment of the message,
 * mostly one that names the line.
 */
#include "core/uzarnmustache.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace zarn {
namespace {

struct TRenderCase {
  const char* name;
  const char* templ;
  const char* data;
  const char* expected;
  // False swaps the roles of the tags: for the value "<b>", {{v}} then gives "<b>" and {{{v}}}
  // gives "&lt;b&gt;". {{&v}} stays raw in both modes.
  bool escapeHtml = true;
};

// The data must be valid JSON, since it is parsed here before rendering starts. The partials are
// only borrowed for the call; with nullptr a partial tag finds nothing and renders as empty text.
std::string Render(const std::string& templ, const std::string& data, bool escapeHtml = true,
                   const TMustachePartials* partials = nullptr) {
  return TZarnMustache::Parse(templ)->Render(Json::parse(data), partials, escapeHtml);
}

// Loop variables count from 1: for ["a","b","c"] the first item gives "1", F, o and a comma, the
// second "2,", the third "3Lo", joined as "1Fo,2,3Lo". A dotted name is bound by its first part:
// in section a, "b.c" finds the inner empty b and gives nothing, although the outer b has a c. A
// tag alone on its line takes the whole line with it, blanks and line end included, but an
// interpolation does not.
const TRenderCase kRenderCases[] = {
    {"plain text", "Hello", "{}", "Hello"},
    {"interpolation", "Hi {{name}}!", R"({"name":"Ann"})", "Hi Ann!"},
    {"blank inside tag", "{{ name }}", R"({"name":"Ann"})", "Ann"},
    {"absent is empty", "[{{nope}}]", "{}", "[]"},
    {"null is empty", "[{{n}}]", R"({"n":null})", "[]"},
    {"integer", "{{n}}", R"({"n":-42})", "-42"},
    {"double keeps its point", "{{n}}", R"({"n":5.0})", "5.0"},
    {"double shortest", "{{n}}", R"({"n":0.1})", "0.1"},
    {"boolean", "{{b}}", R"({"b":true})", "true"},
    {"object as compact json in order", "{{o}}", R"({"o":{"z":1,"a":[1,"x"]}})",
     R"({"z":1,"a":[1,"x"]})", false},
    {"whole document", "{{.}}", R"({"b":1,"a":"é"})", R"({"b":1,"a":"é"})", false},
    {"dotted name", "{{a.b.c}}", R"({"a":{"b":{"c":"deep"}}})", "deep"},
    {"dotted name stops at first part", "{{#a}}{{b.c}}{{/a}}",
     R"({"b":{"c":"outer"},"a":{"b":{}}})", ""},
    {"array index in path", "{{a.1}}", R"({"a":["x","y"]})", "y"},
    {"html escaping", "{{v}}", R"({"v":"<a href=\"x\">&'</a>"})",
     "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;"},
    {"triple is raw when escaping", "{{{v}}}", R"({"v":"<b>"})", "<b>"},
    {"ampersand is raw", "{{&v}}", R"({"v":"<b>"})", "<b>"},
    {"no escaping: double is raw", "{{v}}", R"({"v":"<b>"})", "<b>", false},
    {"no escaping: triple escapes", "{{{v}}}", R"({"v":"<b>"})", "&lt;b&gt;", false},
    {"no escaping: ampersand raw", "{{&v}}", R"({"v":"<b>"})", "<b>", false},
    {"comment", "a{{! hidden }}b", "{}", "ab"},
    {"section with object", "{{#o}}{{x}}{{/o}}", R"({"o":{"x":"in"}})", "in"},
    {"section over array", "{{#l}}{{.}},{{/l}}", R"({"l":[1,"b",true]})", "1,b,true,"},
    {"section lookup goes up the stack", "{{#l}}{{n}}{{x}}{{/l}}", R"({"x":"!","l":[{"n":1},{"n":2}]})",
     "1!2!"},
    {"truthy scalar renders once as dot", "{{#s}}<{{.}}>{{/s}}", R"({"s":"t&x"})", "<t&amp;x>"},
    {"falsy values", "{{#a}}A{{/a}}{{#b}}B{{/b}}{{#c}}C{{/c}}{{#d}}D{{/d}}{{#e}}E{{/e}}{{#f}}F{{/f}}{{#g}}G{{/g}}{{#h}}H{{/h}}",
     R"({"a":null,"b":false,"c":"","d":0,"e":0.0,"f":[],"g":{}})", ""},
    {"inverted sections", "{{^a}}A{{/a}}{{^f}}F{{/f}}{{^t}}T{{/t}}", R"({"a":null,"f":[],"t":1})", "AF"},
    {"nested sections", "{{#a}}{{#b}}{{c}}{{/b}}{{/a}}", R"({"a":{"b":[{"c":1},{"c":2}]}})", "12"},
    {"index first last odd",
     "{{#l}}{{-index}}{{#-first}}F{{/-first}}{{#-last}}L{{/-last}}{{#-odd}}o{{/-odd}}{{^-last}},{{/-last}}{{/l}}",
     R"({"l":["a","b","c"]})", "1Fo,2,3Lo"},
    {"index of the inner loop", "{{#a}}{{#b}}{{-index}}{{/b}};{{/a}}",
     R"({"a":[{"b":[1,2]},{"b":[3]}]})", "12;1;"},
    {"standalone section lines", "a\n  {{#s}}\nin\n  {{/s}}\nb\n", R"({"s":true})", "a\nin\nb\n"},
    {"standalone with CRLF", "a\r\n{{#s}}\r\nin\r\n{{/s}}\r\n", R"({"s":true})", "a\r\nin\r\n"},
    {"standalone comment", "a\n{{! note }}\nb", "{}", "a\nb"},
    {"standalone at end without newline", "a\n{{#s}}x{{/s}}\n  {{! c }}", R"({"s":1})", "a\nx\n"},
    {"not standalone with text", " {{#s}}x{{/s}} \n", R"({"s":1})", " x \n"},
    {"interpolation is never standalone", "  {{v}}\n", R"({"v":"x"})", "  x\n"},
    {"set delimiters", "{{=<% %>=}}<% v %>{{v}}<%={{ }}=%>{{v}}", R"({"v":"x"})", "x{{v}}x"},
    {"standalone set delimiter", "a\n{{=| |=}}\n|v|\n", R"({"v":"x"})", "a\nx\n"},
    {"ampersand with custom delimiters", "{{=[ ]=}}[&v]", R"({"v":"<"})", "<"},
    {"translated text", "{{\"Hello world}}", "{}", "Hello world"},
    {"helper call", "{{UPPER name}}", R"({"name":"abc"})", "ABC"},
    {"helper name is not a helper without arguments", "{{Count}}", R"({"Count":"field"})", "field"},
    {"helper with literals", "{{IIF true,\"a,b\",2}}", "{}", "a,b"},
    {"helper with numbers and paths", "{{PAD n,4,\"0\"}}", R"({"n":7})", "7000"},
    {"helper with negative number", "{{SLICE l,-1,0}}", R"({"l":[1,2,3]})", "[3]", false},
    {"helper argument from dot", "{{#l}}{{UPPER .}}{{/l}}", R"({"l":["a","b"]})", "AB"},
    {"helper result escaped", "{{TOJSON2 s}}", R"({"s":"<\"x\">"})", "&quot;&lt;\\&quot;x\\&quot;&gt;&quot;"},
    {"helper section pushes result", "{{#ITEMS o}}{{key}}={{value}};{{/ITEMS}}",
     R"({"o":{"a":1,"b":"x"}})", "a=1;b=x;"},
    {"helper section with false result", "{{#IIF 0,true,false}}yes{{/IIF}}{{^IIF 0,true,false}}no{{/IIF}}",
     "{}", "no"},
    {"if form with operator", "{{#if a<>b}}diff{{/if}}{{#if a=c}}same{{/if}}",
     R"({"a":1,"b":2,"c":1})", "diffsame"},
    {"if form with text", "{{#If s = \"x\"}}X{{/If}}", R"({"s":"x"})", "X"},
    {"if form numbers by value", "{{#If a < b}}lt{{/If}}", R"({"a":9,"b":10})", "lt"},
    {"unknown partial renders empty", "[{{>nope.html}}]", "{}", "[]"},
};

// Each row runs as a test of its own, so a failing template does not hide the rows after it.
class RenderTable : public ::testing::TestWithParam<TRenderCase> {};

TEST_P(RenderTable, RendersExpectedText) {
  const TRenderCase& c = GetParam();
  EXPECT_EQ(Render(c.templ, c.data, c.escapeHtml), c.expected) << c.name;
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique
// within the suite. "no escaping: triple escapes" becomes "no_escaping__triple_escapes", so two
// row names must not differ in punctuation alone.
INSTANTIATE_TEST_SUITE_P(Mustache, RenderTable, ::testing::ValuesIn(kRenderCases),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           // The cast below matters for bytes above 127: a negative char passed to
                           // isalnum is undefined behaviour.
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// The answer comes from the parsed tree alone, without data or partials. It has to find a partial
// inside nested sections and after a change of delimiters, yet ignore one written inside a
// comment.
TEST(MustachePartials, TemplateTellsWhetherItUsesAny) {
  const std::pair<const char*, bool> cases[] = {
      {"plain {{a}} {{{b}}} {{#s}}x{{/s}}", false},
      {"{{> header}}", true},
      {"{{#s}}{{^t}}{{>deep}}{{/t}}{{/s}}", true},
      {"{{=<% %>=}}<%> swapped%>", true},
      {"{{! {{> in a comment}}", false},
  };
  for (const auto& [templ, uses] : cases) EXPECT_EQ(TZarnMustache::Parse(templ)->UsesPartials(), uses) << templ;
}

// A partial alone on its line passes its indentation on to each line of the partial, and the line
// end after the tag is dropped; "b" therefore follows directly after the partial's own final
// newline. Used within a line, the partial is inserted as it is, with its newline before the "]".
TEST(MustachePartials, IndentedStandalonePartial) {
  TMustachePartials partials{{"item.txt", "<{{v}}>\n<end>\n"}};
  EXPECT_EQ(Render("a\n  {{>item.txt}}\nb", R"({"v":"x"})", true, &partials),
            "a\n  <x>\n  <end>\nb");
  EXPECT_EQ(Render("[{{> item.txt }}]", R"({"v":"x"})", true, &partials), "[<x>\n<end>\n]");
}

// The name comes from the list item and sep from the root document, so the partial must be
// rendered with the caller's whole context stack and not just the current item.
TEST(MustachePartials, PartialSeesTheContextStack) {
  TMustachePartials partials{{"row.html", "{{name}}{{sep}}"}};
  EXPECT_EQ(Render("{{#l}}{{>row.html}}{{/l}}", R"({"sep":";","l":[{"name":"a"},{"name":"b"}]})",
                   true, &partials),
            "a;b;");
}

// The leaf b carries its own empty kids on purpose. Lookup goes up the stack, so without it the
// section would find the list of the parent a, which holds b again, and the data would never end
// the recursion.
TEST(MustachePartials, RecursionStopsWhenDataEnds) {
  TMustachePartials partials{{"node", "{{name}}({{#kids}}{{>node}}{{/kids}})"}};
  EXPECT_EQ(Render("{{>node}}", R"({"name":"r","kids":[{"name":"a","kids":[{"name":"b","kids":[]}]}]})", true,
                   &partials),
            "r(a(b()))");
}

struct TErrorCase {
  const char* templ;
  const char* messagePart;
};

const TErrorCase kErrorCases[] = {
    {"{{#a}}", "unclosed section a at line 1"},
    {"x\n\n{{#a}}\n{{#b}}{{/b}}", "unclosed section a at line 3"},
    {"ab {{name", "unclosed tag at line 1"},
    {"{{{name}}", "unclosed tag at line 1"},
    {"{{#a}}{{/b}}", "closing tag b does not match section a at line 1"},
    {"line\n{{/a}}", "closing tag a without section at line 2"},
    {"{{=<% %>=}}<%#a%>{{/a}}", "unclosed section a"},
    {"{{= x =}}", "bad delimiter tag at line 1"},
    {"{{}}", "empty tag at line 1"},
    // A closing delimiter that starts with a sigil leaves the tag empty.
    {"{{=<< />=}}<</>", "empty tag at line 1"},
    {"{{=<< #>=}}<<#>", "empty tag at line 1"},
    {"{{=<< ^>=}}<<^>", "empty tag at line 1"},
    {"{{=<< >>=}}\n<<>>", "empty tag at line 2"},
    {"{{=<< &>=}}<<&>", "empty tag at line 1"},
    {"{{=<< \">=}}<<\">", "empty tag at line 1"},
};

// A recorded failure does not leave the loop, so the remaining rows are still tried. An exception
// of another type is not caught here and fails the test.
TEST(MustacheErrors, HostileTemplatesRaiseNamingTheLine) {
  for (const TErrorCase& c : kErrorCases) {
    try {
      TZarnMustache::Parse(c.templ);
      ADD_FAILURE() << "no error for " << c.templ;
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.messagePart), std::string::npos)
          << c.templ << " -> " << e.what();
    }
  }
}

// Exactly kMustacheMaxSectionDepth levels must still parse and render, to empty text since there
// is nothing between the tags. The 100000 openings must end in an Exception instead of using up
// the call stack.
TEST(MustacheErrors, SectionsDeeperThanTheLimitRaise) {
  std::string ok, deep;
  for (int i = 0; i < kMustacheMaxSectionDepth; ++i) ok += "{{#a}}";
  for (int i = 0; i < kMustacheMaxSectionDepth; ++i) ok += "{{/a}}";
  EXPECT_EQ(Render(ok, R"({"a":true})"), "");
  for (int i = 0; i < 100000; ++i) deep += "{{#a}}";
  EXPECT_THROW(TZarnMustache::Parse(deep), Exception);
}

// No data can end this recursion, so only the nesting limit of 64 does. The message must name the
// partial and the line of the tag.
TEST(MustacheErrors, SelfIncludingPartialRaises) {
  TMustachePartials partials{{"x.txt", "{{>x.txt}}"}};
  try {
    Render("{{>x.txt}}", "{}", true, &partials);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("partial x.txt nested deeper than 64 at line 1"),
              std::string::npos)
        << e.what();
  }
  // Indented self-inclusion grows the text at each level; it still stops.
  TMustachePartials indented{{"y", "a\n  {{>y}}\n"}};
  EXPECT_THROW(Render("{{>y}}", "{}", true, &indented), Exception);
}

// Section depth and partial depth multiply: 500 sections around each self-include would make 32000
// nested sections after 64 partial levels. The value true enters each section, so nothing in the
// data cuts this short.
TEST(MustacheErrors, SectionsInsideRecursivePartialsStayBounded) {
  std::string body;
  for (int i = 0; i < 500; ++i) body += "{{#a}}";
  body += "{{>p}}";
  for (int i = 0; i < 500; ++i) body += "{{/a}}";
  TMustachePartials partials{{"p", body}};
  EXPECT_THROW(Render("{{>p}}", R"({"a":true})", true, &partials), Exception);
}

// Keeps the limits in force before the test and restores them in TearDown, which GoogleTest runs
// even after a fatal failure. Otherwise the small limits set below would reach later tests.
class MustacheLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = MustacheLimits(); }
  void TearDown() override { SetMustacheLimits(saved_); }
  TMustacheLimits saved_;
};

// Guards against default limits so tight that an ordinary large report fails. Only the first 14
// characters are compared: 9 for the first row with its newline and 5 of the second.
TEST_F(MustacheLimitsTest, DefaultsFitAFiftyThousandRowReport) {
  Json rows = Json::array();
  for (int i = 0; i < 50000; ++i) rows.push_back({{"id", i}, {"name", "host"}, {"ok", true}});
  std::string out = TZarnMustache::Parse("{{#rows}}{{id}};{{name}};{{#ok}}y{{/ok}}\n{{/rows}}")
                        ->Render({{"rows", rows}}, nullptr, false);
  EXPECT_EQ(out.substr(0, 14), "0;host;y\n1;hos");
}

// Each case stays small as a template but explodes when rendered, so nesting limits do not help
// and the step or byte limit has to stop it.
TEST_F(MustacheLimitsTest, MultiplyingSectionsAndPartialsStop) {
  // The first number limits the steps, the second the output in bytes; 1 << 20 is the 1048576 in
  // the last expected message.
  SetMustacheLimits({200000, size_t{1} << 20});
  // Inside an item, "list" is found again further up the stack, so each level repeats all four
  // items: 16 levels would write x 4^16 times, about 4.3 billion.
  std::string nested;
  for (int i = 0; i < 16; ++i) nested += "{{#list}}";
  nested += "x";
  for (int i = 0; i < 16; ++i) nested += "{{/list}}";
  // Each partial includes the next one twice, so p0 would reach p40 2^40 times. The chain is only
  // 41 partials deep, below the limit of 64, which leaves the step limit to catch it.
  TMustachePartials chain;
  for (int i = 0; i < 40; ++i)
    chain["p" + std::to_string(i)] =
        "{{>p" + std::to_string(i + 1) + "}}{{>p" + std::to_string(i + 1) + "}}";
  chain["p40"] = "x";
  struct TCase {
    std::string templ;
    const char* data;
    const TMustachePartials* partials;
    const char* messagePart;
  } cases[] = {
      {nested, R"({"list":[1,2,3,4]})", nullptr, "rendering takes more than 200000 steps"},
      {"{{>p0}}", "{}", &chain, "rendering takes more than 200000 steps"},
      {"{{#list}}{{big}}{{/list}}", nullptr, nullptr, "output is larger than 1048576 bytes"},
  };
  for (const TCase& c : cases) {
    // Null data stands for a document built here: ten items times 200000 bytes would be 2000000
    // bytes, and the sixth copy already passes the limit.
    Json data = c.data ? Json::parse(c.data)
                       : Json{{"list", Json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})},
                              {"big", std::string(200000, 'a')}};
    try {
      TZarnMustache::Parse(c.templ)->Render(data, c.partials, false);
      ADD_FAILURE() << "no error for " << c.templ;
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.messagePart), std::string::npos) << e.what();
    }
  }
}

// The byte FF cannot occur in UTF-8, and an object is written out as JSON text, so it becomes
// U+FFFD (EF BF BD) instead of raising. The literals are split because "b" would otherwise be read
// as part of the hex escape.
TEST(MustacheRender, InvalidUtf8InDocumentsIsReplaced) {
  Json context = {{"o", {{"k", std::string("a\xff" "b")}}}};
  std::string out = TZarnMustache::Parse("{{o}}")->Render(context, nullptr, false);
  EXPECT_EQ(out, "{\"k\":\"a\xEF\xBF\xBD" "b\"}");
}

// Both results are still held when compared, so equal addresses mean one shared tree and not
// reused memory. Callers that parse the same text share it, so rendering must not alter the tree.
TEST(MustacheRender, ParseCacheReturnsTheSameTree) {
  auto a = TZarnMustache::Parse("cached {{x}}");
  auto b = TZarnMustache::Parse("cached {{x}}");
  EXPECT_EQ(a.get(), b.get());
}

// The closing quote in the tag is optional and is not passed to the hook. Passing nullptr removes
// the hook again, which later tests with quoted text depend on.
TEST(MustacheRender, TranslateHookIsUsed) {
  SetMustacheTranslate([](const std::string& s) { return s == "Yes" ? "Oui" : s; });
  EXPECT_EQ(Render("{{\"Yes}} {{\"No\"}}", "{}"), "Oui No");
  SetMustacheTranslate(nullptr);
  EXPECT_EQ(Render("{{\"Yes}}", "{}"), "Yes");
}

// This entry point takes the document as text and has to report broken JSON as an Exception, the
// type the other errors here use.
TEST(MustacheRender, JsonContextMustParse) {
  EXPECT_EQ(RenderMustacheJson("{{a}}", R"({"a":"<"})", false), "<");
  EXPECT_THROW(RenderMustacheJson("{{a}}", "{", false), Exception);
}

}  // namespace
}  // namespace zarn
