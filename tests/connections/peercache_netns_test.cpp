// Three hosts in network namespaces joined by a bridge (a fourth namespace holds
// the bridge and the fake repository): the peer cache as a real network sees it.
// Needs root (CI runs as root); namespace names carry the pid so parallel runs on
// one machine do not meet, and everything is removed at the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/jynstrings.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// A program started in a namespace with a pipe on its standard input (closing it
// ends the program) and one on its standard output.
class Child {
 public:
  Child(const std::string& ns, std::vector<std::string> argv) {
    std::vector<std::string> full = {"ip", "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> args;
      for (auto& a : full) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = fdopen(out[0], "r");
  }
  ~Child() { Stop(); }
  // The next line of output, "" at its end.
  std::string Line() {
    char buf[4096];
    if (!stdout_ || !fgets(buf, sizeof buf, stdout_)) return "";
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  // Lines up to "ready" or the end.
  std::vector<std::string> Until(const std::string& last) {
    std::vector<std::string> lines;
    for (std::string l = Line(); !l.empty(); l = Line()) {
      lines.push_back(l);
      if (l == last) break;
    }
    return lines;
  }
  int Stop() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    int status = -1;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
    if (stdout_) fclose(stdout_);
    stdout_ = nullptr;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* stdout_ = nullptr;
};

std::string Sha256File(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (f.read(buf.data(), buf.size()) || f.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), f.gcount());
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return HexLower(md, len);
}

class PeercacheNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the network-namespace test needs root (CI runs it as root)";
    RemoveStale();
    const std::string pid = std::to_string(getpid());
    prefix = "zpc" + pid + "-";
    bridge = "zb" + pid;
    for (const char* h : {"sw", "a", "b", "c"}) {
      std::string ns = prefix + h;
      if (test::Shell("ip netns add " + ns) != "") {
        Cleanup();
        GTEST_SKIP() << "cannot create network namespaces here";
      }
      made.push_back(ns);
      Run(h, "ip link set lo up");
    }
    Run("sw", "ip link add " + bridge + " type bridge");
    Run("sw", "ip addr add 10.77.0.254/24 dev " + bridge);
    Run("sw", "ip link set " + bridge + " up");
    int n = 1;
    for (const char* h : {"a", "b", "c"}) {
      // Both ends are made inside the namespaces; the names still carry the pid.
      std::string end = "z" + std::string(h) + std::to_string(getpid()), peer = end + "s";
      Run(h, "ip link add " + end + " type veth peer name " + peer + " netns " + prefix + "sw");
      Run("sw", "ip link set " + peer + " master " + bridge + " up");
      Run(h, "ip addr add 10.77.0." + std::to_string(n++) + "/24 brd + dev " + end);
      Run(h, "ip link set " + end + " up");
    }
  }
  void TearDown() override { Cleanup(); }
  // Namespaces of an earlier run of this test whose process is gone (it crashed).
  static void RemoveStale() {
    for (const auto& line : test::Lines(test::Shell("ip netns list"))) {
      std::string name = line.substr(0, line.find(' '));
      if (name.rfind("zpc", 0) != 0) continue;
      size_t dash = name.find('-');
      std::string pid = name.substr(3, dash == std::string::npos ? 0 : dash - 3);
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (kill(std::stoi(pid), 0) != 0 && errno == ESRCH) test::Shell("ip netns del " + name);
    }
  }
  void Cleanup() {
    for (const auto& ns : made) test::Shell("ip netns del " + ns);
    made.clear();
  }
  void Run(const std::string& host, const std::string& cmd) {
    std::string out = test::Shell("ip netns exec " + prefix + host + " " + cmd);
    EXPECT_EQ(out, "") << cmd;
  }
  std::string Ns(const std::string& host) { return prefix + host; }
  std::vector<std::string> Node(const std::string& host, std::vector<std::string> extra) {
    std::vector<std::string> argv = {test::BinaryDir() + "/tests/connections/zarn-peercache-node", "--dir",
                                     dir / host, "--url", url, "--hash", hash};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Child c(Ns(host), argv);
    auto lines = c.Until("");
    c.Stop();
    return lines;
  }
  size_t RepoDownloads() {
    std::string log = test::Shell("ip netns exec " + Ns("a") + " curl -s " + repoBase + "/__fake/log");
    size_t n = 0;
    for (size_t at = log.find("/pkg.zarn"); at != std::string::npos; at = log.find("/pkg.zarn", at + 1)) ++n;
    return n;
  }

  std::string prefix, bridge;
  std::vector<std::string> made;
  test::TempDir dir;
  std::string url, hash, repoBase;
};

std::string IpTool() {
  std::string p = test::Shell("command -v ip");
  while (!p.empty() && (p.back() == '\n' || p.back() == ' ')) p.pop_back();
  return p.empty() ? "/usr/sbin/ip" : p;
}

bool Has(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST_F(PeercacheNetns, ThreeHostsShareOnePackage) {
  fs::create_directories(dir / "repo");
  {
    std::ofstream f(dir / "repo/pkg.zarn", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int i = 0; i < 50; ++i) {
      for (size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>((i * 131 + j * 7) & 0xff);
      f.write(block.data(), block.size());
    }
  }
  hash = Sha256File(dir / "repo/pkg.zarn");
  Child repo(Ns("sw"), {test::BinaryDir() + "/tests/fakes/zarn-fake-http", "--serve", dir / "repo", "--bind",
                        "10.77.0.254"});
  std::string port = repo.Line();
  ASSERT_FALSE(port.empty());
  repoBase = "http://10.77.0.254:" + port;
  url = repoBase + "/pkg.zarn";

  // A downloads from the repository and keeps serving.
  std::vector<std::string> extraA = {"--uuid", "aaaaaaaa-0000-0000-0000-000000000001", "--secret", "net-secret",
                                     "--serve"};
  std::vector<std::string> argvA = {test::BinaryDir() + "/tests/connections/zarn-peercache-node", "--dir",
                                    dir / "a", "--url", url, "--hash", hash};
  argvA.insert(argvA.end(), extraA.begin(), extraA.end());
  Child a(Ns("a"), argvA);
  auto linesA = a.Until("ready");
  ASSERT_TRUE(Has(linesA, "source=Default")) << testing::PrintToString(linesA);
  EXPECT_EQ(RepoDownloads(), 1u);

  // B gets it from A: the repository sees no second download.
  auto linesB = Node("b", {"--uuid", "bbbbbbbb-0000-0000-0000-000000000002", "--secret", "net-secret"});
  EXPECT_TRUE(Has(linesB, "source=Peercache")) << testing::PrintToString(linesB);
  EXPECT_EQ(Sha256File(dir / "b/pkg.zarn"), hash);
  EXPECT_EQ(RepoDownloads(), 1u);

  // C with another secret never sees A: direct.
  auto linesC = Node("c", {"--uuid", "cccccccc-0000-0000-0000-000000000003", "--secret", "other-secret"});
  EXPECT_TRUE(Has(linesC, "source=Default")) << testing::PrintToString(linesC);
  EXPECT_EQ(RepoDownloads(), 2u);

  // A now serves wrong bytes: C (with the shared secret now) bans it and ends right,
  // direct; its second download does not ask A again.
  std::string poisoned = dir / ("a/temp/" + hash);
  {
    std::fstream f(poisoned, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1000);
    f.put('!');
  }
  fs::remove_all(dir / "c");
  auto linesBan = Node("c", {"--uuid", "cccccccc-0000-0000-0000-000000000003", "--secret", "net-secret", "--ban",
                             "--twice"});
  ASSERT_EQ(linesBan.size(), 4u) << testing::PrintToString(linesBan);
  EXPECT_EQ(linesBan[0], "source=Default");
  EXPECT_TRUE(Has({linesBan[1]}, "wgsAlternateFailed")) << linesBan[1];
  EXPECT_EQ(linesBan[2], "source=Default");
  EXPECT_FALSE(Has({linesBan[3]}, "wgsAlternateGet")) << linesBan[3];
  EXPECT_EQ(Sha256File(dir / "c/pkg.zarn"), hash);
  EXPECT_EQ(RepoDownloads(), 4u);
  a.Stop();

  // zarn-get --peercache in B: the default port, closed once the command ends.
  test::TempDir base;
  test::WriteFile(base / "zarn-get.ini", "[global]\npeercache_enable=1\n");
  test::ProcessResult r = test::RunProgram(
      {IpTool(), "netns", "exec", Ns("b"), test::BinaryDir() + "/zarn-get", "--peercache", "version"},
      {{"HOME", base.path()}, {"PATH", "/usr/sbin:/usr/bin:/bin"}, {"LANG", "C"}, {"ZARNBASEDIR", base.path()},
       {"ZARN_PLATFORM_ROOT", base / "p"}});
  std::vector<std::string> out = test::Lines(r.out);
  ASSERT_FALSE(out.empty()) << r.err;
  EXPECT_EQ(out[0], "OK: Peercache process started on port :8099");
  ASSERT_GE(out.size(), 2u) << r.out;
  EXPECT_EQ(out[1].rfind("zarn-get: ", 0), 0u) << out[1];  // the version line
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::Shell("ip netns exec " + Ns("b") + " ss -Hltun 'sport = :8099'"), "");
}

}  // namespace
}  // namespace zarn
