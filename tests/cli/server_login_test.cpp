// server-login, local-login and pelx-send-status run as separate zarn-get processes
// against the fake management server and the fake agent service (both in this
// process), with a scrubbed environment and a fresh base folder per run. Prompts are
// typed through a pseudo-terminal.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "tests/fakes/fake_agent_service.h"
#include "tests/fakes/fake_idp.h"
#include "tests/fakes/fake_kdc.h"
#include "tests/fakes/fake_mgmt_server.h"
#include "tests/fakes/fake_terminal.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;
using Texts = std::map<std::string, std::string>;

// Both statics are built on the first call and then shared by the rest of the process, so the
// certificates are made once. `dir` is declared first and therefore destroyed last, after the
// object whose files live in it.
const fakes::TestPki& Pki() {
  static test::TempDir dir;
  static fakes::TestPki pki = fakes::TestPki::Create(dir / "pki");
  return pki;
}

std::string ZarnGet() { return test::BinaryDir() + "/zarn-get"; }

// Each search resumes behind the text just inserted, so a `to` that itself contains `from` is not
// expanded again. `from` must not be empty, because an empty text is found at every position and
// the loop would not end.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// True when the texts appear in the text in this order.
bool HoldsInOrder(const std::string& text, const Words& parts, std::string& missing) {
  // The search position moves past each match, so two parts cannot share characters, while any
  // text may stand between them. With {"a", "b"}, "xaxb" holds and "ba" fails with `missing` set
  // to "b". An empty list holds for any text, and `missing` is written only on failure.
  size_t at = 0;
  for (const auto& p : parts) {
    size_t found = text.find(p, at);
    if (found == std::string::npos) {
      missing = p;
      return false;
    }
    at = found + p.size();
  }
  return true;
}

// A body that is not JSON, is not an object or has no otp_code gives "-", which keeps "no code
// sent" apart from an empty code in the expected lists.
std::string OtpOf(const fakes::FakeMgmtRequest& r) {
  std::optional<Json> body = TryParseJson(r.body);
  if (!body || !body->is_object() || !body->contains("otp_code")) return "-";
  return (*body)["otp_code"].get<std::string>();
}

// One run of the tool and what must be true afterwards. Rows name just the fields they care about:
// an empty text or list, or a negative `logins`, switches its check off, while `status` is
// compared each time and defaults to 0. The designated initializers must follow the order of
// declaration, so a new field has to go where existing rows still list their fields in order.
struct LoginRow {
  std::string name;
  Words args;
  Texts env = {};
  std::string input = "";
  int status = 0;
  Words outHas = {};      // in this order
  Words notInOut = {};
  // -1 leaves the count unchecked. 0 is a real expectation: the tool must give up before it sends
  // any log-on.
  int logins = -1;        // api/v3/login requests the fake saw
  Words otpCodes = {};    // otp_code of each of them, "-" for none
  std::string bearer = "";  // an Authorization every log-on carried
  std::string bearerStart = "";  // how the Authorization of the last log-on begins
  Words noHeader = {};      // header texts no request carried
  Texts ini = {};           // [global] keys afterwards, "" for absent
  // Written over the configuration file before the run, so what one row made the tool remember
  // does not reach the next one.
  std::string iniText = "[global]\n";
};

// One base folder, the fake server and the zarn-get runs against them.
class ServerLogin : public ::testing::Test {
 protected:
  // The fake is built from `options` here, so a derived fixture has to fill them before it calls
  // this. Whatever needs the fake, such as more users, tokens or scripted answers, has to come
  // after the call.
  void SetUp() override {
    fake = std::make_unique<fakes::FakeMgmtServer>(Pki(), options);
    fakes::FakeMgmtUser admin;
    admin.password = "pw";
    admin.acls = {{"admin", true}};
    fake->AddUser("admin", admin);
    fakes::FakeMgmtUser otp;
    otp.password = "pw";
    otp.otpCode = "123456";
    fake->AddUser("otp", otp);
    // This user has no password here; it is the name under which the certificate log-on rows
    // expect to be authenticated.
    fake->AddUser("client", fakes::FakeMgmtUser{});
    // The token is a valid one for admin. If the tool sent it to this server when it should not,
    // the log-on would succeed and the row that expects status 224 would fail.
    fake->AddToken("leak", "admin");
    test::WriteFile(base / "zarn-get.ini", "[global]\n");
    // A certificate and its key named as the tool pairs them: <name>.crt and <name>.pem.
    for (const auto& [dir, key] : {std::pair{"x509", Pki().clientKey}, std::pair{"x509enc", Pki().clientKeyEncrypted}}) {
      // Both folders get the same certificate; just the key differs, plain in x509 and encrypted
      // in x509enc. The rows can thus test the key password without changing anything else.
      fs::create_directories(base / dir);
      fs::copy_file(Pki().clientCert, base / (std::string(dir) + "/client.crt"));
      fs::copy_file(key, base / (std::string(dir) + "/client.pem"));
    }
  }

  // The tables are written with placeholders because the server's URL and the base folder are
  // known only once the fixture runs. "$B/x509/client.crt" becomes the path below this test's own
  // folder.
  std::string Subst(std::string s) const {
    s = Replace(s, "$URL", fake->Url());
    return Replace(s, "$B", base.path());
  }

  // The map starts from fixed values and not from the environment of the test process, so a
  // developer's own ZARN variables or tickets do not enter it. Later assignments win: the
  // fixture's values replace the defaults, and a row's values replace both, as when a Kerberos row
  // sets its own KRB5CCNAME. Values may hold the $URL and $B placeholders.
  std::map<std::string, std::string> Env(const Texts& extra = {}) const {
    std::map<std::string, std::string> env = {{"HOME", base.path()},         {"PATH", "/usr/bin:/bin"},
                                              {"LANG", "C"},                 {"ZARNBASEDIR", base.path()},
                                              {"ZARN_PLATFORM_ROOT", base / "p"}, {"TMPDIR", base / "tmp"}};
    // TMPDIR points at this folder, so it is created here, where each caller that builds an
    // environment gets it, including those that do not go through Run.
    fs::create_directories(base / "tmp");
    for (const auto& [k, v] : fixtureEnv) env[k] = Subst(v);
    for (const auto& [k, v] : extra) env[k] = Subst(v);
    // Sanitizer settings are the exception to the scrubbed environment: they are handed through so
    // that an instrumented zarn-get runs with the same options as the tests.
    for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char* v = std::getenv(k)) env[k] = v;
    return env;
  }

  // The server options come before the caller's words, which lets a row give its own. The row with
  // --server_url=no-url relies on the later value being the one used.
  Words Command(const Words& args) const {
    Words argv = {ZarnGet(), "--server_url=" + fake->Url(), "--verify_cert=" + Pki().caCert};
    for (const auto& a : args) argv.push_back(Subst(a));
    return argv;
  }

  // Ends a run that waits for input it will never get, instead of hanging the suite.
  test::ProcessResult Run(const Words& args, const Texts& env = {}, const std::string& input = "") const {
    Words argv = Command(args);
    // When the 60 seconds are over, timeout ends the tool and exits with 124, a status no test
    // here expects, so a hanging run shows up as a failed status check.
    argv.insert(argv.begin(), {"/usr/bin/timeout", "60"});
    return test::RunProgram(argv, Env(env), input);
  }

  std::vector<fakes::FakeMgmtRequest> Logins() const {
    std::vector<fakes::FakeMgmtRequest> out;
    for (const auto& r : fake->Log())
      if (r.path == "/api/v3/login") out.push_back(r);
    return out;
  }

  // Returns the rest of the first line that starts with "key=", whatever section it is in:
  // "lastloginmethod=1" gives "1". An absent key and a key with an empty value both give "", so
  // the rows cannot tell these two apart.
  std::string Ini(const std::string& key) const {
    for (const auto& line : test::Lines(test::ReadFile(base / "zarn-get.ini")))
      if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "";
  }

  // Runs a row against the fake and checks what it asks for.
  void Check(const LoginRow& row) {
    SCOPED_TRACE(row.name);
    // The rows of one test share the fake, so requests of earlier rows must be dropped before the
    // log-ons are counted. Clearing the log and rewriting the configuration have to happen before
    // the run.
    fake->ClearLog();
    test::WriteFile(base / "zarn-get.ini", row.iniText);
    test::ProcessResult r = Run(row.args, row.env, row.input);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    std::string missing;
    Words outHas;
    for (const auto& t : row.outHas) outHas.push_back(Subst(t));
    EXPECT_TRUE(HoldsInOrder(r.out, outHas, missing)) << "missing " << missing << " in\n" << r.out;
    // These texts are searched for exactly as written; unlike `outHas`, they do not go through
    // Subst, so a placeholder has no effect here.
    for (const auto& t : row.notInOut) EXPECT_EQ(r.out.find(t), std::string::npos) << t << " in\n" << r.out;
    auto logins = Logins();
    if (row.logins >= 0) {
      std::string seen;
      // This list is only the message of a failed count. The Authorization value is cut to 12
      // characters, enough to show the scheme and the start of a token: "Bearer tok-oidc" appears
      // as "Bearer tok-o".
      for (const auto& q : fake->Log()) seen += q.method + " " + q.path + " " + q.Header("Authorization").substr(0, 12) + "\n";
      EXPECT_EQ(static_cast<int>(logins.size()), row.logins) << seen;
    }
    if (!row.otpCodes.empty()) {
      Words codes;
      for (const auto& l : logins) codes.push_back(OtpOf(l));
      EXPECT_EQ(codes, row.otpCodes);
    }
    if (!row.bearer.empty()) {
      // Without this the loop below would pass over an empty list and prove nothing. A failed
      // ASSERT leaves just this function, so the remaining checks of the row are skipped but the
      // next row still runs.
      ASSERT_FALSE(logins.empty());
      for (const auto& l : logins) EXPECT_EQ(l.Header("Authorization"), row.bearer);
    }
    if (!row.bearerStart.empty()) {
      ASSERT_FALSE(logins.empty());
      // rfind with position 0 looks at the beginning only, which makes this a prefix test. The
      // last log-on is taken because an earlier one may have been sent before the server's
      // challenge and carry no ticket, and a prefix is compared because the rest changes from run
      // to run.
      EXPECT_EQ(logins.back().Header("Authorization").rfind(row.bearerStart, 0), 0u)
          << logins.back().Header("Authorization");
    }
    for (const auto& h : row.noHeader)
      for (const auto& req : fake->Log())
        for (const auto& [k, v] : req.headers) EXPECT_EQ(v.find(h), std::string::npos) << k << ": " << v;
    for (const auto& [key, value] : row.ini) EXPECT_EQ(Ini(key), value) << key;
  }

  fakes::FakeMgmtOptions options;
  test::TempDir base;
  // Declared after `base`, so it is destroyed first and the folder is still there while the server
  // shuts down.
  std::unique_ptr<fakes::FakeMgmtServer> fake;
  Texts fixtureEnv;  // for every run of the fixture
};

const Words kPassword = {"server-login", "--login_method=password", "--zarn_server_user=admin",
                         "--zarn_server_password=pw", "--not-interactive"};

// The base list is taken by value, so shared lists such as kPassword stay as they are while a row
// adds its own words.
Words With(Words base, const Words& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

std::vector<LoginRow> Rows() {
  // The token is left out on purpose: each row that uses this list supplies one through the
  // environment or through --bearer_token, or expects the log-on to fail.
  const Words token = {"server-login", "--login_method=token", "--zarn_server_user=admin", "--not-interactive"};
  // This list has no --not-interactive, so that the tool may ask for the code and read it from the
  // row's input. The row that wants no question adds the flag itself.
  const Words otp = {"server-login", "--login_method=password", "--zarn_server_user=otp",
                     "--zarn_server_password=pw"};
  // The one-time code rows show how the fields fit together. Without --with-otp the first log-on
  // carries no code and is refused, the tool asks, and the second carries the typed one: logins =
  // 2 and otpCodes = {"-", "123456"}. With --with-otp the question comes first, so one log-on is
  // enough. A password written as pw{123456} supplies the code itself, which is why that row works
  // without any input.
  return {
      {.name = "password log-on hands over the SET lines",
       .args = kPassword,
       .outHas = {"Server: $URL", "$URL zarnserver login:", "Authenticated as admin using method zlmPassword",
                  "SET ZARNBASEDIR=$B\n", "SET ZARNSERVER_URL=$URL\n", "SET ZARNSERVER_USER=admin\n",
                  "SET ZARNSERVER_TOKEN=tok-"},
       .logins = 1,
       .ini = {{"lastloginmethod", "1"}, {"lastzarnserveruser", "admin"}, {"enable_otp_input", ""}}},
      {.name = "wrong password",
       .args = {"server-login", "--login_method=password", "--zarn_server_user=admin",
                "--zarn_server_password=bad", "--not-interactive"},
       .status = 224,
       .outHas = {"Unable to login with provided credentials: ", "Error: EZarnException Failed login",
                  "1024 : Unexpected error"},
       .notInOut = {"SET ZARNSERVER_TOKEN", "Authenticated as"},
       .ini = {{"lastloginmethod", ""}}},
      {.name = "unknown login method",
       .args = {"server-login", "--login_method=7", "--not-interactive"},
       .status = 224,
       .outHas = {"Unknown login method: 7", "1024 : Unexpected error"},
       .logins = 0},
      {.name = "method words are lower-cased",
       .args = {"server-login", "--login_method=PassWord", "--zarn_server_user=admin", "--zarn_server_password=pw",
                "--not-interactive"},
       .outHas = {"using method zlmPassword"}},
      {.name = "remembered method",
       .args = {"server-login", "--zarn_server_user=admin", "--zarn_server_password=pw", "--not-interactive"},
       .outHas = {"using method zlmPassword"},
       .iniText = "[global]\nlastloginmethod=1\n"},
      {.name = "unknown remembered method",
       .args = {"server-login", "--not-interactive"},
       .status = 224,
       .outHas = {"Unknown login method: bogus"},
       .logins = 0,
       .iniText = "[global]\nlastloginmethod=bogus\n"},
      {.name = "remembered user",
       .args = {"server-login", "--login_method=password", "--zarn_server_password=pw", "--not-interactive"},
       .outHas = {"Authenticated as admin"},
       .iniText = "[global]\nlastzarnserveruser=admin\n"},
      {.name = "invalid server URL",
       .args = {"server-login", "--server_url=no-url", "--not-interactive"},
       .status = 224,
       .outHas = {"Invalid Zarnserver URL: no-url", "Failed login"}},
      {.name = "environment token of another server stays unused",
       .args = token,
       .env = {{"ZARNSERVER_URL", "https://other.example"}, {"ZARNSERVER_TOKEN", "leak"}},
       .status = 224,
       .noHeader = {"Bearer leak"},
       .ini = {{"lastloginmethod", ""}}},
      {.name = "environment token of this server",
       .args = token,
       .env = {{"ZARNSERVER_URL", "$URL"}, {"ZARNSERVER_TOKEN", "leak"}},
       .outHas = {"Authenticated as admin using method zlmToken"},
       .bearer = "Bearer leak",
       .ini = {{"lastloginmethod", "5"}}},
      {.name = "token option",
       .args = With(token, {"--bearer_token=leak"}),
       .bearer = "Bearer leak"},
      {.name = "environment user of another server stays unused",
       .args = {"server-login", "--login_method=password", "--zarn_server_password=pw", "--not-interactive"},
       .env = {{"ZARNSERVER_URL", "https://other.example"}, {"ZARNSERVER_USER", "admin"}},
       .status = 224,
       .notInOut = {"Authenticated as admin"}},
      {.name = "environment user of this server",
       .args = {"server-login", "--login_method=password", "--zarn_server_password=pw", "--not-interactive"},
       .env = {{"ZARNSERVER_URL", "$URL"}, {"ZARNSERVER_USER", "admin"}},
       .outHas = {"Authenticated as admin"}},
      {.name = "password from the environment",
       .args = {"server-login", "--login_method=password", "--zarn_server_user=admin", "--not-interactive"},
       .env = {{"ZARNSERVER_PASSWORD", "pw"}},
       .outHas = {"Authenticated as admin"}},
      {.name = "refused one-time code asks once",
       .args = otp,
       .input = "123456\n",
       .outHas = {"TOTP code: ", "Authenticated as otp"},
       .logins = 2,
       .otpCodes = {"-", "123456"},
       .ini = {{"enable_otp_input", "1"}, {"lastzarnserveruser", "otp"}}},
      {.name = "with-otp asks before the log-on",
       .args = With(otp, {"--with-otp"}),
       .input = "123456\n",
       .outHas = {"TOTP code: ", "Authenticated as otp"},
       .logins = 1,
       .otpCodes = {"123456"},
       .ini = {{"enable_otp_input", "1"}}},
      {.name = "code in the password",
       .args = {"server-login", "--login_method=password", "--zarn_server_user=otp",
                "--zarn_server_password=pw{123456}", "--with-otp", "--not-interactive"},
       .logins = 1,
       .otpCodes = {"123456"},
       .ini = {{"enable_otp_input", "1"}}},
      {.name = "not interactive: one refused log-on, no code asked",
       .args = With(otp, {"--not-interactive"}),
       .input = "123456\n",
       .status = 224,
       .notInOut = {"TOTP code: "},
       .logins = 1,
       .otpCodes = {"-"}},
      {.name = "end of input stops the user prompt",
       .args = {"server-login", "--login_method=token"},
       .status = 224,
       .outHas = {"Zarnserver user for server $URL (method:zlmToken) (): ", "Failed login"}},
      {.name = "end of input stops the password prompt",
       .args = {"server-login", "--login_method=password", "--zarn_server_user=admin"},
       .status = 224,
       .outHas = {"Zarnserver Password for admin: ", "Failed login"}},
      {.name = "certificate log-on",
       .args = {"server-login", "--login_method=x509", "--client_certificate=$B/x509/client.crt",
                "--not-interactive"},
       .outHas = {"Server client certificate: $B/x509/client.crt", "Server client key: $B/x509/client.pem",
                  "Authenticated as client using method zlmX509", "SET ZARNSERVER_USER=client"}},
      {.name = "certificate log-on with an encrypted key",
       .args = {"server-login", "--login_method=x509", "--client_certificate=$B/x509enc/client.crt",
                "--private_key_password=test-pass", "--not-interactive"},
       .outHas = {"Authenticated as client using method zlmX509"}},
      {.name = "certificate log-on without a certificate",
       .args = {"server-login", "--login_method=x509", "--not-interactive"},
       .status = 224,
       .outHas = {"Neither client_certificate nor personal_certificate_path are defined"},
       .logins = 0},
      {.name = "certificate log-on with a missing file",
       .args = {"server-login", "--login_method=x509", "--client_certificate=$B/none.pem", "--not-interactive"},
       .status = 224,
       .outHas = {"Certificate $B/none.pem does not exists"},
       .logins = 0},
      {.name = "quiet: no server lines",
       .args = With(kPassword, {"--quiet"}),
       .notInOut = {"Server: ", "SET ZARNSERVER_URL"}},
  };
}

TEST_F(ServerLogin, Rows) {
  // A missing binary would make every row fail with an unclear status, so it is ruled out first.
  ASSERT_TRUE(test::FileExists(ZarnGet()));
  for (const LoginRow& row : Rows()) Check(row);
}

// ---- Kerberos and OAuth2 log-ons

const char* kKdcPassword = "kdc-user-secret";

// A throw-away KDC on 127.0.0.1; the fake asks for Negotiate and checks the tickets
// with its service keytab. zarn-get reads the KDC's krb5.conf and credential cache.
class ServerLoginKerberos : public ServerLogin {
 protected:
  void SetUp() override {
    // The skips come before the base SetUp, so a skipped test starts neither the server nor the
    // KDC. TearDown still runs then, which is fine because resetting an empty pointer does
    // nothing.
    if (!fakes::FakeKdc::Available()) GTEST_SKIP() << "krb5kdc, kdb5_util or kadmin.local not installed";
    if (!test::FileExists("/usr/bin/kinit")) GTEST_SKIP() << "kinit not installed";
    ServerLogin::SetUp();
    kdc = std::make_unique<fakes::FakeKdc>();
    // The fake server checks tickets inside the test process, so this process has to see the KDC's
    // settings before the service keytab is handed over below. The effect lasts until the KDC is
    // destroyed in TearDown.
    kdc->UseInThisProcess();  // the fake's acceptor
    for (const char* user : {"alice", "bob"}) {
      kdc->AddUser(user, kKdcPassword);
      // Each user must exist twice, at the KDC to get tickets and at the server to be logged on.
      fake->AddUser(user, fakes::FakeMgmtUser{});
    }
    fake->Challenge("/api/v3/login", "Negotiate");
    fake->AcceptKerberos(kdc->AddService("HTTP/127.0.0.1"));
    // Only bob gets tickets in the cache. alice has to log on with her password, and the row that
    // runs a session log-on as alice with bob's tickets depends on her having none.
    kdc->Kinit("bob", kKdcPassword);
    // Env adds these to each run of the fixture, which is how the separate zarn-get process finds
    // this KDC. A row can still override single values.
    fixtureEnv = kdc->Environment();
  }
  // The fake goes before the KDC, which puts this process's environment back.
  void TearDown() override {
    fake.reset();
    kdc.reset();
  }
  std::unique_ptr<fakes::FakeKdc> kdc;
};

TEST_F(ServerLoginKerberos, Rows) {
  // The realm is known only once the KDC exists, so the text is put together here. The password
  // rows start from it, while the session rows keep the plain default configuration.
  const std::string withRealm = "[global]\nspn_domain=" + kdc->Realm() + "\n";
  const Words kerberos = {"server-login", "--login_method=kerberos", "--zarn_server_user=alice", "--not-interactive"};
  // The failing rows mirror the working ones with one thing changed: a wrong password, a ticket
  // cache that does not exist, or a USER who does not own the tickets. That way the refusal can be
  // traced to that one difference.
  const LoginRow rows[] = {
      {.name = "Kerberos log-on with a password",
       .args = With(kerberos, {std::string("--zarn_server_password=") + kKdcPassword}),
       .outHas = {"Authenticated as alice using method zlmKerberos", "SET ZARNSERVER_URL=$URL\n",
                  "SET ZARNSERVER_USER=alice\n", "SET ZARNSERVER_TOKEN="},
       .bearerStart = "Negotiate YII",
       .ini = {{"lastloginmethod", "3"}, {"lastzarnserveruser", "alice"}},
       .iniText = withRealm},
      {.name = "Kerberos log-on with a wrong password",
       .args = With(kerberos, {"--zarn_server_password=not-the-password"}),
       .status = 224,
       .outHas = {"Unable to login with provided credentials: ", "Failed login"},
       .notInOut = {"Authenticated as"},
       .ini = {{"lastloginmethod", ""}},
       .iniText = withRealm},
      {.name = "session Kerberos log-on with the user's tickets",
       .args = {"server-login", "--login_method=session", "--not-interactive"},
       .env = {{"USER", "bob"}},
       .outHas = {"Authenticated as bob using method zlmSessionKerberos", "SET ZARNSERVER_USER=bob\n"},
       .bearerStart = "Negotiate YII",
       .ini = {{"lastloginmethod", "2"}, {"lastzarnserveruser", "bob"}}},
      {.name = "session Kerberos log-on without tickets",
       .args = {"server-login", "--login_method=sessionkerberos", "--not-interactive"},
       .env = {{"USER", "bob"}, {"KRB5CCNAME", "FILE:$B/no-ccache"}},
       .status = 224,
       .outHas = {"Unable to login with provided credentials: ", "Failed login"},
       .ini = {{"lastloginmethod", ""}}},
      {.name = "tickets of another user do not log this one on",
       .args = {"server-login", "--login_method=session", "--not-interactive"},
       .env = {{"USER", "alice"}},
       .status = 224,
       .notInOut = {"Authenticated as"}},
  };
  for (const LoginRow& row : rows) Check(row);
}

// The fake hands out the settings of a fake identity provider; the "browser" is a
// script that follows the provider's redirect to the tool's loopback callback (or,
// with FAKE_BROWSER=tamper, comes back with another state).
class ServerLoginOAuth2 : public ServerLogin {
 protected:
  void SetUp() override {
    ServerLogin::SetUp();
    // The answer the fake gives to a log-on with the provider's token. Its user and token must
    // match the AddUser and AddToken calls below, or the calls after the log-on would be refused.
    Json ok = {{"success", true},
               {"result", {{"auth_result", {{"user", "alice"}, {"auth_method", "oidc"}}}, {"token", "tok-oidc"}}}};
    fakes::ScriptOAuth2Logon(*fake, idp, ok, 30);
    // The session's later calls carry the token the log-on handed out.
    fake->AddUser("alice", fakes::FakeMgmtUser{});
    fake->AddToken("tok-oidc", "alice");
    // The script must not follow the redirect by itself: returning None from redirect_request
    // makes urllib raise HTTPError, and the callback address is then read from the Location
    // header. If no redirect comes, it exits with 1. In tamper mode "state=abc" becomes
    // "state=xabc", so the callback is reached with a state the tool did not hand out. The -I flag
    // makes Python ignore its own environment variables, but os.environ stays readable.
    test::WriteFile(base / "browser",
                    "#!/usr/bin/python3 -I\n"
                    "import os, sys, urllib.error, urllib.request\n"
                    "class Stay(urllib.request.HTTPRedirectHandler):\n"
                    "    def redirect_request(self, *args, **kwargs): return None\n"
                    "try:\n"
                    "    urllib.request.build_opener(Stay).open(sys.argv[1])\n"
                    "    sys.exit(1)\n"
                    "except urllib.error.HTTPError as e:\n"
                    "    back = e.headers['Location']\n"
                    "if os.environ.get('FAKE_BROWSER') == 'tamper': back = back.replace('state=', 'state=x')\n"
                    "urllib.request.urlopen(back).read()\n");
    // The file is written as plain text, so it needs the execute permission before it can be
    // started as a browser.
    fs::permissions(base / "browser", fs::perms::owner_all);
    fs::create_directories(base / "p");
    // The runs get p as ZARN_PLATFORM_ROOT, and this file there holds the path of the script to
    // start in place of a real browser.
    test::WriteFile(base / "p/shell_open", base / "browser");
  }
  fakes::FakeIdp idp;
};

TEST_F(ServerLoginOAuth2, Rows) {
  const Words oauth2 = {"server-login", "--login_method=oauth2", "--not-interactive"};
  // The second row expects no log-on at the server at all: a wrong state has to stop the tool
  // before it has an ID token to send. Both rows use the same arguments and differ only in the
  // variable that the script reads.
  const LoginRow rows[] = {
      {.name = "OAuth2 log-on sends the provider's ID token",
       .args = oauth2,
       .outHas = {"Authenticated as alice using method zlmOAuth2", "SET ZARNSERVER_URL=$URL\n",
                  "SET ZARNSERVER_USER=alice\n", "SET ZARNSERVER_TOKEN=tok-oidc\n"},
       .logins = 1,
       .bearerStart = "Bearer ey",
       .ini = {{"lastloginmethod", "4"}, {"lastzarnserveruser", "alice"}}},
      {.name = "OAuth2 callback with another state",
       .args = oauth2,
       .env = {{"FAKE_BROWSER", "tamper"}},
       .status = 224,
       .outHas = {"Unable to login with provided credentials: Unable to get OIDC access code from authorization "
                  "server",
                  "Failed login"},
       .logins = 0,
       .ini = {{"lastloginmethod", ""}}},
  };
  for (const LoginRow& row : rows) Check(row);
}

// What the log-on hands over: the document with --json, and nothing secret in the log.
TEST_F(ServerLogin, DocumentAndLog) {
  // The debug level makes the log as talkative as it can be for the search for secrets further
  // down.
  test::ProcessResult r = Run(With(kPassword, {"--json", "-l", "debug"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::optional<Json> doc;
  // The document is expected on a single line among other output, so each line that starts with a
  // brace is parsed and the last one counts. A line that does not parse leaves `doc` empty, and
  // the ASSERT below stops the test before it is used.
  for (const auto& line : test::Lines(r.out))
    if (!line.empty() && line[0] == '{') doc = TryParseJson(line);
  ASSERT_TRUE(doc && doc->is_object()) << r.out;
  const Json& result = (*doc)["result"];
  EXPECT_EQ(result["auth_result"]["user"], "admin");
  const std::string token = result["token"].get<std::string>();
  EXPECT_EQ(token.rfind("tok-", 0), 0u);
  EXPECT_EQ(result["user_acls"], (Json{{"admin", true}}));
  EXPECT_FALSE(result.contains("session_cookies"));
  // The temporary certificate of the log-on outlives the run, its key owner-only.
  const std::string cert = result["client_certificate"].get<std::string>();
  const std::string key = result["client_private_key"].get<std::string>();
  ASSERT_TRUE(test::FileExists(cert)) << cert;
  ASSERT_TRUE(test::FileExists(key)) << key;
  // The mask drops the special bits, and comparing for equality means exactly 0600: a key that is
  // also readable by the group fails, and so does one its owner cannot write.
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(result["client_private_key_password"].get<std::string>().empty());
  // With --json the SET lines are not shown.
  EXPECT_EQ(r.out.find("SET ZARNSERVER_TOKEN"), std::string::npos);

  std::string logs = r.err;
  for (const auto& e : fs::recursive_directory_iterator(base.path()))
    if (e.is_regular_file() && e.path().extension() == ".log") logs += test::ReadFile(e.path().string());
  // Proves that log text was really collected. Without it, the two checks that the password and
  // the token are absent would also pass on an empty text.
  ASSERT_NE(logs.find("zarn-get terminate exitcode:0"), std::string::npos) << "no log found";
  // The password is just two letters, so any word or path in the log that contains them fails this
  // check too. Keep that in mind when adding log messages.
  EXPECT_EQ(logs.find("pw"), std::string::npos);
  EXPECT_EQ(logs.find(token), std::string::npos);
}

// An ordinary user whose configuration file is read-only still logs on; the file
// stays whole and the log says why nothing was remembered.
TEST_F(ServerLogin, ReadOnlyConfigurationOfAnOrdinaryUser) {
  // Root is needed to switch to nobody, and the tool must not run as root here because root may
  // write a file whatever its permission bits say.
  if (!test::Shell("id -u").starts_with("0\n")) GTEST_SKIP() << "needs root to run as nobody";
  const fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec;
  const fs::path pkiDir = fs::path(Pki().caCert).parent_path();
  // The folders of the certificates and the base folder must be open to others, or nobody could
  // not reach the CA file, the configuration and the folders made below. The parent is included
  // because the certificates sit one level down in their temporary folder.
  for (const fs::path& d : {pkiDir, pkiDir.parent_path(), fs::path(base.path())}) fs::permissions(d, open);
  fs::permissions(Pki().caCert, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read);
  test::WriteFile(base / "zarn-get.ini", "[global]\nlastzarnserveruser=someone\n");
  fs::permissions(base / "zarn-get.ini", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  for (const char* d : {"home", "tmp"}) {
    fs::create_directories(base / d);
    // nobody owns neither folder, so both need write permission for others: home receives the log
    // files and tmp is the run's TMPDIR. They are made before Env is called, which then finds tmp
    // present and leaves its permissions alone.
    fs::permissions(base / d, fs::perms::all);
  }
  // The hash before and after the run shows that the contents did not change, which also covers a
  // file that was cut short.
  const std::string before = test::Shell("sha256sum " + base / "zarn-get.ini");
  Words argv = Command({"server-login", "--login_method=password", "--zarn_server_user=admin",
                        "--zarn_server_password=pw", "--not-interactive", "-l", "warning"});
  // -m keeps the environment built by Env, which runuser would otherwise partly replace with
  // nobody's own. Run is not used here because the user switch has to be put in front of the
  // command by hand.
  argv.insert(argv.begin(), {"/usr/sbin/runuser", "-m", "-u", "nobody", "--"});
  test::ProcessResult r = test::RunProgram(argv, Env({{"HOME", "$B/home"}}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Authenticated as admin using method zlmPassword"), std::string::npos) << r.out;
  EXPECT_EQ(test::Shell("sha256sum " + base / "zarn-get.ini"), before);
  std::string logs;
  for (const auto& e : fs::recursive_directory_iterator(base / "home"))
    if (e.is_regular_file() && e.path().extension() == ".log") logs += test::ReadFile(e.path().string());
  EXPECT_NE(logs.find("Unable to remember the log-on in " + base / "zarn-get.ini"), std::string::npos)
      << logs << r.err;
}

// ---- Prompts on a terminal

class ServerLoginPrompt : public ServerLogin {
 protected:
  // server-login for admin without a password, on a pseudo-terminal.
  std::unique_ptr<fakes::FakeTerminal> Start() {
    // The command is started directly, without the time limit that Run adds, because the tool has
    // to talk to the pseudo-terminal.
    return std::make_unique<fakes::FakeTerminal>(
        Command({"server-login", "--login_method=password", "--zarn_server_user=admin"}), Env());
  }
  // Reads the password of the first log-on. No log-on, or a body that is not JSON, gives "", which
  // differs from the password the test types.
  std::string SentPassword() {
    auto logins = Logins();
    if (logins.empty()) return "";
    std::optional<Json> body = TryParseJson(logins.front().body);
    return body ? body->value("password", "") : "";
  }
};

TEST_F(ServerLoginPrompt, MaskedPasswordWithErase) {
  // The Enter key may arrive as carriage return or as line feed, and both must end the input.
  for (const std::string end : {"\r", "\n"}) {
    SCOPED_TRACE(end == "\r" ? "CR" : "LF");
    fake->ClearLog();
    auto term = Start();
    ASSERT_TRUE(term->WaitFor("Zarnserver Password for admin: ")) << term->Screen();
    // 0x7f is what the erase key sends: "p", "x", erase, "w" leaves "pw", the password the server
    // has to receive.
    term->Type("px\x7fw" + end);
    EXPECT_EQ(term->Wait(), 0) << term->Screen();
    EXPECT_EQ(SentPassword(), "pw");
    const std::string& screen = term->Screen();
    size_t prompt = screen.find("Zarnserver Password for admin: ");
    // 31 is the length of the prompt, so the comparison starts at the first character after it.
    // "p" and "x" each show a star, the erase shows one backspace, and the star for "w" then
    // covers the second one. With the line end that makes the six characters compared.
    EXPECT_EQ(screen.substr(prompt + 31, 6), "**\b*\r\n") << screen;
    EXPECT_EQ(screen.find("px"), std::string::npos);
    EXPECT_TRUE(term->EchoOn());
    EXPECT_TRUE(term->LineInputOn());
  }
}

TEST_F(ServerLoginPrompt, InterruptRestoresTheTerminal) {
  auto term = Start();
  ASSERT_TRUE(term->WaitFor("Zarnserver Password for admin: ")) << term->Screen();
  // 0x03 is Ctrl-C. The shell convention for a process ended by a signal is 128 plus its number,
  // and SIGINT is 2, so the status is 130.
  term->Type("p\x03");
  EXPECT_EQ(term->Wait(), 128 + 2) << term->Screen();
  EXPECT_TRUE(term->EchoOn());
  EXPECT_TRUE(term->LineInputOn());
  EXPECT_TRUE(Logins().empty());
}

// ---- Host client certificate

class HostCertificate : public ServerLogin {
 protected:
  void SetUp() override {
    // Issuers the fake trusts beside its own CA, so that a certificate sent shows.
    for (const char* ca : {"CA-127.0.0.1", "CA-other"}) {
      std::string d = pki / ca;
      fs::create_directories(d);
      // Each authority is self-signed and named after its folder. The server is told to trust
      // both, so a certificate that the tool should have held back would still be accepted and
      // show up by name in the log, instead of just failing the connection.
      test::Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + std::string(ca) + " -keyout " + d +
                  "/ca.key -out " + d + "/ca.pem -addext basicConstraints=critical,CA:TRUE -addext "
                  "keyUsage=keyCertSign,cRLSign");
      bundle += test::ReadFile(d + "/ca.pem");
    }
    test::WriteFile(pki / "bundle.pem", bundle);
    // Has to be set before the base SetUp, which builds the server from these options. Set later,
    // it would have no effect.
    options.clientCaFile = pki / "bundle.pem";
    ServerLogin::SetUp();
  }

  // The host certificate under private/, issued by `ca`, valid for `days`.
  void MakeHostCertificate(const std::string& uuid, const std::string& ca, int days, bool derKey = false) {
    // The key and the certificate are named after the UUID. An empty UUID gives files called
    // ".pem" and ".crt", which is the case one of the rows needs.
    fs::create_directories(base / "private");
    const std::string key = base / ("private/" + uuid + ".pem");
    const std::string crt = base / ("private/" + uuid + ".crt");
    const std::string d = pki / ca;
    // The subject's common name is the UUID, so that a certificate the server saw can be matched
    // to the one made here. For an empty UUID it is "x", which also keeps it apart from the "" of
    // a request without a certificate.
    test::Shell("openssl req -newkey rsa:2048 -nodes -subj /CN=" + (uuid.empty() ? "x" : uuid) + " -keyout " + key + " -out " + pki / "h.csr");
    // Signs the request with the chosen authority. A negative number of days puts the end of
    // validity in the past, which is how the expired certificate is made.
    test::Shell("openssl x509 -req -in " + pki / "h.csr" + " -CA " + d + "/ca.pem -CAkey " + d +
                "/ca.key -CAcreateserial -days " + std::to_string(days) + " -out " + crt);
    // The key is rewritten under its old name, so the tool finds the file where it expects it and
    // only the format is wrong.
    if (derKey) test::Shell("openssl pkey -in " + key + " -outform DER -out " + key);
  }

  void SetHostUuid(const std::string& uuid) {
    fs::create_directories(base / "db");
    // The value is stored as JSON, so the quotes belong to it. After the C++ and the shell escapes
    // are resolved, a1 reaches SQL as '"a1"'.
    test::Shell("sqlite3 " + base / "db/zarnpublicdb.sqlite" +
                " \"CREATE TABLE IF NOT EXISTS zarn_params (id INTEGER PRIMARY KEY AUTOINCREMENT, name VARCHAR, "
                "value TEXT, ptype VARCHAR, create_date VARCHAR); INSERT INTO zarn_params(name, value, ptype) "
                "VALUES ('uuid', '\\\"" + uuid + "\\\"', 'json');\"");
  }

  // CN of the client certificates the fake verified, one per request.
  Words PresentedCNs() {
    Words cns;
    for (const auto& r : fake->Log()) cns.push_back(r.clientCertificateCN);
    return cns;
  }

  test::TempDir pki;
  std::string bundle;
};

TEST_F(HostCertificate, FittingCertificateIsPresented) {
  const std::string uuid = "6c3f1d2e-1111-4222-8333-944455556666";
  MakeHostCertificate(uuid, "CA-127.0.0.1", 2);
  SetHostUuid(uuid);
  test::ProcessResult r = Run(kPassword);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Server client certificate: " + base / ("private/" + uuid + ".crt")), std::string::npos)
      << r.out;
  Words cns = PresentedCNs();
  ASSERT_FALSE(cns.empty());
  // The first request must already carry the certificate, so it is presented from the start and
  // not only after the log-on.
  EXPECT_EQ(cns.front(), uuid);
}

TEST_F(HostCertificate, UnfitCertificateIsLeftOut) {
  // Each row spoils one thing and keeps the rest valid. In the last one the issuer, the dates and
  // the key are all good, so only the empty UUID can be the reason the certificate is left out.
  struct Row {
    std::string name, uuid, ca;
    int days = 2;
    bool derKey = false;
  };
  const Row rows[] = {
      {"another issuer", "a1", "CA-other"},
      {"key not PEM", "a2", "CA-127.0.0.1", 2, true},
      {"expired", "a3", "CA-127.0.0.1", -1},
      {"empty uuid", "", "CA-127.0.0.1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one base folder, so the files and the stored UUID of the row before have to
    // go first.
    fs::remove_all(base / "private");
    fs::remove_all(base / "db");
    fake->ClearLog();
    // An empty UUID must not find files named ".pem" and ".crt".
    MakeHostCertificate(row.uuid, row.ca, row.days, row.derKey);
    SetHostUuid(row.uuid);
    test::ProcessResult r = Run(kPassword);
    // An unfit certificate must not end the run: the log-on still succeeds with the password, and
    // the certificate line is printed empty.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Server client certificate: \n"), std::string::npos) << r.out;
    for (const auto& cn : PresentedCNs()) EXPECT_EQ(cn, "") << cn;
  }
}

// ---- local-login

class LocalLogin : public ServerLogin {
 protected:
  void SetUp() override {
    ServerLogin::SetUp();
    fs::create_directories(base / "public");
    // The service and the tool are pointed at the same public folder, which has to exist before
    // the service is made.
    agent = std::make_unique<fakes::FakeAgentService>(fakes::FakeAgentOptions::Tls(base / "public"));
    agent->AddUser("u", "p", {"g1", "g2"});
  }
  // The port is asked from the running service, so this can be called only after SetUp. $B is left
  // in place for Command to fill in.
  Words Args() const {
    return {"local-login", "--public_dir=$B/public", "--zarnservice_port=" + std::to_string(agent->Port()),
            "--zarnservice_user=u", "--zarnservice_password=p", "--not-interactive"};
  }
  std::unique_ptr<fakes::FakeAgentService> agent;
};

TEST_F(LocalLogin, SetLinesOfTheService) {
  test::ProcessResult r = Run(Args());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Words tokens = agent->IssuedTokens();
  // Exactly one token must have been issued: more would mean repeated log-ons, and the index used
  // below needs at least one.
  ASSERT_EQ(tokens.size(), 1u);
  std::string missing;
  EXPECT_TRUE(HoldsInOrder(r.out,
                           {"SET ZARNBASEDIR=" + base.path() + "\n", "SET ZARNSERVICE_USER=u\n",
                            "SET ZARNSERVICE_TOKEN=" + tokens[0] + "\n", "SET ZARNSERVICE_GROUPS=g1,g2\n"},
                           missing))
      << missing << " in\n" << r.out;
  // No server connection is made for a local log-on.
  EXPECT_TRUE(fake->Log().empty());
}

// What callers do with the SET lines: export them, and the next run reuses the token.
TEST_F(LocalLogin, ExportedLinesServeTheNextRun) {
  test::ProcessResult login = Run(Args());
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  // Rebuilds what a calling shell would export. "SET " is 4 characters and the name ends at the
  // first "=", so a value with further "=" signs stays whole: in "SET ZARNSERVICE_USER=u" the sign
  // is at position 20, which gives a name of 16 characters and the value "u".
  Texts exported;
  std::istringstream lines(login.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("SET ", 0) != 0) continue;
    const size_t eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << line;
    exported[line.substr(4, eq - 4)] = line.substr(eq + 1);
  }
  // The four are the base folder, the user, the token and the groups. A new SET line has to be
  // counted here.
  ASSERT_EQ(exported.size(), 4u) << login.out;
  Words tokens = agent->IssuedTokens();
  ASSERT_EQ(tokens.size(), 1u);
  // Drops the requests of the log-on, so that the loop below sees only those of the second run.
  agent->ClearLog();

  // This run gets no user or password as options and cannot ask for them, so the exported values
  // have to carry it. No request to a login path and no second token show that it reused the first
  // one.
  test::ProcessResult tasks =
      Run({"-S", "tasks", "--public_dir=$B/public", "--zarnservice_port=" + std::to_string(agent->Port()),
           "--not-interactive"},
          exported);
  ASSERT_EQ(tasks.status, 0) << tasks.out << tasks.err;
  const auto log = agent->Log();
  ASSERT_FALSE(log.empty());
  for (const auto& request : log) {
    EXPECT_EQ(request.path.find("login"), std::string::npos) << request.path;
    EXPECT_EQ(request.Header("Authorization"), "Bearer " + tokens[0]) << request.path;
  }
  EXPECT_EQ(agent->IssuedTokens().size(), 1u);
}

TEST_F(LocalLogin, StoppedService) {
  agent->Stop();
  test::ProcessResult r = Run(Args());
  EXPECT_EQ(r.status, 221) << r.out << r.err;
  std::string missing;
  // The first text ends with a line feed and the second goes on with a colon, so the order check
  // demands two separate lines, the plain message before the one with the reason.
  EXPECT_TRUE(HoldsInOrder(r.out,
                           {"Unable to authenticate on local service\n", "Unable to authenticate on local service: ",
                            "1021 : Local auth failed"},
                           missing))
      << missing << " in\n" << r.out;
}

// ---- pelx-send-status

TEST_F(ServerLogin, PelxStatus) {
  fakes::FakeAnswer ok;
  ok.body = "{\"success\":true}";
  // The scripted answer stays in place for all the rows and needs no log-on; it is removed before
  // the last part of the test.
  fake->Script("/api/v3/set_host_pelx_status", ok);
  // Written without a line feed at the end, so the expected body holds exactly "t0ken".
  test::WriteFile(base / "pelx.token", "t0ken");
  struct Row {
    std::string name;
    Words args;
    std::string body;  // "" when nothing is sent
    int status = 0;
    Words outHas = {};
  };
  // The bodies are compared as text, so the order of the keys and the missing spaces count too. A
  // token file that does not exist still sends the status, with an empty token_status.
  const Row rows[] = {
      {"status with token file and MAC",
       {"pelx-send-status", "deployed", "AA:BB:CC:DD:EE:FF", "--pelx-token=$B/pelx.token"},
       "{\"mac_address\":\"AA:BB:CC:DD:EE:FF\",\"host_status\":\"deployed\",\"token_status\":\"t0ken\"}"},
      {"no token file",
       {"pelx-send-status", "deployed", "AA:BB:CC:DD:EE:FF", "--pelx-token=$B/none"},
       "{\"mac_address\":\"AA:BB:CC:DD:EE:FF\",\"host_status\":\"deployed\",\"token_status\":\"\"}"},
      {"empty status sends nothing", {"pelx-send-status", "", "AA:BB:CC:DD:EE:FF"}, ""},
      {"usage", {"pelx-send-status"}, "", 223,
       {"Usage: pelx-send-status <message> --pelx-token=<token_path>", "1023 : Bad command line"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake->ClearLog();
    test::ProcessResult r = Run(row.args);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    std::string missing;
    EXPECT_TRUE(HoldsInOrder(r.out, row.outHas, missing)) << missing << " in\n" << r.out;
    // Stays "" when no status was sent, which is what the rows with an empty body expect. If
    // several were sent, the last one counts.
    std::string sent;
    for (const auto& q : fake->Log())
      if (q.path == "/api/v3/set_host_pelx_status") sent = q.body;
    EXPECT_EQ(sent, row.body);
  }
  // A server that asks for a log-on first: the tool logs on, and sends again with the new session.
  fake->ClearScript("/api/v3/set_host_pelx_status");
  fake->ClearLog();
  test::ProcessResult asked = Run({"pelx-send-status", "x", "AA:BB:CC:DD:EE:FF", "--zarn_server_user=admin",
                                   "--zarn_server_password=pw", "--not-interactive"});
  EXPECT_EQ(asked.status, 0) << asked.out << asked.err;
  Words seen;
  // One entry per request, in the order the server saw them, so the comparison also fails on an
  // extra or repeated call. The mark for the session cookie shows that the second status was sent
  // with the session from the log-on in between.
  for (const auto& q : fake->Log())
    seen.push_back(q.path + (q.Header("Cookie").find("session=") != std::string::npos ? " with session" : ""));
  EXPECT_EQ(seen, (Words{"/api/v3/set_host_pelx_status", "/api/v3/login",
                         "/api/v3/set_host_pelx_status with session"}));
  // A server that cannot be reached only prints.
  test::ProcessResult r = Run({"pelx-send-status", "x", "AA:BB:CC:DD:EE:FF", "--server_url=https://127.0.0.1:1"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
}  // namespace zarn
