// The peer cache of one host: a UDP discovery responder and an HTTP(S) transfer
// server on the same port (Boost.Asio/Beast, one serving thread), serving the
// files of the permanent and temporary cache folders by hash, and the client side
// that asks the network who has a file and fetches it from a peer.
//
// Memory stays bounded whatever arrives: one datagram buffer, a bounded replay
// cache, a bounded number of connections with a header size limit, one chunk
// buffer per connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connections/peercache/peercache_protocol.h"
#include "core/zarn_settings.h"

namespace zarn::peercache {

struct TPeerCacheOptions {
  THttpPeerCacheSettings settings;
  std::string uuid;  // 16 bytes identifying this host in messages
  std::string key;   // DeriveKey of the shared secret
  std::string logClass = "TPeercacheLog";
};

struct TPeerAnswer {
  std::string address;
  uint16_t port = 0;
  bool https = false;
  int64_t size = 0;
};

// Runs a local request: fetches the request's URL (through the peer cache, else
// direct) and answers the name of the verified file to serve; raises on failure.
using TLocalFetch = std::function<std::string(const TLocalRequest& request)>;

struct TPeerCacheStats {
  int64_t datagrams = 0, datagramsRefused = 0, answersSent = 0;
  int64_t requests = 0, requestsRefused = 0, filesServed = 0;
};

class THttpPeerCache {
 public:
  // Resolves the interface (empty name: the first up, non-loopback IPv4 interface
  // with a broadcast address) and, unless pcoNoServer, binds UDP and TCP on Port
  // (0 picks a free one) and starts serving. Raises EZarnException on failure.
  explicit THttpPeerCache(TPeerCacheOptions options);
  // Stop, from a thread that is none of the engine's own.
  ~THttpPeerCache();
  // Stops serving and waits for the serving and local-request threads; the client
  // side keeps working. Idempotent.
  void Stop();
  THttpPeerCache(const THttpPeerCache&) = delete;
  THttpPeerCache& operator=(const THttpPeerCache&) = delete;

  const std::string& InterfaceName() const;
  const std::string& Address() const;  // the interface's IPv4 address
  const std::string& Broadcast() const;
  uint16_t Port() const;                // where this host serves (0 without server)
  bool Serving() const;
  const TPeerCacheOptions& Options() const;
  TPeerCacheStats Stats() const;

  void SetLocalFetch(TLocalFetch fetch);

  // ---- Client side
  // Peers that answer for the hash (and size, 0: any), in order of their answer:
  // the broadcast address, or one address by unicast; banned peers are left out.
  // Collects for BroadcastTimeoutMS or until `maxAnswers` (0: BroadcastMaxResponses).
  std::vector<TPeerAnswer> Discover(const std::string& hash, int64_t size, const std::string& unicastTo = "",
                                    int maxAnswers = 0, uint16_t peerPort = 0);
  bool Banned(const std::string& address);
  void Ban(const std::string& address);
  std::string LastPeer();
  void SetLastPeer(const std::string& address);
  // The request of a transfer from a peer: URL, Authorization line, and the check
  // of the answer's X-Zarn-Peer value.
  struct TTransfer {
    std::string url, path, nonce, authorizationLine;
  };
  TTransfer PrepareTransfer(const TPeerAnswer& peer, const std::string& hash);
  bool CheckTransferAnswer(const TTransfer& transfer, const std::string& answerValue) const;

  // ---- Local requests
  // The loopback URL and the "Authorization: Bearer ..." line for a request.
  std::optional<std::pair<std::string, std::string>> LocalRequest(const TLocalRequest& request);

  // ---- Cache folders
  // The cached file of a hash (permanent folder first), "" when none.
  std::string CachedFile(const std::string& hash) const;
  // Copies a verified file into the temporary cache under its hash.
  void AddToTempCache(const std::string& file, const std::string& hash);
  // Removes temporary entries older than CacheTempMaxMin, then the oldest past CacheTempMaxMB.
  void Upkeep();

  // The decision of the server for one request, without sockets (for tests too).
  struct TDecision {
    int status = 404;
    std::string body;  // of a refusal
    std::vector<std::pair<std::string, std::string>> headers;
    std::string file;  // a file to serve from `offset`, `length` bytes of `total`
    int64_t offset = 0, length = 0, total = 0;
    bool localFetch = false;
    TLocalRequest local;
    std::string refusal;  // why it was refused, "" when served
  };
  TDecision Decide(const std::string& method, const std::string& target, const std::string& authorization,
                   const std::string& range, const std::string& remoteAddress, bool fromLoopback, bool tls);
  // The answer to a fetched local request (a file, with its range).
  static TDecision DecideFile(const std::string& file, const std::string& range, TDecision d);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::peercache
