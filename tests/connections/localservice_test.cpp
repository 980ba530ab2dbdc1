/*
 * Checks the client side of the local agent service: how it obtains and decrypts a token, logs a
 * user on, trusts the service's certificate and handles bad answers. Each exchange sends a new
 * secret, and the token comes back encrypted under a key derived from it, either in the reply or
 * in a file that the reply names. Most of the tests start a fake service, point the port setting
 * at it, call the client and then compare its result with the fake's log. Helpers at the top build
 * the same cipher text independently, through the openssl command line or directly in libcrypto.
 * Settings and hooks are global, so what a test changes must be put back.
 */
#include <gtest/gtest.h>

#include "connections/local_service.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "connections/local_service_api.h"
#include "connections/uopenidconnect.h"
#include "core/zarn_settings.h"
#include "crypto/openssl_util.h"
#include "tests/connections/localservice_fixture.h"
#include "tests/fakes/fake_agent_service.h"
#include "tests/fakes/fake_idp.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

using fakes::FakeAgentOptions;
using fakes::FakeAgentService;
using fakes::FakeFault;
using fakes::FakeTokenForm;
using test::LocalServiceSettings;

// Returns what the command writes to standard output, byte for byte, so binary cipher text
// survives. The exit status is dropped: a command that fails shows up as missing output. The text
// goes to the shell as it stands, so quoting is up to the caller.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// Two digits make one byte, so "0a0b" gives 0x0a 0x0b. An odd last digit is ignored, and a pair
// that does not start with a number makes std::stoi throw.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The cipher as the openssl command line computes it, independent of our code.
std::string OpensslEncrypt(const std::string& secret, const std::string& plain, const std::string& ivHex) {
  // The kdf command prints the key as hex pairs with colons between them, while -K wants plain
  // digits; tr removes the colons and the line end, leaving 64 digits for 32 bytes.
  std::string key = Shell("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:" + secret +
                          " -kdfopt salt:qelo -kdfopt iter:10000 PBKDF2 | tr -d ':\\n'");
  std::string cipher = Shell("printf '%s' '" + plain + "' | openssl enc -aes-256-cbc -K " + key + " -iv " + ivHex);
  // The IV goes first, then the cipher text. For "tok123" that is 16 bytes of IV and one block,
  // the six characters being padded with ten bytes of 0x0a.
  return Unhex(ivHex) + cipher;
}

// One block under the secret's key without padding: decrypts to `block`.
std::string RawBlock(const std::string& secret, const std::string& block) {
  // Salt, rounds and digest must match those of OpensslEncrypt, or the client would derive another
  // key and the block would not decrypt to the chosen bytes.
  unsigned char key[32];
  PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>("qelo"), 4,
                    10000, EVP_sha256(), 32, key);
  std::string iv(16, '\x11'), out(32, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, reinterpret_cast<const unsigned char*>(iv.data()));
  // Without padding the block reaches the decrypter exactly as given, which is how a test can
  // choose its last bytes. It must be a whole 16 bytes; the update then writes it all, and no
  // final step is needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(block.data()), static_cast<int>(block.size()));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n));
  return iv + out;
}

// Holds no fake service, since the tests need different ones. A test that starts one has to call
// UsePort before its first request. The directory comes first because settings creates its public
// folder inside it.
class LocalServiceTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  LocalServiceSettings settings{dir / "public"};
};

TEST_F(LocalServiceTest, UriUsesLoopbackPortAndSchemeOfTheSettings) {
  ZarnSettings().ZarnservicePort = 8088;
  EXPECT_EQ(LocalServiceUri("events.json?max_events_count=1"), "https://127.0.0.1:8088/events.json?max_events_count=1");
  // The URI is built from the settings at each call, so the change shows at once. It affects the
  // scheme and nothing else.
  ZarnSettings().DisableTLS = true;
  EXPECT_EQ(LocalServiceUri("ping"), "http://127.0.0.1:8088/ping");
}

TEST_F(LocalServiceTest, KnownAnswerOfTheTokenCipher) {
  const std::string iv = "000102030405060708090a0b0c0d0e0f";
  EXPECT_EQ(DecryptLocalServiceToken("S", OpensslEncrypt("S", "tok123", iv)), "tok123");

  // The same bytes made for the secret the client really sent.
  FakeAgentService fake(FakeAgentOptions::Tls(settings.publicDir));
  settings.UsePort(fake.Port());
  // The token that the fake would issue is ignored, so the expected value can come only from
  // decrypting these bytes with the secret that the client sent.
  fake.SetTokenEncrypter([&](const std::string& secret, const std::string&) { return OpensslEncrypt(secret, "tok123", iv); });
  EXPECT_EQ(GetLocalServiceToken(), "tok123");
}

TEST_F(LocalServiceTest, TokenExchangeInBothReplyForms) {
  ::mkdir((dir / "tokens").c_str(), 0700);
  FakeAgentOptions o = FakeAgentOptions::Tls(settings.publicDir);
  o.tokenDir = dir / "tokens";
  FakeAgentService fake(o);
  settings.UsePort(fake.Port());
  struct Case {
    FakeTokenForm form;
    const char* name;
  } cases[] = {{FakeTokenForm::Inline, "inline"}, {FakeTokenForm::File, "file"}, {FakeTokenForm::FileAndInline, "both"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.SetTokenForm(c.form);
    // A different token for each form, so that one left over from the round before cannot pass.
    fake.SetIssuedToken(std::string("tok-") + c.name);
    EXPECT_EQ(GetLocalServiceToken(), std::string("tok-") + c.name);  // never the inline one beside a file
  }
  // Every token file was deleted once read.
  EXPECT_TRUE(test::Lines(Shell("ls " + (dir / "tokens"))).empty());
  auto req = fake.LogOf("localtoken").at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  // There is no bearer token yet at this point, so the exchange itself goes out with Basic
  // credentials.
  EXPECT_EQ(req.Header("Authorization").rfind("Basic ", 0), 0u);
}

TEST_F(LocalServiceTest, SecretIsFreshAndStrongForEachExchange) {
  FakeAgentService fake(FakeAgentOptions::Tls(settings.publicDir));
  settings.UsePort(fake.Port());
  GetLocalServiceToken();
  GetLocalServiceToken();
  // The secret feeds the key that protects the token, so it must not be reused between exchanges.
  // Both are 64 characters long and hold at least one digit and one capital.
  auto secrets = fake.Secrets();
  ASSERT_EQ(secrets.size(), 2u);
  EXPECT_NE(secrets[0], secrets[1]);
  for (const auto& s : secrets) {
    EXPECT_EQ(s.size(), 64u);
    EXPECT_NE(s.find_first_of("0123456789"), std::string::npos);
    EXPECT_NE(s.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
  }
}

TEST_F(LocalServiceTest, LoginSendsCredentialsAndReturnsGroups) {
  FakeAgentService fake(FakeAgentOptions::Tls(settings.publicDir));
  settings.UsePort(fake.Port());
  fake.AddUser("alice", "pw", {"admins", "users"});
  fake.SetIssuedToken("tok-login");
  std::vector<std::string> groups;
  EXPECT_EQ(GetLocalServiceTokenWithLogin("alice", "pw", &groups), "tok-login");
  EXPECT_EQ(groups, (std::vector<std::string>{"admins", "users"}));
  try {
    // Refused credentials come out as an exception that carries the status, not as an empty token.
    GetLocalServiceTokenWithLogin("alice", "wrong", &groups);
    FAIL();
  } catch (const EHTTPException& e) {
    EXPECT_EQ(e.Response.StatusCode, 401);
  }
}

TEST_F(LocalServiceTest, OAuthLoginUsesTheIdTokenAndSendsNothingWhenTheLogonFails) {
  FakeAgentService fake(FakeAgentOptions::Tls(settings.publicDir));
  settings.UsePort(fake.Port());
  ZarnSettings().ServiceAuthType = "oauth_pkce";
  // The ID token is registered as bob's password. As the login below passes an empty password, it
  // succeeds only if the client sends the ID token in its place.
  fake.AddUser("bob", "id-token-1", {});
  fake.SetIssuedToken("tok-oidc");
  SetOpenIdAuthAccessTokenProvider([](std::string& id, std::string& access) {
    id = "id-token-1";
    access = "access-1";
    return true;
  });
  EXPECT_EQ(GetLocalServiceTokenWithLogin("bob", ""), "tok-oidc");
  SetOpenIdAuthAccessTokenProvider([](std::string&, std::string&) { return false; });
  // Clears away the successful login, so an empty log proves that the failed logon sent nothing.
  // The caller gets an empty token rather than an exception.
  fake.ClearLog();
  EXPECT_EQ(GetLocalServiceTokenWithLogin("bob", ""), "");
  EXPECT_TRUE(fake.Log().empty());
  // The provider is global. Left in place, it would answer for later tests, among them the one
  // below that needs the browser flow.
  SetOpenIdAuthAccessTokenProvider({});
}

// No provider installed: the [openid] section of the settings file drives the
// browser log-on, and the provider's signed ID token is what the service gets.
TEST_F(LocalServiceTest, OAuthLoginRunsTheBrowserFlowOfTheOpenIdSection) {
  fakes::FakeIdp idp;
  const std::string ini = dir / "zarn-get.ini";
  test::WriteFile(ini, "[openid]\nissuer=" + idp.Issuer() + "\nclient_id=" + idp.Options().clientId +
                           "\nredirect_uri=http://127.0.0.1:" + std::to_string(fakes::FreeLoopbackPort()) +
                           "/callback\ncallback_timeout=10\n");
  // LocalServiceSettings does not save this field, so the test keeps the old value and puts it
  // back at the end.
  const std::string savedIni = ZarnSettings().IniFilename;
  ZarnSettings().IniFilename = ini;
  for (auto mode : {fakes::ScriptedBrowser::Mode::kFollow, fakes::ScriptedBrowser::Mode::kTamperState}) {
    fakes::ScriptedBrowser browser(mode);
    // The opener refers to a browser that lives for one round of the loop, so it is removed right
    // after the call, before that object goes.
    SetDefaultBrowserOpener([&](const std::string& url) { return browser(url); });
    idp.ClearLog();
    std::string id, access;
    bool got = GetOpenIdAuthAccessToken(id, access);
    SetDefaultBrowserOpener(nullptr);
    // A callback whose state does not match the request ends the flow early: no tokens are
    // returned, and the code is not exchanged at the token endpoint.
    if (mode == fakes::ScriptedBrowser::Mode::kTamperState) {
      EXPECT_FALSE(got);
      EXPECT_TRUE(idp.Requests("/protocol/openid-connect/token").empty());
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_FALSE(access.empty());
    // A separate client that knows just the issuer and the client id checks the ID token, so
    // nothing kept from the flow can help it pass.
    TOpenIdConnectClient check;
    TOpenIdConnectSettings cs;
    cs.issuer = idp.Issuer();
    cs.client_id = idp.Options().clientId;
    check.SetSettings(cs);
    Json claims;
    EXPECT_TRUE(check.ValidateToken(id, claims));
  }
  ZarnSettings().IniFilename = savedIni;
}

TEST_F(LocalServiceTest, TokenFileThatIsNotARegularFileIsRefusedAndLeftAlone) {
  FakeAgentService fake(FakeAgentOptions::Tls(settings.publicDir));
  settings.UsePort(fake.Port());
  const std::string victim = dir / "victim";
  test::WriteFile(victim, "precious");
  ::symlink(victim.c_str(), (dir / "link").c_str());
  ::mkdir((dir / "folder").c_str(), 0700);
  // One byte more than 64 KiB, which is too long to be accepted as a token file.
  test::WriteFile(dir / "big", std::string(64 * 1024 + 1, 'x'));
  for (const std::string& path : {dir / "link", dir / "folder", dir / "big", dir / "missing"}) {
    SCOPED_TRACE(path);
    // The inline token must not serve as a fallback: once a path is given and cannot be used, the
    // exchange fails as if there were no token.
    fake.SetTokenReply(fakes::AgentJson({{"token_filepath", path}, {"token", "ignored"}}).dump());
    try {
      GetLocalServiceToken();
      FAIL();
    } catch (const EZarnException& e) {
      EXPECT_STREQ(e.what(), "Invalid service response for GetLocalServiceToken, no token.");
    }
  }
  EXPECT_EQ(test::ReadFile(victim), "precious");
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and say nothing about whether the link is
  // still there.
  EXPECT_EQ(::lstat((dir / "link").c_str(), &st), 0);
  EXPECT_TRUE(test::FileExists(dir / "big"));
}

TEST_F(LocalServiceTest, TokenFileThatDoesNotDecryptIsKept) {
  FakeAgentService fake(FakeAgentOptions::Tls(settings.publicDir));
  settings.UsePort(fake.Port());
  // Not whole cipher blocks: fails under every key (whole blocks of junk decrypt with valid
  // padding under one random key in about 256).
  test::WriteFile(dir / "bad.bin", std::string(47, 'z'));
  fake.SetTokenReply(fakes::AgentJson({{"token_filepath", dir / "bad.bin"}}).dump());
  EXPECT_THROW(GetLocalServiceToken(), EZarnException);
  // The client deletes a token file after decrypting it, so one that failed stays where it was.
  // Here 47 bytes are 16 of IV and 31 of cipher text, one short of two blocks.
  EXPECT_TRUE(test::FileExists(dir / "bad.bin"));
}

TEST_F(LocalServiceTest, BadTokenDataRaisesTheDecryptError) {
  FakeAgentService fake(FakeAgentOptions::Tls(settings.publicDir));
  settings.UsePort(fake.Port());
  // "AAAA" decodes to 3 bytes, less than an IV. After the 16 bytes of IV, 31 bytes leave 15 and 40
  // leave 24, neither a whole number of blocks. The last case is whole, but its final byte is 0
  // where PKCS#7 padding needs 1 to 16.
  struct Case {
    const char* name;
    std::function<std::string(const std::string& secret)> bytes;
    bool rawBase64;
  } cases[] = {
      {"AAAA", [](const std::string&) { return std::string("AAAA"); }, true},
      {"not base64", [](const std::string&) { return std::string("%%%"); }, true},
      {"31 bytes", [](const std::string&) { return std::string(31, 'a'); }, false},
      {"40 bytes", [](const std::string&) { return std::string(40, 'a'); }, false},
      {"32 bytes, bad padding", [](const std::string& s) { return RawBlock(s, std::string(16, '\0')); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Raw cases put their text straight into the reply. The others clear that fixed reply first,
    // or it would hide the encrypter, which needs the client's secret to build a block under the
    // right key.
    if (c.rawBase64) {
      fake.SetTokenEncrypter({});
      fake.SetTokenReply(fakes::AgentJson({{"token", c.bytes("")}}).dump());
    } else {
      fake.SetTokenReply(std::nullopt);
      fake.SetTokenEncrypter([&](const std::string& secret, const std::string&) { return c.bytes(secret); });
    }
    try {
      GetLocalServiceToken();
      FAIL();
    } catch (const EZarnException& e) {
      EXPECT_STREQ(e.what(), "Unable to decrypt local service token");
    }
  }
  // The last byte announces two bytes of padding, but the one before it is 'a' and not 0x02. So
  // the whole padding has to be checked, not just its length.
  EXPECT_THROW(DecryptLocalServiceToken("S", RawBlock("S", std::string(15, 'a') + '\x02')), EZarnException);
}

TEST_F(LocalServiceTest, ReplyWithoutTokenIsRefused) {
  FakeAgentService fake(FakeAgentOptions::Tls(settings.publicDir));
  settings.UsePort(fake.Port());
  // A token or path of the wrong type counts as absent, like an empty one, so the caller sees the
  // same message and no JSON type error.
  for (const char* body : {"{}", "[]", "not json", R"({"token":""})", R"({"token":5})", R"({"token_filepath":7})"}) {
    SCOPED_TRACE(body);
    fake.SetTokenReply(std::string(body));
    try {
      GetLocalServiceToken();
      FAIL();
    } catch (const EZarnException& e) {
      EXPECT_STREQ(e.what(), "Invalid service response for GetLocalServiceToken, no token.");
    }
  }
}

TEST_F(LocalServiceTest, OnlyThePinnedCertificateIsTrusted) {
  const auto& pki = test::SharedPki();
  struct Case {
    const char* name;
    std::string served, key, pinned;
    bool works;
  } cases[] = {
      // Its own self-signed certificate, CN "localservice" and no IP address.
      {"own certificate", "", "", "", true},
      {"certificate of another CA", pki.serverCert, pki.serverKey, pki.selfSignedCert, false},
      // A leaf alone as anchor (partial chain), whose name is not 127.0.0.1.
      {"pinned leaf of a CA", pki.wrongHostCert, pki.wrongHostKey, pki.wrongHostCert, true},
      {"issuing CA pinned", pki.wrongHostCert, pki.wrongHostKey, pki.caCert, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgentOptions o;
    o.publicDir = settings.publicDir;
    o.certFile = c.served;
    o.keyFile = c.key;
    // A new service for each case. The pinned file is copied after this, so it replaces the fake's
    // own certificate before the client connects.
    FakeAgentService fake(o);
    settings.UsePort(fake.Port());
    // Without a pinned file, the fake's own certificate is localservice.crt.
    if (!c.pinned.empty()) Shell("cp " + c.pinned + " " + LocalServiceCertificatePath());
    if (c.works) {
      EXPECT_NO_THROW(ZARNLocalGetSO("ping"));
    } else {
      EXPECT_THROW(ZARNLocalGetSO("ping"), Exception);
      // The handshake fails before any request is sent, so the service has nothing to log.
      EXPECT_TRUE(fake.Log().empty());
    }
  }
}

TEST_F(LocalServiceTest, MissingCertificateFailsBeforeConnectingUnlessTlsIsOff) {
  FakeAgentService fake(FakeAgentOptions::Plain());
  settings.UsePort(fake.Port());
  try {
    ZARNLocalGetSO("ping");
    FAIL();
  } catch (const EZarnException& e) {
    // The message names the file looked for, which shows that the client stopped at the missing
    // certificate and not at a failed handshake with this plain HTTP service.
    EXPECT_EQ(std::string(e.what()), "Missing local service certificate " + settings.publicDir + "/localservice.crt");
  }
  EXPECT_TRUE(fake.Log().empty());
  // With TLS off no certificate is needed, and the same service now answers.
  ZarnSettings().DisableTLS = true;
  auto v = ZARNLocalGetSO("ping");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["version"], "2.6.0.0");
}

TEST_F(LocalServiceTest, RequestsCarryTheBearerAndRaiseOnErrorStatuses) {
  FakeAgentService fake(FakeAgentOptions::Tls(settings.publicDir));
  settings.UsePort(fake.Port());
  std::string token = GetLocalServiceToken();
  // The braces nest as list, object and pair, giving an array with one object in it.
  fake.SetReply("status.json", fakes::AgentJson::array({{{"package", "tis-7zip"}}}));
  Json doc;
  ASSERT_TRUE(ZARNLocalJsonGet(doc, "status.json?q=7zip", token));
  EXPECT_EQ(doc[0]["package"], "tis-7zip");
  EXPECT_EQ(fake.LogOf("status.json").at(0).Header("Authorization"), "Bearer " + token);
  EXPECT_EQ(fake.LogOf("status.json").at(0).path, "/status.json?q=7zip");

  struct Case {
    FakeFault fault;
    int status;
    // The message starts with the class of the status: 4xx is "Client ", 5xx is "Server ".
    const char* prefix;
  } cases[] = {{FakeFault::Status401, 401, "Client "}, {FakeFault::Status500, 500, "Server "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake.FailNext("status.json", c.fault);
    try {
      ZARNLocalGet("status.json", token);
      FAIL();
    } catch (const EHTTPException& e) {
      EXPECT_EQ(e.Response.StatusCode, c.status);
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
    }
  }
  // No fault is set here: the service itself turns down a token that it did not issue.
  EXPECT_THROW(ZARNLocalGet("status.json", "forged"), EHTTPException);
}

TEST_F(LocalServiceTest, MalformedAndBrokenAnswers) {
  FakeAgentService fake(FakeAgentOptions::Tls(settings.publicDir));
  settings.UsePort(fake.Port());
  std::string token = GetLocalServiceToken();
  // Served in this order, one for each request: an empty body, a broken one, then a valid object.
  // The first two give no document, but they raise nothing.
  fake.SetFeedAnswers("events.json", {"", "[{\"id\":", "{\"a\":1}"});
  EXPECT_FALSE(ZARNLocalGetSO("events.json", token));  // empty
  EXPECT_FALSE(ZARNLocalGetSO("events.json", token));  // not JSON
  Json doc = 5;
  EXPECT_TRUE(ZARNLocalJsonGet(doc, "events.json", token));
  EXPECT_EQ(doc["a"], 1);
  // A failed parse has to leave the caller's document alone, so doc still holds the object from
  // the call before.
  fake.SetFeedAnswers("events.json", {"oops"});
  EXPECT_FALSE(ZARNLocalJsonGet(doc, "events.json", token));
  EXPECT_EQ(doc["a"], 1);  // left as it was

  fake.FailNext("status.json", FakeFault::CloseMidBody);
  // A body cut short raises an exception instead of returning the part that arrived.
  EXPECT_THROW(ZARNLocalGet("status.json", token), Exception);
  // A stall beyond the time-out; 0 would mean zarnservice_timeout (1 s here).
  ZarnSettings().ZarnserviceTimeout = 1;
  // The stall lasts 4000 ms against a time-out of 1 s, so the client gives up well before the
  // service goes on.
  fake.FailNext("status.json", FakeFault::Stall, 1, 4000);
  EXPECT_THROW(ZARNLocalGet("status.json", token, "", "", 0), Exception);
}

TEST_F(LocalServiceTest, TokenExchangesFromSeveralThreads) {
  FakeAgentService fake(FakeAgentOptions::Tls(settings.publicDir));
  settings.UsePort(fake.Port());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (!GetLocalServiceToken().empty()) ++good;
    });
  for (auto& t : threads) t.join();
  // Four exchanges at once must not mix up their secrets, since a token decrypts only with the
  // secret of its own request. The counter is atomic because the threads share it, and it is read
  // after they have joined.
  EXPECT_EQ(good.load(), 4);
  EXPECT_EQ(fake.IssuedTokens().size(), 4u);
}

}  // namespace
}  // namespace zarn
