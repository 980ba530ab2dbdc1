/*
 * Checks a server connection from its settings to the requests it sends. The settings tests need
 * no network: they set a URL, an ini section or a JSON config and read back the normalized values.
 * The request tests start a fake HTTP server, connect to it, script answers or challenges by path,
 * and then compare the response with the log of what the fake received. Connections joined by
 * Assign share one session, which supplies cookies, passwords and the token.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "connections/mgmt_server_api.h"
#include "core/zarncommon.h"
#include "tests/connections/server_fixture.h"

namespace zarn {
namespace {

using fakes::FakeAnswer;
using servertest::Connect;
using servertest::NewFake;
using servertest::Pki;

TEST(serverSettings, UrlIsStoredWithoutTrailingSlashAndSplit) {
  TZarnServer s;
  s.SetZarnServerURL("https://srv.example:8443/base/");
  EXPECT_EQ(s.GetZarnServerURL(), "https://srv.example:8443/base");
  EXPECT_EQ(s.ServerUrlRoot(), "https://srv.example:8443/");
  EXPECT_EQ(s.ServerUrlPath(), "base");
  EXPECT_TRUE(s.GetModified());
  s.SaveToIniFile(test::TempDir() / "x.ini", "global");
  EXPECT_FALSE(s.GetModified());
  // The URL is normalized before it is compared with the stored one, so setting the same address
  // with its slash again is no change and leaves the flag clear.
  s.SetZarnServerURL("https://srv.example:8443/base/");
  EXPECT_FALSE(s.GetModified());
  // Text that cannot be split gives an empty root and path instead of parts of the previous URL.
  s.SetZarnServerURL("not a url");
  EXPECT_EQ(s.ServerUrlRoot(), "");
  EXPECT_EQ(s.ServerUrlPath(), "");
}

// One argument alone is a ready query and is added unescaped, so "a b=c" keeps its space. Several
// arguments are name and value pairs with escaped values, and an odd count drops the whole query.
// The result is relative to the server root, so a server path such as sub comes in front.
TEST(serverSettings, BuildUrl) {
  struct Row {
    const char* server;
    TUrlArgs args;
    const char* expected;
  } rows[] = {
      {"https://srv", {"ping"}, "ping?ping"},
      {"https://srv", {}, "ping"},
      {"https://srv", {""}, "ping"},
      {"https://srv", {"a b=c"}, "ping?a b=c"},
      {"https://srv", {"q", "two words", "n", 5}, "ping?q=two%20words&n=5"},
      {"https://srv", {"odd", "count", "x"}, "ping"},
      {"https://srv/sub", {"with_version", true}, "sub/ping?with_version=1"},
  };
  for (const auto& r : rows) {
    TZarnServer s;
    s.SetZarnServerURL(r.server);
    EXPECT_EQ(s.BuildURL("ping", r.args), r.expected) << r.server;
  }
}

// Sections inherit from global key by key: verify_cert and timeout carry over, client_certificate
// does not, and http_proxy does so only where use_http_proxy_for_server is set.
TEST(serverSettings, IniRulesForProxyVerifyCertAndClientCertificate) {
  test::TempDir dir;
  std::string ini = dir / "zarn-get.ini";
  test::WriteFile(ini,
                  "[global]\nhttp_proxy=http://proxy:3128\nverify_cert=/etc/ca.pem\ntimeout=5000\n"
                  "client_certificate=/global.crt\nzarn_server=https://g\n"
                  "[other]\nzarn_server=https://other/\nuse_http_proxy_for_server=1\n"
                  "[noproxy]\nzarn_server=https://np\n");
  TZarnServer s;
  s.LoadFromIniFile(ini, "noproxy");
  EXPECT_EQ(s.GetHttpProxy(), "");
  EXPECT_EQ(s.GetServerCABundle(), "/etc/ca.pem");
  EXPECT_EQ(s.GetDefaultTimeOutMS(), 5000);
  EXPECT_EQ(s.SettingsAsDocVariant()["client_certificate"], "");
  s.LoadFromIniFile(ini, "other");
  EXPECT_EQ(s.GetZarnServerURL(), "https://other");
  EXPECT_EQ(s.GetHttpProxy(), "http://proxy:3128");
  // Loading is not an edit, so the modified flag stays clear.
  EXPECT_FALSE(s.GetModified());
}

TEST(serverSettings, JsonConfigBundleLandsInTheServerFolderUnderASafeName) {
  TZarnServer s;
  // The configured path has Windows separators and a parent step. Only its last part, server.crt,
  // may name the written file, or the config could choose a place outside the server folder.
  Json conf = {{"zarn_server", "https://srv"},
               {"verify_cert", "C:\\certs\\..\\evil\\server.crt"},
               {"server_certificates", "-----BEGIN CERTIFICATE-----\n"}};
  s.LoadFromJsonConfig(conf);
  std::string bundle = s.GetServerCABundle();
  // The expected tail "/server/server.crt" is 18 characters long, hence the 18.
  EXPECT_EQ(bundle.substr(bundle.size() - 18), "/server/server.crt");
  EXPECT_EQ(test::ReadFile(bundle), "-----BEGIN CERTIFICATE-----\n");
  // The word false is stored as "0", the form that turns verification off.
  s.LoadFromJsonConfig({{"verify_cert", "false"}}, "", false);
  EXPECT_EQ(s.GetServerCABundle(), "0");
}

// Assign shares the session object and does not copy it, so a token set through b is at once
// visible through a.
TEST(serverSettings, AssignSharesTheSession) {
  TZarnServer a;
  a.SetZarnServerURL("https://srv");
  a.SetSessionUser("alice");
  TZarnServer b;
  b.Assign(a);
  EXPECT_EQ(b.GetSession(), a.GetSession());
  b.SetToken("test-token");
  EXPECT_EQ(a.GetToken(), "test-token");
  EXPECT_EQ(a.GetTokenName("alice").rfind("token_", 0), 0u);
}

// The 20 requests must reuse a single connection, and the UUID from the ping answers is kept on
// the server object.
TEST(serverRequest, KeptConnectionServesManyRequests) {
  auto fake = NewFake();
  auto s = Connect(*fake);
  for (int i = 0; i < 20; ++i) {
    Json pong = s->JsonGet(mgmtapi::kPing, {mgmtapi::qWithVersion, "1"});
    ASSERT_EQ(pong["result"]["uuid"], fake->ServerUuid());
  }
  EXPECT_EQ(fake->ConnectionCount(), 1);
  EXPECT_EQ(s->GetServerUUID(), fake->ServerUuid());
}

// The result depends on both status and content: a 404 fails even with a JSON body, a 500 with
// JSON succeeds so that the caller can read the error in it, and a 200 with HTML fails. The
// response is filled in every case.
TEST(serverRequest, DvFormsFollowTheStatusRules) {
  auto fake = NewFake();
  auto s = Connect(*fake);
  auto json = [](int status, const char* body, const char* type = "application/json") {
    FakeAnswer a = fakes::Answer(status, body);
    a.contentType = type;
    return a;
  };
  struct Row {
    FakeAnswer answer;
    bool expected;
  } rows[] = {
      {json(404, R"({"success":false})"), false},
      {json(500, R"({"success":false})"), true},
      {json(200, "<html>no</html>", "text/html"), false},
      {json(200, R"({"success":true})"), true},
  };
  for (auto& r : rows) {
    fake->Script("/api/v3/x", r.answer);
    Json doc;
    THttpResponse resp;
    EXPECT_EQ(s->JsonGetDV(doc, "api/v3/x", {}, "GET", false, &resp), r.expected) << r.answer.status;
    EXPECT_EQ(resp.StatusCode, r.answer.status);
  }
  // The form without DV reports the failure by throwing instead of returning false.
  EXPECT_THROW(s->JsonGet("api/v3/x-missing"), EHTTPException);
}

// A Cookie line among the caller's extra headers is dropped and the session's own cookie is sent,
// while other extra headers such as X-Extra pass through.
TEST(serverRequest, CookieLinesComeOnlyFromTheSession) {
  auto fake = NewFake();
  auto s = Connect(*fake);
  s->GetSession()->CookieManager().SetCookiesFromHeaders(fake->Url() + "/", "Set-Cookie: session=real; Path=/");
  THttpResponse r;
  s->HttpRequest("ping", {}, "GET", "application/json", false, false, "", "", "Cookie: session=forged\r\nX-Extra: 1", r);
  ASSERT_EQ(r.StatusCode, 200);
  auto log = fake->Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Header("Cookie"), "session=real");
  EXPECT_EQ(log[0].Header("X-Extra"), "1");
  EXPECT_EQ(r.Url, fake->Url() + "/ping");
}

// HttpRequest reports an unsupported method as a 401 made on the client side, and the empty log
// proves that nothing was sent. HttpPostData throws instead.
TEST(serverRequest, UnsupportedMethodSendsNothingAndGives401) {
  auto fake = NewFake();
  auto s = Connect(*fake);
  THttpResponse r;
  s->HttpRequest("ping", {}, "PUT", "application/json", false, false, "", "x", "", r);
  EXPECT_EQ(r.StatusCode, 401);
  EXPECT_TRUE(fake->Log().empty());
  EXPECT_THROW(s->HttpPostData("ping", {}, "", "PATCH", "", "", r), EZarnException);
}

// A URL without a host becomes a 400 whose content holds the client error, except in HttpPostData,
// which throws. A server that was never given a URL throws from HttpRequest too.
TEST(serverRequest, UnreachableServerGives400WithTheClientError) {
  auto s = TZarnServer::Create();
  s->SetZarnServerURL("https://");
  THttpResponse r;
  s->HttpRequest("ping", {}, "GET", "", false, false, "", "", "", r);
  EXPECT_EQ(r.StatusCode, 400);
  EXPECT_EQ(r.Content, "Http client error: No zarnserver url defined");
  EXPECT_THROW(s->HttpPostData("ping", {}, "", "POST", "", "", r), EZarnException);
  TZarnServer none;
  EXPECT_THROW(none.HttpRequest("ping", {}, "GET", "", false, false, "", "", "", r), EZarnException);
}

// Without a stored password the challenge ends in failure. With one, the first request goes out
// bare and only the repeat after the 401 carries Basic credentials, so two log entries are
// expected.
TEST(serverRequest, ChallengeIsAnsweredWithTheSessionPasswordOfThisServer) {
  auto fake = NewFake();
  fake->Challenge("/api/v3/global_config", "Basic realm=\"zarn\"");
  auto s = Connect(*fake);
  Json doc;
  EXPECT_FALSE(s->JsonGetDV(doc, "api/v3/global_config"));
  s->GetSession()->SetPassword("admin@127.0.0.1", servertest::kPassword);
  // Removes the entries of the failed attempt, so the count of two below covers the second call
  // alone.
  fake->ClearLog();
  THttpResponse r;
  s->HttpRequest("api/v3/global_config", {}, "GET", "", false, false, "", "", "", r);
  auto log = fake->Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(log[0].HasHeader("Authorization"));
  EXPECT_EQ(log[1].Header("Authorization").rfind("Basic ", 0), 0u);
}

TEST(serverRequest, RedirectToAnotherOriginGetsNoCredentials) {
  auto fake = NewFake();
  auto other = NewFake();
  other->Challenge("/ping", "Basic realm=\"other\"");
  FakeAnswer hop;
  hop.status = 302;
  hop.redirectTo = other->Url() + "/ping";
  fake->Script("/ping", hop);
  auto s = Connect(*fake);
  // Both kinds of credentials are present, a password and a token, so that either could leak to
  // the second server if the redirect carried them along.
  s->GetSession()->SetPassword("admin@127.0.0.1", servertest::kPassword);
  s->SetToken("test-token");
  THttpResponse r;
  s->HttpRequest("ping", {}, "GET", "", false, false, "", "", "", r);
  EXPECT_EQ(r.StatusCode, 401);
  // Without this check the loop below would pass on an empty log, that is, when the redirect was
  // never followed.
  ASSERT_FALSE(other->Log().empty());
  for (const auto& e : other->Log()) {
    EXPECT_FALSE(e.HasHeader("Authorization"));
    EXPECT_FALSE(e.HasHeader("Cookie"));
  }
  EXPECT_EQ(fake->Log()[0].Header("Authorization"), "Bearer test-token");
}

// The authorize callback runs while its connection is still busy, so a request made from inside it
// is refused with status 666 and empty content instead of waiting for itself. The outer request
// still ends with its own 401, and the next one gets a newly built client and a new connection.
TEST(serverRequest, CallbackCallingTheSameConnectionGets666) {
  auto fake = NewFake();
  fake->Challenge("/api/v3/global_config", "Basic realm=\"zarn\"");
  auto s = Connect(*fake);
  THttpResponse nested;
  s->SetOnAuthorize([&](const THttpResponse&, std::string&) {
    s->HttpRequest("ping", {}, "GET", "", false, false, "", "", "", nested);
    return false;
  });
  THttpResponse r;
  s->HttpRequest("api/v3/global_config", {}, "GET", "", false, false, "", "", "", r);
  EXPECT_EQ(r.StatusCode, 401);
  EXPECT_EQ(nested.StatusCode, 666);
  EXPECT_EQ(nested.Content, "");
  int built = s->HttpClientsBuilt();
  int connections = fake->ConnectionCount();
  s->HttpRequest("ping", {}, "GET", "", false, false, "", "", "", r);
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_EQ(s->HttpClientsBuilt(), built + 1);
  EXPECT_EQ(fake->ConnectionCount(), connections + 1);
}

}  // namespace
}  // namespace zarn

namespace zarn {
namespace {

// A verify_cert of "1" makes the connection use ssl/server/cacert.pem under the base directory,
// where the fake's CA is placed first.
TEST(serverRequest, TrueVerifyCertTrustsTheServerBundleOfTheBaseDirectory) {
  test::TempDir base, temp;
  mkdir((base / "ssl").c_str(), 0755);
  mkdir((base / "ssl/server").c_str(), 0755);
  test::WriteFile(base / "ssl/server/cacert.pem", test::ReadFile(servertest::Pki().caCert));
  // TMPDIR and the base directory belong to the whole process, so both are put back at the end for
  // the tests that follow. An empty old value is treated as unset.
  std::string oldTemp = getenv("TMPDIR") ? getenv("TMPDIR") : "";
  setenv("TMPDIR", temp.path().c_str(), 1);
  SetZarnBaseDir(base.path());
  auto fake = servertest::NewFake();
  auto s = servertest::Connect(*fake);
  s->SetServerCABundle("1");
  EXPECT_EQ(s->JsonGet(mgmtapi::kPing)["success"], true);
  ResetZarnCommonCache();
  if (oldTemp.empty())
    unsetenv("TMPDIR");
  else
    setenv("TMPDIR", oldTemp.c_str(), 1);
}

}  // namespace
}  // namespace zarn
