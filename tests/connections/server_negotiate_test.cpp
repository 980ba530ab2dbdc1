/*
 * Tests the Negotiate log-on without a KDC: a stub makes and judges the tokens, while the HTTP
 * requests still go through the real transport to the fake server. A scope object installs the
 * stub for the whole process and takes it out again, so the stub has to be declared before the
 * scope. What the stub recorded shows which SPN and credentials the connection chose, and its
 * verdict on the final token decides the log-on. The last test uses no stub: it logs on with known
 * secrets at trace level, closes the logs and searches the files for them.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <sstream>

#include "core/jynlogging.h"
#include "connections/http_transport.h"
#include "core/log_family.h"
#include "tests/connections/server_fixture.h"

namespace zarn {
namespace {

using servertest::Connect;
using servertest::kPassword;
using servertest::NewFake;

// The plugin's transport for requests, with Negotiate tokens of its own: it
// sends "stub-token" and takes "stub-final" as the server's proof.
class StubNegotiate : public IHttpTransport {
 public:
  THttpTransportResult Perform(const THttpTransportRequest& rq, const THttpTransportCallbacks& cb) override {
    return real.Perform(rq, cb);
  }
  std::unique_ptr<IHttpTransportClient> NewClient() override { return real.NewClient(); }
  std::unique_ptr<INegotiateSession> NewNegotiateSession(const std::string& spn, const std::string& user,
                                                         const std::string& password) override {
    // Recorded once per session created, so the size of these lists also counts the sessions.
    spns.push_back(spn);
    users.push_back(user);
    passwords.push_back(password);
    return std::make_unique<Session>(*this);
  }
  // Taken when the stub is built, hence before a NegotiateScope installs the stub, so forwarded
  // requests go to the transport that was there before.
  IHttpTransport& real = HttpTransport();
  std::vector<std::string> spns, users, passwords, finals;
  bool fail = false;

 private:
  // Holds a reference to the stub, which must therefore outlive every session it hands out.
  struct Session : INegotiateSession {
    explicit Session(StubNegotiate& o) : owner(o) {}
    // The server's token is ignored and each call gives the same one. With fail set it returns
    // false and a reason, as when there are no tickets.
    bool Next(const std::string&, std::string& token, std::string& error) override {
      if (owner.fail) {
        error = "no credentials cache";
        return false;
      }
      token = "stub-token";
      return true;
    }
    bool Finish(const std::string& serverToken, std::string& error) override {
      // Recorded before it is judged, so refused tokens can be seen in finals too.
      owner.finals.push_back(serverToken);
      if (serverToken == "stub-final") return true;
      error = serverToken.empty() ? "no final token" : "bad final token";
      return false;
    }
    StubNegotiate& owner;
  };
};

struct NegotiateScope {
  explicit NegotiateScope(IHttpTransport* t) { SetHttpTransport(t); }
  // Takes the stub out before it is destroyed, as locals go in reverse order of declaration.
  ~NegotiateScope() { SetHttpTransport(nullptr); }
};

// base64 of "stub-token"
const char* kStubHeader = "c3R1Yi10b2tlbg==";

TEST(serverNegotiate, KerberosLogonAnswersTheChallengeWithExplicitCredentials) {
  auto fake = NewFake();
  fake->Challenge("/api/v3/login", "Negotiate", kStubHeader);
  StubNegotiate stub;
  NegotiateScope scope(&stub);
  auto s = Connect(*fake, "admin");
  s->SetSpnDomain("EXAMPLE.TEST");
  std::string error;
  ASSERT_TRUE(s->Login(zlmKerberos, error, false, kPassword)) << error;
  ASSERT_EQ(stub.spns.size(), 1u);
  // The SPN is made of the service, the host from the URL and, after the "@", the domain set
  // above. Without a domain that last part is left out, as the next test shows.
  EXPECT_EQ(stub.spns[0], "HTTP/127.0.0.1@EXAMPLE.TEST");
  EXPECT_EQ(stub.users[0], "admin");
  EXPECT_EQ(stub.passwords[0], kPassword);
  EXPECT_EQ(fake->Log().back().Header("Authorization"), std::string("Negotiate ") + kStubHeader);
  EXPECT_EQ(stub.finals, std::vector<std::string>{"stub-final"});  // the server proved itself
  // The password lives in the session only while the request runs.
  EXPECT_FALSE(s->GetSession()->HasPassword("admin@127.0.0.1"));
  EXPECT_EQ(s->GetAuthMethod(), "kerberos");
}

TEST(serverNegotiate, SessionKerberosUsesTheDefaultCredentialsAndFailureIsFalse) {
  auto fake = NewFake();
  fake->Challenge("/api/v3/login", "Negotiate", kStubHeader);
  StubNegotiate stub;
  NegotiateScope scope(&stub);
  auto s = Connect(*fake, "admin");
  std::string error;
  ASSERT_TRUE(s->Login(zlmSessionKerberos, error)) << error;
  EXPECT_EQ(stub.spns.back(), "HTTP/127.0.0.1");
  // An empty user is how the connection asks for the default credentials.
  EXPECT_EQ(stub.users.back(), "");
  stub.fail = true;
  // A new connection, because the first one is already logged on.
  auto other = Connect(*fake, "admin");
  EXPECT_FALSE(other->Login(zlmSessionKerberos, error));
  EXPECT_EQ(other->GetAuthenticated(), 0);
}

// Mutual authentication: an answer whose final token is missing or bad fails the
// log-on with the reason, and the server's session cookie is not kept.
TEST(serverNegotiate, MissingOrBadFinalTokenFailsTheLogon) {
  StubNegotiate stub;
  NegotiateScope scope(&stub);
  for (auto final : {fakes::FakeMgmtServer::NegotiateFinal::Missing, fakes::FakeMgmtServer::NegotiateFinal::Garbage}) {
    // Each round gets its own fake and connection, so no cookie or log-on state carries over.
    auto fake = NewFake();
    fake->Challenge("/api/v3/login", "Negotiate", kStubHeader);
    fake->SetNegotiateFinal(final);
    auto s = Connect(*fake, "admin");
    std::string error;
    EXPECT_FALSE(s->Login(zlmKerberos, error, false, kPassword));
    EXPECT_EQ(error, final == fakes::FakeMgmtServer::NegotiateFinal::Missing ? "no final token" : "bad final token");
    EXPECT_EQ(s->GetAuthenticated(), 0);
    EXPECT_EQ(s->GetSession()->CookieManager().GetCookieHeaders(fake->Url() + "/"), "");
  }
}

// Joins the contents of all entries in a folder. A folder that cannot be opened gives an empty
// string, as does an empty one.
std::string ReadFolder(const std::string& dir) {
  std::string all;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::ifstream f(dir + "/" + e->d_name, std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      all += ss.str();
    }
    closedir(d);
  }
  return all;
}

TEST(serverNegotiate, SecretsNeverReachTheLog) {
  test::TempDir logs;
  std::string applied;
  SetupLogging("", "trace", "secrets", applied, logs.path());
  {
    // The inner block destroys the connections and the fake before the logs are closed, so lines
    // they write on the way out are searched as well.
    auto fake = NewFake();
    fake->AddToken("test-token", "admin");
    fake->Challenge("/api/v3/global_config", "Basic realm=\"zarn\"");
    auto s = Connect(*fake);
    std::string error;
    // The results of these calls do not matter here, only what they write to the log. This one
    // carries a password and a one-time code in one string.
    s->Login(zlmPassword, error, true, std::string(kPassword) + "{123456}");
    s->Login(zlmPassword, error, true, "test-password-wrong");
    auto t = Connect(*fake);
    t->Login(zlmToken, error, false, "test-token");
    // The challenge on global_config asks for Basic credentials; this stores them under user@host
    // for that request.
    t->GetSession()->SetPassword("admin@127.0.0.1", kPassword);
    Json doc;
    t->JsonGetDV(doc, "api/v3/global_config");
    t->Logout();
  }
  // The files have to be closed before they are read, or buffered lines could be missed.
  CloseLogs();
  SetupLogging("", "", "secrets", applied, logs.path());
  std::string text = ReadFolder(logs.path());
  // Guards the searches below, which would also pass on an empty log.
  EXPECT_NE(text.find("TZarnServer.HttpRequest"), std::string::npos);
  // Covers the wrong password as well, since that one begins with the same text.
  EXPECT_EQ(text.find("test-password"), std::string::npos);
  EXPECT_EQ(text.find("test-token"), std::string::npos);
  EXPECT_EQ(text.find("123456"), std::string::npos);
}

}  // namespace
}  // namespace zarn
