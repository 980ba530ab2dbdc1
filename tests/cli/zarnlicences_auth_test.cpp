// The loopback listener, server certificates, Negotiate and keytabs of zarnlicences
// as scripts use them: the built zarn-get runs a check script against an HTTPS fake
// with a test CA and, when MIT's KDC is installed, a throw-away realm whose client
// token is made here and whose server answer is checked here.
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "connections/http_transport.h"
#include "crypto/openssl_util.h"
#include "tests/cli/zarnget_in_folder.h"
#include "tests/fakes/fake_http_server.h"
#include "tests/fakes/fake_kdc.h"
#include "tests/python/python_home.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

const char* kAlicePassword = "kdc-alice-secret";

TEST(ZarnLicencesAuth, ScriptAgainstTheFakes) {
  test::TempDir dir;
  for (const char* d : {"B", "H", "root", "pki"}) fs::create_directories(dir / d);
  test::MakePythonHome(dir / "B");
  const fakes::TestPki pki = fakes::TestPki::Create(dir / "pki");
  // The test CA is the whole trusted bundle of the run.
  fs::create_directories(dir / "B/ssl/server");
  fs::copy_file(pki.caCert, dir / "B/ssl/server/cacert.pem");
  fakes::FakeTlsOptions tls{pki.serverCert, pki.serverKey, ""};
  fakes::FakeHttpServer https(&tls);
  https.Script("/", fakes::Answer(200, "ok"));
  std::map<std::string, std::string> env = {{"ZL_HTTPS_URL", "https://127.0.0.1:" + std::to_string(https.Port()) + "/"},
                                            {"ZL_CA", pki.caCert},
                                            {"ZL_SERVER_CERT", pki.serverCert},
                                            {"ZL_OTHER_CERT", pki.selfSignedCert},
                                            {"PATH", "/usr/sbin:/usr/bin:/bin"}};

  std::unique_ptr<fakes::FakeKdc> kdc;
  std::unique_ptr<INegotiateSession> alice;
  if (fakes::FakeKdc::Available()) {
    kdc = std::make_unique<fakes::FakeKdc>();
    kdc->UseInThisProcess();
    kdc->AddUser("alice", kAlicePassword);
    const std::string keytab = kdc->AddService("HTTP/127.0.0.1");
    alice = HttpTransport().NewNegotiateSession("HTTP/127.0.0.1@" + kdc->Realm(), "alice", kAlicePassword);
    std::string token, error;
    ASSERT_TRUE(alice->Next("", token, error)) << error;
    for (const auto& [k, v] : kdc->Environment()) env[k] = v;
    env["KRB5_KTNAME"] = "FILE:" + keytab;
    env["ZL_KEYTAB"] = keytab;
    env["ZL_REALM"] = kdc->Realm();
    env["ZL_NEGOTIATE_TOKEN"] = ossl::Base64Encode(token);
  }

  const test::ProcessResult r = test::RunZarnGetIn(
      dir.path(), {test::SourceDir() + "/tests/fixtures/python/zarnlicences_auth.py"}, env);
  const auto lines = test::Lines(r.out);
  ASSERT_FALSE(lines.empty()) << r.err;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(lines.back().find(" passed, 0 failed"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
  if (!kdc) GTEST_SKIP() << "krb5kdc, kdb5_util or kadmin.local not installed: Negotiate not run";

  // The server's answer proves the service to the client (mutual authentication).
  std::string answer;
  for (const auto& line : lines)
    if (line.rfind("answer: ", 0) == 0) answer = line.substr(8);
  ASSERT_EQ(answer.rfind("WWW-Authenticate: Negotiate ", 0), 0u) << r.out;
  std::string serverToken, error;
  ASSERT_TRUE(ossl::Base64Decode(answer.substr(28), serverToken));
  EXPECT_TRUE(alice->Finish(serverToken, error)) << error;
}

}  // namespace
}  // namespace zarn
