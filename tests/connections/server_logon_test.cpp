/*
 * Logs on to a fake server by password, token, OAuth2 and X.509, then checks both ends: the state
 * left in the connection and the requests that the fake logged. The fake has to be up before
 * Connect, which takes its URL. LoginBody reads back the first logged log-on, so a test that logs
 * on twice clears the log in between or looks only at the first. The OAuth2 tests share a set-up
 * that replaces the process-wide browser opener for their duration. The last test holds one log-on
 * open on a second thread while another is tried on the same connection.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <cstdio>
#include <thread>

#include "connections/mgmt_server_api.h"
#include "connections/uopenidconnect.h"
#include "tests/fakes/fake_idp.h"
#include "tests/connections/server_fixture.h"

namespace zarn {
namespace {

using test::Shell;

using servertest::Connect;
using servertest::kPassword;
using servertest::NewFake;
using servertest::Pki;

// Gives the body of the first log-on request in the log, not the latest. A null Json means that no
// log-on was sent, which OAuth2WithoutCodeStopsBeforeTheLogonRequest relies on.
Json LoginBody(const fakes::FakeMgmtServer& fake) {
  for (const auto& e : fake.Log())
    if (e.path == "/api/v3/login") return Json::parse(e.body);
  return Json();
}

// The result and the split are separate: "pw{12a456}" is split into "pw" and "12a456" yet returns
// false, because the code is not all digits. "{12345}" has only five characters between the
// braces, so the whole text stays the password and the code is empty.
TEST(serverLogon, SplitPasswordAndOtp) {
  struct Row {
    const char* text;
    const char* password;
    const char* code;
    bool result;
  } rows[] = {
      {"pw{123456}", "pw", "123456", true},
      {"{123456}", "", "123456", true},
      {"pw{12a456}", "pw", "12a456", false},
      {"pw123456}", "pw123456}", "", false},
      {"{12345}", "{12345}", "", false},
      {"plain", "plain", "", false},
  };
  for (const auto& r : rows) {
    // Fresh strings for each row, so that a value left by the row before cannot satisfy the
    // checks.
    std::string pw, code;
    EXPECT_EQ(SplitPasswordAndOtp(r.text, pw, code), r.result) << r.text;
    EXPECT_EQ(pw, r.password) << r.text;
    EXPECT_EQ(code, r.code) << r.text;
  }
}

TEST(serverLogon, PasswordWithOneTimeCode) {
  auto fake = NewFake();
  fakes::FakeMgmtUser u;
  u.password = "pw";
  u.otpCode = "123456";
  fake->AddUser("otpuser", u);
  auto s = Connect(*fake, "otpuser");
  std::string error;
  Json answer;
  // The code travels inside the password argument and must reach the server apart from it. The
  // true argument shows up as get_token in the body, and the last one receives the server's whole
  // answer.
  ASSERT_TRUE(s->Login(zlmPassword, error, true, "pw{123456}", "", "", &answer)) << error;
  Json body = LoginBody(*fake);
  EXPECT_EQ(body["password"], "pw");
  EXPECT_EQ(body["otp_code"], "123456");
  EXPECT_EQ(body["get_token"], true);
  EXPECT_TRUE(s->GetOtpValidated());
  EXPECT_EQ(s->GetAuthMethod(), "password");
  EXPECT_EQ(s->GetAuthenticated(), zlmPassword);
  EXPECT_FALSE(s->GetToken().empty());
  EXPECT_EQ(answer["result"]["auth_result"]["user"], "otpuser");
  // A code given apart leaves a braced password as it is.
  fake->ClearLog();
  auto fresh = Connect(*fake, "otpuser");
  EXPECT_FALSE(fresh->Login(zlmPassword, error, false, "pw{123456}", "654321"));
  EXPECT_EQ(LoginBody(*fake)["password"], "pw{123456}");
  // The error is the answer's JSON text as a whole, not just its msg.
  EXPECT_EQ(error, "{\"success\":false,\"msg\":\"Bad user or password\",\"result\":null}");
}

TEST(serverLogon, FailureTextIsCutAtACharacter) {
  auto fake = NewFake();
  std::string longText;
  // Each round adds one character of two UTF-8 bytes, 600 bytes in all. The 400 bytes expected
  // below are 200 whole characters, so the limit counts characters and no sequence is cut in half.
  for (int i = 0; i < 300; ++i) longText += "\xc3\xa9";
  fake->Script("/api/v3/login", fakes::Answer(401, longText));
  auto s = Connect(*fake);
  std::string error;
  EXPECT_FALSE(s->Login(zlmPassword, error, false, kPassword));
  EXPECT_EQ(error.size(), 200u * 2);
  EXPECT_EQ(s->GetAuthenticated(), 0);
}

TEST(serverLogon, TokenIsSentAsBearer) {
  auto fake = NewFake();
  fake->AddToken("test-token", "admin");
  auto s = Connect(*fake);
  std::string error;
  // The token takes the place of the password argument but must go out in the header alone, hence
  // the check that the body has no password.
  ASSERT_TRUE(s->Login(zlmToken, error, false, "test-token")) << error;
  std::string auth;
  for (const auto& e : fake->Log())
    if (e.path == "/api/v3/login") auth = e.Header("Authorization");
  EXPECT_EQ(auth, "Bearer test-token");
  EXPECT_EQ(s->GetAuthMethod(), "token");
  EXPECT_EQ(LoginBody(*fake).count("password"), 0u);
}

// The server hands out the provider's settings; the browser step is scripted.
struct OAuthSetup {
  fakes::FakeIdp idp;
  fakes::ScriptedBrowser browser;
  std::shared_ptr<fakes::FakeMgmtServer> fake = NewFake();
  explicit OAuthSetup(fakes::ScriptedBrowser::Mode mode) : browser(mode) {
    Json ok = {{"success", true},
               {"result", {{"auth_result", {{"user", "alice"}, {"auth_method", "oidc"}, {"roles", {"admin"}}}}}}};
    fakes::ScriptOAuth2Logon(*fake, idp, ok);
    // The opener captures this object, so the set-up must stay where it was built for as long as
    // the opener is installed.
    SetDefaultBrowserOpener([this](const std::string& url) { return browser(url); });
  }
  // Runs before the members are destroyed, so the opener is gone before the browser it refers to.
  ~OAuthSetup() { SetDefaultBrowserOpener(nullptr); }
};

TEST(serverLogon, OAuth2SendsTheIdTokenAsBearerAndTheCodeAsPassword) {
  OAuthSetup o(fakes::ScriptedBrowser::Mode::kFollow);
  // With an empty user Connect sets no session user; "alice" below can only come from the server's
  // answer.
  auto s = Connect(*o.fake, "");
  std::string error;
  ASSERT_TRUE(s->Login(zlmOAuth2, error, false, "")) << error;
  EXPECT_EQ(s->GetAuthMethod(), "oidc");
  EXPECT_EQ(s->GetSessionUser(), "alice");

  auto token = o.idp.Requests("/protocol/openid-connect/token");
  // Exactly one code exchange is expected. The code sent in it must be the one that the log-on
  // request carries as its password.
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(LoginBody(*o.fake)["password"], token[0].form["code"]);
  std::string auth;
  for (const auto& e : o.fake->Log())
    if (e.path == "/api/v3/login") auth = e.Header("Authorization");
  ASSERT_EQ(auth.rfind("Bearer ", 0), 0u);
  // The bearer is an ID token the provider signed for this client.
  TOpenIdConnectClient check;
  TOpenIdConnectSettings cs;
  cs.issuer = o.idp.Issuer();
  cs.client_id = o.idp.Options().clientId;
  check.SetSettings(cs);
  Json claims;
  // Skips the seven characters of "Bearer " to leave the bare token.
  EXPECT_TRUE(check.ValidateToken(auth.substr(7), claims));
  EXPECT_EQ(claims["preferred_username"], "alice");
}

TEST(serverLogon, OAuth2WithoutCodeStopsBeforeTheLogonRequest) {
  OAuthSetup o(fakes::ScriptedBrowser::Mode::kTamperState);
  auto s = Connect(*o.fake, "");
  std::string error;
  EXPECT_FALSE(s->Login(zlmOAuth2, error, false, ""));
  EXPECT_EQ(error, "Unable to get OIDC access code from authorization server");
  // A null body and no token request show that the flow ended before the code exchange as well as
  // before the log-on.
  EXPECT_TRUE(LoginBody(*o.fake).is_null());
  EXPECT_TRUE(o.idp.Requests("/protocol/openid-connect/token").empty());
  EXPECT_EQ(s->GetAuthenticated(), 0);
}

TEST(serverLogon, PasswordLogonLeavesAUsableTemporaryCertificate) {
  auto fake = NewFake();
  auto s = Connect(*fake);
  std::string error;
  ASSERT_TRUE(s->Login(zlmPassword, error, false, kPassword)) << error;
  EXPECT_TRUE(LoginBody(*fake).contains("client_csr"));
  std::string crt = s->GetClientCertificatePath(), key = s->GetClientPrivateKeyPath();
  // The certificate in use must be the temporary one made for this log-on, not one configured by
  // hand.
  ASSERT_EQ(crt, s->TemporaryCertificatePath());
  EXPECT_NE(crt.find("/tc-"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The private key file may be read and written by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(Shell("openssl verify -CAfile " + Pki().caCert + " " + crt).find(": OK"), std::string::npos);
  EXPECT_NE(Shell("openssl x509 -noout -ext extendedKeyUsage -in " + crt).find("TLS Web Client Authentication"),
            std::string::npos);
  std::string pw;
  // The session keeps the key's password under the path of the certificate, not of the key.
  ASSERT_TRUE(s->GetSession()->GetPassword(crt, pw));
  EXPECT_EQ(pw.size(), 24u);
  // Equal moduli mean that the certificate and the key file form one RSA pair.
  EXPECT_EQ(Shell("openssl x509 -noout -modulus -in " + crt),
            Shell("openssl rsa -noout -modulus -passin pass:" + pw + " -in " + key));
  // The next request presents the certificate in the handshake.
  fake->ClearLog();
  Json doc;
  ASSERT_TRUE(s->JsonGetDV(doc, "api/v3/global_config"));
  EXPECT_EQ(fake->Log().back().clientCertificateCN, "admin");
  // A second log-on finds the certificate usable and asks for none.
  fake->ClearLog();
  ASSERT_TRUE(s->Login(zlmPassword, error, false, kPassword)) << error;
  EXPECT_FALSE(LoginBody(*fake).contains("client_csr"));
  // Logging off forgets the token and the certificate path and also deletes the key file from
  // disk.
  s->Logout();
  EXPECT_EQ(s->GetClientCertificatePath(), "");
  EXPECT_EQ(s->GetToken(), "");
  EXPECT_FALSE(test::FileExists(key));
}

TEST(serverLogon, X509LogonInClientCertificateMode) {
  fakes::FakeMgmtOptions o;
  o.requireClientCertificate = true;
  auto fake = NewFake(o);
  fakes::FakeMgmtUser u;
  u.password = "unused";
  // The fake needs an account with this name, because the log-on ends with "client" as the session
  // user although none was set.
  fake->AddUser("client", u);
  test::TempDir dir;
  // The key beside the certificate, with the ".pem" extension.
  std::string crt = dir / "client.crt";
  test::WriteFile(crt, test::ReadFile(Pki().clientCert));
  test::WriteFile(dir / "client.pem", test::ReadFile(Pki().clientKey));
  auto s = Connect(*fake, "");
  std::string error;
  ASSERT_TRUE(s->Login(zlmX509, error, false, "", "", crt)) << error;
  EXPECT_EQ(s->GetAuthMethod(), "x509");
  EXPECT_EQ(s->GetSessionUser(), "client");
  EXPECT_EQ(s->GetClientCertificatePath(), crt);
  Json doc;
  EXPECT_TRUE(s->JsonGetDV(doc, "api/v3/global_config"));
}

TEST(serverLogon, ConcurrentLogonOnOneConnectionReturnsAtOnce) {
  auto fake = NewFake();
  auto s = Connect(*fake);
  std::promise<void> inside, release;
  // A shared future lets the callback wait on it through a const-style wait without consuming it.
  auto released = release.get_future().share();
  // The signer callback runs while the first log-on holds the log-on lock.
  TSignerCallback blocking = [&]() -> IZarnSignerPtr {
    // A promise can be set only once, so the callback must run a single time; the second log-on is
    // given no callback.
    inside.set_value();
    released.wait();
    return nullptr;
  };
  std::string e1, e2;
  bool first = false;
  std::thread t([&] { first = s->Login(zlmPassword, e1, false, kPassword, "", "", nullptr, std::nullopt, blocking); });
  // Without this wait the second log-on could start first and take the lock itself.
  inside.get_future().wait();
  EXPECT_FALSE(s->Login(zlmPassword, e2, false, kPassword));
  // Must come before the join, since the first log-on stays blocked in the callback until then.
  release.set_value();
  t.join();
  EXPECT_TRUE(first) << e1;
  // The one request belongs to the first log-on; the second returned without sending anything. The
  // first also succeeds although its callback gave no signer.
  EXPECT_EQ(fake->Log().size(), 1u);
}

}  // namespace
}  // namespace zarn
