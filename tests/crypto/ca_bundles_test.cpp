#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/names_dates.h"
#include "core/zarncommon.h"
#include "crypto/ca_bundles.h"
#include "tests/crypto/crypto_fixtures.h"

extern char** environ;

namespace zarn {
namespace {

namespace fs = std::filesystem;
using test::MustSh;
using test::Pki;
using test::Q;

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// `openssl s_server` on 127.0.0.1 with the test leaf, optionally sending the CA too.
class TlsServer {
 public:
  explicit TlsServer(bool sendChain) {
    port_ = FreePort();
    std::vector<std::string> args = {"openssl", "s_server", "-quiet", "-accept",
                                     "127.0.0.1:" + std::to_string(port_), "-cert",
                                     Pki::Get().Path("leaf.crt"), "-key", Pki::Get().Path("leaf.key")};
    if (sendChain) {
      args.push_back("-cert_chain");
      args.push_back(Pki::Get().Path("ca.crt"));
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("OPENSSL_CONF=", 0) != 0) env.push_back(*e);
    env.push_back(nullptr);
    posix_spawnp(&pid_, "openssl", &fa, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 100 && !IsTcpPortOpen("127.0.0.1", port_, 200); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~TlsServer() { Stop(); }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

std::string Fingerprint(const std::string& pemFile) {
  return TX509Certificate::CreateFromFile(pemFile)->GetFingerprint();
}

void SetAge(const std::string& file, int seconds) {
  auto when = fs::file_time_type::clock::now() - std::chrono::seconds(seconds);
  fs::last_write_time(file, when);
}

TEST(ServerChains, PeerChainAndPinnedFiles) {
  TlsServer server(true);
  auto chain = GetPeerCertChainFromServer(server.Url());
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0]->GetSubjectCN(), "leaf.example");
  EXPECT_EQ(chain[1]->GetSubjectCN(), "Test CA");
  EXPECT_TRUE(GetPeerCertChainFromServer("not a url").empty());

  test::TempDir d;
  std::string path = FetchServerCertChain(server.Url(), d / "pins");
  EXPECT_EQ(path, d / "pins/leaf.example.crt");
  EXPECT_EQ(LoadCertificatesFromPEMFile(path).size(), 2u);
  EXPECT_EQ(FetchServerCertChain(server.Url(), d / "pins", true), path);  // same leaf: fine
  test::WriteFile(path, Pki::Get().Text("other.crt"));
  try {
    FetchServerCertChain(server.Url(), d / "pins", true);
    FAIL();
  } catch (const EZarnException& e) {
    EXPECT_EQ(e.what(), "The certificate file " + path + " already exists");
  }
  // The root the server sends is its CA, no bundle needed.
  auto ca = GetServerCA(server.Url(), "", "/nonexistent");
  ASSERT_TRUE(ca);
  EXPECT_EQ(ca->GetSubjectCN(), "Test CA");
  std::string caPath = SaveServerCACertificate(server.Url(), d / "ca");
  EXPECT_EQ(caPath, d / ("ca/127.0.0.1-Test CA-" + ca->GetFingerprint(hkSha1) + ".crt"));
  EXPECT_EQ(Fingerprint(caPath), ca->GetFingerprint());

  server.Stop();
  EXPECT_THROW(GetPeerCertChainFromServer(server.Url()), EZarnException);
  EXPECT_TRUE(TServerCertChainGetter::CollectPeerChain(server.Url(), "").empty());
  EXPECT_THROW(FetchServerCertChain(server.Url(), d / "pins"), EZarnException);
}

TEST(ServerChains, WildcardNameLosesItsPrefix) {
  test::TempDir d;
  Pki::Get().MakeLeaf(d.path(), "wild", "/CN=*.wild.example", "keyUsage=digitalSignature\n");
  auto chain = LoadCertificatesFromPEMFile(d / "wild.crt");
  EXPECT_EQ(SaveCertChainFile(chain, d / "out"), d / "out/wild.example.crt");
  EXPECT_EQ(SaveCertChainFile({}, d / "out"), "");
}

class StrippedBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    test::WriteFile(dir_ / "bundle.pem", Pki::Get().Text("other.crt") + Pki::Get().Text("ca.crt"));
    SetZarnBaseDir(dir_ / "base");
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  }
  std::string Cache() const { return dir_ / "cacert-stripped"; }
  std::string Get(const TlsServer& server, int64_t maxAge = 3600) {
    return GetStrippedDownServerCABundlePath(server.Url(), "", maxAge, dir_ / "bundle.pem", Cache());
  }
  test::TempDir dir_;
};

TEST_F(StrippedBundle, HoldsIssuerChainAndAgesOut) {
  TlsServer server(false);
  std::string path = Get(server);
  EXPECT_EQ(path, Cache() + "/127.0.0.1-issuer.crt");
  EXPECT_EQ(Fingerprint(path), Fingerprint(Pki::Get().Path("ca.crt")));
  struct stat st {};
  ASSERT_EQ(stat(Cache().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  server.Stop();
  SetAge(path, 3599);
  EXPECT_EQ(Get(server), path);  // fresh enough: reused without the server
  SetAge(path, 3601);
  EXPECT_NE(Get(server), path);  // stale and the server is gone: the system bundle
  EXPECT_EQ(GetStrippedDownServerCABundlePath("not a url", "", 3600, "", Cache()), "");
}

TEST_F(StrippedBundle, ForeignOrWritableCacheFilesAreRebuilt) {
  TlsServer server(false);
  std::string path = Get(server);
  // A planted file with a foreign CA, writable by others...
  test::WriteFile(path, Pki::Get().Text("other.crt"));
  chmod(path.c_str(), 0666);
  EXPECT_EQ(Get(server), path);
  EXPECT_EQ(Fingerprint(path), Fingerprint(Pki::Get().Path("ca.crt")));
  // ...or owned by another user.
  if (geteuid() == 0) {
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_TRUE(nobody);
    test::WriteFile(path, Pki::Get().Text("other.crt"));
    ASSERT_EQ(chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    chmod(path.c_str(), 0644);
    EXPECT_EQ(Get(server), path);
    EXPECT_EQ(Fingerprint(path), Fingerprint(Pki::Get().Path("ca.crt")));
    struct stat st {};
    stat(path.c_str(), &st);
    EXPECT_EQ(st.st_uid, 0u);
  }
  // A link in place of the file is replaced, not written through.
  test::WriteFile(dir_ / "target", "keep");
  fs::remove(path);
  fs::create_symlink(dir_ / "target", path);
  EXPECT_EQ(Get(server), path);
  EXPECT_EQ(test::ReadFile(dir_ / "target"), "keep");
  EXPECT_FALSE(fs::is_symlink(path));
  // A cache folder others can write is not used at all.
  chmod(Cache().c_str(), 0777);
  EXPECT_NE(Get(server), path);
}

TEST_F(StrippedBundle, ClearRemovesOldOrAllFiles) {
  fs::create_directories(Cache());
  test::WriteFile(Cache() + "/old-issuer.crt", "x");
  test::WriteFile(Cache() + "/new-issuer.crt", "x");
  SetAge(Cache() + "/old-issuer.crt", 60);
  EXPECT_TRUE(ClearStrippedDownCACache(false, Cache()));
  EXPECT_FALSE(fs::exists(Cache() + "/old-issuer.crt"));
  EXPECT_TRUE(fs::exists(Cache() + "/new-issuer.crt"));
  EXPECT_TRUE(ClearStrippedDownCACache(true, Cache()));
  EXPECT_TRUE(fs::is_empty(Cache()));
}

TEST_F(StrippedBundle, SystemBundleCandidates) {
  std::string exported = GetSystemCABundlePath(true);
  ASSERT_TRUE(fs::exists(exported)) << exported;
  std::string text = test::ReadFile(exported);
  EXPECT_NE(text.find("-----BEGIN CERTIFICATE-----\r\n"), std::string::npos);
  EXPECT_EQ(ChainInitFromPEM(text).size(), ChainInitFromPEM(test::ReadFile("/etc/ssl/certs/ca-certificates.crt")).size());
  EXPECT_EQ(GetSystemCABundlePath(), exported);  // fresh: reused
  test::WriteFile(dir_ / "base/ssl/server/cacert.pem", Pki::Get().Text("ca.crt"));
  EXPECT_EQ(GetSystemCABundlePath(), dir_ / "base/ssl/server/cacert.pem");
  test::WriteFile(dir_ / "base/lib/site-packages/certifi/cacert.pem", Pki::Get().Text("ca.crt"));
  EXPECT_EQ(GetSystemCABundlePath(), dir_ / "base/lib/site-packages/certifi/cacert.pem");
  EXPECT_EQ(GetSystemCABundlePath(true), exported);
  EXPECT_EQ(ExportSystemStoreAsPEM("CA"), "");
}

}  // namespace
}  // namespace zarn
