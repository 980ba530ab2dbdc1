// Plain templates (no helpers) rendered by our renderer and by kainjow-mustache
// on the same data must give byte-identical text. kainjow leaves the indentation
// of standalone comments, delimiter and partial tags (and the lines of hidden standalone
// sections that do not render) and does not indent partials: those forms are covered by
// the renderer's own table instead.
#include <gtest/gtest.h>

#include <kainjow/mustache.hpp>

#include "core/uzarnmustache.h"

namespace zarn {
namespace {

namespace km = kainjow::mustache;

// Rebuilds the JSON tree as kainjow data, calling itself for members and items, so both renderers
// see the same nesting and list order.
km::data ToKainjow(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      km::data d{km::data::type::object};
      for (auto it = v.begin(); it != v.end(); ++it) d.set(it.key(), ToKainjow(*it));
      return d;
    }
    case Json::value_t::array: {
      km::data d{km::data::type::list};
      for (const Json& item : v) d.push_back(ToKainjow(item));
      return d;
    }
    // Booleans stay booleans, since sections such as {{#no}} must be hidden by a false value and
    // not shown by a text.
    case Json::value_t::boolean: return km::data(v.get<bool>());
    case Json::value_t::string: return km::data(v.get<std::string>());
    // Numbers and null are turned into text by our own renderer's function. Both sides therefore
    // share the spelling of 42, and this test says nothing about number formatting.
    default: return km::data(MustacheValueText(&v));
  }
}

struct TDiffCase {
  const char* name;
  const char* templ;
  const char* data;
};

// Our renderer receives this map directly; for kainjow the same entries are added to the data
// under their names.
const TMustachePartials kPartials = {
    {"row.html", "<li>{{name}}</li>\n"},
    {"card.html", "<div>\n  {{title}}\n  {{#tags}}\n  <i>{{.}}</i>\n  {{/tags}}\n</div>\n"},
    {"inline.txt", "[{{v}}]"},
};

// The data of a row has to be an object, because the partials are set on it as members. A data key
// spelled like a partial name would clash with it.
const TDiffCase kDiffCases[] = {
    {"interpolation", "Hello {{name}}, you are {{age}}.", R"({"name":"Ann & <Bob>","age":42})"},
    {"escaping and raw", "{{v}}|{{{v}}}|{{&v}}", R"({"v":"<a href=\"x\">&amp;</a>"})"},
    {"missing", "[{{missing}}][{{{missing}}}]", "{}"},
    {"dotted", "{{a.b.c}} {{#a}}{{b.c}}{{/a}}", R"({"a":{"b":{"c":"deep"}}})"},
    {"sections", "{{#list}}({{name}}){{/list}}{{#obj}}{{x}}{{/obj}}{{#yes}}Y{{/yes}}{{#no}}N{{/no}}",
     R"({"list":[{"name":"a"},{"name":"b"}],"obj":{"x":"o"},"yes":true,"no":false})"},
    {"implicit iterator", "{{#l}}<{{.}}>{{/l}}", R"({"l":["x","y & z","1"]})"},
    {"inverted", "{{^no}}none{{/no}}{{^empty}}empty{{/empty}}{{^yes}}hidden{{/yes}}",
     R"({"no":false,"empty":[],"yes":true})"},
    {"context stack", "{{#outer}}{{#inner}}{{a}}{{b}}{{c}}{{/inner}}{{/outer}}",
     R"({"a":"1","outer":{"b":"2","inner":{"c":"3"}}})"},
    {"standalone lines",
     "<ul>\n  {{#items}}\n  <li>{{.}}</li>\n  {{/items}}\n</ul>\n  {{^empty}}\n  empty\n  {{/empty}}\n",
     R"({"items":["a","b"],"empty":[]})"},
    {"standalone crlf", "a\r\n  {{#s}}\r\nb\r\n  {{/s}}\r\nc\r\n", R"({"s":true})"},
    {"not standalone", "  {{#s}}x{{/s}}  \n {{v}} \n", R"({"s":true,"v":"v"})"},
    {"comments", "a{{! one }}b{{!\nmulti\nline\n}}c", "{}"},
    {"set delimiters", "{{=<% %>=}}(<% v %>)<%={{ }}=%>[{{v}}]", R"({"v":"x"})"},
    {"standalone set delimiters", "begin {{=| |=}}\n|#s|\n|v|\n|/s|\nend\n", R"({"s":true,"v":"x"})"},
    {"partials", "<ul>\n{{#l}}{{>row.html}}{{/l}}</ul>", R"({"l":[{"name":"a"},{"name":"<b>"}]})"},
    {"partial with sections", "<body>{{>card.html}}</body>\n", R"({"title":"T","tags":["x","y"]})"},
    {"inline partial", "a {{>inline.txt}} b", R"({"v":"1"})"},
    {"missing partial", "a {{>nope}} b", "{}"},
    {"nested lists", "{{#rows}}{{#cells}}{{v}},{{/cells}};{{/rows}}",
     R"({"rows":[{"cells":[{"v":"1"},{"v":"2"}]},{"cells":[{"v":"3"}]}]})"},
};

TEST(MustacheDiff, PlainTemplatesMatchKainjow) {
  for (const TDiffCase& c : kDiffCases) {
    Json data = Json::parse(c.data);
    // Parsed and rendered afresh for each case, so no delimiter change in one template can reach
    // the next.
    std::string ours = TZarnMustache::Parse(c.templ)->Render(data, &kPartials, true);

    km::data theirsData = ToKainjow(data);
    for (const auto& [name, text] : kPartials) {
      // A lambda can't capture a structured binding before C++20, so the text is first copied into
      // a named string, which the closure then holds by value.
      std::string body = text;
      theirsData.set(name, km::partial([body]() { return body; }));
    }
    km::mustache theirs(c.templ);
    // A template that kainjow rejects ends the whole test here, as there would be nothing to
    // compare with. A mere difference in text is only recorded, and the loop goes on to the next
    // case.
    ASSERT_TRUE(theirs.is_valid()) << c.name << ": " << theirs.error_message();
    EXPECT_EQ(ours, theirs.render(theirsData)) << c.name;
  }
}

}  // namespace
}  // namespace zarn
