/*
 * Checks how cookies are read from response headers, stored, and chosen for a URL. Most tests feed
 * Set-Cookie lines to a cookie manager together with the URL that answered, then compare the
 * Cookie lines it would send to another URL. Host, path, scheme and expiry decide what is sent,
 * and name, path and host together decide whether a new cookie replaces an old one. Nothing goes
 * over a network, and the expiry test sets a fake clock for the process.
 */
#include <gtest/gtest.h>

#include "connections/zarn_cookies.h"
#include "core/zarn_json.h"
#include "platform/clock.h"

namespace zarn {
namespace {

// The pair is split at its first "=", so sid=v=1 gives the name sid and the value v=1. The Domain
// attribute is ignored in favour of the host that answered, so a server cannot set cookies for
// another host.
TEST(Cookies, ParseTakesNameValueFlagsAndTheAnsweringHost) {
  auto cookies = ParseSetCookieHeaders(
      "https://a.example/x", "HTTP/1.1 200 OK\r\nset-cookie: sid=v=1; Path=/; Domain=evil.example; Secure; HttpOnly\r\n"
                             "Content-Type: text/html\r\n");
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].Name, "sid");
  EXPECT_EQ(cookies[0].Value, "v=1");
  EXPECT_EQ(cookies[0].Path, "/");
  EXPECT_EQ(cookies[0].Domain, "a.example");
  EXPECT_TRUE(cookies[0].Secure);
  EXPECT_TRUE(cookies[0].HttpOnly);
  // A URL that cannot be parsed gives no host to bind to, hence no cookie.
  EXPECT_TRUE(ParseSetCookieHeaders("::bad", "Set-Cookie: a=1").empty());
}

// The expected text has one Cookie line per cookie, in the order stored, with CRLF between lines
// and none at the end.
struct SendCase {
  const char* url;
  const char* expected;
};

// Path /api covers /api/list but not /apix, as a match must end at a path separator. Port 443 does
// not make http secure, and the host is compared without regard to case.
TEST(Cookies, WhatIsSentToWhichUrl) {
  TZarnCookieManager m;
  m.SetCookiesFromHeaders("https://a.example/", "Set-Cookie: one=1; Path=/\r\nSet-Cookie: two=2; Path=/");
  m.SetCookiesFromHeaders("https://a.example/", "Set-Cookie: sec=s; Path=/; Secure");
  m.SetCookiesFromHeaders("https://a.example/api/v1", "Set-Cookie: api=x; Path=/api");
  m.SetCookiesFromHeaders("https://b.example/", "Set-Cookie: bee=b");
  for (const SendCase& c : {
           SendCase{"https://a.example/", "Cookie: one=1\r\nCookie: two=2\r\nCookie: sec=s"},
           SendCase{"http://a.example:443/", "Cookie: one=1\r\nCookie: two=2"},  // no Secure over http
           SendCase{"https://A.EXAMPLE/api/list?q", "Cookie: one=1\r\nCookie: two=2\r\nCookie: sec=s\r\nCookie: api=x"},
           SendCase{"https://a.example/apix", "Cookie: one=1\r\nCookie: two=2\r\nCookie: sec=s"},
           SendCase{"https://b.example/any", "Cookie: bee=b"},
           SendCase{"https://c.example/", ""},
       }) {
    EXPECT_EQ(m.GetCookieHeaders(c.url), c.expected) << c.url;
  }
}

TEST(Cookies, SameIdentityReplacesInPlace) {
  TZarnCookieManager m;
  m.SetCookiesFromHeaders("http://h/", "Set-Cookie: a=1; Path=/\r\nSet-Cookie: b=2; Path=/");
  m.SetCookiesFromHeaders("http://h/", "Set-Cookie: a=3; Path=/");
  // The new a=3 keeps the first place and is not moved behind b.
  EXPECT_EQ(m.GetCookieHeaders("http://h/"), "Cookie: a=3\r\nCookie: b=2");
  EXPECT_EQ(m.Cookies().size(), 2u);
}

// A host's cookies reach all its ports, as on the web: the port is no part of a
// cookie's identity.
TEST(Cookies, OneHostSharesItsCookiesAcrossPorts) {
  TZarnCookieManager m;
  m.SetCookiesFromHeaders("http://h:8080/", "Set-Cookie: sid=1; Path=/");
  EXPECT_EQ(m.GetCookieHeaders("http://h:9090/"), "Cookie: sid=1");
  m.SetCookiesFromHeaders("http://h:9090/", "Set-Cookie: sid=2; Path=/");
  EXPECT_EQ(m.Cookies().size(), 1u);
  EXPECT_EQ(m.GetCookieHeaders("http://h:8080/"), "Cookie: sid=2");
  m.DeleteCookiesForUrl("http://h:7070/");
  EXPECT_EQ(m.GetCookieHeaders("http://h:8080/"), "");
}

// The clock stands at 08:49:37 and the cookie ends at 08:49:40. After 2 seconds a purge keeps it,
// after 4 it is gone. A date that cannot be read counts as no expiry, so junk stays.
TEST(Cookies, ExpiryIsUtcAndEmptyNeverExpires) {
  platform::FakeClock clock(784111777000);  // Sun, 06 Nov 1994 08:49:37 GMT
  platform::SetClock(&clock);
  TZarnCookieManager m;
  m.SetCookiesFromHeaders("http://h/", "Set-Cookie: keep=1\r\n"
                                       "Set-Cookie: later=2; Path=/l; Expires=Sun, 06 Nov 1994 08:49:40 GMT\r\n"
                                       "Set-Cookie: junk=3; Path=/j; Expires=someday");
  EXPECT_EQ(m.Cookies().size(), 3u);
  clock.Advance(2000);
  m.PurgeExpired();
  EXPECT_EQ(m.Cookies().size(), 3u);
  clock.Advance(2000);
  EXPECT_EQ(m.GetCookieHeaders("http://h/l"), "Cookie: keep=1");
  // No purge was called this time: asking for the headers removed the expired cookie.
  EXPECT_EQ(m.Cookies().size(), 2u);
  // The clock is a local, so it must be unset before the test returns.
  platform::SetClock(nullptr);
}

TEST(Cookies, DeleteForUrlRemovesWhatWouldBeSent) {
  TZarnCookieManager m;
  m.SetCookiesFromHeaders("http://h/", "Set-Cookie: root=1; Path=/\r\nSet-Cookie: api=2; Path=/api");
  m.SetCookiesFromHeaders("http://other/", "Set-Cookie: o=3");
  // A cookie for /api would not be sent to "/", so this call leaves it; the later one for /api/x
  // takes it.
  m.DeleteCookiesForUrl("http://h/");
  EXPECT_EQ(m.GetCookieHeaders("http://h/api"), "Cookie: api=2");
  m.DeleteCookiesForUrl("http://h/api/x");
  EXPECT_EQ(m.GetCookieHeaders("http://h/api"), "");
  EXPECT_EQ(m.GetCookieHeaders("http://other/"), "Cookie: o=3");
}

// Two paths make two stored cookies, but the JSON has one entry per name and the later cookie
// takes it whole: HttpOnly is false, not carried over from the first.
TEST(Cookies, AsJsonKeyedByName) {
  TZarnCookieManager m;
  m.SetCookiesFromHeaders("http://h/", "Set-Cookie: a=1; Path=/; HttpOnly\r\nSet-Cookie: a=2; Path=/x");
  Json doc = Json::parse(m.AsJson());
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc["a"]["Value"], "2");
  EXPECT_EQ(doc["a"]["Path"], "/x");
  EXPECT_EQ(doc["a"]["Domain"], "h");
  EXPECT_EQ(doc["a"]["HttpOnly"], false);
}

}  // namespace
}  // namespace zarn
