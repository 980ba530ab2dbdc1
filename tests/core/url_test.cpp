#include "core/url.h"

#include <gtest/gtest.h>

#include "core/names_dates.h"

namespace zarn {
namespace {

// One row per URL form that decides where a request (and its credentials) goes.
struct TUrlRow {
  const char* text;
  bool ok;
  const char* scheme = "";
  const char* user = "";
  const char* password = "";
  const char* host = "";
  int port = 0;
  const char* path = "";
  const char* query = "";
};

const TUrlRow kRows[] = {
    {"https://Host.Example/a/b?x=1#f", true, "https", "", "", "host.example", 443, "a/b", "x=1"},
    {"HTTP://h:8080", true, "http", "", "", "h", 8080, "", ""},
    {"http://h:/p", true, "http", "", "", "h", 80, "p", ""},
    // User info ends at the last "@"; the password starts at the first ":".
    {"http://us%40er:pa:ss@host/", true, "http", "us@er", "pa:ss", "host", 80, "", ""},
    {"http://a@b@host.example/", true, "http", "a@b", "", "host.example", 80, "", ""},
    {"http://user:@host/", true, "http", "user", "", "host", 80, "", ""},
    {"http://evil.example:80@good.example/", true, "http", "evil.example", "80", "good.example", 80, "", ""},
    {"http://good.example?@evil.example/", true, "http", "", "", "good.example", 80, "", "@evil.example/"},
    {"http://good.example#@evil.example/", true, "http", "", "", "good.example", 80, "", ""},
    // IPv6 literals.
    {"http://[::1]:8443/x", true, "http", "", "", "::1", 8443, "x", ""},
    {"https://[2001:DB8::1]/", true, "https", "", "", "2001:db8::1", 443, "", ""},
    {"http://[::1", false},
    {"http://[::1]x/", false},
    {"http://[fe80::1%25eth0]/", false},
    {"http://[host.example]/", false},
    {"http://[]/", false},
    // Ports out of range or not numbers.
    {"http://h:0/", false},
    {"http://h:65535/", true, "http", "", "", "h", 65535, "", ""},
    {"http://h:65536/", false},
    {"http://h:000080/", false},
    {"http://h:8x/", false},
    {"http://h:-1/", false},
    // Percent-encoded hosts are read decoded; what decodes to a delimiter is refused.
    {"http://%65xample.COM/", true, "http", "", "", "example.com", 80, "", ""},
    {"http://evil%2eexample/", true, "http", "", "", "evil.example", 80, "", ""},
    {"http://evil.example%2f@good.example/", true, "http", "evil.example/", "", "good.example", 80, "", ""},
    {"http://good.example%2f.evil.example/", false},
    {"http://good%00.example/", false},
    {"http://good%40evil/", false},
    {"http://a%20b/", false},
    // Backslashes in the authority are read as "/" by browsers: refused.
    {"http://evil.example\\@good.example/", false},
    {"http://good.example\\x/", false},
    {"http://h/a\\b", true, "http", "", "", "h", 80, "a\\b", ""},
    // No host, no scheme, bad scheme.
    {"http://", false},
    {"http://:80/", false},
    {"http://user@/", false},
    {"host.example/x", false},
    {"1http://h/", false},
    {"ht tp://h/", false},
};

TEST(Url, TableOfForms) {
  for (const TUrlRow& r : kRows) {
    SCOPED_TRACE(r.text);
    TUrl u;
    ASSERT_EQ(ParseUrl(r.text, u), r.ok);
    if (!r.ok) continue;
    EXPECT_EQ(u.scheme, r.scheme);
    EXPECT_EQ(u.user, r.user);
    EXPECT_EQ(u.password, r.password);
    EXPECT_EQ(u.host, r.host);
    EXPECT_EQ(u.port, r.port);
    EXPECT_EQ(u.path, r.path);
    EXPECT_EQ(u.query, r.query);
    // The package layer's reading is the same one.
    TUrlParts parts;
    ASSERT_TRUE(ParseUrlParts(r.text, parts));
    EXPECT_EQ(parts.server, u.HostForUrl());
    EXPECT_EQ(parts.port, std::to_string(u.port));
  }
}

TEST(Url, DefaultSchemeForTextWithoutOne) {
  TUrl u;
  ASSERT_TRUE(ParseUrl("Host.Example:81/p", u, "http"));
  EXPECT_EQ(u.scheme, "http");
  EXPECT_EQ(u.host, "host.example");
  EXPECT_EQ(u.port, 81);
  EXPECT_EQ(PercentDecode("a%2Fb%zz%4"), "a/b%zz%4");
}

}  // namespace
}  // namespace zarn
