// The peer cache protocol without sockets: messages, authenticators, replay cache,
// transfer paths and local-request tokens, each against hostile variants.
#include <gtest/gtest.h>

#include <functional>

#include "connections/peercache/peercache_protocol.h"

namespace zarn::peercache {
namespace {

// Milliseconds. The tests pass the time in explicitly, so the window limits can be checked exactly
// without waiting.
const int64_t kNow = 1'800'000'000'000;
const std::string kHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Builds the valid message that the tests then change one field at a time. The nonce is the same
// on each call, so two unchanged requests count as a replay of each other.
TDiscoveryMessage Request() {
  TDiscoveryMessage m;
  m.kind = TMessageKind::Request;
  m.timestampMs = kNow;
  m.nonce = std::string(16, 'n');
  m.senderUuid = std::string(16, 'u');
  m.hashHex = kHash;
  m.size = 52428800;
  return m;
}

TEST(PeercacheProtocol, MessageRoundTripAndEveryRefusal) {
  const std::string key = DeriveKey("k7Qm2VxR9pLw4TnB8cZe", "");
  const std::string other = DeriveKey("another-secret-000000", "");
  struct Row {
    std::string name;
    std::function<std::string()> datagram;
    std::string key;
    TRejectReason want;
  };
  auto msg = [](const TDiscoveryMessage& m, const std::string& k) { return EncodeMessage(m, k); };
  // The expected reasons also fix the order of the checks. The version row patches byte 3 after
  // encoding, which would spoil the authenticator too, yet it must report Version. The two 61 s
  // rows change the timestamp before encoding, so their authenticator is valid and only the window
  // can refuse them.
  std::vector<Row> rows = {
      {"authentic", [&] { return msg(Request(), key); }, key, TRejectReason::None},
      {"one flipped bit", [&] { auto d = msg(Request(), key); d[60] ^= 1; return d; }, key,
       TRejectReason::Authenticator},
      {"other secret", [&] { return msg(Request(), other); }, key, TRejectReason::Authenticator},
      {"no key here", [&] { return msg(Request(), key); }, "", TRejectReason::Authenticator},
      {"61 s old", [&] { auto m = Request(); m.timestampMs = kNow - 61000; return msg(m, key); }, key,
       TRejectReason::Window},
      {"61 s ahead", [&] { auto m = Request(); m.timestampMs = kNow + 61000; return msg(m, key); }, key,
       TRejectReason::Window},
      {"version 2", [&] { auto d = msg(Request(), key); d[3] = 2; return d; }, key, TRejectReason::Version},
      {"cut short", [&] { return msg(Request(), key).substr(0, 100); }, key, TRejectReason::Size},
      {"not ours", [&] { return std::string(140, 'x'); }, key, TRejectReason::Magic},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new cache for each row: the authentic row stores its nonce, and in a shared cache that
    // entry would break the size check of the rows after it.
    TReplayCache replay;
    TDiscoveryMessage out;
    EXPECT_EQ(DecodeMessage(row.datagram(), row.key, kNow, replay, out), row.want);
    if (row.want == TRejectReason::None) {
      EXPECT_EQ(out.hashHex, kHash);
      EXPECT_EQ(out.size, 52428800);
      EXPECT_EQ(out.nonce, std::string(16, 'n'));
    } else {
      EXPECT_EQ(replay.Size(), 0u);  // only authentic messages reach the replay cache
    }
  }
}

TEST(PeercacheProtocol, ReplayIsRefusedAndAFullCacheFailsClosed) {
  // Here the key comes from the second argument, given as hex digits, while the first is empty.
  const std::string key = DeriveKey("", "00112233445566778899aabbccddeeff");
  ASSERT_FALSE(key.empty());
  // Room for two nonces: the first message takes one place and nonce 'a' the other, so nonce 'b'
  // finds the cache full.
  TReplayCache replay(2);
  TDiscoveryMessage out;
  std::string d = EncodeMessage(Request(), key);
  EXPECT_EQ(DecodeMessage(d, key, kNow, replay, out), TRejectReason::None);
  // One second later the message is still inside the window, so only the remembered nonce can
  // refuse it.
  EXPECT_EQ(DecodeMessage(d, key, kNow + 1000, replay, out), TRejectReason::Replay);
  auto withNonce = [&](char c) {
    auto m = Request();
    m.nonce = std::string(16, c);
    return EncodeMessage(m, key);
  };
  EXPECT_EQ(DecodeMessage(withNonce('a'), key, kNow, replay, out), TRejectReason::None);
  // A full cache refuses the newcomer instead of dropping an old entry. Dropping one would let its
  // message be accepted a second time while its window is still open.
  EXPECT_EQ(DecodeMessage(withNonce('b'), key, kNow, replay, out), TRejectReason::ReplayCacheFull);
  // Two windows later the old nonces are gone, and the window refuses their messages anyway.
  EXPECT_EQ(replay.Insert("fresh", kNow + 121000), TRejectReason::None);
  // The insert removed both outdated entries and left only its own, so a full cache recovers as
  // time passes.
  EXPECT_EQ(replay.Size(), 1u);
  EXPECT_EQ(DecodeMessage(d, key, kNow + 121000, replay, out), TRejectReason::Window);
}

TEST(PeercacheProtocol, SecretsThatGiveNoKey) {
  EXPECT_EQ(DeriveKey("", ""), "");
  // A second argument that isn't valid hex gives no key at all, even though the first would do by
  // itself. The empty result then refuses messages, as the row without a key shows in the first
  // test.
  EXPECT_EQ(DeriveKey("plain", "not hex"), "");
  EXPECT_EQ(DeriveKey("plain", "abc"), "");  // odd length
  EXPECT_NE(DeriveKey("plain", ""), DeriveKey("plain2", ""));
}

TEST(PeercacheProtocol, RequestAuthenticator) {
  const std::string key = DeriveKey("s3cret", ""), path = TransferPath(kHash);
  const std::string nonce(16, 'q'), uuid(16, 'u');
  std::string value = RequestAuthenticator(key, "GET", path, kNow, nonce, uuid);
  TReplayCache replay;
  std::string got;
  // Five seconds after it was made the value is still in the window. The check hands back the
  // nonce it found inside, and it records it, so the same call fails when repeated below.
  EXPECT_EQ(CheckRequestAuthenticator(key, "GET", path, value, kNow + 5000, replay, got), TRejectReason::None);
  EXPECT_EQ(got, nonce);
  EXPECT_EQ(CheckRequestAuthenticator(key, "GET", path, value, kNow + 5000, replay, got), TRejectReason::Replay);
  struct Row {
    std::string name, key, method, path, value;
    int64_t now;
    TRejectReason want;
  };
  // One value serves the whole table. The first three rows leave it intact and change what it is
  // checked against, which shows that key, path and method are all covered by the authenticator.
  // The expired row lies 1 ms beyond 60 s. Cutting two characters must report Size, not a failed
  // comparison.
  std::string fresh = RequestAuthenticator(key, "GET", path, kNow, std::string(16, 'z'), uuid);
  std::vector<Row> rows = {
      {"other secret", DeriveKey("other", ""), "GET", path, fresh, kNow, TRejectReason::Authenticator},
      {"other path", key, "GET", TransferPath(std::string(64, 'a')), fresh, kNow, TRejectReason::Authenticator},
      {"other method", key, "HEAD", path, fresh, kNow, TRejectReason::Authenticator},
      {"expired", key, "GET", path, fresh, kNow + 60001, TRejectReason::Window},
      {"bearer instead", key, "GET", path, "Bearer abc", kNow, TRejectReason::Magic},
      {"version 2", key, "GET", path, "ZarnPeer v=2,ts=1", kNow, TRejectReason::Version},
      {"short mac", key, "GET", path, fresh.substr(0, fresh.size() - 2), kNow, TRejectReason::Size},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TReplayCache r;
    EXPECT_EQ(CheckRequestAuthenticator(row.key, row.method, row.path, row.value, row.now, r, got), row.want);
  }
}

// A path is accepted only as "/zpc/1/" followed by 64 or 32 lower-case hex digits and nothing
// else. Nothing is decoded, normalised or trimmed, so a hash has a single spelling, and a refused
// path gives an empty string.
TEST(PeercacheProtocol, OnlyTheExactTransferPathNamesAFile) {
  EXPECT_EQ(HashOfTransferPath("/zpc/1/" + kHash), kHash);
  EXPECT_EQ(HashOfTransferPath("/zpc/1/d41d8cd98f00b204e9800998ecf8427e"), "d41d8cd98f00b204e9800998ecf8427e");
  for (std::string bad : {std::string("/zpc/1/../../etc/passwd"), std::string("/etc/passwd"),
                          std::string("/zpc/1/%2e%2e%2fetc%2fpasswd"), std::string("/zpc/1/..%2f") + kHash,
                          "/zpc/1/" + kHash + "/x", "/zpc/1/" + kHash + "?a=b", std::string("/zpc/1/"),
                          std::string("/zpc/1/9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"),
                          "/zpc/2/" + kHash, "//zpc/1/" + kHash}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(HashOfTransferPath(bad), "");
  }
}

TEST(PeercacheProtocol, LocalTokensAreBoundToTheirRequestAndTheLoopback) {
  TLocalTokens tokens;
  TLocalRequest rq{"https://repo.example:8443/zarn/pkg_1.zarn?x=1", kHash, "1", "", "", "", ""};
  std::string token = tokens.Issue(rq, kNow);
  EXPECT_EQ(token.size(), 64u);
  // The scheme becomes the first path segment, while host, port and query stay as they are, so the
  // path by itself tells which URL is meant.
  const std::string path = LocalPathOfUrl(rq.url);
  EXPECT_EQ(path, "/https/repo.example:8443/zarn/pkg_1.zarn?x=1");
  struct Row {
    std::string name, authorization, path;
    bool loopback;
    int64_t now;
    TTokenCheck want;
  };
  // The rows share one token store, so their order matters. The refusals at the top must not use
  // up the token, because the accepted row needs it afterwards. It is good at 299 s and expired at
  // 300 s. Finding it expired also deletes it, so the last row gets Unknown even though its clock
  // is back at kNow.
  std::vector<Row> rows = {
      {"from a peer's address", "Bearer " + token, path, false, kNow, TTokenCheck::NotLoopback},
      {"another URL", "Bearer " + token, LocalPathOfUrl("https://repo.example:8443/zarn/other.zarn"), true, kNow,
       TTokenCheck::OtherUrl},
      {"no bearer", "", path, true, kNow, TTokenCheck::Missing},
      {"unknown token", "Bearer " + std::string(64, 'a'), path, true, kNow, TTokenCheck::Unknown},
      {"accepted", "Bearer " + token, path, true, kNow + 299000, TTokenCheck::Ok},
      {"expired", "Bearer " + token, path, true, kNow + 300000, TTokenCheck::Expired},
      {"gone once expired", "Bearer " + token, path, true, kNow, TTokenCheck::Unknown},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TLocalRequest got;
    EXPECT_EQ(tokens.Check(row.authorization, row.path, row.loopback, row.now, got), row.want);
    if (row.want == TTokenCheck::Ok) EXPECT_EQ(got.url, rq.url);
  }
  // A scheme that can't be served gives an empty path, not an exception.
  EXPECT_EQ(LocalPathOfUrl("ftp://host/file"), "");
}

TEST(PeercacheProtocol, RefusalsAreLoggedOncePerPeerAndPeriod) {
  // Remembers at most two addresses, for 1000 ms each. The third address is turned away while both
  // places are taken, and 2000 ms later the first one may be reported again.
  TOncePerPeer once(2, 1000);
  EXPECT_TRUE(once.First("10.0.0.1", kNow));
  EXPECT_FALSE(once.First("10.0.0.1", kNow + 10));
  EXPECT_TRUE(once.First("10.0.0.2", kNow + 10));
  EXPECT_FALSE(once.First("10.0.0.3", kNow + 10));  // bounded: a flood of sources stays quiet
  EXPECT_TRUE(once.First("10.0.0.1", kNow + 2000));
}

}  // namespace
}  // namespace zarn::peercache
