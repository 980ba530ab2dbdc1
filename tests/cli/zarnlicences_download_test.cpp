// The download, audit and peer cache functions of zarnlicences, run by the built
// zarn-get against the fake HTTP server of this process.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fakes/fake_http_server.h"
#include "tests/python/python_home.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

struct TScriptRun {
  test::TempDir base;
  fs::path B = fs::path(base.path()) / "B", H = fs::path(base.path()) / "H", S = fs::path(base.path()) / "S";
  std::string pkg = std::string(300000, '\0');

  TScriptRun() {
    fs::create_directories(H);
    fs::create_directories(S);
    test::MakePythonHome(B.string());
    fakes::PatternBytes(0, pkg.data(), pkg.size());
    test::WriteFile((S / "pkg.bin").string(), pkg);
  }

  void ExpectPasses(std::map<std::string, std::string> env, const std::vector<std::string>& prefix = {}) {
    env.insert({{"HOME", H.string()}, {"ZARNBASEDIR", B.string()}, {"TMPDIR", H.string()}, {"ZL_SERVED", S.string()}});
    env.insert({"PATH", "/usr/bin:/bin"});
    for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char* v = std::getenv(k)) env[k] = v;
    std::vector<std::string> argv = prefix;
    argv.push_back(fs::canonical(test::BinaryDir() + "/zarn-get").string());
    argv.push_back(test::SourceDir() + "/tests/fixtures/python/zarnlicences_download.py");
    test::ProcessResult r = test::RunProgram(argv, env, "", H.string());
    const std::vector<std::string> lines = test::Lines(r.out);
    ASSERT_FALSE(lines.empty()) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(lines.back().find(" passed, 0 failed"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
  }
};

TEST(ZarnLicencesDownload, ScriptAgainstTheFakeServer) {
  TScriptRun run;
  fakes::FakeHttpServer server;
  server.ServeFolder(run.S.string());
  fakes::FakeAnswer slow;
  slow.patternSize = 40000;
  slow.trickleBytes = 4000;
  slow.trickleMs = 100;
  server.Script("/slow.bin", slow);
  // HTTPS that asks for a client certificate, for verify_cert and cert.
  test::TempDir pkiDir;
  const fakes::TestPki pki = fakes::TestPki::Create(pkiDir / "pki");
  fakes::FakeTlsOptions tls{pki.serverCert, pki.serverKey, pki.caCert};
  fakes::FakeHttpServer secure(&tls);
  secure.ServeFolder(run.S.string());
  run.ExpectPasses({{"ZL_HTTP", server.Url("/")}, {"ZL_HTTPS", secure.Url("/")}, {"ZL_CA", pki.caCert},
                    {"ZL_CLIENT_CERT", pki.clientCert}, {"ZL_CLIENT_KEY", pki.clientKey},
                    {"ZL_CLIENT_KEY_ENC", pki.clientKeyEncrypted},
                    {"ZL_CLIENT_KEY_PASSWORD", fakes::TestPki::kClientKeyPassword}});
  bool bearerSeen = false;
  for (const auto& q : server.Log()) {
    if (q.path == "/pkg.bin" && q.Header("Authorization") == "Bearer tok-1") bearerSeen = true;
    // User info of the URL goes as Basic authentication, never the bearer token with it.
    if (q.path == "/basic.bin") EXPECT_EQ(q.Header("Authorization").rfind("Basic ", 0), 0u) << q.Header("Authorization");
  }
  EXPECT_TRUE(bearerSeen);
  // Neither the URL's password nor the key's is written anywhere by the tool.
  for (const auto& entry : fs::recursive_directory_iterator(run.base.path())) {
    if (!entry.is_regular_file() || entry.path().extension() == ".bin") continue;
    const std::string text = test::ReadFile(entry.path().string());
    EXPECT_EQ(text.find("secret-pw"), std::string::npos) << entry.path();
    EXPECT_EQ(text.find(fakes::TestPki::kClientKeyPassword), std::string::npos) << entry.path();
  }
}

// A running peer cache needs an interface with a broadcast address: a namespace of
// its own with a veth pair gives one, with nothing else on it.
TEST(ZarnLicencesDownload, RunningPeerCacheInNetworkNamespace) {
  if (test::RunProgram({"/usr/bin/unshare", "-n", "true"}, {{"PATH", "/usr/bin:/bin"}}, "", "/").status != 0)
    GTEST_SKIP() << "no network namespaces here";
  TScriptRun run;
  const std::string setup =
      "ip link set lo up && ip link add v0 type veth peer name v1 && ip addr add 10.9.0.1/24 dev v0 && "
      "ip link set v0 up && ip link set v1 up && exec \"$@\"";
  run.ExpectPasses({{"ZL_HTTP", "http://127.0.0.1:1/"}, {"ZL_NETNS", "1"},
                    {"ZL_FAKE_HTTP", test::BinaryDir() + "/tests/fakes/zarn-fake-http"},
                    {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}},
                   {"/usr/bin/unshare", "-n", "/bin/sh", "-c", setup, "sh"});
}

}  // namespace
}  // namespace zarn
