/*
 * Runs the OpenID Connect client against a fake identity provider and a scripted browser, over
 * real loopback sockets. In the full flow the client listens on the redirect port, opens the
 * browser, takes the code from the callback, exchanges it for tokens, validates the id token and
 * asks for the user's data. Most of that is wired up by Flow, and the provider's request log then
 * shows what was really sent. The other tests cover discovery, proxy and TLS settings, refused
 * tokens, key sources and the loading of settings.
 */
#include <gtest/gtest.h>

#include "connections/uopenidconnect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "connections/oauth2_listener.h"
#include "platform/clock.h"
#include "tests/fakes/fake_idp.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

using fakes::FakeIdp;
using fakes::FakeIdpOptions;
using fakes::ScriptedBrowser;
using ojson = nlohmann::ordered_json;

// Created once and shared by the TLS cases. The directory is declared first, so it is destroyed
// after the PKI whose files lie in it.
const fakes::TestPki& Pki() {
  static test::TempDir dir;
  static fakes::TestPki pki = fakes::TestPki::Create(dir / "pki");
  return pki;
}

// Independent of the client's own encoder: OpenSSL's base64 turned url-safe.
std::string B64Url(const std::string& data) {
  // Base64 makes four characters of every three bytes begun, and EVP_EncodeBlock adds a zero byte.
  // A 32-byte digest needs 45 characters of room and gives 44, of which one is padding, so 43
  // remain.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// The S256 method encodes the raw 32 bytes of the digest, not its hex form.
std::string ExpectedChallenge(const std::string& verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  return B64Url(std::string(reinterpret_cast<char*>(d), sizeof d));
}

// The opener set in the constructor captures this, so a Flow must stay where it was built and not
// be copied or moved. The port is declared before the constructor body needs it for the redirect
// address.
struct Flow {
  FakeIdp idp;
  // The port is only picked here, not held, since the client has to bind it itself.
  int port = fakes::FreeLoopbackPort();
  ScriptedBrowser browser;
  TOpenIdConnectClient client;

  explicit Flow(ScriptedBrowser::Mode mode = ScriptedBrowser::Mode::kFollow, FakeIdpOptions options = {})
      : idp(options), browser(mode) {
    TOpenIdConnectSettings s;
    s.issuer = idp.Issuer();
    s.client_id = idp.Options().clientId;
    // The secret is configured in each Flow; whether it is sent depends on the use of a verifier,
    // which the flow tests check both ways.
    s.client_secret = idp.Options().clientSecret;
    s.redirect_uri = RedirectUri();
    s.callback_timeout = 10;
    client.SetSettings(s);
    client.SetBrowserOpener([this](const std::string& url) { return browser(url); });
  }
  std::string RedirectUri() const { return "http://127.0.0.1:" + std::to_string(port) + "/callback"; }
};

// Listening sockets of a port from /proc/net/tcp{,6}: "addr:port" as the kernel shows them (hex).
std::vector<std::string> ListenersOfPort(int port) {
  std::vector<std::string> out;
  char portHex[8];
  // The kernel prints ports as four upper-case hex digits, so 8095 is looked up as 1F9F.
  std::snprintf(portHex, sizeof portHex, "%04X", port);
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(file);
    std::string line;
    // The first line holds the column titles.
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state;
      in >> slot >> local >> remote >> state;
      size_t colon = local.rfind(':');
      // State 0A is a listening socket; connections still open or closing on the same port have
      // other states and are not counted.
      if (state == "0A" && local.substr(colon + 1) == portHex) out.push_back(local);
    }
  }
  return out;
}

// ---- The flow

TEST(OidcFlow, PkceCodeIsExchangedValidatedAndAnswersUserinfo) {
  Flow f;
  std::vector<std::string> listenersWhileBrowsing;
  // Replaces the opener of Flow to record the listeners at the moment the browser is opened, then
  // goes on with the scripted browser.
  f.client.SetBrowserOpener([&](const std::string& url) {
    listenersWhileBrowsing = ListenersOfPort(f.port);
    return f.browser(url);
  });
  std::string verifier = TOpenIdConnectClient::NewCodeVerifier();
  // 43 characters are what 32 bytes give in url-safe base64 without padding, and also the shortest
  // verifier that PKCE allows.
  ASSERT_EQ(verifier.size(), 43u);
  std::string code;
  ASSERT_TRUE(f.client.GetAccessCode(code, verifier));
  EXPECT_FALSE(code.empty());

  // Bound before the browser opened, on the loopback address only.
  EXPECT_EQ(listenersWhileBrowsing, std::vector<std::string>{"0100007F:" + [&] {
              char h[8];
              std::snprintf(h, sizeof h, "%04X", f.port);
              return std::string(h);
            }()});
  // The listener must be closed by the time GetAccessCode returns, or the next login could not
  // bind the port.
  EXPECT_TRUE(ListenersOfPort(f.port).empty());

  auto auth = f.idp.Requests("/protocol/openid-connect/auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].query["code_challenge"], ExpectedChallenge(verifier));
  EXPECT_EQ(auth[0].query["code_challenge_method"], "S256");
  EXPECT_EQ(auth[0].query["redirect_uri"], f.RedirectUri());
  EXPECT_EQ(auth[0].query["scope"], "openid");
  const std::string& state = auth[0].query["state"];
  // The state is 40 lower-case hex digits; ListenOAuth2CodeStateTakesTheStateOfTheLastRequest cuts
  // it out of the URL by this length.
  EXPECT_EQ(state.size(), 40u);
  EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(f.browser.CallbackAnswer(), DefaultUserAgentMessage());
  EXPECT_EQ(f.browser.CallbackContentType(), "text/html; charset=utf-8");

  Json token = f.client.ExchangeCodeForToken(code, verifier);
  ASSERT_TRUE(token.contains("id_token")) << token.dump();
  auto posted = f.idp.Requests("/protocol/openid-connect/token");
  ASSERT_EQ(posted.size(), 1u);
  // Cutting at "&code=" checks that the grant type comes first and that no other field precedes
  // the code.
  EXPECT_EQ(posted[0].body.substr(0, posted[0].body.find("&code=")), "grant_type=authorization_code");
  EXPECT_NE(posted[0].body.find("&code_verifier=" + verifier + "&client_id="), std::string::npos);
  // With a verifier the secret stays out of the request although it is configured.
  EXPECT_EQ(posted[0].form.count("client_secret"), 0u);

  Json claims;
  // Starts at a value that is no success, so a result left unset would be noticed.
  int rc = -1;
  EXPECT_TRUE(f.client.ValidateToken(token["id_token"].get<std::string>(), claims, &rc));
  EXPECT_EQ(JwtResultName(rc), "jwtValid");
  EXPECT_EQ(claims["preferred_username"], "alice");

  std::string access = token["access_token"].get<std::string>();
  Json info = f.client.UserInfo(access);
  EXPECT_EQ(info["preferred_username"], "alice");
  EXPECT_EQ(f.idp.Requests("/userinfo").at(0).authorization, "Bearer " + access);
  EXPECT_EQ(f.client.Introspect(access)["active"], true);

  // One use per code.
  EXPECT_EQ(f.client.ExchangeCodeForToken(code, verifier)["error"], "invalid_grant");
}

// The counterpart to the PKCE flow: with no verifier the request carries no challenge, and the
// client proves itself by its secret in the exchange.
TEST(OidcFlow, WithoutVerifierTheSecretIsSentAndNoChallenge) {
  Flow f;
  std::string code;
  ASSERT_TRUE(f.client.GetAccessCode(code));
  EXPECT_EQ(f.idp.Requests("/auth").at(0).query.count("code_challenge"), 0u);
  Json token = f.client.ExchangeCodeForToken(code);
  EXPECT_TRUE(token.contains("access_token")) << token.dump();
  std::string body = f.idp.Requests("/token").at(0).body;
  EXPECT_NE(body.find("&client_secret=s3cret&client_id=zarn-client&redirect_uri="), std::string::npos);
}

// The challenge belongs to the first verifier and the exchange sends a second one, so the provider
// finds that they do not match. The refusal comes back as a document and not as an exception.
TEST(OidcFlow, WrongVerifierIsRefusedByTheProvider) {
  Flow f;
  std::string code;
  ASSERT_TRUE(f.client.GetAccessCode(code, TOpenIdConnectClient::NewCodeVerifier()));
  Json answer = f.client.ExchangeCodeForToken(code, TOpenIdConnectClient::NewCodeVerifier());
  EXPECT_EQ(answer["error"], "invalid_grant");
}

struct HostileBrowserCase {
  const char* name;
  ScriptedBrowser::Mode mode;
  // Seconds to wait for the callback. Only the case without any callback has to run into it, so it
  // is set to 1 there to keep the test short.
  int timeout;
};

class OidcHostileBrowser : public testing::TestWithParam<HostileBrowserCase> {};

TEST_P(OidcHostileBrowser, GivesNoCode) {
  Flow f(GetParam().mode);
  TOpenIdConnectSettings s = f.client.Settings();
  s.callback_timeout = GetParam().timeout;
  f.client.SetSettings(s);
  // Filled beforehand to show that a failed call clears the output; a caller must not mistake an
  // old code for a new one.
  std::string code = "left over";
  EXPECT_FALSE(f.client.GetAccessCode(code, TOpenIdConnectClient::NewCodeVerifier()));
  EXPECT_EQ(code, "");
  // The failure comes after the browser was opened, but before anything is sent to the token
  // endpoint.
  EXPECT_EQ(f.browser.Calls(), 1);
  EXPECT_TRUE(f.idp.Requests("/token").empty());
  EXPECT_TRUE(ListenersOfPort(f.port).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, OidcHostileBrowser,
                         testing::Values(HostileBrowserCase{"TamperedState", ScriptedBrowser::Mode::kTamperState, 10},
                                         HostileBrowserCase{"DroppedCode", ScriptedBrowser::Mode::kDropCode, 10},
                                         HostileBrowserCase{"StrayRequestFirst", ScriptedBrowser::Mode::kStrayFirst, 10},
                                         HostileBrowserCase{"NoCallbackTimesOut", ScriptedBrowser::Mode::kNothing, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

class OidcBusyPort : public testing::TestWithParam<const char*> {};

// Another socket holds the port, on the loopback address or on the wildcard one; both collide with
// the client's own bind. The client must notice before it opens the browser, or the code would be
// delivered to the other listener.
TEST_P(OidcBusyPort, FailsWithoutOpeningTheBrowser) {
  Flow f;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(f.port));
  inet_pton(AF_INET, GetParam(), &a.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  std::string code;
  EXPECT_FALSE(f.client.GetAccessCode(code, TOpenIdConnectClient::NewCodeVerifier()));
  EXPECT_EQ(f.browser.Calls(), 0);
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Holders, OidcBusyPort, testing::Values("127.0.0.1", "0.0.0.0"),
                         [](const auto& info) { return std::string(info.param[0] == '1' ? "Loopback" : "Wildcard"); });

// The first call times out on purpose and leaves its state in the client. ListenOAuth2CodeState
// then waits for a callback with that state, without opening the browser again, and new settings
// in between do not lose it.
TEST(OidcFlow, ListenOAuth2CodeStateTakesTheStateOfTheLastRequest) {
  Flow f(ScriptedBrowser::Mode::kNothing);
  TOpenIdConnectSettings s = f.client.Settings();
  s.callback_timeout = 1;
  f.client.SetSettings(s);
  std::string code;
  ASSERT_FALSE(f.client.GetAccessCode(code));
  std::string sent = f.browser.Urls().at(0);
  // Skips the six characters of "state=" and takes the 40 hex digits.
  std::string state = sent.substr(sent.find("state=") + 6, 40);

  s.callback_timeout = 10;
  f.client.SetSettings(s);
  std::atomic<bool> result{false};
  std::thread listener([&] { result = f.client.ListenOAuth2CodeState(code); });
  fakes::BrowserHop hop;
  // Polls for at most about two seconds until the listener appears, since a callback sent earlier
  // would find a closed port. The code is read only after the join, when the thread no longer
  // writes it.
  for (int i = 0; i < 200 && !hop.ok; ++i) {
    if (!ListenersOfPort(f.port).empty()) hop = fakes::BrowserGet(f.RedirectUri() + "?code=abc&state=" + state);
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  listener.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(code, "abc");
}

// The local listener speaks plain HTTP on a loopback address, so an https address, an unreadable
// one and the wildcard are refused before the browser is opened.
TEST(OidcFlow, RedirectUriThatCannotBeListenedOnFails) {
  for (const char* uri : {"https://127.0.0.1:8095/callback", "not a url", "http://0.0.0.0:8095/callback"}) {
    Flow f;
    TOpenIdConnectSettings s = f.client.Settings();
    s.redirect_uri = uri;
    f.client.SetSettings(s);
    std::string code;
    EXPECT_FALSE(f.client.GetAccessCode(code)) << uri;
    EXPECT_EQ(f.browser.Calls(), 0) << uri;
  }
}

// ---- Discovery and endpoints

TEST(OidcDiscovery, IssuerWithOrWithoutSlashReachesTheSamePaths) {
  // A trailing slash must not lead to a double slash in the paths.
  for (const char* tail : {"", "/"}) {
    Flow f;
    TOpenIdConnectSettings s = f.client.Settings();
    s.issuer = f.idp.Issuer() + tail;
    // Without a key file the key has to come from the provider, which makes the certs request
    // appear in the log.
    s.issuer_cert_path.clear();
    f.client.SetSettings(s);
    EXPECT_EQ(f.client.GetTokenEndpoint(), f.idp.Issuer() + "/protocol/openid-connect/token");
    EXPECT_FALSE(f.client.FetchIssuerKey("RS256").empty());
    std::vector<std::string> paths;
    for (const auto& r : f.idp.Log()) paths.push_back(r.path);
    // The endpoint and the key are asked for separately, yet discovery is requested once: the
    // second call uses the stored document.
    EXPECT_EQ(paths, (std::vector<std::string>{"/realms/x/.well-known/openid-configuration",
                                               "/realms/x/protocol/openid-connect/certs"}))
        << "tail '" << tail << "'";
  }
}

// A failed discovery is not remembered. The first call gives an empty endpoint, the second asks
// again and succeeds, which makes two requests.
TEST(OidcDiscovery, FailedDiscoveryIsTriedAgainAtTheNextNeed) {
  Flow f;
  f.idp.FailNext("/.well-known/openid-configuration", 404, "{}");
  EXPECT_EQ(f.client.GetUserinfoEndpoint(), "");
  EXPECT_EQ(f.client.GetUserinfoEndpoint(), f.idp.Issuer() + "/protocol/openid-connect/userinfo");
  EXPECT_EQ(f.idp.Requests("/openid-configuration").size(), 2u);
}

TEST(OidcDiscovery, ConfiguredEndpointNeedsNoDiscovery) {
  Flow f;
  TOpenIdConnectSettings s = f.client.Settings();
  s.authorization_endpoint = f.idp.Issuer() + "/protocol/openid-connect/auth";
  s.token_endpoint = f.idp.Issuer() + "/protocol/openid-connect/token";
  f.client.SetSettings(s);
  std::string code;
  // A fixed verifier of 52 characters, given again at the exchange so that it matches the
  // challenge.
  ASSERT_TRUE(f.client.GetAccessCode(code, "v-" + std::string(50, 'a')));
  EXPECT_TRUE(f.client.ExchangeCodeForToken(code, "v-" + std::string(50, 'a')).contains("id_token"));
  EXPECT_TRUE(f.idp.Requests("/openid-configuration").empty());
}

TEST(OidcDiscovery, NoIssuerAndNoEndpointRaises) {
  TOpenIdConnectClient client;
  std::string code;
  try {
    client.GetAccessCode(code);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    // The message ends in a blank because the issuer, which is appended to it, is empty.
    EXPECT_STREQ(e.what(), "Unable to get authorization_endpoint from issuer ");
  }
}

// Six threads need the discovery document at the same time, three for each endpoint. One request
// in the log means that the others waited for the first instead of fetching their own.
TEST(OidcDiscovery, ConcurrentAccessorsDiscoverOnce) {
  Flow f;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes to a slot of its own and the vector never
  // moves.
  std::vector<std::string> got(6);
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = i % 2 ? f.client.GetTokenEndpoint() : f.client.GetUserinfoEndpoint(); });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_FALSE(got[i].empty());
  EXPECT_EQ(f.idp.Requests("/openid-configuration").size(), 1u);
}

TEST(OidcRequests, ErrorAnswersComeBackAsDocuments) {
  Flow f;
  // Applies to the next request only. A body that is not JSON becomes an empty object, while the
  // second call reaches the provider itself and passes on its JSON error.
  f.idp.FailNext("/protocol/openid-connect/userinfo", 503, "<html>down</html>");
  Json down = f.client.UserInfo("whatever");
  EXPECT_TRUE(down.is_object() && down.empty());
  EXPECT_EQ(f.client.UserInfo("whatever")["error"], "invalid_token");
  EXPECT_EQ(f.client.Introspect("whatever")["active"], false);
}

TEST(OidcRequests, GoThroughTheProxySetting) {
  // A proxy that reads one request head and refuses it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in the address is still 0, so the kernel chooses one; getsockname reads it back for
  // the proxy setting.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string head;
  std::thread proxy([&] {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[1024];
    // The head may arrive in pieces, so reading goes on until its blank line or the end of the
    // connection.
    for (ssize_t n; head.find("\r\n\r\n") == std::string::npos && (n = read(c, buf, sizeof buf)) > 0;)
      head.append(buf, static_cast<size_t>(n));
    const char answer[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    (void)!write(c, answer, sizeof answer - 1);
    close(c);
  });
  TOpenIdConnectClient client;
  TOpenIdConnectSettings s;
  s.issuer = "http://127.0.0.1:1/realms/x";
  s.http_proxy = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  client.SetSettings(s);
  // The refusal by the proxy counts as a failed discovery and gives an empty endpoint, not an
  // exception.
  EXPECT_EQ(client.GetTokenEndpoint(), "");
  // The join comes first because the thread writes head, which is compared below.
  proxy.join();
  close(fd);
  // Cuts at the second blank, leaving method and target. CONNECT is expected although the issuer
  // is a plain http address, so such requests are tunnelled too.
  EXPECT_EQ(head.substr(0, head.find(' ', head.find(' ') + 1)), "CONNECT 127.0.0.1:1") << head;
}

struct TlsCase {
  const char* name;
  std::string verifyCert;  // "<ca>" is the test CA
  bool works;
};

class OidcTls : public testing::TestWithParam<TlsCase> {};

TEST_P(OidcTls, VerifyCertRules) {
  fakes::FakeTlsOptions tls{Pki().serverCert, Pki().serverKey, ""};
  FakeIdpOptions o;
  // The options keep a pointer, so tls is declared before the provider and outlives it.
  o.tls = &tls;
  FakeIdp idp(o);
  TOpenIdConnectClient client;
  TOpenIdConnectSettings s;
  s.issuer = idp.Issuer();
  // The path of the CA file is known only when the test runs, after the parameters were built, so
  // the table holds a marker for it.
  s.verify_cert = GetParam().verifyCert == "<ca>" ? Pki().caCert : GetParam().verifyCert;
  client.SetSettings(s);
  if (GetParam().works) {
    EXPECT_FALSE(client.FetchIssuerKey("RS256").empty());
  } else {
    EXPECT_THROW(client.FetchIssuerKey("RS256"), std::exception);
    // The connection is given up during the handshake, so no request, and nothing secret in one,
    // reaches the server.
    EXPECT_TRUE(idp.Log().empty());
  }
}

// An empty value and "TRUE" both keep verification on, and the test CA is unknown to the system. A
// path names the CA to accept, while "0" and "false" turn the check off.
INSTANTIATE_TEST_SUITE_P(Values, OidcTls,
                         testing::Values(TlsCase{"Empty", "", false}, TlsCase{"True", "TRUE", false},
                                         TlsCase{"TestCa", "<ca>", true}, TlsCase{"Zero", "0", true},
                                         TlsCase{"False", "false", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Tokens

struct TokenCase {
  const char* name;
  // A function and not a finished token, because the token needs the issuer address and the key of
  // the provider started by the test.
  std::function<std::string(const FakeIdp&)> make;
  int expected;
};

class OidcHostileToken : public testing::TestWithParam<TokenCase> {};

TEST_P(OidcHostileToken, IsRefusedWithItsClaims) {
  FakeIdp idp;
  TOpenIdConnectClient client;
  TOpenIdConnectSettings s;
  s.issuer = idp.Issuer();
  s.client_id = idp.Options().clientId;
  client.SetSettings(s);
  Json claims;
  int rc = -1;
  EXPECT_FALSE(client.ValidateToken(GetParam().make(idp), claims, &rc));
  EXPECT_EQ(JwtResultName(rc), JwtResultName(GetParam().expected));
  // A refused token still hands out its claims once it could be parsed. Callers must therefore go
  // by the result, never by whether claims were filled in.
  if (GetParam().expected != jwtWrongFormat) {
    EXPECT_EQ(claims["sub"], "user-alice");
  }
}

// A null value removes the claim, which is how the case without expiry is made; any other value
// replaces it.
ojson With(ojson claims, const char* key, ojson value) {
  if (value.is_null()) claims.erase(key);
  else claims[key] = std::move(value);
  return claims;
}

// Token times are whole seconds, while the clock counts milliseconds.
int64_t Now() { return platform::CurrentClock().UnixMs() / 1000; }

// Each case spoils one thing in an otherwise valid token, so the expected result names the check
// that stopped it. The HS256 case is signed with the public modulus as its secret; it must fail on
// the algorithm, before its matching signature could count.
INSTANTIATE_TEST_SUITE_P(
    Cases, OidcHostileToken,
    testing::Values(
        TokenCase{"AlgNone", [](const FakeIdp& i) { return i.UnsignedToken(i.IdClaims()); }, jwtInvalidAlgorithm},
        TokenCase{"Hs256KeyedWithModulus", [](const FakeIdp& i) { return i.Hs256WithModulus(i.IdClaims()); },
                  jwtInvalidAlgorithm},
        TokenCase{"Expired",
                  [](const FakeIdp& i) { return i.SignRs256(With(i.IdClaims(), "exp", Now() - 120)); }, jwtExpired},
        TokenCase{"NoExpiry", [](const FakeIdp& i) { return i.SignRs256(With(i.IdClaims(), "exp", nullptr)); },
                  jwtMissingClaim},
        TokenCase{"NotYetValid",
                  [](const FakeIdp& i) { return i.SignRs256(With(i.IdClaims(), "nbf", Now() + 3600)); },
                  jwtNotBeforeFailed},
        TokenCase{"WrongAudience",
                  [](const FakeIdp& i) { return i.SignRs256(With(i.IdClaims(), "aud", ojson::array({"other"}))); },
                  jwtUnknownAudience},
        TokenCase{"WrongIssuer",
                  [](const FakeIdp& i) { return i.SignRs256(With(i.IdClaims(), "iss", "http://evil.invalid/x")); },
                  jwtInvalidIssuer},
        TokenCase{"OtherKid",
                  [](const FakeIdp& i) { return i.SignRs256(i.IdClaims(), {{"kid", "another"}}); },
                  jwtInvalidSignature},
        TokenCase{"ChangedPayloadByte",
                  [](const FakeIdp& i) {
                    ojson claims = i.IdClaims();
                    std::string t = i.SignRs256(claims);
                    // One letter differs from "alice", so the claims stay well formed and only the
                    // signature can reveal the change.
                    claims["preferred_username"] = "alicf";
                    size_t d1 = t.find('.'), d2 = t.rfind('.');
                    // Keeps the old header with its dot and, from the last dot on, the old
                    // signature around the new payload.
                    return t.substr(0, d1 + 1) + B64Url(claims.dump()) + t.substr(d2);
                  },
                  jwtInvalidSignature},
        TokenCase{"NotAToken", [](const FakeIdp&) { return std::string("abc.def"); }, jwtWrongFormat}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OidcToken, LeewayAndAudienceListAreAccepted) {
  FakeIdp idp;
  TOpenIdConnectClient client;
  TOpenIdConnectSettings s;
  s.issuer = idp.Issuer();
  s.client_id = idp.Options().clientId;
  client.SetSettings(s);
  Json claims;
  // Ten seconds past the expiry is still accepted, whereas the "Expired" case at 120 seconds is
  // not.
  ojson c = With(idp.IdClaims(), "exp", Now() - 10);
  // For an audience list it is enough that the client's id is one of the entries.
  c["aud"] = {"account", idp.Options().clientId};
  EXPECT_TRUE(client.ValidateToken(idp.SignRs256(c), claims));
}

// The key file may hold a JWK or a PEM public key. No issuer is set, and the empty log proves that
// the provider was not asked.
TEST(OidcToken, KeyFromIssuerCertPathInEachForm) {
  FakeIdp idp;
  test::TempDir dir;
  test::WriteFile(dir / "key.json", idp.Jwk().dump());
  test::WriteFile(dir / "key.pem", idp.PublicKeyPem());
  for (const char* file : {"key.json", "key.pem"}) {
    TOpenIdConnectClient client;
    TOpenIdConnectSettings s;
    s.issuer_cert_path = dir / file;
    client.SetSettings(s);
    Json claims;
    EXPECT_TRUE(client.ValidateToken(idp.SignRs256(idp.IdClaims()), claims)) << file;
  }
  EXPECT_TRUE(idp.Log().empty());
}

TEST(OidcToken, NoUsableIssuerKeyRaises) {
  FakeIdp idp;
  TOpenIdConnectClient client;
  TOpenIdConnectSettings s;
  s.issuer = idp.Issuer();
  client.SetSettings(s);
  std::string token = idp.SignRs256(idp.IdClaims());
  Json claims;
  // Both keys are the right one with a single field changed: another algorithm, or meant for
  // encryption. If the client ignored these fields, the token would validate and no exception
  // would come.
  ojson rs384 = idp.Jwk();
  rs384["alg"] = "RS384";
  ojson enc = idp.Jwk();
  enc["use"] = "enc";
  // An empty key list and a list of unsuitable keys must end in the same exception, not in a plain
  // false.
  for (const ojson& keys : {ojson::array(), ojson::array({rs384, enc})}) {
    idp.SetJwks(keys);
    try {
      client.ValidateToken(token, claims);
      ADD_FAILURE() << "no exception for " << keys.dump();
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Openid token validation: invalid Cert from issuer");
    }
  }
  // The body of the failed answer becomes part of the message. The earlier rounds left no key
  // behind, so the client asks again here.
  idp.FailNext("/protocol/openid-connect/certs", 500, "broken");
  try {
    client.ValidateToken(token, claims);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Uable to get issuer cert: broken");
  }
}

// An unsigned token is accepted, so jwtValid from this function speaks only for the format. Its
// content must not decide about access.
TEST(OidcToken, UnsafeParseReadsWithoutChecking) {
  FakeIdp idp;
  Json content;
  EXPECT_EQ(JwtUnsafeParse(idp.UnsignedToken(idp.IdClaims()), content), jwtValid);
  EXPECT_EQ(content["preferred_username"], "alice");
  for (const char* bad : {"", "a.b", "e30.bm90IGpzb24.", "!!.e30.x"}) {
    EXPECT_NE(JwtUnsafeParse(bad, content), jwtValid) << bad;
    // Content held the claims of the good token before; a failed parse has to clear them.
    EXPECT_TRUE(content.empty());
  }
}

TEST(OidcToken, VerifierAndChallengeShapes) {
  std::string a = TOpenIdConnectClient::NewCodeVerifier(), b = TOpenIdConnectClient::NewCodeVerifier();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  // RFC 7636 appendix B.
  EXPECT_EQ(TOpenIdConnectClient::BuildCodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// ---- Settings

TEST(OidcSettings, DefaultsAndPage) {
  TOpenIdConnectClient client;
  Json doc = client.SettingsAsJson();
  EXPECT_EQ(doc["scope"], "openid");
  EXPECT_EQ(doc["redirect_uri"], "http://127.0.0.1:8095/callback");
  EXPECT_EQ(doc["username_key"], "preferred_username");
  EXPECT_EQ(doc["callback_timeout"], 60);
  // The document and the published list must have the same size, so a setting added to only one of
  // them fails here.
  EXPECT_EQ(doc.size(), TOpenIdConnectClient::PublishedSettings().size());
  std::string page = doc["useragent_message"].get<std::string>();
  EXPECT_EQ(page.substr(0, 14), "<html><body>\r\n");
  // Together with the checks of the first 14 and the last 40 characters, the six line ends pin the
  // shape of the page without repeating its text.
  EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 6);
  EXPECT_EQ(page.substr(page.size() - 40), "You can close this window.</body></html>");
}

TEST(OidcSettings, LoadFromIniJsonAndByName) {
  test::TempDir dir;
  // The issuer under [global] must be ignored, since only the [openid] section is read by default.
  // Names match in any case.
  test::WriteFile(dir / "zarn-get.ini",
                  "[global]\nissuer=http://wrong\n[openid]\nISSUER=https://idp/realms/x\nclient_id=c1\n"
                  "callback_timeout=5\n");
  // A number given as text is converted, and an unknown name is skipped without failing the load.
  test::WriteFile(dir / "oidc.json", R"({"client_id": "c2", "Callback_Timeout": "7", "unknown": 1})");
  TOpenIdConnectClient client;
  ASSERT_TRUE(client.LoadFromFile(dir / "zarn-get.ini"));
  EXPECT_EQ(client.Settings().issuer, "https://idp/realms/x");
  EXPECT_EQ(client.Settings().client_id, "c1");
  EXPECT_EQ(client.Settings().callback_timeout, 5);
  // A name absent from the file keeps its default.
  EXPECT_EQ(client.Settings().scope, "openid");
  ASSERT_TRUE(client.LoadFromFile(dir / "oidc.json"));
  EXPECT_EQ(client.Settings().client_id, "c2");
  EXPECT_EQ(client.Settings().callback_timeout, 7);
  // A missing section is reported as failure, just like a missing file.
  EXPECT_FALSE(client.LoadFromFile(dir / "zarn-get.ini", "nosuchsection"));
  EXPECT_FALSE(client.LoadFromFile(dir / "missing.json"));

  EXPECT_TRUE(client.SetSetting("REDIRECT_URI", "http://127.0.0.1:9/cb"));
  Json v;
  EXPECT_TRUE(client.GetSetting("redirect_uri", v));
  EXPECT_EQ(v, "http://127.0.0.1:9/cb");
  // Text that is no number is refused, as are an unknown name and a JSON document that is not an
  // object.
  EXPECT_FALSE(client.SetSetting("callback_timeout", "soon"));
  EXPECT_FALSE(client.SetSetting("no_such", "x"));
  EXPECT_FALSE(client.LoadFromJson(Json::array()));
}

TEST(OidcBrowser, EndSessionOpensTheDiscoveredEndpoint) {
  Flow f(ScriptedBrowser::Mode::kNothing);
  EXPECT_TRUE(f.client.OpenEndSession());
  EXPECT_EQ(f.browser.Urls(), std::vector<std::string>{f.idp.Issuer() + "/protocol/openid-connect/logout"});
}

// The address is handed on to the system, so only the two web schemes pass. The text with a
// leading dash could otherwise be read as an option by the program that opens it.
TEST(OidcBrowser, OnlyHttpAndHttpsAreOpened) {
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "-x http://a", "ftp://host/x", ""})
    EXPECT_FALSE(OpenUrlInBrowser(url)) << url;
}

TEST(OidcListener, QueryParamsAreDecoded) {
  // The first of two equal names wins, a plus sign becomes a blank, and a name without a value is
  // still present. An empty state can thus be told from a missing one by count.
  TQueryParams p = ParseQueryParams("code=a%2Fb+c&state=&x&code=second");
  EXPECT_EQ(p["code"], "a/b c");
  EXPECT_EQ(p.count("state"), 1u);
  EXPECT_EQ(p.count("x"), 1u);
}

}  // namespace
}  // namespace zarn
