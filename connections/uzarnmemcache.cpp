#include "connections/uzarnmemcache.h"

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/format_str.h"
#include "core/json_utils.h"
#include "core/log_family.h"
#include "core/names_dates.h"
#include "core/random_password.h"
#include "core/url.h"
#include "core/zarn_errors.h"
#include "core/zarn_json.h"
#include "crypto/aes_cipher.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/folder_handle.h"
#include "platform/identity.h"
#include "platform/socket.h"

namespace zarn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kTextType = "text/plain;charset=utf-8";
constexpr const char* kBinaryType = "application/octet-stream";
constexpr uint32_t kMaxHeaderBytes = 8192;
// Restarted when a session begins its TLS handshake, a request or a reply, so it limits each of
// these stages and not the life of the connection.
constexpr auto kIdleLimit = std::chrono::milliseconds(30000);
constexpr size_t kMaxTokenFileBytes = 64 * 1024;
constexpr uint64_t kClientMaxBody = uint64_t{1} << 30;
constexpr int kShards = 64;

// ---- small texts

std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool SameAsciiCase(std::string_view a, std::string_view b) { return UpperAscii(a) == UpperAscii(b); }

// The first parameter of that name (letter case ignored), decoded; false when absent.
bool QueryValue(std::string_view query, std::string_view name, std::string& out) {
  // An item without "=" counts as a name with an empty value. For "a=1&key=x+y" the second item
  // matches "key" and gives "x y".
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    std::string_view item = query.substr(pos, end - pos);
    size_t eq = item.find('=');
    if (SameAsciiCase(item.substr(0, eq), name)) {
      std::string value(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
      // Plus signs become spaces before the percent decoding; in the other order an encoded "%2B"
      // would turn into a space as well.
      for (char& c : value)
        if (c == '+') c = ' ';
      out = PercentDecode(value);
      return true;
    }
    pos = end + 1;
  }
  return false;
}

// The whole text must be decimal digits: "8080x", "-1", " 80" and "65536" are refused. Zero passes
// only with allowZero, which the server uses to let the system pick a port. On failure port keeps
// its old value.
bool ParsePort(const std::string& text, uint16_t& port, bool allowZero) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > 65535) return false;
  if (v == 0 && !allowZero) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

// ---- base64url without padding

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes become four characters; a rest of one byte gives two characters and a rest of two
// gives three, with no "=" added. A 32-byte HMAC is ten full groups and two bytes, so 40 + 3 = 43
// characters.
std::string B64UrlEncode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    for (int s : {18, 12, 6, 0}) out.push_back(kB64[(v >> s) & 63]);
  }
  if (i < data.size()) {
    uint32_t v = uint8_t(data[i]) << 16;
    if (i + 1 < data.size()) v |= uint8_t(data[i + 1]) << 8;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    if (i + 1 < data.size()) out.push_back(kB64[(v >> 6) & 63]);
  }
  return out;
}

bool B64UrlDecode(std::string_view text, std::string& out) {
  // A rest of one character holds only 6 bits, less than a byte, so no encoder produces such a
  // length.
  if (text.size() % 4 == 1) return false;
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    // strchr also finds the terminating zero of kB64, so a zero character must be ruled out first
    // or it would decode as index 64.
    const char* p = c ? std::strchr(kB64, c) : nullptr;
    if (!p) return false;
    // Old bits may run off the top of acc: only the low bits not yet written out matter, and there
    // are never more than 12 of them after this step.
    acc = (acc << 6) | static_cast<uint32_t>(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Only the canonical text of the bytes: leftover bits must be zero, so no two texts
  // of one signature pass.
  return (acc & ((1u << bits) - 1)) == 0;
}

// Returns the raw 32 bytes of the MAC, not hex; callers encode or compare them as they are.
std::string HmacSha256(const std::string& key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), mac, &len))
    throw EZarnException("Unable to sign the memcache token");
  return std::string(reinterpret_cast<char*>(mac), len);
}

// The comparison time does not depend on where the contents differ. Different lengths end it at
// once, and the length check also keeps CRYPTO_memcmp within both buffers.
bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A user name that could leave the profile list's folder names.
bool UnsafeUserName(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return true;
  if (name.find(':') != std::string::npos || name.find('\\') != std::string::npos) return true;
  // Walks the parts between slashes, so "a/b" passes while "a/../b" is refused. A name such as
  // "a..b" passes, because only a part that is exactly ".." counts.
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t end = name.find('/', pos);
    if (end == std::string::npos) end = name.size();
    if (name.compare(pos, end - pos, "..") == 0) return true;
    pos = end + 1;
  }
  return false;
}

// Used by the server to name the file and by the client to check that name. Both sides must build
// the same text, since the client compares the strings exactly.
std::string TokenFilePathIn(const std::string& folder) {
  return folder.empty() || folder.back() == '/' ? folder + kMemcacheTokenFile : folder + "/" + kMemcacheTokenFile;
}

// ---- a self-signed certificate for the TLS mode, never written to disk

struct TPemPair {
  std::string cert, key;
};

// Builds a P-256 key and a certificate signed with that same key, and returns both as PEM text.
// Each failure that is checked ends in an EZarnException.
TPemPair MakeSelfSignedLoopbackCertificate() {
  auto fail = [] { throw EZarnException("Unable to make the memcache server's certificate"); };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!key || !x) fail();
  std::string serial = RandomBytes(16);
  // With the top bit clear, the DER integer fits in 16 bytes; a set bit would need an extra
  // leading zero byte.
  serial[0] = static_cast<char>(serial[0] & 0x7F);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), 16, nullptr), BN_free);
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get()))) fail();
  // X.509 counts versions from zero, so 2 means version 3, the one that permits extensions such as
  // the subject alternative name below.
  X509_set_version(x.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, which goes with signing the certificate with its own
  // key.
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  if (!san || !X509_add_ext(x.get(), san, -1)) fail();
  // X509_add_ext stores a copy, so this extension still belongs to the function and is released
  // here.
  X509_EXTENSION_free(san);
  if (!X509_sign(x.get(), key.get(), EVP_sha256())) fail();
  TPemPair out;
  // Runs one PEM writer against a memory BIO. The data pointer belongs to the BIO, so the text is
  // copied into a string before the BIO is freed.
  auto pem = [&](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || !write(bio.get())) fail();
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
  };
  out.cert = pem([&](BIO* b) { return PEM_write_bio_X509(b, x.get()); });
  out.key = pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return out;
}

// ---- the store

class TStore {
 public:
  using Value = std::shared_ptr<const std::string>;

  // Returns null for an absent or expired key; a deadline equal to now already counts as expired,
  // and such an entry is removed on the spot. The shared pointer keeps the value alive after the
  // lock is released, even if another thread replaces or erases the key meanwhile. With renew, the
  // deadline moves to now + lifetimeMs.
  Value Get(const std::string& key, int64_t now, bool renew, int64_t lifetimeMs) {
    Shard& s = ShardOf(key);
    std::lock_guard g(s.lock);
    auto it = s.map.find(key);
    if (it == s.map.end()) return nullptr;
    if (it->second.deadline <= now) {
      s.map.erase(it);
      --count_;
      return nullptr;
    }
    if (renew) it->second.deadline = now + lifetimeMs;
    return it->second.value;
  }

  void Put(const std::string& key, std::string value, int64_t deadline) {
    // Allocated before the lock is taken, which keeps the time spent inside the shard short.
    auto shared = std::make_shared<const std::string>(std::move(value));
    Shard& s = ShardOf(key);
    std::lock_guard g(s.lock);
    // try_emplace tells a new key from a replaced one, so overwriting a value renews its deadline
    // without counting the entry twice.
    auto [it, added] = s.map.try_emplace(key);
    it->second = {std::move(shared), deadline};
    if (added) ++count_;
  }

  bool Erase(const std::string& key) {
    Shard& s = ShardOf(key);
    std::lock_guard g(s.lock);
    if (!s.map.erase(key)) return false;
    --count_;
    return true;
  }

  // Locks one shard at a time, so requests for keys in the other shards go on during a sweep.
  void Sweep(int64_t now) {
    for (Shard& s : shards_) {
      std::lock_guard g(s.lock);
      for (auto it = s.map.begin(); it != s.map.end();)
        if (it->second.deadline <= now) {
          it = s.map.erase(it);
          --count_;
        } else {
          ++it;
        }
    }
  }

  // Read without any shard lock. Expired entries are included until a sweep or a Get removes them.
  int64_t Count() const { return count_.load(); }

 private:
  struct Entry {
    Value value;
    // In milliseconds of the monotonic clock read by Impl::Now, not a time of day.
    int64_t deadline = 0;
  };
  struct Shard {
    std::mutex lock;
    std::unordered_map<std::string, Entry> map;
  };
  // A key must map to the same shard in each call, since the shard's lock guards only its own map.
  Shard& ShardOf(const std::string& key) { return shards_[std::hash<std::string>{}(key) % kShards]; }

  std::array<Shard, kShards> shards_;
  // Atomic because threads holding different shard locks change it at the same time.
  std::atomic<int64_t> count_{0};
};

// What Handle produces and TSession::Send turns into a response. With hasBody false and an empty
// body, the reply goes out without a Content-Type; an empty body with hasBody true still names its
// type.
struct TReply {
  http::status status = http::status::ok;
  std::string body;
  const char* type = kTextType;
  bool hasBody = true;
};

// Incremented before use, so the first server gets 1, and 0 in TVerifiedToken means that nothing
// has been verified yet.
std::atomic<uint64_t> serverSerial{0};

// Each worker thread keeps the last token it verified, per server object.
struct TVerifiedToken {
  uint64_t server = 0;
  std::string token;
};
// Being per thread, it needs no lock. The serial keeps a token verified by one server object from
// being accepted by another in the same process.
thread_local TVerifiedToken lastVerified;

}  // namespace

// ---- server

struct TZarnMemcacheServer::Impl {
  TZarnMemcacheServerOptions options;
  uint64_t serial = ++serverSerial;
  // Random for each server object, so tokens signed by an earlier server no longer verify and
  // their clients must log in again.
  std::string signingKey = RandomBytes(32);
  TStore store;
  std::optional<ssl::context> tls;
  // One loop per worker thread; the acceptor and both timers belong to the first.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  // Without these guards run() would return, and its thread end, as soon as a loop had no pending
  // work.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::unique_ptr<tcp::acceptor> acceptor;
  // The sweeper drives the removal of expired entries; pause delays accepting after the process
  // has run out of descriptors.
  std::unique_ptr<asio::steady_timer> sweeper, pause;
  std::vector<std::thread> threads;
  std::atomic<size_t> next{0};
  uint16_t port = 0;

  // A monotonic clock keeps deadlines correct when the system time is changed.
  static int64_t Now() { return platform::CurrentClock().MonotonicMs(); }

  // Makes a compact JWT: header, payload and signature in base64url, joined by dots, the signature
  // covering the text before the second dot. The user is the only claim, so acceptance depends on
  // the signing key and not on a time.
  std::string Sign(const std::string& user) const {
    std::string head = B64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + B64UrlEncode(Json{{"user", user}}.dump());
    return head + "." + B64UrlEncode(HmacSha256(signingKey, head));
  }

  // Returns 0 for a good token, 1 for a wrong shape or encoding, 2 for an algorithm other than
  // HS256, 3 for a wrong signature and 4 for a payload without a user text. The payload is parsed
  // only once the signature matches.
  int Verify(const std::string& token) const {
    size_t a = token.find('.');
    size_t b = a == std::string::npos ? a : token.find('.', a + 1);
    if (b == std::string::npos || token.find('.', b + 1) != std::string::npos) return 1;
    std::string header, payload, signature;
    if (!B64UrlDecode(std::string_view(token).substr(0, a), header) ||
        !B64UrlDecode(std::string_view(token).substr(a + 1, b - a - 1), payload) ||
        !B64UrlDecode(std::string_view(token).substr(b + 1), signature))
      return 1;
    Json h = ReadJson(header);
    if (!h.is_object() || !h.contains("alg") || h["alg"] != "HS256") return 2;
    // Signs the received text up to the second dot rather than re-encoding the parsed parts, which
    // could give other bytes for the same JSON.
    if (!SameSecret(signature, HmacSha256(signingKey, std::string_view(token).substr(0, b)))) return 3;
    Json p = ReadJson(payload);
    if (!p.is_object() || !p.contains("user") || !p["user"].is_string()) return 4;
    return 0;
  }

  // Hands out a token without sending it: the token is encrypted with the caller's secret, written
  // to the named user's profile folder, and only the path is returned. To use it, the caller must
  // be able to read that folder and know the secret.
  TReply Login(std::string_view query) {
    // The default reply is 200 with an empty body, which the client takes to mean that no token is
    // needed.
    if (!options.requireToken) return {};
    std::string user, secret;
    if (!QueryValue(query, "user", user) || !QueryValue(query, "secret", secret) || user.empty() || secret.empty())
      return {http::status::unauthorized, "Missing username or secret"};
    // Handle turns this exception, like the others thrown here, into a 500 reply carrying the
    // message.
    if (UnsafeUserName(user)) throw EZarnException(FormatStr("Unsafe username %", user));
    platform::UserProfile profile;
    if (!platform::FindUserProfile(user, profile))
      return {http::status::unauthorized, FormatStr("Invalid or unknown homedir for user %", user)};
    const std::string content = AesPkcs7Encrypt(Sign(user), secret, nullptr);
    // Opened once and written by name inside it, never through a link planted there.
    platform::FolderHandle folder = platform::FolderHandle::Open(profile.folder);
    if (!folder) throw EZarnException(FormatStr("Unable to open the profile folder of %", user));
    // A token file left by an earlier login is removed first, so that CreateNewFile can make a new
    // one with mode 0600, open to its owner alone.
    folder.RemoveFile(kMemcacheTokenFile);
    platform::File f = folder.CreateNewFile(kMemcacheTokenFile, 0600);
    if (!f || !f.WriteAll(content)) throw EZarnException(FormatStr("Unable to write the token file of %", user));
    (void)f.SetOwner(profile.uid, profile.gid);  // only a privileged server can, and only it needs to
    f.Close();
    return {http::status::ok, TokenFilePathIn(profile.folder)};
  }

  // nullopt: the request passes.
  std::optional<TReply> CheckToken(const http::request<http::string_body>& req) {
    auto it = req.find(http::field::authorization);
    std::string_view auth = it == req.end() ? std::string_view() : std::string_view(it->value().data(), it->value().size());
    constexpr std::string_view kBearer = "Bearer ";
    // Refuses a missing header, another scheme, and "Bearer " with nothing after it. The letter
    // case of the scheme does not matter. These replies have no body, unlike a token that fails
    // Verify.
    if (auth.size() <= kBearer.size() || !SameAsciiCase(auth.substr(0, kBearer.size()), kBearer))
      return TReply{http::status::unauthorized, "", kTextType, false};
    std::string token(auth.substr(kBearer.size()));
    // A client tends to repeat its token, so a match with the thread's last verified one skips the
    // decoding and the HMAC.
    if (lastVerified.server == serial && SameSecret(lastVerified.token, token)) return std::nullopt;
    if (int rc = Verify(token); rc != 0)
      return TReply{http::status::unauthorized, FormatStr("Token verification failed %", rc)};
    // Stored only after Verify returned 0; a refused token must never reach this cache.
    lastVerified = {serial, std::move(token)};
    return std::nullopt;
  }

  TReply Handle(http::request<http::string_body>& req) {
    try {
      std::string_view target(req.target().data(), req.target().size());
      size_t q = target.find('?');
      std::string_view path = target.substr(0, q);
      std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
      // Must come before the token check, because a client that logs in has no token yet. Paths
      // other than /login are not looked at.
      if (path == "/login") return Login(query);
      if (options.requireToken)
        if (auto refused = CheckToken(req)) return *refused;
      std::string key;
      if (!QueryValue(query, "key", key) || key.empty()) return {http::status::bad_request, "Missing key argument"};
      // Compares at most four characters, so DELETE appears as "DELE". Methods that match none of
      // the branches below are handled as a read.
      std::string_view method(req.method_string().data(), std::min<size_t>(4, req.method_string().size()));
      const int64_t now = Now();
      const int64_t lifetime = kMemcacheLifetimeSeconds * 1000;
      if (method == "DELE") return {http::status::ok, (store.Erase(key) ? "DELETED " : "NOT_FOUND ") + key};
      if (method == "POST") {
        // Moves the body out of the request. The session later reads only the version, the method
        // and the keep-alive flag, which stay intact.
        store.Put(key, std::move(req.body()), now + lifetime);
        return {http::status::ok, "OK " + key};
      }
      if (method == "HEAD") {
        // A HEAD renews the entry's lifetime when the key is found, while the GET below leaves the
        // deadline alone.
        bool found = store.Get(key, now, true, lifetime) != nullptr;
        return {found ? http::status::ok : http::status::not_found, "", kTextType, false};
      }
      // This key is reserved for reads: a GET returns the number of entries as decimal text and
      // never looks in the store.
      if (key == kMemcacheCountKey) return {http::status::ok, std::to_string(store.Count()), kBinaryType};
      if (auto value = store.Get(key, now, false, lifetime)) return {http::status::ok, *value, kBinaryType};
      return {http::status::not_found, "", kBinaryType};
    } catch (const std::exception& e) {
      return {http::status::internal_server_error, e.what()};
    }
  }

  void Accept();
  void Sweep();
};

namespace {

// Serves one connection over a plain or TLS stream: header, body, Handle, reply, then the next
// header while the connection is kept alive. Each pending handler holds a shared pointer to the
// session, so it lives as long as an operation is outstanding and is destroyed once a step starts
// no other.
template <class Stream>
class TSession : public std::enable_shared_from_this<TSession<Stream>> {
 public:
  TSession(TZarnMemcacheServer::Impl& server, Stream stream) : server_(server), stream_(std::move(stream)) {}

  void Start() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      ReadHeader();
    } else {
      beast::get_lowest_layer(stream_).expires_after(kIdleLimit);
      // After a failed handshake nothing else is started, so the last reference goes away and the
      // session ends with its socket.
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->ReadHeader();
      });
    }
  }

 private:
  void ReadHeader() {
    // A Beast parser handles a single message, so each request needs a new one with its limits set
    // again.
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(server_.options.maxBodyBytes);
    // ReadBody does not restart this timer, so waiting for a request and receiving its head and
    // body share the same 30 seconds.
    beast::get_lowest_layer(stream_).expires_after(kIdleLimit);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    // Refused before the body is sent, so a large upload is never read.
    if (auto length = parser_->content_length(); length && *length > server_.options.maxBodyBytes)
      return Refuse(http::status::payload_too_large, "Value too large");
    auto& header = parser_->get();
    auto expect = header.find(http::field::expect);
    if (expect != header.end() && SameAsciiCase(std::string_view(expect->value().data(), expect->value().size()),
                                                "100-continue")) {
      continueReply_.emplace(http::status::continue_, header.version());
      // Such a client holds its body back until it sees this interim reply, so reading starts only
      // after the write has finished. The reply is a member because it must outlive the
      // asynchronous write.
      http::async_write(stream_, *continueReply_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnRequest(ec); });
  }

  void OnReadError(beast::error_code ec) {
    // A chunked body declares no length in its head, so only reading it can show that it exceeds
    // the limit.
    if (ec == http::error::body_limit) return Refuse(http::status::payload_too_large, "Value too large");
    // A malformed request (or one whose head is too large) hears why; a closed or
    // idle connection just ends.
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      return Refuse(http::status::bad_request, "Bad request");
    Close();
  }

  void OnRequest(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    http::request<http::string_body> req = parser_->release();
    // Runs on the worker's loop thread; other connections of the same loop wait until it returns.
    TReply reply = server_.Handle(req);
    Send(reply, req.version(), req.keep_alive(), req.method() == http::verb::head);
  }

  void Refuse(http::status status, std::string text) {
    TReply reply{status, std::move(text)};
    // Answers as HTTP/1.1 and closes afterwards, since unread bytes of the refused request may
    // still be in the stream and would be taken for the next one.
    Send(reply, 11, false);
  }

  void Send(TReply& reply, unsigned version, bool keepAlive, bool head = false) {
    // A member and not a local, because async_write uses the response until its handler runs.
    response_.emplace(reply.status, version);
    if (head) reply.body.clear();  // a HEAD answer never has a body
    if (reply.hasBody || !reply.body.empty()) {
      response_->set(http::field::content_type, reply.type);
      response_->body() = std::move(reply.body);
    }
    response_->keep_alive(keepAlive);
    // Derives Content-Length from the body as it is now, so the body must be in place before this
    // call.
    response_->prepare_payload();
    beast::get_lowest_layer(stream_).expires_after(kIdleLimit);
    http::async_write(stream_, *response_, [self = this->shared_from_this(), keepAlive](beast::error_code ec, size_t) {
      if (ec || !keepAlive) return self->Close();
      self->response_.reset();
      self->ReadHeader();
    });
  }

  void Close() {
    beast::error_code ignored;
    // Errors are ignored because the peer may already have gone; the socket is closed in either
    // case.
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
    beast::get_lowest_layer(stream_).close();
  }

  // The Impl must outlive its sessions. The server's destructor ensures this by destroying the
  // loops, and with them the pending handlers, while the Impl still exists.
  TZarnMemcacheServer::Impl& server_;
  Stream stream_;
  // Kept across requests, since a read may already have taken in the first bytes of the next one.
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  std::optional<http::response<http::empty_body>> continueReply_;
};

}  // namespace

// Waits for one connection, starts its session and calls itself again. The loop for the new socket
// is chosen in turn: with three workers, successive accepts use loops 0, 1, 2, 0.
void TZarnMemcacheServer::Impl::Accept() {
  asio::io_context& io = *ios[next++ % ios.size()];
  acceptor->async_accept(io, [this, &io](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec == asio::error::no_descriptors) {
      // Out of descriptors: wait instead of spinning on the same failure.
      pause->expires_after(std::chrono::milliseconds(100));
      pause->async_wait([this](beast::error_code e) {
        if (!e) Accept();
      });
      return;
    }
    if (!ec) {
      // Small replies are sent at once instead of being held back to be joined with later data.
      socket.set_option(tcp::no_delay(true), ec);
      if (tls)
        std::make_shared<TSession<beast::ssl_stream<beast::tcp_stream>>>(
            *this, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls))
            ->Start();
      else
        std::make_shared<TSession<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)))->Start();
    }
    (void)io;
    Accept();
  });
}

// Re-arms itself each second on the first loop. Get checks deadlines itself, so the sweep matters
// for freeing memory and for the count, not for hiding expired values.
void TZarnMemcacheServer::Impl::Sweep() {
  sweeper->expires_after(std::chrono::seconds(1));
  sweeper->async_wait([this](beast::error_code ec) {
    if (ec) return;
    store.Sweep(Now());
    Sweep();
  });
}

// Prepares the loops, binds the port, queues the first accept and sweep, and only then starts the
// threads. An unusable port throws before any thread exists.
TZarnMemcacheServer::TZarnMemcacheServer(const TZarnMemcacheServerOptions& options) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.options = options;
  auto fail = [&](const std::string& why) {
    throw EZarnException(FormatStr("Unable to start memcache server on 127.0.0.1:%: %", options.port, why));
  };
  uint16_t port = 0;
  if (!ParsePort(options.port, port, true)) fail("invalid port");
  // Each open connection uses a descriptor, so the limit bounds how many clients can be served at
  // once.
  platform::RaiseOpenFileLimit();
  if (options.useTls) {
    TPemPair pem = MakeSelfSignedLoopbackCertificate();
    s.tls.emplace(ssl::context::tls_server);
    s.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    s.tls->use_certificate_chain(asio::buffer(pem.cert));
    s.tls->use_private_key(asio::buffer(pem.key), ssl::context::pem);
  }
  // Zero or less means one worker more than the hardware threads: 8 give 9. hardware_concurrency
  // may return 0 when unknown, which still gives one worker.
  int workers = options.workers > 0 ? options.workers : static_cast<int>(std::thread::hardware_concurrency()) + 1;
  for (int i = 0; i < std::max(1, workers); ++i) {
    s.ios.push_back(std::make_unique<asio::io_context>(1));
    s.guards.push_back(asio::make_work_guard(*s.ios.back()));
  }
  try {
    s.acceptor = std::make_unique<tcp::acceptor>(*s.ios[0]);
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
    s.acceptor->open(at.protocol());
    // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
    s.acceptor->set_option(tcp::acceptor::reuse_address(true));
    s.acceptor->bind(at);
    s.acceptor->listen(10000);
    // With port "0" the system has just chosen the number, so it is read back for Port().
    s.port = s.acceptor->local_endpoint().port();
  } catch (const std::exception& e) {
    fail(e.what());
  }
  s.sweeper = std::make_unique<asio::steady_timer>(*s.ios[0]);
  s.pause = std::make_unique<asio::steady_timer>(*s.ios[0]);
  s.Accept();
  s.Sweep();
  // The reference to the vector element stays valid because ios is not changed until the threads
  // have been joined.
  for (auto& io : s.ios) s.threads.emplace_back([&io] { io->run(); });
}

// Stops the loops and joins the threads first, so no handler runs while the rest is taken down.
// The timers and the acceptor go before the loops they are registered with.
TZarnMemcacheServer::~TZarnMemcacheServer() {
  Impl& s = *impl_;
  for (auto& io : s.ios) io->stop();
  for (auto& t : s.threads) t.join();
  s.sweeper.reset();
  s.pause.reset();
  s.acceptor.reset();
  s.guards.clear();
  // The acceptor's loop first: its pending accept holds a socket of another loop.
  for (auto& io : s.ios) io.reset();
}

int TZarnMemcacheServer::Port() const { return impl_->port; }
std::string TZarnMemcacheServer::SignToken(const std::string& user) const { return impl_->Sign(user); }
int TZarnMemcacheServer::VerifyToken(const std::string& token) const { return impl_->Verify(token); }

// ---- client

struct TZarnMemcacheClient::Connection {
  // Declared before the streams, so it is destroyed after them; the same order keeps tlsContext
  // alive longer than tls.
  asio::io_context io;
  std::optional<ssl::context> tlsContext;
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;
  std::string port;
  // Set when an exchange fails or the server announces that it will close; the connection must not
  // carry another request.
  bool broken = false;

  beast::tcp_stream& Lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  // Runs the started operations until they end or the deadline cuts them.
  void Run() {
    // A loop that has run out of work stays stopped, and run() would return at once without this
    // restart. Since Run returns only when the operations have ended, handlers may refer to the
    // caller's locals.
    io.restart();
    io.run();
  }

  void Open(const std::string& portText, bool useTls, int timeoutMs) {
    port = portText;
    uint16_t p = 0;
    if (!ParsePort(portText, p, false)) throw EZarnException(FormatStr("Invalid memcache port %", portText));
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), p);
    if (useTls) {
      tlsContext.emplace(ssl::context::tls_client);
      // The server's certificate is made at its start and signed by nobody.
      tlsContext->set_verify_mode(ssl::verify_none);
      tls.emplace(io, *tlsContext);
    } else {
      plain.emplace(io);
    }
    beast::error_code ec;
    // Set once, so connecting and the TLS handshake share the same timeout.
    Lowest().expires_after(std::chrono::milliseconds(timeoutMs));
    Lowest().async_connect(at, [&](beast::error_code e) { ec = e; });
    Run();
    if (ec) throw EZarnException(ec.message());
    Lowest().socket().set_option(tcp::no_delay(true), ec);
    if (tls) {
      tls->async_handshake(ssl::stream_base::client, [&](beast::error_code e) { ec = e; });
      Run();
      if (ec) throw EZarnException(ec.message());
    }
  }

  template <class Message>
  beast::error_code Write(Message& m) {
    beast::error_code ec;
    auto done = [&](beast::error_code e, size_t) { ec = e; };
    if (tls) http::async_write(*tls, m, done);
    else http::async_write(*plain, m, done);
    Run();
    return ec;
  }

  template <class Parser>
  beast::error_code Read(Parser& p) {
    beast::error_code ec;
    auto done = [&](beast::error_code e, size_t) { ec = e; };
    if (tls) http::async_read(*tls, buffer, p, done);
    else http::async_read(*plain, buffer, p, done);
    Run();
    return ec;
  }

  // One exchange; false with why when the connection failed.
  bool Exchange(http::request<http::string_body>& req, int timeoutMs, int& status, std::string& body,
                std::string& why) {
    // One deadline covers both sending the request and reading the whole reply.
    Lowest().expires_after(std::chrono::milliseconds(timeoutMs));
    if (auto ec = Write(req)) {
      broken = true;
      why = ec.message();
      return false;
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(kClientMaxBody);
    // A HEAD reply may announce a length but carries no body; without this the parser could wait
    // for bytes that never come.
    if (req.method() == http::verb::head) parser.skip(true);
    if (auto ec = Read(parser)) {
      broken = true;
      why = ec.message();
      return false;
    }
    auto& res = parser.get();
    status = static_cast<int>(res.result_int());
    body = std::move(res.body());
    // This reply is complete and usable, but the next request needs a new connection.
    if (!res.keep_alive()) broken = true;
    return true;
  }
};

TZarnMemcacheClient::TZarnMemcacheClient(const TZarnMemcacheClientOptions& options) : options_(options) {}
TZarnMemcacheClient::~TZarnMemcacheClient() = default;

// Drops only the connection; the token is kept and sent again over the next one.
void TZarnMemcacheClient::DropConnection() { connection_.reset(); }

// Obtains a token over a connection of its own, closed after the one request. The server's reply
// names the file, which is checked, read, decrypted with the secret made here and then deleted. On
// failure it returns false with the reason in lastError_.
bool TZarnMemcacheClient::Login() {
  const std::string secret = RandomPassword(20);
  const std::string user = platform::GetCurrentUserSid();
  std::string expected;
  try {
    Connection c;
    c.Open(options_.port, options_.useTls, options_.timeoutMs);
    http::request<http::string_body> req(http::verb::get,
                                         "/login?user=" + PercentEncode(user) + "&secret=" + PercentEncode(secret), 11);
    req.set(http::field::host, "127.0.0.1:" + options_.port);
    req.keep_alive(false);
    int status = 0;
    std::string body, why;
    if (!c.Exchange(req, options_.timeoutMs, status, body, why)) throw EZarnException(why);
    if (status != 200) throw EZarnException(FormatStr("Login refused: % %", status, body));
    if (body.empty()) {
      // A server without the token check.
      options_.authenticate = false;
      return true;
    }
    // The server names the file; only our own token file is read, and only it is deleted.
    platform::UserProfile own;
    if (!platform::FindUserProfile(user, own) || body != TokenFilePathIn(own.folder)) {
      SynLog(sllError, FormatStr("Unexpected token file %", body));
      lastError_ = FormatStr("Unexpected token file %", body);
      return false;
    }
    // Set only after the path matched our own, as the catch block deletes whatever file is named
    // here.
    expected = body;
    platform::FileStatus st;
    if (!platform::GetLinkStatus(expected, st)) {
      lastError_ = FormatStr("Token file % does not exist", expected);
      SynLog(sllError, lastError_);
      return false;
    }
    // Checked before opening, so neither a special file nor one above 64 KiB is read. The
    // exception leads to the catch block, which removes the file.
    if (!st.IsRegular() || st.size > kMaxTokenFileBytes) throw EZarnException("Invalid token file " + expected);
    platform::File f = platform::File::Open(expected, platform::OpenMode::kRead, {.noFollow = true});
    std::string content;
    if (!f || !f.ReadToEnd(content)) throw EZarnException("Unable to read token file " + expected);
    f.Close();
    token_ = AesPkcs7Decrypt(content, secret, nullptr);
    platform::RemoveFile(expected);
    return true;
  } catch (const std::exception& e) {
    if (!expected.empty()) platform::RemoveFile(expected);
    lastError_ = e.what();
    token_.clear();
    return false;
  }
}

// Reuses the open connection unless it broke or the port option changed, and logs in when a token
// is required and none is held. Calling it before each request is what replaces a dropped
// connection or a cleared token.
bool TZarnMemcacheClient::Connect() {
  if (connection_ && (connection_->port != options_.port || connection_->broken)) DropConnection();
  if (!connection_) {
    try {
      auto c = std::make_unique<Connection>();
      c->Open(options_.port, options_.useTls, options_.timeoutMs);
      connection_ = std::move(c);
    } catch (const std::exception& e) {
      DropConnection();
      SynLog(sllError, FormatStr("Unable to connect to memcache server: %", e.what()));
      lastError_ = e.what();
      return false;
    }
  }
  if (options_.authenticate && token_.empty() && !Login()) {
    lastError_ = "Unable to get auth token";
    return false;
  }
  return true;
}

// Needs a successful Connect just before, since it uses connection_ without a check. False means
// that the transport failed and the connection was dropped; an HTTP error such as 401 returns true
// with the status in out.
bool TZarnMemcacheClient::Request(const char* method, const std::string& query, const std::string* body,
                                  Answer& out) {
  http::request<http::string_body> req(http::string_to_verb(method), "/?" + query, 11);
  req.set(http::field::host, "127.0.0.1:" + options_.port);
  req.keep_alive(true);
  req.set("Keep-Alive", "timeout=10");
  if (!token_.empty()) req.set(http::field::authorization, "Bearer " + token_);
  if (body) {
    req.set(http::field::content_type, "application/binary");
    req.body() = *body;
  }
  req.prepare_payload();
  std::string why;
  if (!connection_->Exchange(req, options_.timeoutMs, out.status, out.body, why)) {
    lastError_ = why;
    DropConnection();
    return false;
  }
  if (connection_->broken) DropConnection();
  return true;
}

namespace {
std::string KeyQuery(const std::string& key) { return "key=" + PercentEncode(key); }
bool Unauthorized(int status) { return status == 401 || status == 403; }
}  // namespace

// Tries at most twice. After a 401 the token is cleared, so Connect in the second pass logs in
// again and the value is sent with a new token; a failed transport likewise gets a new connection.
bool TZarnMemcacheClient::SetValue(const std::string& key, const std::string& value, int64_t ttl) {
  Answer a;
  for (int pass = 0; pass < 2; ++pass) {
    if (!Connect()) return false;
    // Clears the answer of the first pass, so that a transport failure in the second cannot leave
    // an old status or body behind.
    a = {};
    if (!Request("POST", KeyQuery(key) + "&ttl=" + std::to_string(ttl), &value, a)) continue;
    lastError_ = a.body;
    if (a.status == 200) break;
    if (Unauthorized(a.status)) {
      token_.clear();
      SynLog(sllError, "Unauthorized");
    }
  }
  return a.status == 200;
}

// Leaves defaultValue in result unless the server answers 200. Only connecting is tried twice; a
// failed request is not repeated, though a refused token is cleared so the next call logs in
// again.
void TZarnMemcacheClient::GetValue(const std::string& key, const std::string& defaultValue, std::string& result) {
  result = defaultValue;
  if (!Connect() && !Connect()) return;
  SynLog(sllDebug, FormatStr("get %", key));
  Answer a;
  if (!Request("GET", KeyQuery(key), nullptr, a)) return;
  if (a.status == 200) {
    result = std::move(a.body);
    return;
  }
  // A missing key is an ordinary outcome, so it is neither logged nor written to lastError_.
  if (a.status == 404) return;
  if (Unauthorized(a.status)) {
    token_.clear();
    SynLog(sllError, "Unauthorized");
  }
  lastError_ = FormatStr("Http Error getting %: %", key, a.status);
  SynLog(sllError, lastError_);
}

// One attempt only. The server answers 200 for a key it did not have too, so true means that the
// request was handled; the reply text in lastError_ tells "DELETED" from "NOT_FOUND".
bool TZarnMemcacheClient::DeleteKey(const std::string& key) {
  if (!Connect()) return false;
  Answer a;
  if (!Request("DELETE", KeyQuery(key), nullptr, a)) return false;
  lastError_ = a.body;
  return a.status == 200;
}

// Asks with HEAD, so no value is transferred, but this server renews the lifetime of a key it
// finds. Both 200 and 404 are final answers; other outcomes get a second pass, with a new login
// after a refused token.
bool TZarnMemcacheClient::HasKey(const std::string& key) {
  Answer a;
  for (int pass = 0; pass < 2; ++pass) {
    if (!Connect()) return false;
    a = {};
    if (!Request("HEAD", KeyQuery(key), nullptr, a)) continue;
    if (a.status == 200 || a.status == 404) break;
    if (Unauthorized(a.status)) {
      token_.clear();
      lastError_ = "Unauthorized";
      SynLog(sllError, lastError_);
    }
  }
  return a.status == 200;
}

int64_t TZarnMemcacheClient::Count() {
  std::string body;
  // When the server cannot be reached or refuses, the default "0" comes back, so the result is 0
  // and not an exception.
  GetValue(kMemcacheCountKey, "0", body);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), n);
  // The whole text must be a number: "12" gives 12, while an empty text or "12x" throws.
  if (body.empty() || ec != std::errc() || end != body.data() + body.size())
    throw EZarnException(FormatStr("Invalid count \"%\"", body));
  return n;
}

}  // namespace zarn
