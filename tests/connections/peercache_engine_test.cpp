// The peer cache engine on the loopback of this host: two processes (one serving,
// one asking on the server's port), the fake repository, ZarnWget's sources and
// steps, bans, hostile requests, the local request and core's process hook.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <thread>

#include "connections/http_exchange.h"
#include "connections/peercache/peercache_engine.h"
#include "connections/uZarnHttpUtils.h"
#include "connections/uZarnNotifications.h"
#include "core/jynlogging.h"
#include "core/jynstrings.h"
#include "core/log_family.h"
#include "core/zarncommon.h"
#include "core/random_password.h"
#include "platform/clock.h"
#include "platform/netif.h"
#include "tests/fakes/fake_http_server.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using fakes::FakeHttpServer;

// Returns the digest as lower-case hex. The tests pass it as the expected hash and also use it as
// the name of the cached file under temp/.
std::string Sha256(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return HexLower(md, len);
}

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  fakes::PatternBytes(0, s.data(), size);
  return s;
}

// Builds the settings of one host, with cache folders under its own name so that several hosts fit
// in one TempDir. Port 0 is for hosts that need no known port beforehand; the port really in use
// is then read back with PeerCache()->Port().
TPeerCacheInit Init(const test::TempDir& dir, const std::string& host, int port, bool serve,
                    const std::string& secret = "shared-secret-1") {
  TPeerCacheInit init;
  // Only "a" gets the first uuid. The other names (b, c, d, u, h) share the second one, so a test
  // that needs two of them to differ by uuid must set it itself.
  init.uuid = host == "a" ? "11111111-2222-3333-4444-555555555555" : "66666666-7777-8888-9999-000000000000";
  init.secret = secret;
  auto& s = init.settings;
  s.Port = port;
  s.InterfaceName = "lo";
  s.BroadcastTimeoutMS = 300;
  s.CachePermPath = dir / (host + "/permanent");
  s.CacheTempPath = dir / (host + "/temp");
  s.Options = {"pcoTryLastPeer", "pcoTryAllPeers", "pcoHttpDirect", "pcoSelfSignedHttps"};  // bans on
  // A host that only asks is given the port a already listens on, so it must not open a server
  // there.
  if (!serve) s.AddOption("pcoNoServer");
  return init;
}

// A missing folder gives an empty list, since the error_code overloads do not throw. Sorting is
// needed because directory order is unspecified and the callers compare whole lists.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test starts with a serving on the loopback and b asking on a's port, both with the same
// secret. Files come from repo, and audited collects one "type/source" entry per reported
// download, so a test can tell from the order of entries where each file came from.
class Peercache : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDefaultProgressNotification(std::make_shared<TQuietProgressNotification>());
    ZarnWgetAuditCallback = [this](const std::string& type, const std::string& source, const std::string&, int64_t,
                                   int64_t, int64_t) { audited.push_back(type + "/" + source); };
    // 3 MiB, that is 3145728 bytes.
    body = Pattern(3 << 20);
    hash = Sha256(body);
    repo.Script("/pkg.zarn", fakes::Answer(200, body));
    a = std::make_shared<TZarnMGetProcess>(Init(dir, "a", 0, true));
    ASSERT_TRUE(a->StartPeerCache());
    // Has to come after a has started, because a was given port 0 and its real port is known only
    // then.
    b = std::make_shared<TZarnMGetProcess>(Init(dir, "b", a->PeerCache()->Port(), false));
    ASSERT_TRUE(b->StartPeerCache());
  }
  void TearDown() override {
    // The callback holds this and appends to audited, so it is cleared before the fixture's
    // members are destroyed.
    ZarnWgetAuditCallback = {};
    SetDefaultProgressNotification(nullptr);
  }
  // Downloads the package through p and checks the bytes, whichever source delivered them. The
  // steps vector is replaced by each call, not extended, which lets the tests reuse one vector.
  std::string Get(TZarnMGetProcess& p, const std::string& name, std::vector<std::string>* steps = nullptr,
                  const std::string& expected = "") {
    TZarnWgetOptions o;
    // Without an explicit hash the right one of body is used, so the peer cache can take part.
    o.ExpectedHash = expected.empty() ? hash : expected;
    o.MGet = &p;
    o.Steps = steps;
    o.OnPrint = [](const std::string&, void*, int64_t, int64_t, int64_t) {};
    std::string target = dir / name;
    EXPECT_TRUE(ZarnWget(repo.Url("/pkg.zarn"), target, o));
    EXPECT_EQ(test::ReadFile(target), body);
    return target;
  }
  size_t RepoDownloads() {
    size_t n = 0;
    // Counts each logged request whose path is exactly the package, whatever its outcome; adding
    // the bool adds 0 or 1.
    for (const auto& rq : repo.Log()) n += rq.path == "/pkg.zarn";
    return n;
  }

  // Members are destroyed in reverse order, so b and a go before the repository they download from
  // and the folder that holds their caches.
  test::TempDir dir;
  FakeHttpServer repo;
  std::string body, hash;
  std::shared_ptr<TZarnMGetProcess> a, b;
  std::vector<std::string> audited;
};

TEST_F(Peercache, SecondHostGetsTheFileFromTheFirstAndAWrongPeerIsBanned) {
  Get(*a, "a.zarn");
  EXPECT_TRUE(test::FileExists(dir / ("a/temp/" + hash)));  // kept for the others
  std::vector<std::string> steps;
  Get(*b, "b.zarn", &steps);
  EXPECT_EQ(RepoDownloads(), 1u);
  EXPECT_EQ(steps, (std::vector<std::string>{"wgsAlternateBroadcast", "wgsAlternateGet", "wgsAlternateSuccess",
                                             "wgsAlternateCopiedInCache"}));
  EXPECT_EQ(b->LastSteps(), steps);
  // Again from b's own peer cache, then from a by unicast to the last peer.
  Get(*b, "b2.zarn", &steps);
  EXPECT_EQ(steps, (std::vector<std::string>{"wgsAlternateFromCache", "wgsAlternateSuccess"}));
  // With b's own copy gone the next download has to use the network again, and b now remembers a
  // as the peer that answered last.
  fs::remove(dir / ("b/temp/" + hash));
  Get(*b, "b3.zarn", &steps);
  EXPECT_EQ(steps.front(), "wgsAlternateLastPeer");
  // One entry per download so far: a from the repository, b by broadcast from a, b from its own
  // cache, b again from a.
  EXPECT_EQ(audited, (std::vector<std::string>{"Default/lo", "Peercache/lo", "LocalPeercache/lo", "Peercache/lo"}));

  // a now serves wrong bytes of the right size: b bans it and ends direct, right.
  std::string poisoned = body;
  // Flips bits in one byte and keeps the length, so only the hash can reveal the change.
  poisoned[12345] ^= 0x55;
  test::WriteFile(dir / ("a/temp/" + hash), poisoned);
  // Otherwise b would answer from its own good copy and never fetch the altered one.
  fs::remove(dir / ("b/temp/" + hash));
  Get(*b, "b4.zarn", &steps);
  EXPECT_NE(std::find(steps.begin(), steps.end(), "wgsAlternateFailed"), steps.end());
  // The direct download that follows the failed peer is cached too, hence the same last step as
  // after a good transfer.
  EXPECT_EQ(steps.back(), "wgsAlternateCopiedInCache");
  EXPECT_EQ(RepoDownloads(), 2u);
  EXPECT_TRUE(b->PeerCache()->Banned("127.0.0.1"));
  // Taken after the ban, so any later request from b to a would show as a difference.
  int64_t served = a->PeerCache()->Stats().requests;
  fs::remove(dir / ("b/temp/" + hash));
  Get(*b, "b5.zarn", &steps);
  EXPECT_EQ(a->PeerCache()->Stats().requests, served);  // a banned peer is not asked again
  EXPECT_EQ(audited.back(), "Default/lo");
}

TEST_F(Peercache, WithoutAHashNoPeerIsAsked) {
  Get(*a, "a.zarn");
  auto before = a->PeerCache()->Stats();
  // ExpectedHash stays unset here, which is why this test does not use Get().
  TZarnWgetOptions o;
  o.MGet = b.get();
  std::string target = dir / "nohash.zarn";
  EXPECT_TRUE(ZarnWget(repo.Url("/pkg.zarn"), target, o));
  // Neither counter of a moves: b sent it no discovery datagram and no HTTP request.
  EXPECT_EQ(a->PeerCache()->Stats().datagrams, before.datagrams);
  EXPECT_EQ(a->PeerCache()->Stats().requests, before.requests);
  EXPECT_EQ(RepoDownloads(), 2u);
  EXPECT_FALSE(test::FileExists(dir / ("b/temp/" + hash)));
}

TEST_F(Peercache, AnotherSecretNeverSeesThePeers) {
  Get(*a, "a.zarn");
  auto c = std::make_shared<TZarnMGetProcess>(Init(dir, "c", a->PeerCache()->Port(), false, "other-secret"));
  ASSERT_TRUE(c->StartPeerCache());
  // a is running and holds the file, so the empty result comes from the differing secret alone.
  EXPECT_TRUE(c->PeerCache()->Discover(hash, 0).empty());
  std::vector<std::string> steps;
  Get(*c, "c.zarn", &steps);
  EXPECT_EQ(audited.back(), "Default/lo");
  EXPECT_EQ(RepoDownloads(), 2u);
  // A lower bound, because both Discover() and the download may send a datagram that a refuses.
  EXPECT_GE(a->PeerCache()->Stats().datagramsRefused, 1);
  // Nor does a host without any secret start at all.
  auto none = std::make_shared<TZarnMGetProcess>(Init(dir, "d", 0, true, ""));
  EXPECT_FALSE(none->StartPeerCache());
}

TEST_F(Peercache, HostileRequestsAreRefusedAndWriteNothing) {
  std::string applied;
  SetupLogging("TPeercacheLog", "warning", "peercache", applied, dir / "log/");
  Get(*a, "a.zarn");
  peercache::THttpPeerCache& pc = *a->PeerCache();
  const std::string key = pc.Options().key;
  const std::string path = peercache::TransferPath(hash);
  // Signs any path with the real key and a fresh nonce, so that a refused path is refused for the
  // path itself and not for a bad signature.
  auto auth = [&](const std::string& p) {
    return peercache::RequestAuthenticator(key, "GET", p, platform::CurrentClock().UnixMs(),
                                           RandomBytes(16), std::string(16, 'u'));
  };
  std::string good = auth(path);
  // Taken after the download, so the cached package is part of the expected listing.
  auto before = std::make_pair(Listing(dir / "a/temp"), Listing(dir / "a/permanent"));
  struct Row {
    std::string name, target, authorization;
    int status;
  };
  // The order matters: the first row uses up the nonce in good, which makes the same value a
  // replay in the second. Paths outside the cache give 404 even when correctly signed.
  std::vector<Row> rows = {
      {"authentic", path, good, 200},
      {"replayed", path, good, 403},
      {"bad authenticator", path, good.substr(0, good.size() - 4) + "0000", 403},
      {"dot segments", "/zpc/1/../../../etc/passwd", auth("/zpc/1/../../../etc/passwd"), 404},
      {"absolute", "/etc/passwd", auth("/etc/passwd"), 404},
      {"encoded", "/zpc/1/%2e%2e%2f%2e%2e%2fetc%2fpasswd", auth("/zpc/1/%2e%2e%2f%2e%2e%2fetc%2fpasswd"), 404},
      {"local request without token", peercache::LocalPathOfUrl(repo.Url("/pkg.zarn")), "", 401},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Calls the decision directly, without a connection, so each row tests the rules alone.
    auto d = pc.Decide("GET", row.target, row.authorization, "", "127.0.0.1", true, false);
    EXPECT_EQ(d.status, row.status);
    // A file is named only in the accepted case; a refusal must leave it empty.
    EXPECT_EQ(d.file.empty(), row.status != 200);
  }
  EXPECT_EQ(std::make_pair(Listing(dir / "a/temp"), Listing(dir / "a/permanent")), before);
  // Pending log lines must reach the file before it is read.
  SynLogFamily("TPeercacheLog").Flush();
  std::string log = test::ReadFile(dir / "log/peercache.log");
  EXPECT_NE(log.find("refused HTTP GET /zpc/1/" + hash + ": replayed nonce from 127.0.0.1"), std::string::npos) << log;
  EXPECT_EQ(log.find(a->InitArgs().secret), std::string::npos);  // never the secret
  SetupLogging("TPeercacheLog", "", "peercache", applied);
}

// The same refusals through the real server, as a peer would send them.
TEST_F(Peercache, ServerAnswersRangesAndRefusesOverTheWire) {
  Get(*a, "a.zarn");
  peercache::THttpPeerCache& pc = *a->PeerCache();
  // Built by hand to address a directly, without a discovery round.
  peercache::TPeerAnswer self{"127.0.0.1", pc.Port(), true, 0};
  auto t = b->PeerCache()->PrepareTransfer(self, hash);  // b signs with the same secret
  THttpExchange ex;
  ex.url = t.url;
  ex.verifyCert = "0";
  ex.acceptGzip = false;
  // Both ends of a byte range are included, so 100-199 is 100 bytes and matches substr(100, 100).
  ex.headers = {t.authorizationLine, "Range: bytes=100-199"};
  THttpExchangeResult r = PerformHttpExchange(ex);
  EXPECT_EQ(r.response.StatusCode, 206);
  EXPECT_EQ(r.response.Content, body.substr(100, 100));
  // The check also runs the other way: b verifies a's answer through the X-Zarn-Peer header.
  EXPECT_TRUE(b->PeerCache()->CheckTransferAnswer(t, HttpResponseHeader(r.response, "X-Zarn-Peer")));
  // The same request again is a replay.
  EXPECT_EQ(PerformHttpExchange(ex).response.StatusCode, 403);
  // No authorization is sent, yet the answer is 404 and not 403, so the path is judged first.
  ex.headers = {};
  ex.url = "https://127.0.0.1:" + std::to_string(pc.Port()) + "/zpc/1/%2e%2e%2fpasswd";
  EXPECT_EQ(PerformHttpExchange(ex).response.StatusCode, 404);
  // At least the replay and the encoded path.
  EXPECT_GE(pc.Stats().requestsRefused, 2);
}

TEST_F(Peercache, LocalRequestFetchesForALoopbackCallerOnly) {
  TLocalPeerCacheRequest rq;
  rq.url = repo.Url("/pkg.zarn");
  rq.hash = hash;
  auto args = a->LocalRequest(rq);
  ASSERT_TRUE(args.has_value());
  std::string uri = (*args)["direct_uri"], bearer = (*args)["direct_bearer"];
  EXPECT_EQ(uri.rfind("http://127.0.0.1:", 0), 0u);
  // direct_bearer is a complete header line, so it goes into ex.headers unchanged.
  EXPECT_EQ(bearer.rfind("Authorization: Bearer ", 0), 0u);
  THttpExchange ex;
  ex.url = uri;
  ex.acceptGzip = false;
  ex.headers = {bearer};
  THttpExchangeResult r = PerformHttpExchange(ex);
  EXPECT_EQ(r.response.StatusCode, 200);
  // Compared with == inside EXPECT_TRUE so that a failure does not print 3 MiB.
  EXPECT_TRUE(r.response.Content == body);
  EXPECT_TRUE(test::FileExists(dir / ("a/temp/" + hash)));
  // The token of this URL does not open another one.
  repo.Script("/other.zarn", fakes::Answer(200, "secret data"));
  // ex.headers still carries the token issued for the first URL.
  ex.url = "http://127.0.0.1:" + std::to_string(a->PeerCache()->Port()) +
           peercache::LocalPathOfUrl(repo.Url("/other.zarn"));
  EXPECT_EQ(PerformHttpExchange(ex).response.StatusCode, 401);
  // Nor from an address other than the loopback.
  std::string lan;
  for (const auto& n : platform::NetInterfaces())
    if (n.up && !n.loopback && !n.ipv4.empty() && lan.empty()) lan = n.ipv4[0];
  // A machine with only a loopback address skips this part.
  if (!lan.empty()) {
    // URL and token match here, so the 403 can only come from the caller's address.
    ex.url = "http://" + lan + ":" + std::to_string(a->PeerCache()->Port()) + peercache::LocalPathOfUrl(rq.url);
    EXPECT_EQ(PerformHttpExchange(ex).response.StatusCode, 403);
  }
  EXPECT_EQ(RepoDownloads(), 1u);
  // No hash: no local request.
  rq.hash.clear();
  EXPECT_FALSE(a->LocalRequest(rq).has_value());
}

TEST_F(Peercache, FloodOfDatagramsLeavesTheServerServing) {
  Get(*a, "a.zarn");
  peercache::THttpPeerCache& pc = *a->PeerCache();
  namespace asio = boost::asio;
  // The lambda captures locals by reference, so the thread has to be joined before the test
  // returns.
  std::thread flood([&] {
    asio::io_context ctx;
    asio::ip::udp::socket s(ctx, asio::ip::udp::v4());
    asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), pc.Port());
    peercache::TDiscoveryMessage m;
    m.timestampMs = platform::CurrentClock().UnixMs();
    // A fixed nonce makes every copy after the first a replay.
    m.nonce = std::string(16, 'r');
    m.hashHex = hash;
    std::string replayed = peercache::EncodeMessage(m, pc.Options().key);
    std::string forged = peercache::EncodeMessage(m, "wrong key");
    // Even rounds send the correctly keyed message, odd rounds the forged one: 10000 of each.
    for (int i = 0; i < 20000; ++i) {
      boost::system::error_code ec;
      // Send errors are ignored, since losing some datagrams does not matter to the test.
      s.send_to(asio::buffer(i % 2 ? forged : replayed), to, 0, ec);
    }
  });
  // Transfers go on meanwhile ...
  for (int i = 0; i < 3; ++i) {
    // Prepared anew in each round, because a used authorization would be refused as a replay.
    auto t = b->PeerCache()->PrepareTransfer(peercache::TPeerAnswer{"127.0.0.1", pc.Port(), true, 0}, hash);
    THttpExchange ex;
    ex.url = t.url;
    ex.verifyCert = "0";
    ex.acceptGzip = false;
    ex.headers = {t.authorizationLine};
    THttpExchangeResult r = PerformHttpExchange(ex);
    EXPECT_EQ(r.response.StatusCode, 200);
    EXPECT_TRUE(r.response.Content == body);
  }
  flood.join();
  // ... and discovery still answers once the flood is over.
  EXPECT_EQ(b->PeerCache()->Discover(hash, 0).size(), 1u);
  EXPECT_GT(pc.Stats().datagramsRefused, 0);  // how many the kernel kept depends on scheduling
  // Two at most: one for the flood's message and one for the Discover() above.
  EXPECT_LE(pc.Stats().answersSent, 2);  // the replayed request is answered once at most
}

TEST_F(Peercache, TemporaryCacheUpkeep) {
  auto init = Init(dir, "u", 0, false);
  init.settings.CacheTempMaxMin = 60;
  init.settings.CacheTempMaxMB = 1;
  fs::create_directories(init.settings.CacheTempPath);
  fs::create_directories(init.settings.CachePermPath);
  auto now = fs::file_time_type::clock::now();
  // The age is set after writing, since writing the file would reset its modification time.
  auto put = [&](const std::string& folder, const std::string& name, size_t size, std::chrono::minutes age) {
    std::string p = folder + "/" + name;
    test::WriteFile(p, std::string(size, 'x'));
    fs::last_write_time(p, now - age);
  };
  // 61 minutes is just over the limit of 60, so this file goes by age.
  put(init.settings.CacheTempPath, "old", 10, std::chrono::minutes(61));
  // The two big files together are 1400000 bytes, above 1 MB, while one alone fits. The older one
  // is dropped and newer-big stays.
  put(init.settings.CacheTempPath, "older-big", 700000, std::chrono::minutes(30));
  put(init.settings.CacheTempPath, "newer-big", 700000, std::chrono::minutes(10));
  // Far older than any limit, yet kept: upkeep leaves the permanent folder alone.
  put(init.settings.CachePermPath, "ancient", 10, std::chrono::minutes(100000));
  TZarnMGetProcess p(init);
  ASSERT_TRUE(p.StartPeerCache());  // upkeep at start
  EXPECT_EQ(Listing(init.settings.CacheTempPath), (std::vector<std::string>{"newer-big"}));
  EXPECT_EQ(Listing(init.settings.CachePermPath), (std::vector<std::string>{"ancient"}));
}

TEST_F(Peercache, ProcessHookStatusSecretChangeAndFree) {
  SetZarnBaseDir(dir.path());  // the peer cache log folder of InitPeerCache
  InstallPeerCacheFactory();
  auto init = Init(dir, "h", 0, true);
  ASSERT_TRUE(InitAndStartPeerCache(init.uuid, init.settings, init.secret, ""));
  auto status = PeerCacheStatus();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["running"], true);
  EXPECT_EQ((*status)["interface"], "lo");
  EXPECT_EQ((*status)["settings"]["InterfaceName"], "lo");
  // The text searched for is the start of the secret set by Init(), so even a shortened secret in
  // the status would be found.
  EXPECT_EQ(status->dump().find("shared-secret"), std::string::npos);
  // An empty secret is rejected by exception, and the running process can still take a new one
  // afterwards.
  EXPECT_THROW(PeerCacheSetSecret(""), Exception);
  EXPECT_EQ(PeerCacheSetSecret("00ff00ff00ff00ff"), std::optional<bool>(true));  // restarted
  EXPECT_TRUE(CurrentMGetProcess()->PeerCacheRunning());
  EXPECT_EQ(CurrentMGetProcess()->InitArgs().secretHexa, "00ff00ff00ff00ff");
  EXPECT_TRUE(FreePeerCache());
  // The first call released the process, so the second finds nothing to free and returns false.
  EXPECT_FALSE(FreePeerCache());
  EXPECT_FALSE(PeerCacheStatus().has_value());
  EXPECT_THROW(PeerCacheStart(), Exception);
  // Initialised but not started: the local cache only.
  ASSERT_TRUE(InitPeerCache(init.uuid, init.settings, init.secret, ""));
  EXPECT_EQ((*PeerCacheStatus())["running"], false);
  EXPECT_EQ((*PeerCacheStatus())["interface"], "");
  // The peer cache process is global, so it is freed here to keep it out of later tests.
  FreePeerCache();
}

}  // namespace
}  // namespace zarn

namespace zarn {
namespace {

// The second row contains the GUID of the first. Its different result shows that a prefix is not
// stripped but makes the whole string ordinary text.
TEST(PeercacheUuid, AGuidStaysAnythingElseBecomesItsMd5) {
  // Other texts: md5 of the whole text (not the GUID after "rnd-") read as a Windows GUID,
  // as python3's str(uuid.UUID(bytes_le=hashlib.md5(text).digest())).upper() prints it.
  const std::pair<const char*, const char*> rows[] = {
      {"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"},
      {"rnd-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "B053693F-62F9-7F41-82BA-FF1590433923"},
      {"rnd-d983e0e1-22a7-41fc-b0ed-799d2e3098c4", "299D26F4-7E3C-BA50-91C0-D525F757231C"},
  };
  for (const auto& [host, peer] : rows) EXPECT_EQ(PeerCacheUuid(host), peer) << host;
}

}  // namespace
}  // namespace zarn
