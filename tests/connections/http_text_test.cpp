/*
 * Covers the helpers that work on a response or on text without any network: raising by status,
 * composing error text, recognising JSON, turning HTML into plain text and choosing the accepted
 * language. The responses are filled by hand. Most checks are tables of input and expected output,
 * so a new rule is usually one more row.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "connections/uZarnHttpUtils.h"

namespace zarn {
namespace {

TEST(HttpResponseHelpers, RaiseOnHttpErrorByStatus) {
  struct Case {
    int status;
    const char* prefix;  // nullptr: nothing raised
  };
  // 400 to 499 raise as client errors and 500 to 599 as server errors, with both ends tested. 666
  // lies outside these ranges but is still reported as a client error, while 600 raises nothing.
  for (const Case& c : {Case{399, nullptr}, Case{400, "Client "}, Case{404, "Client "}, Case{499, "Client "},
                        Case{500, "Server "}, Case{599, "Server "}, Case{600, nullptr}, Case{666, "Client "},
                        Case{200, nullptr}}) {
    THttpResponse r;
    r.StatusCode = c.status;
    r.Url = "http://h/x";
    r.Content = "<p>gone</p>";
    if (!c.prefix) {
      EXPECT_NO_THROW(RaiseOnHttpError(r)) << c.status;
      continue;
    }
    try {
      RaiseOnHttpError(r);
      ADD_FAILURE() << c.status;
    } catch (const EHTTPException& e) {
      // rfind with start 0 can match only at index 0, so this tests for a prefix.
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
      EXPECT_EQ(e.Response.StatusCode, c.status);
    }
  }
}

TEST(HttpResponseHelpers, ErrorTextAndClientError) {
  THttpResponse r;
  r.StatusCode = 404;
  r.Url = "http://h/x";
  r.Content = "<html><body>missing &amp; gone</body></html>";
  EXPECT_EQ(HttpResponseErrorText(r), "Error 404 (Not Found): missing & gone for url: http://h/x");
  // The response still holds the 404 from above; status, content and URL are all replaced.
  SetHttpClientError(r, "http://h/y", std::runtime_error("boom"));
  EXPECT_EQ(r.StatusCode, 400);
  EXPECT_EQ(r.Content, "Http client error: boom");
  EXPECT_EQ(r.Url, "http://h/y");
}

TEST(HttpResponseHelpers, JsonOnlyForExactContentType) {
  THttpResponse r;
  r.Content = R"({"k":"v"})";
  // The parameter after the semicolon is enough to fail the match, and the document is then empty
  // even though the body is valid JSON.
  r.ContentType = "application/json; charset=utf-8";
  EXPECT_FALSE(HttpResponseIsJson(r));
  EXPECT_TRUE(HttpResponseAsDocVariant(r).empty());
  r.ContentType = "application/json";
  EXPECT_EQ(HttpResponseAsDocVariant(r)["k"], "v");
}

TEST(HtmlToText, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Breaks and closing block tags become CR LF. Script and button contents vanish, as does text
  // after the closing html tag, and an unknown entity is dropped.
  for (const Case& c : {
           Case{"a &amp; b", "a &amp; b"},  // no "<": unchanged
           Case{"<p>one</p><div>two</div>", "one\r\ntwo\r\n"},
           Case{"x<br>y<BR/>z<br />", "x\r\ny\r\nz\r\n"},
           Case{"<html><script>var a = 1;</script>text</html>after", "text"},
           Case{"<button>Click</button>ok", "ok"},
           Case{"<b>&lt;&gt;&amp;&nbsp;&auml;&szlig;&unknown;!</b>", "<>& \xC3\xA4\xC3\x9F!"},
           Case{"<p>\n\t  indented</p>", "indented\r\n"},
       }) {
    EXPECT_EQ(HtmlToText(c.in), c.out) << c.in;
  }
}

TEST(HttpAcceptLanguage, FromLocaleVariables) {
  struct Case {
    const char *all, *messages, *lang, *out;
  };
  // The first non-empty variable decides, in the order LC_ALL, LC_MESSAGES, LANG. "C" in LC_ALL
  // therefore gives no language, even with de_DE behind it.
  for (const Case& c : {Case{"", "", "fr_FR.UTF-8", "fr"}, Case{"", "de_DE", "fr_FR", "de"},
                        Case{"es_ES", "de_DE", "fr_FR", "es"}, Case{"C", "de_DE", "", ""},
                        Case{"", "", "POSIX", ""}, Case{"", "", "", ""}}) {
    setenv("LC_ALL", c.all, 1);
    setenv("LC_MESSAGES", c.messages, 1);
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(HttpAcceptLanguage(), c.out) << c.all << "/" << c.messages << "/" << c.lang;
  }
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  unsetenv("LANG");
}

}  // namespace
}  // namespace zarn
