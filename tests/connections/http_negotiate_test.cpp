/*
 * Checks the Negotiate side of HTTP authentication without a Kerberos server. A URL becomes a
 * service principal, a response is searched for a Negotiate offer, and the header builder combines
 * both to fill a header or an error. With no ticket to be had, the tests pin down the false result
 * and the error text.
 */
#include <gtest/gtest.h>

#include "connections/http_negotiate.h"

#include <cstdlib>

#include "tests/support/test_support.h"

namespace zarn {
namespace {

TEST(Negotiate, ServicePrincipalIsTheLowerCaseHostWithTheDomain) {
  EXPECT_EQ(NegotiateServicePrincipal("https://Srv.Example.ORG:8443/api/v3", ""), "HTTP/srv.example.org");
  EXPECT_EQ(NegotiateServicePrincipal("https://Srv.Example.ORG/", "CORP.LAN"), "HTTP/srv.example.org@CORP.LAN");
}

TEST(Negotiate, OnlyAChallengeNamingNegotiateIsAnswered) {
  struct Case {
    const char* headers;
    bool offered;
  };
  // Header names match in any case, but the scheme word must be spelled "Negotiate". The offer may
  // come after another challenge or header.
  for (const Case& c : {Case{"WWW-Authenticate: Basic realm=\"x\"", false},
                        Case{"Content-Type: text/html\r\nWWW-Authenticate: Negotiate", true},
                        Case{"WWW-Authenticate: Basic realm=\"x\"\r\nwww-authenticate: Negotiate abcd", true},
                        Case{"WWW-Authenticate: negotiate", false}}) {
    SCOPED_TRACE(c.headers);
    THttpResponse r;
    r.StatusCode = 401;
    r.Headers = c.headers;
    EXPECT_EQ(OffersNegotiate(r), c.offered);
  }
  THttpResponse basic;
  basic.Headers = "WWW-Authenticate: Basic realm=\"x\"";
  std::string header, error;
  EXPECT_FALSE(NegotiateAuthorizationHeader(basic, "HTTP/h", "", "", header, error));
  EXPECT_TRUE(header.empty());
}

// No KDC here: the plugin's GSS-API calls run and report why no token came.
TEST(Negotiate, WithoutTicketsOrKdcTheReasonIsReported) {
  test::TempDir dir;
  test::WriteFile(dir / "krb5.conf", "[libdefaults]\n default_realm = NOWHERE.INVALID\n dns_lookup_kdc = false\n"
                                     "[realms]\n NOWHERE.INVALID = {\n  kdc = 127.0.0.1:1\n }\n");
  setenv("KRB5_CONFIG", (dir / "krb5.conf").c_str(), 1);
  // The cache file is named but not created, so tickets of the account running the tests cannot be
  // picked up.
  setenv("KRB5CCNAME", ("FILE:" + dir / "no-cache").c_str(), 1);
  THttpResponse r;
  r.Headers = "WWW-Authenticate: Negotiate";
  std::string header, error;
  EXPECT_FALSE(NegotiateAuthorizationHeader(r, "HTTP/srv.nowhere.invalid@NOWHERE.INVALID", "", "", header, error));
  EXPECT_TRUE(error.starts_with("Unable to negotiate")) << error;
  EXPECT_FALSE(NegotiateAuthorizationHeader(r, "HTTP/srv.nowhere.invalid@NOWHERE.INVALID", "bob@NOWHERE.INVALID",
                                            "secret", header, error));
  EXPECT_TRUE(error.starts_with("Unable to get credentials")) << error;
  unsetenv("KRB5_CONFIG");
  unsetenv("KRB5CCNAME");
}

}  // namespace
}  // namespace zarn
