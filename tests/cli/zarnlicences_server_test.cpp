// The server and local-service functions of zarnlicences, run by the built zarn-get
// against the fake management server and the fake local agent service of this
// process. The script checks the answers; the fakes' logs show what was sent.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fakes/fake_agent_service.h"
#include "tests/fakes/fake_mgmt_server.h"
#include "tests/python/python_home.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// Builds the keys and certificates on the first call and keeps them for the rest of the process,
// so tests share one CA. The folder is declared before the PKI because the files the PKI names lie
// in it. It is a folder apart from the fixture's base, so the scan for secrets at the end of the
// test does not read it.
const fakes::TestPki& Pki() {
  static test::TempDir dir;
  static fakes::TestPki pki = fakes::TestPki::Create(dir / "pki");
  return pki;
}

class ZarnLicencesServer : public ::testing::Test {
 protected:
  // The order matters: the ini file needs the URL of the management server and the port of the
  // agent, so both fakes are running before it is written. The public folder is made before its
  // path is handed to the agent, and the ini names the same folder as public_dir.
  void SetUp() override {
    server = std::make_unique<fakes::FakeMgmtServer>(Pki());
    fakes::FakeMgmtUser admin;
    admin.password = "test-password";
    admin.acls = {{"admin", true}};
    server->AddUser("admin", admin);
    fs::create_directories(B / "public");
    fs::create_directories(H);
    test::MakePythonHome(B);
    agent = std::make_unique<fakes::FakeAgentService>(fakes::FakeAgentOptions::Tls((B / "public").string()));
    agent->AddUser("u", "test-password", {"g1", "g2"});
    // verify_cert names the test CA, which lets the tool verify the certificates of fakes that no
    // public CA has signed.
    const std::string global = "[global]\nverify_cert=" + Pki().caCert + "\npublic_dir=" + (B / "public").string() +
                               "\nzarnservice_port=" + std::to_string(agent->Port()) + "\n";
    test::WriteFile((B / "zarn-get.ini").string(), global + "zarn_server=" + server->Url() + "\n");
  }

  // Starts the tool with this map as its environment. The client certificate and key are passed as
  // paths for the script to read.
  test::ProcessResult Run() {
    std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                              {"HOME", H.string()},
                                              {"ZARNBASEDIR", B.string()},
                                              {"TMPDIR", H.string()},
                                              {"ZL_CLIENT_CERT", Pki().clientCert},
                                              {"ZL_CLIENT_KEY", Pki().clientKey}};
    // Sanitizer settings have to be carried over by hand. A variable that is not set is left out,
    // not passed on as empty text.
    for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char* v = std::getenv(k)) env[k] = v;
    return test::RunProgram({fs::canonical(test::BinaryDir() + "/zarn-get").string(),
                             test::SourceDir() + "/tests/fixtures/python/zarnlicences_server.py"},
                            env, "", H.string());
  }

  // Declared first and so destroyed last: the fakes are gone before the folder they work in is
  // removed.
  test::TempDir base;
  const fs::path B = fs::path(base.path()) / "B", H = fs::path(base.path()) / "H";
  std::unique_ptr<fakes::FakeMgmtServer> server;
  std::unique_ptr<fakes::FakeAgentService> agent;
};

TEST_F(ZarnLicencesServer, ScriptAgainstTheFakes) {
  // The log goes under the base folder so that the scan at the end of the test reads it too.
  agent->SetLogFile((H / "agent.log").string());
  // 42 and [1, 2] are valid JSON but not objects; the next two vary the content type, one plain
  // text and one JSON with a charset parameter.
  agent->SetRawReply("scalar.json", "42");
  agent->SetRawReply("list.json", "[1, 2]");
  agent->SetRawReply("text.json", "plain words", "text/plain");
  agent->SetRawReply("charset.json", "{\"a\": 1}", "application/json; charset=utf-8");
  agent->SetRawReply("stall.json", "{}");
  agent->FailNext("stall.json", fakes::FakeFault::Stall, 1, 1000);
  test::ProcessResult r = Run();
  const std::vector<std::string> lines = test::Lines(r.out);
  // Must stop the test here, since back() on an empty vector is undefined.
  ASSERT_FALSE(lines.empty()) << r.err;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(lines.back().find(" passed, 0 failed"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;

  // What the server saw: ping GET, a POST of every byte, the log-off, no cookie after it.
  std::vector<std::string> seen;
  // The log is walked in the order of arrival, and afterLogout is set last in the loop body. The
  // log-off request may therefore still carry the cookie, while a /ping logged after it with a
  // Cookie header sets cookieAfterLogout and fails the test.
  bool afterLogout = false, cookieAfterLogout = false, cookieBefore = false, fullBody = false;
  for (const auto& q : server->Log()) {
    if (q.path == "/ping" || q.path == "/api/v3/logout") seen.push_back(q.method + " " + q.path);
    // The size is compared as well as the path: a body cut to 9 bytes would leave fullBody false.
    if (q.path == "/api/v3/body_probe" && q.method == "POST" && q.bodySize == 10) fullBody = true;
    if (afterLogout && q.HasHeader("Cookie")) cookieAfterLogout = true;
    if (!afterLogout && q.path == "/ping" && q.Header("Cookie").find("session=") != std::string::npos)
      cookieBefore = true;
    if (q.path == "/api/v3/logout") afterLogout = true;
  }
  EXPECT_TRUE(fullBody);
  EXPECT_FALSE(cookieAfterLogout);
  EXPECT_TRUE(cookieBefore);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "GET /ping"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "POST /ping"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "GET /api/v3/logout"), seen.end());
  // No secret in the service's request log, nor in anything the tool wrote.
  for (const auto& entry : fs::recursive_directory_iterator(base.path())) {
    // Python sources are passed over. Both users have the same password, so one search covers the
    // admin's and the agent user's.
    if (!entry.is_regular_file() || entry.path().extension() == ".py") continue;
    const std::string text = test::ReadFile(entry.path().string());
    EXPECT_EQ(text.find("test-password"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace zarn
