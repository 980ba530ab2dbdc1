// The local key/value cache on a real server: the protocol as any local program
// speaks it (raw requests), its token check and login, and the client.
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connections/uzarnmemcache.h"
#include "crypto/aes_cipher.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/identity.h"
#include "platform/socket.h"
#include "tests/fakes/fake_http_server.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// A status of 0 means no complete head came back, so a test comparing it with a real HTTP status
// fails instead of crashing.
struct RawAnswer {
  int status = 0;
  std::string head, body;
};

// One request on a connection of its own, read to its end.
RawAnswer Raw(int port, const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& headers = "") {
  platform::TcpConnection c = platform::TcpConnection::Connect("127.0.0.1", port, 5000, 30000);
  EXPECT_TRUE(c) << "connect";
  // "Connection: close" makes the server end the connection after its answer, and that end is what
  // stops the receive loop below.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers;
  // A POST states its length even when the body is empty, so that an empty value can be stored, as
  // in the first row of AnswersOfEachMethod.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  EXPECT_TRUE(c.SendAll(req));
  std::string all;
  char buf[65536];
  // A receive error ends the loop just as a closed connection does; whatever arrived by then is
  // still parsed.
  for (int64_t n; (n = c.Receive(buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  RawAnswer a;
  size_t end = all.find("\r\n\r\n");
  // Twelve characters are the shortest usable status line: in "HTTP/1.1 200" the code stands at
  // offset 9 and is three digits long.
  if (all.size() < 12 || end == std::string::npos) return a;
  a.status = std::stoi(all.substr(9, 3));
  a.head = all.substr(0, end);
  a.body = all.substr(end + 4);
  return a;
}

// The result carries its own line end because Raw pastes the headers straight in front of the next
// header line.
std::string Bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

TZarnMemcacheServerOptions Options(bool requireToken) {
  TZarnMemcacheServerOptions o;
  // Port 0 lets the system pick a free port; the tests read the real one back from Port(), so
  // several servers can run side by side.
  o.port = "0";
  o.requireToken = requireToken;
  o.workers = 3;
  return o;
}

// One server answers the whole table, so the rows depend on their order: a row sees what the
// earlier ones stored or deleted.
TEST(MemcacheProtocol, AnswersOfEachMethod) {
  TZarnMemcacheServer server(Options(false));
  struct Row {
    std::string method, target, body;
    int status;
    std::string answer;
  };
  // The argument name is matched in any case but the key itself is not, so A and a hold different
  // values. With two key arguments the first decides, hence the 404 although a exists. The count
  // of 4 is made of e, A, a and the stored _#WMC_COUNT_ entry; "sp ace!" was deleted before.
  // Reading that name gives the count, not the "zz" posted to it.
  const Row rows[] = {
      {"POST", "/?key=e", "", 200, "OK e"},
      {"GET", "/?key=e", "", 200, ""},
      {"HEAD", "/?key=e", "", 200, ""},
      {"GET", "/", "", 400, "Missing key argument"},
      {"POST", "/?key=", "v", 400, "Missing key argument"},
      {"DELETE", "/?other=1", "", 400, "Missing key argument"},
      {"HEAD", "/?key=", "", 400, ""},
      {"POST", "/?KEY=A", "upper", 200, "OK A"},
      {"POST", "/?key=a", "lower", 200, "OK a"},
      {"GET", "/?Key=A", "", 200, "upper"},
      {"GET", "/?key=a", "", 200, "lower"},
      {"PUT", "/?key=a", "", 200, "lower"},
      {"GET", "/?key=sp+ace%21&key=a", "", 404, ""},
      {"POST", "/?key=sp+ace%21", "x", 200, "OK sp ace!"},
      {"DELETE", "/?key=x", "", 200, "NOT_FOUND x"},
      {"DELETE", "/?key=sp%20ace!", "", 200, "DELETED sp ace!"},
      {"POST", "/?key=_%23WMC_COUNT_", "zz", 200, "OK _#WMC_COUNT_"},
      {"GET", "/?key=_%23WMC_COUNT_", "", 200, "4"},
      {"HEAD", "/?key=_%23WMC_COUNT_", "", 200, ""},
      {"GET", "/?key=missing", "", 404, ""},
      {"HEAD", "/?key=missing", "", 404, ""},
      {"GET", "/login?key=a", "", 200, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.target);
    RawAnswer a = Raw(server.Port(), row.method, row.target, row.body);
    EXPECT_EQ(a.status, row.status);
    EXPECT_EQ(a.body, row.answer);
    EXPECT_EQ(a.head.find("Server:"), std::string::npos);
    EXPECT_EQ(a.head.find("X-Powered-By"), std::string::npos);
  }
  EXPECT_NE(Raw(server.Port(), "GET", "/?key=a").head.find("application/octet-stream"), std::string::npos);
  EXPECT_NE(Raw(server.Port(), "DELETE", "/?key=a").head.find("text/plain;charset=utf-8"), std::string::npos);
}

// The two steps add up to 86401 seconds, one more than a day. "renewed" was touched by HEAD at
// 86000, so it is only 401 seconds old at the end, while "read" still counts from its POST and has
// expired. The final count of 1 shows that expired entries are left out.
TEST(MemcacheProtocol, HeadRenewsAndGetDoesNot) {
  platform::FakeClock clock;
  // The clock is process-wide. The inner block destroys the server before the clock is unset and
  // the fake goes out of scope, so no worker is left using it.
  platform::SetClock(&clock);
  {
    TZarnMemcacheServer server(Options(false));
    for (const char* key : {"renewed", "read"}) ASSERT_EQ(Raw(server.Port(), "POST", std::string("/?key=") + key, "v").status, 200);
    clock.Advance(86000 * 1000LL);
    EXPECT_EQ(Raw(server.Port(), "HEAD", "/?key=renewed").status, 200);
    EXPECT_EQ(Raw(server.Port(), "GET", "/?key=read").status, 200);
    clock.Advance(401 * 1000LL);
    EXPECT_EQ(Raw(server.Port(), "GET", "/?key=read").status, 404);
    EXPECT_EQ(Raw(server.Port(), "GET", "/?key=renewed").body, "v");
    EXPECT_EQ(Raw(server.Port(), "GET", "/?key=_%23WMC_COUNT_").body, "1");
  }
  platform::SetClock(nullptr);
}

TEST(MemcacheProtocol, BodiesAndHeadsBeyondTheLimitsAreRefused) {
  TZarnMemcacheServerOptions o = Options(false);
  o.maxBodyBytes = 1 << 20;
  TZarnMemcacheServer server(o);
  // One byte over the limit of 1048576; the "fits" request below has exactly the limit and must be
  // accepted.
  const std::string big((1 << 20) + 1, 'b');
  RawAnswer declared = Raw(server.Port(), "POST", "/?key=big", big);
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(declared.body, "Value too large");
  // Chunked: counted as it is decoded.
  std::string chunked;
  // The 1048577 bytes become sixteen chunks of 65536, each announced as hex 10000, and a last
  // chunk of one byte. The limit is therefore crossed only by the final byte.
  for (size_t at = 0; at < big.size(); at += 65536) {
    size_t n = std::min<size_t>(65536, big.size() - at);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    chunked += size + big.substr(at, n) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  // The headers argument closes the head itself and carries the chunked body. The Content-Length
  // line that Raw adds for a POST then comes after the last chunk and is not part of the head.
  RawAnswer streamed = Raw(server.Port(), "POST", "/?key=big", "", "Transfer-Encoding: chunked\r\n\r\n" + chunked);
  EXPECT_EQ(streamed.status, 413);
  // A refused upload must leave no entry behind, not even a shortened one.
  EXPECT_EQ(Raw(server.Port(), "GET", "/?key=big").status, 404);
  EXPECT_EQ(Raw(server.Port(), "POST", "/?key=fits", std::string(1 << 20, 'f')).status, 200);
  // The head has a limit of its own, which a header of 9000 characters exceeds although there is
  // no body.
  EXPECT_EQ(Raw(server.Port(), "GET", "/?key=fits", "", "X-Filler: " + std::string(9000, 'h') + "\r\n").status, 400);
}

// The identity data is redirected through an environment variable to a temporary directory. The
// member order matters: root must exist before rootVar takes its path, and the variable is
// destroyed before the directory.
class MemcacheTokens : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(profile.path());
    // The current user is listed beside alice and shares her directory, because the client tests
    // pass no user name and still need a home directory for the login.
    Profiles({{"alice", profile.path()}, {platform::GetCurrentUserSid(), profile.path()}});
  }
  void Profiles(const nlohmann::json& profiles) {
    test::WriteFile(root / "identity.json", nlohmann::json{{"profiles", profiles}}.dump());
  }
  test::TempDir root;
  test::EnvVar rootVar{"ZARN_PLATFORM_ROOT", root.path().c_str()};
  test::TempDir profile;
};

TEST_F(MemcacheTokens, KeyRequestsNeedAVerifiedToken) {
  TZarnMemcacheServer server(Options(true));
  const std::string token = server.SignToken("alice");
  ASSERT_EQ(server.VerifyToken(token), 0);
  std::string tampered = token;
  char& mid = tampered[token.rfind('.') + 10];  // a whole byte of the signature
  // Picking B when the character is already A guarantees a change whatever the signature was.
  mid = mid == 'A' ? 'B' : 'A';
  // The same bytes spelled with other leftover bits in the last character.
  std::string respelled = token;
  respelled.back() = static_cast<char>(respelled.back() ^ 1);
  // The payload lies between the first and the last dot: for "aa.bbb.cc" the dots are at 2 and 6,
  // so three characters are taken from position 3.
  const std::string payload = token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1);
  // {"alg":"none"} with the real payload and no signature.
  const std::string none = "eyJhbGciOiJub25lIn0." + payload + ".";
  // An empty body is the answer when no bearer token was sent at all, Basic included. Otherwise
  // the number tells the reason: 1 for a malformed token, 2 for the algorithm, 3 for a signature
  // that does not match.
  struct Row {
    std::string name, headers;
    std::string body;
  } rows[] = {
      {"no token", "", ""},
      {"not a token", Bearer("x.y.z"), "Token verification failed 1"},
      {"two parts", Bearer("abc.def"), "Token verification failed 1"},
      {"alg none", Bearer(none), "Token verification failed 2"},
      {"changed signature", Bearer(tampered), "Token verification failed 3"},
      {"signature spelled otherwise", Bearer(respelled), "Token verification failed 1"},
      {"basic", "Authorization: Basic YTpi\r\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawAnswer a = Raw(server.Port(), "POST", "/?key=a", "v", row.headers);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, row.body);
  }
  EXPECT_EQ(Raw(server.Port(), "POST", "/?key=a", "v", Bearer(token)).body, "OK a");
  EXPECT_EQ(Raw(server.Port(), "GET", "/?key=a", "", Bearer(token)).body, "v");
  // A token of another server object is worth nothing here.
  TZarnMemcacheServer other(Options(true));
  EXPECT_EQ(Raw(other.Port(), "GET", "/?key=a", "", Bearer(token)).body, "Token verification failed 3");
}

// A link to another file is planted where the token file belongs. The login has to replace the
// link, not write through it, so the victim keeps its content and the path becomes a regular file.
TEST_F(MemcacheTokens, LoginWritesTheTokenFileInTheProfileOnly) {
  TZarnMemcacheServer server(Options(true));
  test::TempDir elsewhere;
  const std::string victim = elsewhere / "victim";
  test::WriteFile(victim, "keep me");
  fs::create_symlink(victim, profile / "memcachetoken");

  RawAnswer a = Raw(server.Port(), "GET", "/login?user=alice&Secret=s3cret");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, profile / "memcachetoken");
  EXPECT_EQ(test::ReadFile(victim), "keep me");
  platform::FileStatus st;
  ASSERT_TRUE(platform::GetLinkStatus(a.body, st));
  EXPECT_TRUE(st.IsRegular());
  // The mask drops the file type bits; what remains must allow reading and writing to the owner
  // alone.
  EXPECT_EQ(st.mode & 0777, 0600u);
  // The file holds the token encrypted with the secret from the login request, so reading the file
  // is not enough to use the token.
  const std::string token = AesPkcs7Decrypt(test::ReadFile(a.body), "s3cret", nullptr);
  EXPECT_EQ(server.VerifyToken(token), 0);
  // A 404 and not a 401 proves that the token was accepted and only the key is unknown.
  EXPECT_EQ(Raw(server.Port(), "GET", "/?key=z", "", Bearer(token)).status, 404);

  // Slash, backslash and colon are refused after decoding, so %2F does not hide a slash. An
  // unknown user gives 401, and so does a request lacking either argument.
  struct Row {
    std::string query;
    int status;
    std::string body;
  } rows[] = {
      {"user=..%2Fetc&secret=s", 500, "Unsafe username ../etc"},
      {"user=a%5Cb&secret=s", 500, "Unsafe username a\\b"},
      {"user=c:x&secret=s", 500, "Unsafe username c:x"},
      {"user=bob&secret=s", 401, "Invalid or unknown homedir for user bob"},
      {"user=alice", 401, "Missing username or secret"},
      {"secret=s", 401, "Missing username or secret"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    RawAnswer r = Raw(server.Port(), "GET", "/login?" + row.query);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.body, row.body);
  }
}

TEST_F(MemcacheTokens, ClientLogsInAndSpeaksTheProtocol) {
  // Held by pointer so that the test can destroy the server halfway and go on with the same
  // client.
  auto server = std::make_unique<TZarnMemcacheServer>(Options(true));
  TZarnMemcacheClient c({.port = std::to_string(server->Port()), .timeoutMs = 5000});
  // No login is called for: the first request fetches the token by itself. LastError also carries
  // the server's text after a success, here "OK a".
  EXPECT_TRUE(c.SetValue("a", "v", -1)) << c.LastError();
  EXPECT_EQ(c.LastError(), "OK a");
  EXPECT_FALSE(c.Token().empty());
  EXPECT_FALSE(fs::exists(profile / "memcachetoken"));  // read and deleted
  std::string got;
  c.GetValue("a", "", got);
  EXPECT_EQ(got, "v");
  c.GetValue("x", "d", got);
  EXPECT_EQ(got, "d");
  EXPECT_TRUE(c.HasKey("a"));
  EXPECT_FALSE(c.HasKey("x"));
  EXPECT_EQ(c.Count(), 1);
  // The explicit length of 2 keeps the zero byte, which would otherwise end the string; it shows
  // that values are binary.
  EXPECT_TRUE(c.SetValue("b", std::string("\0\xff", 2), 60));
  c.GetValue("b", "", got);
  EXPECT_EQ(got, std::string("\0\xff", 2));
  // Deleting an unknown key counts as success; only LastError tells it apart from a real deletion.
  EXPECT_TRUE(c.DeleteKey("x"));
  EXPECT_EQ(c.LastError(), "NOT_FOUND x");
  EXPECT_TRUE(c.DeleteKey("a"));
  EXPECT_EQ(c.Count(), 1);

  // With the server gone the calls return instead of throwing: the default, false or 0. HasKey
  // gives false for b although it was stored, so callers must read LastError to tell absence from
  // failure.
  server.reset();
  c.GetValue("a", "d", got);
  EXPECT_EQ(got, "d");
  EXPECT_FALSE(c.SetValue("x", "v", -1));
  EXPECT_FALSE(c.HasKey("b"));
  EXPECT_EQ(c.Count(), 0);
  EXPECT_FALSE(c.LastError().empty());
}

// Without the token check /login answers 200 with an empty body, as the protocol table shows. The
// client must take that as "no token needed" and not as a failed login.
TEST_F(MemcacheTokens, ClientOfAServerWithoutTheCheckGoesOnTokenless) {
  TZarnMemcacheServer server(Options(false));
  TZarnMemcacheClient c({.port = std::to_string(server.Port()), .timeoutMs = 5000});
  EXPECT_TRUE(c.SetValue("a", "v", -1)) << c.LastError();
  EXPECT_EQ(c.Token(), "");
}

// The login answer is a path chosen by the server, and the client normally deletes the file after
// reading it. A path outside the expected place must be neither used nor deleted, and the caller
// still gets its default.
TEST_F(MemcacheTokens, RogueServerNamingAnotherFileGetsNothingDeleted) {
  test::TempDir elsewhere;
  const std::string victim = elsewhere / "victim";
  test::WriteFile(victim, "keep me");
  fakes::FakeHttpServer rogue;
  fakes::FakeAnswer named;
  named.body = victim;
  rogue.Script("/login", named);
  TZarnMemcacheClient c({.port = std::to_string(rogue.Port()), .timeoutMs = 5000});
  std::string got;
  c.GetValue("x", "d", got);
  EXPECT_EQ(got, "d");
  EXPECT_EQ(c.LastError(), "Unable to get auth token");
  EXPECT_EQ(test::ReadFile(victim), "keep me");
}

// Writers and readers on shared keys: every value read is one that was written whole.
TEST(MemcacheConcurrency, ParallelWritersAndReadersSeeWholeValues) {
  TZarnMemcacheServer server(Options(true));
  const std::string token = server.SignToken("t");
  // The values differ in length or in their only letter, so a shortened value or a mix of two
  // matches none of them.
  const std::vector<std::string> values = {"1", std::string(64 * 1024, 'x'), std::string(64 * 1024, 'y')};
  std::atomic<int> bad{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      platform::TcpConnection unused;
      for (int i = 0; i < 40; ++i) {
        // Threads meet on the same keys: thread 0 reaches k7 at its eighth step while thread 1
        // starts there. With 40 steps each thread passes over all 16 keys.
        const std::string key = "/?key=k" + std::to_string((t * 7 + i) % 16);
        if (Raw(server.Port(), "POST", key, values[static_cast<size_t>(i + t) % values.size()], Bearer(token)).status != 200)
          ++bad;
        // Another thread may have written in between, so any of the three values is right. A 404
        // is not, since the key was just stored and nothing deletes it.
        RawAnswer a = Raw(server.Port(), "GET", key, "", Bearer(token));
        if (a.status != 200 || std::find(values.begin(), values.end(), a.body) == values.end()) ++bad;
        ++done;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Eight threads with 40 rounds each; a smaller number would mean that a thread stopped early.
  EXPECT_EQ(done.load(), 320);
}

}  // namespace
}  // namespace zarn
