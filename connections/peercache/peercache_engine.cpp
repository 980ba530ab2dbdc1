/*
 * Lets hosts that share a secret serve each other cached files by hash, with UDP for discovery and
 * HTTP on the same port number for transfer. A datagram request is authenticated, then answered if
 * a cache folder has the file; a TCP connection goes from detector to session, and Decide judges
 * each request before an answer is sent. One thread runs the io context and all session handlers,
 * while slow local downloads run on worker threads that post their answer back. Discovery uses a
 * socket of its own on the caller's thread. Stop ends the io thread first, then waits for the
 * workers.
 */
#include "connections/peercache/peercache_engine.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "core/format_str.h"
#include "core/jynstrings.h"
#include "core/log_family.h"
#include "core/random_password.h"
#include "core/zarn_errors.h"
#include "platform/atomic_replace.h"
#include "platform/clock.h"
#include "platform/netif.h"

namespace zarn::peercache {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

namespace {

// Compared with the number of live TSession objects; at the limit Accept closes a new socket at
// once.
constexpr int kMaxConnections = 64;
// Unit of reading, sending and rate limiting. With LimitMBPerSec at 1, one chunk costs 262144 *
// 1000 / 1048576 = 250 ms.
constexpr size_t kChunk = 256 * 1024;
// Each local download takes a thread of its own; a request beyond this number gets 503 instead of
// waiting.
constexpr int kMaxLocalFetches = 4;
// Bounds the ban table. When it is full of bans still running, further ones are not recorded.
constexpr size_t kMaxBans = 1024;

// Wall clock, for the timestamps that other hosts compare with their own and for tokens.
int64_t NowMs() { return platform::CurrentClock().UnixMs(); }
// Monotonic clock for bans, rate limiting and upkeep, so setting the system time does not stretch
// or cut these intervals.
int64_t MonoMs() { return platform::CurrentClock().MonotonicMs(); }

bool HasOption(const THttpPeerCacheSettings& s, const char* name) { return s.HasOption(name); }

// A self-signed certificate made at start: peers authenticate each other by the
// shared secret, so the certificate only brings encryption.
std::unique_ptr<asio::ssl::context> SelfSignedTlsContext() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) {
    // Both free functions accept null, so this works whichever of the two allocations failed.
    EVP_PKEY_free(key);
    X509_free(cert);
    throw EZarnException("Peercache: unable to create the TLS key");
  }
  // X.509 versions count from zero: 2 stands for version 3.
  X509_set_version(cert, 2);
  std::string serial = RandomBytes(8);
  uint64_t sn = 0;
  // Folds the 8 random bytes into one number, first byte highest. The shift below clears the top
  // bit, which leaves a 63-bit serial.
  for (char c : serial) sn = (sn << 8) | static_cast<unsigned char>(c);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), sn >> 1);
  // Valid from an hour ago, which tolerates a peer whose clock runs somewhat behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3650L * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zarn peer cache"), -1,
                             -1, 0);
  // Issuer equals subject, and the signature is made with the certificate's own key.
  X509_set_issuer_name(cert, name);
  bool ok = X509_sign(cert, key, EVP_sha256()) > 0;
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ok = ok && SSL_CTX_use_certificate(ctx->native_handle(), cert) == 1 &&
       SSL_CTX_use_PrivateKey(ctx->native_handle(), key) == 1;
  // The TLS context took its own references to certificate and key, so these are released here,
  // before the check below can throw.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) throw EZarnException("Peercache: unable to create the TLS certificate");
  return ctx;
}

// Token bucket shared by every transfer of this host: LimitMBPerSec caps what it serves.
class TRateLimiter {
 public:
  explicit TRateLimiter(int64_t bytesPerSecond) : rate_(bytesPerSecond) {}
  // Milliseconds to wait before sending n bytes.
  int64_t Reserve(int64_t n) {
    // A rate of zero or less means no limit. Otherwise the bytes are booked at once and the caller
    // must do the waiting itself; a transfer that breaks off afterwards does not give its share
    // back.
    if (rate_ <= 0) return 0;
    std::lock_guard g(lock_);
    double now = static_cast<double>(MonoMs());
    next_ = std::max(next_, now - 100.0);  // at most 100 ms of unused credit
    // At 10 MB/s a 256 KB chunk costs 25 ms. After a pause next_ starts at now - 100, so four
    // chunks in the same instant wait 0 ms and the fifth waits 25 ms.
    next_ += static_cast<double>(n) * 1000.0 / static_cast<double>(rate_);
    return next_ > now ? static_cast<int64_t>(next_ - now) : 0;
  }

 private:
  int64_t rate_;
  std::mutex lock_;
  // Monotonic ms at which the bytes booked so far will have been paid for at the set rate.
  double next_ = 0;
};

// "bytes=N-" or "bytes=N-M" of a file of `total` bytes: false for anything the
// server cannot satisfy; an empty value is the whole file.
bool ParseRange(const std::string& value, int64_t total, int64_t& offset, int64_t& length, bool& partial) {
  // The outputs describe the whole file until a range is accepted, so the early returns with true
  // need no further work.
  partial = false;
  offset = 0;
  length = total;
  if (value.empty()) return true;
  if (value.rfind("bytes=", 0) != 0 || value.find(',') != std::string::npos) return true;  // ignored: whole file
  std::string spec = value.substr(6);
  size_t dash = spec.find('-');
  // A missing dash is refused, and so is a suffix range such as "bytes=-500", whose dash comes
  // first.
  if (dash == std::string::npos || dash == 0) return false;
  std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  // At most 18 digits, because that always fits int64_t and std::stoll below cannot go out of
  // range.
  auto digits = [](const std::string& s) {
    return !s.empty() && s.size() <= 18 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(a) || (!b.empty() && !digits(b))) return false;
  // An end past the file is cut to its last byte: with total 1000, "bytes=900-2000" gives offset
  // 900 and length 100, and "bytes=900-" gives the same.
  int64_t first = std::stoll(a), last = b.empty() ? total - 1 : std::min<int64_t>(std::stoll(b), total - 1);
  // An empty file fails here for every range, since first is at least 0 and total is 0.
  if (first >= total || last < first) return false;
  offset = first;
  length = last - first + 1;
  partial = true;
  return true;
}

}  // namespace

// ---- State

struct THttpPeerCache::Impl {
  // Members are initialised in the order of their declaration, and log and limiter read options,
  // so options must stay declared before both.
  explicit Impl(TPeerCacheOptions o)
      : options(std::move(o)),
        log(SynLogFamily(options.logClass)),
        limiter(static_cast<int64_t>(options.settings.LimitMBPerSec) * 1048576) {}

  // Sessions still queued in the io context when it goes touch only this counter,
  // so it is declared before (and outlives) the context.
  std::atomic<int> connections{0};
  TPeerCacheOptions options;
  TSynLogFamily& log;
  // Set by the constructor before the first Accept, which dereferences it for each new connection.
  THttpPeerCache* owner = nullptr;
  std::string iface, address, broadcast;
  // Number shared by the TCP and UDP sockets; stays 0 in client-only mode.
  uint16_t port = 0;
  bool serving = false;

  // Declared before the sockets and the timer that use it, so these are destroyed first.
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::optional<udp::socket> udpSocket;
  std::optional<asio::steady_timer> upkeepTimer;
  std::unique_ptr<asio::ssl::context> tls;
  std::thread thread;
  // One buffer is enough because a single receive is pending at a time.
  std::array<char, 512> datagram{};
  udp::endpoint datagramFrom;
  // Set once by Stop; handlers read it so as not to queue new work.
  std::atomic<bool> stopping{false};

  // Nonces seen by the serving side, from UDP requests and HTTP authenticators alike.
  TReplayCache serverReplay;
  // Nonces of answers seen by Discover, kept apart from the serving side.
  TReplayCache clientReplay;
  TOncePerPeer refusalsLogged;
  TLocalTokens tokens;
  TRateLimiter limiter;

  std::mutex lock;  // bans, last peer, local fetch, workers
  std::map<std::string, int64_t> bans;  // address -> monotonic ms of the end
  std::string lastPeer;
  TLocalFetch localFetch;
  std::vector<std::thread> workers;
  std::vector<std::thread::id> finishedWorkers;  // joined at the next local request
  // Workers still downloading, under lock; it drops just before the worker lists itself as
  // finished.
  int activeFetches = 0;
  // Monotonic ms of the last upkeep, -1 before the first; guarded by upkeepLock.
  int64_t lastUpkeepMs = -1;
  // Also keeps two Upkeep passes from running together, as both the io thread and callers of
  // AddToTempCache start them.
  std::mutex upkeepLock;

  // Atomic because Stats may read them from another thread while requests are served. Each value
  // is read by itself, so together they are no exact snapshot.
  std::atomic<int64_t> datagrams{0}, datagramsRefused{0}, answersSent{0}, requests{0}, requestsRefused{0},
      filesServed{0};

  void Log(TSynLogLevel level, const std::string& text) { log.Log(level, text); }
  // Only logs, as often as refusalsLogged lets a peer through; the counters are raised by the
  // callers.
  void Refused(const std::string& peer, const std::string& what) {
    if (refusalsLogged.First(peer, NowMs())) Log(sllWarning, FormatStr("Peercache: refused % from %", what, peer));
  }

  void ResolveInterface();
  void StartServer();
  void ReceiveDatagram();
  void OnDatagram(std::string_view data, const udp::endpoint& from);
  void Accept();
  void ScheduleUpkeep(THttpPeerCache* owner);
};

// Takes the first address, in system order, of an interface that is up and has a broadcast
// address. With no name configured the loopback is passed over; with a name, only that interface
// counts.
void THttpPeerCache::Impl::ResolveInterface() {
  const std::string& wanted = options.settings.InterfaceName;
  for (const auto& n : platform::NetInterfaces()) {
    if (!n.up || n.ipv4.empty()) continue;
    if (!wanted.empty() && n.name != wanted) continue;
    for (size_t i = 0; i < n.ipv4.size(); ++i) {
      // The two lists are read in parallel; an address without a counterpart in the broadcast list
      // counts as having none.
      std::string bcast = i < n.ipv4Broadcast.size() ? n.ipv4Broadcast[i] : "";
      // The loopback (named explicitly, as tests do) broadcasts on its /8.
      if (bcast.empty() && n.loopback && !wanted.empty()) bcast = "127.255.255.255";
      if (bcast.empty() || (n.loopback && wanted.empty())) continue;
      iface = n.name;
      address = n.ipv4[i];
      broadcast = bcast;
      return;
    }
  }
  throw EZarnException(wanted.empty() ? std::string("Peercache: no network interface with an IPv4 broadcast address")
                                      : FormatStr("Peercache: network interface % not found or without IPv4 broadcast",
                                                  wanted));
}

// ---- UDP responder

void THttpPeerCache::Impl::ReceiveDatagram() {
  // Queues itself again only after OnDatagram is done, so buffer and sender address are not
  // overwritten while in use. A receive error other than an abort does not end the loop.
  udpSocket->async_receive_from(asio::buffer(datagram), datagramFrom, [this](beast::error_code ec, size_t n) {
    if (ec == asio::error::operation_aborted || stopping) return;
    if (!ec) OnDatagram(std::string_view(datagram.data(), n), datagramFrom);
    ReceiveDatagram();
  });
}

// Authenticates first and looks at the disk only for a valid request. A host without the file
// stays silent, and the asker's timeout covers that case.
void THttpPeerCache::Impl::OnDatagram(std::string_view data, const udp::endpoint& from) {
  ++datagrams;
  TDiscoveryMessage m;
  TRejectReason r = DecodeMessage(data, options.key, NowMs(), serverReplay, m);
  std::string peer = from.address().to_string();
  if (r != TRejectReason::None) {
    ++datagramsRefused;
    Refused(peer, std::string("UDP message: ") + RejectReasonText(r));
    return;
  }
  // Own requests are not skipped by UUID: cloned hosts may share one.
  if (m.kind != TMessageKind::Request) return;
  std::string file;
  // Same search order as CachedFile: the permanent folder wins over the temporary one.
  for (const auto& dir : {options.settings.CachePermPath, options.settings.CacheTempPath}) {
    if (dir.empty()) continue;
    std::error_code ec;
    fs::path p = fs::path(dir) / m.hashHex;
    if (fs::is_regular_file(p, ec)) {
      file = p.string();
      break;
    }
  }
  if (file.empty()) return;
  std::error_code ec;
  int64_t size = static_cast<int64_t>(fs::file_size(file, ec));
  // A size of 0 in the request means unknown and matches any file; a positive size must be exact.
  if (ec || (m.size > 0 && m.size != size)) return;
  TDiscoveryMessage a;
  a.kind = TMessageKind::Answer;
  a.timestampMs = NowMs();
  a.nonce = RandomBytes(16);
  a.senderUuid = options.uuid;
  a.hashHex = m.hashHex;
  a.size = size;
  // Echoes the request's nonce, by which Discover tells answers to its own question from others.
  a.requestNonce = m.nonce;
  a.tcpPort = port;
  a.https = tls != nullptr;
  std::string out = EncodeMessage(a, options.key);
  beast::error_code sent;
  // Goes to the sender's address alone, not to the broadcast address. A failed send is only left
  // out of the count.
  udpSocket->send_to(asio::buffer(out), from, 0, sent);
  if (!sent) ++answersSent;
}

// ---- HTTP server

namespace {

// One client connection, over TLS or plain TCP. It cycles through Read, OnRequest and Answer, and
// starts again while keep-alive holds. Nothing else owns the session: every pending handler, timer
// or worker holds a shared pointer to it, and it goes when the last of them is gone. Its state
// needs no lock because its handlers run on the single io thread.
template <class Stream>
class TSession : public std::enable_shared_from_this<TSession<Stream>> {
 public:
  TSession(THttpPeerCache& owner, THttpPeerCache::Impl& pc, Stream&& stream, beast::flat_buffer&& buffer,
           std::string remote, bool loopback, bool tls)
      : owner_(owner),
        pc_(pc),
        stream_(std::move(stream)),
        buffer_(std::move(buffer)),
        remote_(std::move(remote)),
        loopback_(loopback),
        tls_(tls),
        pause_(pc.io) {
    // Paired with the decrement in the destructor; Accept compares this number with
    // kMaxConnections.
    ++pc_.connections;
  }
  ~TSession() { --pc_.connections; }

  void Handshake() {
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(15));
      // The detector has already read the start of the handshake from the socket, so these bytes
      // are passed in, and consumed afterwards by the number the handshake used.
      stream_.async_handshake(asio::ssl::stream_base::server, buffer_.data(),
                              [self = this->shared_from_this()](beast::error_code ec, size_t used) {
                                if (ec) return;
                                self->buffer_.consume(used);
                                self->Read();
                              });
    }
  }

  void Read() {
    // A Beast parser handles one message, so each request on the connection gets a new one.
    parser_.emplace();
    parser_->header_limit(8192);
    // Requests carry no body here; one that does fails to parse and the connection is closed.
    parser_->body_limit(0);
    // Also limits how long an idle keep-alive connection may wait for its next request.
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(15));
    http::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->OnRequest();
    });
  }

 private:
  void OnRequest() {
    ++pc_.requests;
    const auto& req = parser_->get();
    keepAlive_ = req.keep_alive();
    head_ = req.method() == http::verb::head;
    std::string method(req.method_string());
    std::string target(req.target());
    auto field = [&](http::field f) { auto it = req.find(f); return it == req.end() ? std::string() : std::string(it->value()); };
    // Kept in a member because a worker thread may need it after this method has returned. It
    // stays unchanged meanwhile, as the next Read starts only after the answer.
    range_ = field(http::field::range);
    THttpPeerCache::TDecision d =
        owner_.Decide(method, target, field(http::field::authorization), range_, remote_, loopback_, tls_);
    if (!d.refusal.empty()) ++pc_.requestsRefused;
    if (d.localFetch) return StartLocalFetch(std::move(d));
    Answer(std::move(d));
  }

  // Moves the blocking download off the io thread, which goes on serving other connections. The
  // session reads nothing more until the worker posts the answer.
  void StartLocalFetch(THttpPeerCache::TDecision d) {
    std::lock_guard g(pc_.lock);
    if (pc_.stopping || !pc_.localFetch || pc_.activeFetches >= kMaxLocalFetches) {
      THttpPeerCache::TDecision busy;
      busy.status = 503;
      busy.body = "busy";
      // Posted rather than called, so Answer runs after the lock taken above is released.
      asio::post(pc_.io, [self = this->shared_from_this(), busy]() mutable { self->Answer(std::move(busy)); });
      return;
    }
    // Finished threads are joined here, so a long-running server keeps no dead ones.
    for (auto id : pc_.finishedWorkers) {
      auto it = std::find_if(pc_.workers.begin(), pc_.workers.end(), [id](std::thread& t) { return t.get_id() == id; });
      if (it == pc_.workers.end()) continue;
      // A worker lists its id as its last step and under this lock, so the join waits only for the
      // thread to wind down.
      it->join();
      pc_.workers.erase(it);
    }
    pc_.finishedWorkers.clear();
    ++pc_.activeFetches;
    // Copied under the lock, so the download runs without it and SetLocalFetch may replace the
    // original meanwhile.
    TLocalFetch fetch = pc_.localFetch;
    // Started while the lock is held: the worker needs the same lock to list itself as finished,
    // so its thread object is in workers by then.
    pc_.workers.emplace_back([self = this->shared_from_this(), fetch, d = std::move(d)]() mutable {
      THttpPeerCache::TDecision answer;
      try {
        std::string file = fetch(d.local);
        answer = THttpPeerCache::DecideFile(file, self->range_, std::move(d));
      } catch (const std::exception& e) {
        self->pc_.Log(sllError, FormatStr("Peercache: local request for % failed: %", d.local.url, e.what()));
        answer.status = 502;
        answer.body = "fetch failed";
      }
      // Stream and timer belong to the io thread, so the worker only posts the answer and never
      // writes itself.
      asio::post(self->pc_.io, [self, answer = std::move(answer)]() mutable { self->Answer(std::move(answer)); });
      std::lock_guard g2(self->pc_.lock);
      --self->pc_.activeFetches;
      self->pc_.finishedWorkers.push_back(std::this_thread::get_id());
    });
  }

  // An empty file name selects a short text answer, which covers refusals and errors; otherwise
  // the header goes out first and SendChunk follows with the file.
  void Answer(THttpPeerCache::TDecision d) {
    decision_ = std::move(d);
    if (decision_.file.empty()) {
      auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(decision_.status), 11);
      res->set(http::field::content_type, "text/plain");
      for (auto& [k, v] : decision_.headers) res->set(k, v);
      res->body() = head_ ? "" : decision_.body;
      // An answer of 500 or above, such as the 503 for too many downloads, ends the connection
      // even if the client asked to keep it.
      res->keep_alive(keepAlive_ && decision_.status < 500);
      res->prepare_payload();
      small_ = res;
      // The handler holds res because the message must live until the write has completed.
      http::async_write(stream_, *res, [self = this->shared_from_this(), res](beast::error_code ec, size_t) {
        if (ec || !res->keep_alive()) return self->Close();
        self->Read();
      });
      return;
    }
    // The file may have been removed since it was chosen, for example by Upkeep. That becomes a
    // 404, and the nested call ends at once because gone names no file.
    file_.open(decision_.file, std::ios::binary);
    if (!file_) {
      THttpPeerCache::TDecision gone;
      gone.status = 404;
      gone.body = "not found";
      return Answer(std::move(gone));
    }
    file_.seekg(decision_.offset);
    remaining_ = decision_.length;
    header_.emplace(static_cast<http::status>(decision_.status), 11);
    header_->set(http::field::content_type, "application/octet-stream");
    header_->set(http::field::accept_ranges, "bytes");
    for (auto& [k, v] : decision_.headers) header_->set(k, v);
    // Length of the part sent, not of the file: 100 for bytes 900 to 999 of 1000.
    header_->content_length(decision_.length);
    header_->keep_alive(keepAlive_);
    // The serializer refers to header_, so both are members that last through the asynchronous
    // write.
    serializer_.emplace(*header_);
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(60));
    http::async_write_header(stream_, *serializer_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      // HEAD gets the same header as GET, length included, but no bytes.
      if (self->head_) return self->Finished();
      self->chunk_.resize(kChunk);
      self->SendChunk();
    });
  }

  void SendChunk() {
    // Reached after the last chunk, and right away for an empty file.
    if (remaining_ <= 0) return Finished();
    size_t n = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(kChunk)));
    file_.read(chunk_.data(), static_cast<std::streamsize>(n));
    if (static_cast<size_t>(file_.gcount()) != n) return Close();  // the file shrank: cut the answer
    // Booked before sending, from the bucket that all sessions share, so parallel transfers split
    // the limit between them.
    int64_t wait = pc_.limiter.Reserve(static_cast<int64_t>(n));
    auto send = [self = this->shared_from_this(), n]() {
      // Renewed for each chunk: the 60 seconds bound one chunk, not the whole transfer.
      beast::get_lowest_layer(self->stream_).expires_after(std::chrono::seconds(60));
      asio::async_write(self->stream_, asio::buffer(self->chunk_.data(), n),
                        [self](beast::error_code ec, size_t written) {
                          if (ec) return self->Close();
                          self->remaining_ -= static_cast<int64_t>(written);
                          self->SendChunk();
                        });
    };
    if (wait <= 0) return send();
    // Waits on a timer instead of sleeping, which would hold up every other connection on the io
    // thread.
    pause_.expires_after(std::chrono::milliseconds(wait));
    pause_.async_wait([send, self = this->shared_from_this()](beast::error_code ec) {
      if (ec || self->pc_.stopping) return self->Close();
      send();
    });
  }

  void Finished() {
    ++pc_.filesServed;
    file_.close();
    // An idle keep-alive connection need not hold on to its 256 KB buffer.
    chunk_.clear();
    chunk_.shrink_to_fit();
    if (!keepAlive_) return Close();
    Read();
  }

  // Only shuts the TCP connection down. The socket itself is closed when the session is destroyed,
  // after its last handler.
  void Close() {
    beast::error_code ec;
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
    } else {
      stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  THttpPeerCache& owner_;
  THttpPeerCache::Impl& pc_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::string remote_;
  bool loopback_, tls_;
  bool keepAlive_ = false, head_ = false;
  std::string range_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  THttpPeerCache::TDecision decision_;
  std::shared_ptr<void> small_;
  std::optional<http::response<http::empty_body>> header_;
  std::optional<http::response_serializer<http::empty_body>> serializer_;
  std::ifstream file_;
  int64_t remaining_ = 0;
  std::vector<char> chunk_;
  asio::steady_timer pause_;
};

// Reads the first bytes to tell TLS from plain HTTP on the one port.
class TDetector : public std::enable_shared_from_this<TDetector> {
 public:
  TDetector(THttpPeerCache& owner, THttpPeerCache::Impl& pc, tcp::socket socket)
      : owner_(owner), pc_(pc), stream_(std::move(socket)) {}
  // Each early return drops the last shared pointer, which closes the socket without an answer.
  void Run() {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (ec) return;
    remote_ = ep.address().to_string();
    loopback_ = ep.address().is_loopback();
    stream_.expires_after(std::chrono::seconds(15));
    beast::async_detect_ssl(stream_, buffer_, [self = shared_from_this()](beast::error_code ec, bool isTls) {
      if (ec) return;
      self->Dispatch(isTls);
    });
  }

 private:
  void Dispatch(bool isTls) {
    if (isTls) {
      if (!pc_.tls) return;  // plain-HTTP server: TLS is not spoken here
      // Stream and buffer move on into the session, together with the bytes read for detection;
      // the detector is not used again.
      auto s = std::make_shared<TSession<beast::ssl_stream<beast::tcp_stream>>>(
          owner_, pc_, beast::ssl_stream<beast::tcp_stream>(std::move(stream_), *pc_.tls), std::move(buffer_),
          remote_, loopback_, true);
      s->Handshake();
    } else {
      auto s = std::make_shared<TSession<beast::tcp_stream>>(owner_, pc_, std::move(stream_), std::move(buffer_),
                                                             remote_, loopback_, false);
      s->Read();
    }
  }

  THttpPeerCache& owner_;
  THttpPeerCache::Impl& pc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::string remote_;
  bool loopback_ = false;
};

}  // namespace

void THttpPeerCache::Impl::StartServer() {
  if (HasOption(options.settings, "pcoSelfSignedHttps")) tls = SelfSignedTlsContext();
  beast::error_code ec;
  // TCP first: with Port 0 it chooses the number the UDP socket then takes too.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Replacing both sockets closes those of a failed attempt, so every round starts afresh.
    acceptor.emplace(io);
    udpSocket.emplace(io);
    tcp::endpoint tep(asio::ip::address_v4::any(), static_cast<uint16_t>(options.settings.Port));
    acceptor->open(tep.protocol(), ec);
    // Allows a quick restart on the same port while old connections are still in TIME_WAIT.
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(tep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    // A TCP failure is not retried; the loop exists for a UDP port that is already taken.
    if (ec) throw EZarnException(FormatStr("Peercache: unable to listen on TCP port %: %", options.settings.Port,
                                           ec.message()));
    port = acceptor->local_endpoint().port();
    udp::endpoint uep(asio::ip::address_v4::any(), port);
    udpSocket->open(uep.protocol(), ec);
    if (!ec) udpSocket->set_option(asio::socket_base::broadcast(true), ec);
    if (!ec) udpSocket->bind(uep, ec);
    if (!ec) break;
    // With a fixed port another round would meet the same obstacle. With Port 0 the next round
    // gets a newly chosen number, up to 20 times.
    if (options.settings.Port != 0)
      throw EZarnException(FormatStr("Peercache: unable to bind UDP port %: %", port, ec.message()));
  }
  // Still set only when all 20 rounds failed at the UDP socket.
  if (ec) throw EZarnException("Peercache: no free port for UDP and TCP");
  serving = true;
}

// Queues itself again after each connection or error, until stopping or an abort. Connections over
// the limit are logged under the one name "*", not per address.
void THttpPeerCache::Impl::Accept() {
  acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || stopping) return;
    if (!ec) {
      if (connections >= kMaxConnections) {
        beast::error_code ignored;
        socket.close(ignored);
        Refused("*", "connection: too many connections");
      } else {
        std::make_shared<TDetector>(*owner, *this, std::move(socket))->Run();
      }
    }
    Accept();
  });
}

// The minute starts anew after each pass, so passes never overlap however long one takes.
void THttpPeerCache::Impl::ScheduleUpkeep(THttpPeerCache* self) {
  upkeepTimer->expires_after(std::chrono::minutes(1));
  upkeepTimer->async_wait([this, self](beast::error_code ec) {
    if (ec || stopping) return;
    self->Upkeep();
    ScheduleUpkeep(self);
  });
}

// ---- THttpPeerCache

THttpPeerCache::THttpPeerCache(TPeerCacheOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  // The order matters: key and interface are checked before anything opens, and the first receive
  // and accept are queued before the thread starts, as run() returns at once without work.
  Impl& d = *impl_;
  d.owner = this;
  if (d.options.key.empty()) throw EZarnException("Peercache: empty shared secret, not starting");
  d.ResolveInterface();
  // Done before the client-only return, so that mode cleans its temporary folder at least at
  // start.
  Upkeep();
  if (HasOption(d.options.settings, "pcoNoServer")) {
    d.Log(sllInfo, FormatStr("Peercache: client only on % (%)", d.iface, d.address));
    return;
  }
  d.StartServer();
  d.upkeepTimer.emplace(d.io);
  d.ScheduleUpkeep(this);
  d.ReceiveDatagram();
  d.Accept();
  d.thread = std::thread([&d] {
    for (;;) {
      // An exception from a handler leaves run() but does not stop the context, so the loop enters
      // it again. A normal return means Stop was called or no work is left.
      try {
        d.io.run();
        return;
      } catch (const std::exception& e) {
        d.Log(sllError, FormatStr("Peercache: serving error %", e.what()));
      }
    }
  });
  d.Log(sllInfo, FormatStr("Peercache: serving on % (%) port %%", d.iface, d.address, d.port,
                           d.tls ? " with TLS" : ""));
}

THttpPeerCache::~THttpPeerCache() { Stop(); }

// Once the io thread is joined no session can start another worker, so the list taken below is
// complete. A download in progress is waited for, not cancelled. Only the first call does the
// work; later ones return at once.
void THttpPeerCache::Stop() {
  Impl& d = *impl_;
  if (d.stopping.exchange(true)) return;
  d.io.stop();
  if (d.thread.joinable()) d.thread.join();
  std::vector<std::thread> workers;
  {
    // Taken out under the lock but joined without it, because a worker needs the lock to finish.
    std::lock_guard g(d.lock);
    workers.swap(d.workers);
  }
  for (auto& w : workers) w.join();
  beast::error_code ec;
  if (d.acceptor) d.acceptor->close(ec);
  if (d.udpSocket) d.udpSocket->close(ec);
}

const std::string& THttpPeerCache::InterfaceName() const { return impl_->iface; }
const std::string& THttpPeerCache::Address() const { return impl_->address; }
const std::string& THttpPeerCache::Broadcast() const { return impl_->broadcast; }
uint16_t THttpPeerCache::Port() const { return impl_->port; }
// True once both sockets are bound; stays false in client-only mode.
bool THttpPeerCache::Serving() const { return impl_->serving; }
const TPeerCacheOptions& THttpPeerCache::Options() const { return impl_->options; }

TPeerCacheStats THttpPeerCache::Stats() const {
  const Impl& d = *impl_;
  return {d.datagrams, d.datagramsRefused, d.answersSent, d.requests, d.requestsRefused, d.filesServed};
}

// Downloads already running keep their copy of the former callback. Until one is set, local
// requests get 503.
void THttpPeerCache::SetLocalFetch(TLocalFetch fetch) {
  std::lock_guard g(impl_->lock);
  impl_->localFetch = std::move(fetch);
}

// ---- Client side

std::vector<TPeerAnswer> THttpPeerCache::Discover(const std::string& hash, int64_t size, const std::string& unicastTo,
                                                  int maxAnswers, uint16_t peerPort) {
  // Blocks the caller until enough answers arrived or BroadcastTimeoutMS has passed. An invalid
  // hash or a socket error gives an empty list, not an exception.
  Impl& d = *impl_;
  std::vector<TPeerAnswer> answers;
  std::string h = NormalizedHash(hash);
  if (h.empty()) return answers;
  if (maxAnswers <= 0) maxAnswers = std::max(1, d.options.settings.BroadcastMaxResponses);
  // Without an explicit port the peers are assumed to listen on the configured one or, with Port
  // 0, on the number this host got.
  if (!peerPort) peerPort = static_cast<uint16_t>(d.options.settings.Port ? d.options.settings.Port : d.port);
  asio::io_context ctx;
  udp::socket s(ctx);
  beast::error_code ec;
  s.open(udp::v4(), ec);
  if (!ec) s.set_option(asio::socket_base::broadcast(true), ec);
  // Bound to the chosen interface address on a free port, which is where the answers come back.
  if (!ec) s.bind(udp::endpoint(asio::ip::make_address_v4(d.address, ec), 0), ec);
  if (ec) {
    d.Log(sllError, FormatStr("Peercache: discovery socket: %", ec.message()));
    return answers;
  }
  TDiscoveryMessage q;
  q.kind = TMessageKind::Request;
  q.timestampMs = NowMs();
  q.nonce = RandomBytes(16);
  q.senderUuid = d.options.uuid;
  q.hashHex = h;
  q.size = size;
  std::string out = EncodeMessage(q, d.options.key);
  std::string dest = unicastTo.empty() ? d.broadcast : unicastTo;
  auto destAddress = asio::ip::make_address_v4(dest, ec);
  if (ec) return answers;
  s.send_to(asio::buffer(out), udp::endpoint(destAddress, peerPort), 0, ec);
  if (ec) {
    d.Log(sllError, FormatStr("Peercache: discovery to %: %", dest, ec.message()));
    return answers;
  }
  std::array<char, 512> buf{};
  udp::endpoint from;
  // A std::function because the handler calls it again to queue the next receive.
  std::function<void()> receive = [&]() {
    s.async_receive_from(asio::buffer(buf), from, [&](beast::error_code rec, size_t n) {
      if (rec) return;
      TDiscoveryMessage a;
      TRejectReason r = DecodeMessage(std::string_view(buf.data(), n), d.options.key, NowMs(), d.clientReplay, a);
      std::string peer = from.address().to_string();
      if (r != TRejectReason::None) {
        // A message that fails authentication is logged. One that is valid but has another nonce,
        // hash or size, or comes from a banned peer, is dropped without a word.
        d.Refused(peer, std::string("UDP answer: ") + RejectReasonText(r));
      } else if (a.kind == TMessageKind::Answer && a.requestNonce == q.nonce && a.hashHex == h &&
                 (size <= 0 || a.size == size) && !Banned(peer)) {
        // The address is that of the datagram's sender; port, TLS flag and size come from the
        // authenticated message.
        answers.push_back(TPeerAnswer{peer, a.tcpPort, a.https, a.size});
        // Returns without queueing another receive, and ctx.stop ends run_for before the timeout.
        if (static_cast<int>(answers.size()) >= maxAnswers) return ctx.stop();
      }
      receive();
    });
  };
  receive();
  ctx.run_for(std::chrono::milliseconds(std::max(1, d.options.settings.BroadcastTimeoutMS)));
  return answers;
}

// Expired bans are removed when looked up, so a false result may also shrink the table.
bool THttpPeerCache::Banned(const std::string& address) {
  std::lock_guard g(impl_->lock);
  auto it = impl_->bans.find(address);
  if (it == impl_->bans.end()) return false;
  if (it->second > MonoMs()) return true;
  impl_->bans.erase(it);
  return false;
}

// Does nothing with pcoNoBanIP or a duration of zero or less. A new ban of a known address
// replaces its end time: 5 minutes gives now + 300000 ms.
void THttpPeerCache::Ban(const std::string& address) {
  Impl& d = *impl_;
  int minutes = d.options.settings.RejectInstablePeersMin;
  if (HasOption(d.options.settings, "pcoNoBanIP") || minutes <= 0) return;
  std::lock_guard g(d.lock);
  int64_t now = MonoMs();
  // Expired entries go first, so only bans still running count towards the limit.
  for (auto it = d.bans.begin(); it != d.bans.end();) it = it->second <= now ? d.bans.erase(it) : std::next(it);
  if (d.bans.size() >= kMaxBans) return;
  d.bans[address] = now + int64_t{minutes} * 60000;
  d.Log(sllWarning, FormatStr("Peercache: peer % banned for % minutes", address, minutes));
}

std::string THttpPeerCache::LastPeer() {
  std::lock_guard g(impl_->lock);
  return impl_->lastPeer;
}

void THttpPeerCache::SetLastPeer(const std::string& address) {
  std::lock_guard g(impl_->lock);
  impl_->lastPeer = address;
}

// Prepares one GET. The fresh nonce is part of the signed header and stays in the result, because
// CheckTransferAnswer needs it to compute the value expected back.
THttpPeerCache::TTransfer THttpPeerCache::PrepareTransfer(const TPeerAnswer& peer, const std::string& hash) {
  TTransfer t;
  t.path = TransferPath(hash);
  t.nonce = RandomBytes(16);
  t.url = std::string(peer.https ? "https://" : "http://") + peer.address + ":" + std::to_string(peer.port) + t.path;
  t.authorizationLine = std::string(kAuthHeader) + ": " +
                        RequestAuthenticator(impl_->options.key, "GET", t.path, NowMs(), t.nonce, impl_->options.uuid);
  return t;
}

// A match shows that the server knows the shared key and answered this very path and nonce.
bool THttpPeerCache::CheckTransferAnswer(const TTransfer& t, const std::string& value) const {
  return SameBytes(AnswerAuthenticator(impl_->options.key, t.path, t.nonce), value);
}

// ---- Local requests

std::optional<std::pair<std::string, std::string>> THttpPeerCache::LocalRequest(const TLocalRequest& request) {
  // The token is issued for this request, and Decide looks it up again when the client connects.
  // Empty without a running server, without pcoHttpDirect, or for a URL that has no local path.
  Impl& d = *impl_;
  std::string path = LocalPathOfUrl(request.url);
  if (!d.serving || path.empty() || !HasOption(d.options.settings, "pcoHttpDirect")) return std::nullopt;
  std::string token = d.tokens.Issue(request, NowMs());
  // Plain HTTP works even when the server has TLS: the detector accepts both on one port, and
  // Decide demands TLS only for transfer paths.
  return std::make_pair("http://127.0.0.1:" + std::to_string(d.port) + path, "Authorization: Bearer " + token);
}

// ---- Cache folders

std::string THttpPeerCache::CachedFile(const std::string& hash) const {
  // Finds a file by its name alone and does not hash the content again, so whatever is stored
  // under a hash must have been checked before.
  std::string h = NormalizedHash(hash);
  if (h.empty()) return "";
  for (const auto& dir : {impl_->options.settings.CachePermPath, impl_->options.settings.CacheTempPath}) {
    if (dir.empty()) continue;
    std::error_code ec;
    fs::path p = fs::path(dir) / h;
    if (fs::is_regular_file(p, ec)) return p.string();
  }
  return "";
}

// The hash only gives the name here; the caller must have checked the content against it. Failures
// are logged, not reported.
void THttpPeerCache::AddToTempCache(const std::string& file, const std::string& hash) {
  const std::string& dir = impl_->options.settings.CacheTempPath;
  std::string h = NormalizedHash(hash);
  if (dir.empty() || h.empty()) return;
  fs::path dest = fs::path(dir) / h;
  std::error_code ec;
  // The file is already the cached one, so there is nothing to copy.
  if (fs::equivalent(file, dest, ec)) return;
  fs::create_directories(dir, ec);
  // Written under another name first: a peer never sees half a file under the hash.
  fs::path tmp = fs::path(dir) / (h + "." + HexLower(RandomBytes(6)) + ".part");
  fs::copy_file(file, tmp, fs::copy_options::overwrite_existing, ec);
  // Flushed before its rename, so a power cut never leaves a short file under the hash.
  if (!ec && !platform::CommitReplacement(tmp.string(), dest.string()))
    ec = std::error_code(errno, std::generic_category());
  if (ec) {
    fs::remove(tmp, ec);
    impl_->Log(sllWarning, FormatStr("Peercache: unable to keep % in the temporary cache", file));
    return;
  }
  int64_t now = MonoMs();
  {
    // At most one upkeep a minute from this path. The lock is released before the call below,
    // since Upkeep takes it itself and would otherwise block forever.
    std::lock_guard g(impl_->upkeepLock);
    if (impl_->lastUpkeepMs >= 0 && now - impl_->lastUpkeepMs < 60000) return;
  }
  Upkeep();
}

// First drops files older than CacheTempMaxMin, then the oldest ones until the rest fits
// CacheTempMaxMB. A limit of zero or less switches that step off.
void THttpPeerCache::Upkeep() {
  Impl& d = *impl_;
  std::lock_guard g(d.upkeepLock);
  d.lastUpkeepMs = MonoMs();
  const std::string& dir = d.options.settings.CacheTempPath;
  if (dir.empty()) return;
  std::error_code ec;
  struct Entry {
    fs::path path;
    fs::file_time_type time;
    uintmax_t size;
  };
  std::vector<Entry> entries;
  auto now = fs::file_time_type::clock::now();
  auto maxAge = std::chrono::minutes(std::max(0, d.options.settings.CacheTempMaxMin));
  // Every regular file counts whatever its name, so a ".part" file left by an interrupted copy
  // ages out too. A folder that cannot be read ends the loop at once.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    Entry e{it->path(), it->last_write_time(e2), it->file_size(e2)};
    if (e2) continue;
    if (d.options.settings.CacheTempMaxMin > 0 && now - e.time > maxAge) {
      fs::remove(e.path, e2);
      continue;
    }
    entries.push_back(std::move(e));
  }
  if (d.options.settings.CacheTempMaxMB <= 0) return;
  uintmax_t limit = static_cast<uintmax_t>(d.options.settings.CacheTempMaxMB) * 1048576u, total = 0;
  for (const auto& e : entries) total += e.size;
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
  // With a limit of 100 MB and files of 60, 30 and 40 MB from oldest to newest, the 130 MB drop to
  // 70 after the first removal and the loop stops.
  for (const auto& e : entries) {
    if (total <= limit) break;
    std::error_code e2;
    // A file that cannot be removed still counts, so the loop moves on to the next oldest.
    if (fs::remove(e.path, e2)) total -= e.size;
  }
}

// ---- Decisions

THttpPeerCache::TDecision THttpPeerCache::DecideFile(const std::string& file, const std::string& range, TDecision d) {
  // Completes the decision passed in, so headers set earlier, such as the answer authenticator,
  // survive. On 404 and 416 file stays empty, which makes Answer send the text body.
  std::error_code ec;
  int64_t total = static_cast<int64_t>(fs::file_size(file, ec));
  if (ec) {
    d.status = 404;
    d.body = "not found";
    return d;
  }
  bool partial = false;
  if (!ParseRange(range, total, d.offset, d.length, partial)) {
    d.status = 416;
    d.body = "range not satisfiable";
    d.headers.emplace_back("Content-Range", "bytes */" + std::to_string(total));
    return d;
  }
  d.status = partial ? 206 : 200;
  d.total = total;
  d.file = file;
  // Bytes 900 to 999 of 1000 read "bytes 900-999/1000": the end is inclusive, hence the minus one.
  if (partial)
    d.headers.emplace_back("Content-Range", "bytes " + std::to_string(d.offset) + "-" +
                                                std::to_string(d.offset + d.length - 1) + "/" + std::to_string(total));
  return d;
}

THttpPeerCache::TDecision THttpPeerCache::Decide(const std::string& method, const std::string& target,
                                                 const std::string& authorization, const std::string& range,
                                                 const std::string& remote, bool fromLoopback, bool tls) {
  // Judges a request without touching the connection. The result is a refusal, a file to send, or
  // localFetch for a download that must come first.
  Impl& p = *impl_;
  TDecision d;
  auto refuse = [&](int status, const std::string& why) {
    d.status = status;
    d.body = why;
    d.refusal = why;
    // The target is cut to 200 characters, so a long one cannot swell the log.
    p.Refused(remote, FormatStr("HTTP % %: %", method, target.substr(0, 200), why));
    return d;
  };
  if (method != "GET" && method != "HEAD") return refuse(405, "method not allowed");
  if (target.rfind("/zpc/", 0) == 0) {
    std::string hash = HashOfTransferPath(target);
    if (hash.empty()) return refuse(404, "path outside the cache");
    // Applies only when this server has TLS; without it, plain transfers are accepted from other
    // hosts too.
    if (!tls && !fromLoopback && p.tls) return refuse(403, "TLS required");
    std::string nonce;
    // Checked before the cache is searched, so only a peer with the key learns whether a file is
    // here. The nonce it yields feeds the answer header below.
    TRejectReason r = CheckRequestAuthenticator(p.options.key, method, target, authorization, NowMs(),
                                                p.serverReplay, nonce);
    if (r != TRejectReason::None) return refuse(403, RejectReasonText(r));
    std::string file = CachedFile(hash);
    if (file.empty()) return refuse(404, "not in the cache");
    d.headers.emplace_back(kAnswerAuthHeader, AnswerAuthenticator(p.options.key, target, nonce));
    return DecideFile(file, range, std::move(d));
  }
  if (target.rfind("/http/", 0) == 0 || target.rfind("/https/", 0) == 0) {
    if (!HasOption(p.options.settings, "pcoHttpDirect")) return refuse(404, "local requests are off");
    // Fills d.local with the request the token was issued for; the worker downloads that, not
    // anything taken from the target.
    TTokenCheck c = p.tokens.Check(authorization, target, fromLoopback, NowMs(), d.local);
    if (c != TTokenCheck::Ok) return refuse(c == TTokenCheck::NotLoopback ? 403 : 401, TokenCheckText(c));
    d.localFetch = true;
    return d;
  }
  return refuse(404, "path outside the cache");
}

}  // namespace zarn::peercache
