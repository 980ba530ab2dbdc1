// The peer cache wire protocol, version 1 (docs/peercache-protocol.md): the fixed
// UDP discovery message, the HTTP request authenticator, the replay cache, the
// strict path of a peer transfer and the server-side table of local-request tokens.
// Everything here is pure computation, so hostile input is tested without sockets.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace zarn::peercache {

// ---- Keys

inline constexpr int kProtocolVersion = 1;
inline constexpr int64_t kWindowMs = 60000;  // accepted clock difference, both ways

// The message key from the shared secret: the hexadecimal secret when given,
// else the plain one. "" when neither gives bytes (the peer cache must not start).
std::string DeriveKey(const std::string& secret, const std::string& secretHexa);

std::string HmacSha256(const std::string& key, std::string_view data);
// Constant-time comparison of two byte strings.
bool SameBytes(std::string_view a, std::string_view b);

// ---- Hashes

// Algorithm of a hexadecimal digest by its length: 1 MD5, 2 SHA-1, 3 SHA-256, 0 none.
int HashAlgoOfHex(std::string_view hex);
// Lower-case form of a valid digest, "" for anything else.
std::string NormalizedHash(std::string_view hex);

// ---- UDP discovery message

enum class TMessageKind : uint8_t { Request = 1, Answer = 2 };

struct TDiscoveryMessage {
  TMessageKind kind = TMessageKind::Request;
  int64_t timestampMs = 0;
  std::string nonce;       // 16 bytes
  std::string senderUuid;  // 16 bytes
  std::string hashHex;     // lower case, 32/40/64 digits
  int64_t size = 0;        // request: 0 = any size; answer: the file's size
  std::string requestNonce;  // answer: nonce of the request it answers
  uint16_t tcpPort = 0;    // answer: where the file is served
  bool https = false;      // answer: the server speaks TLS to peers
};

inline constexpr size_t kMessageSize = 140;

std::string EncodeMessage(const TDiscoveryMessage& message, const std::string& key);

enum class TRejectReason { None, Size, Magic, Version, Kind, Authenticator, Window, Replay, ReplayCacheFull, Hash };
const char* RejectReasonText(TRejectReason reason);

class TReplayCache;

// Checks layout, version, authenticator, time window and nonce, in that order
// (cheap checks first, the replay cache only for authentic messages).
TRejectReason DecodeMessage(std::string_view data, const std::string& key, int64_t nowMs, TReplayCache& replay,
                            TDiscoveryMessage& out);

// ---- Replay cache

// Nonces of authentic messages seen within twice the window. Bounded: when full of
// live entries, new messages are refused (fail closed) instead of forgetting one.
class TReplayCache {
 public:
  explicit TReplayCache(size_t capacity = 16384) : capacity_(capacity) {}
  // False when the nonce was seen (a replay) or the cache is full.
  TRejectReason Insert(const std::string& nonce, int64_t nowMs);
  size_t Size() const;

 private:
  mutable std::mutex lock_;
  size_t capacity_;
  std::unordered_set<std::string> seen_;
  std::deque<std::pair<int64_t, std::string>> order_;  // (time inserted, nonce)
};

// ---- HTTP transfer

// "/zpc/1/<hash>": the only path of a peer transfer.
std::string TransferPath(const std::string& hashHex);
// The hash of a transfer path, "" when the path is anything else (so "../",
// absolute names and percent-encodings never name a file).
std::string HashOfTransferPath(std::string_view target);

// Header name and value of a request: "ZarnPeer v=1,ts=..,nonce=..,uuid=..,mac=..".
inline constexpr const char* kAuthHeader = "Authorization";
inline constexpr const char* kAnswerAuthHeader = "X-Zarn-Peer";
std::string RequestAuthenticator(const std::string& key, const std::string& method, const std::string& path,
                                 int64_t nowMs, const std::string& nonce, const std::string& uuid);
// Checks one Authorization value; the nonce of an authentic request is returned.
TRejectReason CheckRequestAuthenticator(const std::string& key, const std::string& method, const std::string& path,
                                        std::string_view value, int64_t nowMs, TReplayCache& replay,
                                        std::string& nonce);
// The server's proof that it holds the secret, bound to the request's nonce.
std::string AnswerAuthenticator(const std::string& key, const std::string& path, const std::string& nonce);

// ---- Local requests

// What a local caller asks the running peer cache to fetch, with the TLS choices
// the fetch must honour.
struct TLocalRequest {
  std::string url;
  std::string hash;
  std::string verifyCert;
  std::string clientCertificate;
  std::string clientPrivateKey;
  std::string proxy;
  std::string bearerToken;
};

// The loopback path of a URL: "/<scheme>/<host[:port]>/<path[?query]>"; "" for a
// URL that is not http(s).
std::string LocalPathOfUrl(const std::string& url);

enum class TTokenCheck { Ok, Missing, Unknown, Expired, OtherUrl, NotLoopback };
const char* TokenCheckText(TTokenCheck check);

// Tokens handed out for local requests: random, kept only in this process, each
// bound to its request (URL, hash, TLS choices) and valid for five minutes.
class TLocalTokens {
 public:
  static constexpr int64_t kLifetimeMs = 5 * 60 * 1000;
  explicit TLocalTokens(size_t capacity = 256) : capacity_(capacity) {}
  std::string Issue(const TLocalRequest& request, int64_t nowMs);
  // For a request of `path` with the Authorization value `authorization` from a
  // client that is (or is not) on the loopback.
  TTokenCheck Check(std::string_view authorization, const std::string& path, bool fromLoopback, int64_t nowMs,
                    TLocalRequest& request);

 private:
  struct Entry {
    TLocalRequest request;
    int64_t expiresMs;
  };
  std::mutex lock_;
  size_t capacity_;
  std::map<std::string, Entry> entries_;
};

// ---- Logging of refusals

// Remembers the peers already logged, so a flood writes one line per peer and
// period; bounded, forgets everything after `periodMs`.
class TOncePerPeer {
 public:
  explicit TOncePerPeer(size_t capacity = 1024, int64_t periodMs = 600000) : capacity_(capacity), periodMs_(periodMs) {}
  bool First(const std::string& peer, int64_t nowMs);

 private:
  std::mutex lock_;
  size_t capacity_;
  int64_t periodMs_;
  int64_t since_ = 0;
  std::unordered_set<std::string> logged_;
};

}  // namespace zarn::peercache
