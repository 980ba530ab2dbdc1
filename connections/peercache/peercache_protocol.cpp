/*
 * Builds and checks discovery datagrams, the authenticators of transfer requests and answers, and
 * the tokens of local requests. Both wire checks take the same path: test the form, compare an
 * HMAC-SHA256 under the derived key, test the time window, then enter the nonce in a replay cache,
 * so a message that fails the HMAC takes no room there. Encoder and decoder agree through fixed
 * offsets, and both HTTP sides sign the text of AuthText, so a change on one side needs its
 * counterpart. Time is passed in by the caller. The replay cache, token table and logged-peer set
 * each have their own mutex and no timer: stale entries go during later calls.
 */
#include "connections/peercache/peercache_protocol.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "connections/http_url.h"
#include "core/jynstrings.h"
#include "core/random_password.h"

namespace zarn::peercache {

namespace {

// Three characters without a terminating zero, so each use has to give the length 3.
constexpr char kMagic[3] = {'Z', 'P', 'C'};

// Big-endian, most significant byte first, whatever the host's byte order; GetU64 reverses it.
void PutU64(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (i * 8)) & 0xff));
}
void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}
uint64_t GetU64(std::string_view d, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(d[at + i]);
  return v;
}
// The casts to unsigned char matter where char is signed: port 8080 travels as 1F 90, and a
// sign-extended 90 would spoil the high byte. The caller must have checked that at + 1 lies inside
// the data.
uint16_t GetU16(std::string_view d, size_t at) {
  return static_cast<uint16_t>((static_cast<unsigned char>(d[at]) << 8) | static_cast<unsigned char>(d[at + 1]));
}
// Exactly n bytes: cut or padded with zeros.
std::string Fixed(const std::string& s, size_t n) {
  std::string r = s.substr(0, n);
  r.resize(n, '\0');
  return r;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// "" for an odd length or a character that is not a hexadecimal digit.
std::string FromHex(std::string_view hex) {
  if (hex.size() % 2) return "";
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return "";
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Digest bytes for the algorithm numbers of HashAlgoOfHex; 0 marks an unknown number, which
// DecodeMessage refuses.
size_t DigestSize(int algo) { return algo == 1 ? 16 : algo == 2 ? 20 : algo == 3 ? 32 : 0; }

// Values of "k=v,k=v".
std::map<std::string, std::string> Fields(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t comma = text.find(',', pos);
    std::string_view item = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    size_t eq = item.find('=');
    // Splits at the first '=', so a value may contain more of them. An item without '=' is
    // skipped, and emplace keeps the first value when a key is repeated.
    if (eq != std::string_view::npos) out.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

// The limit of 18 digits keeps std::stoll from throwing: the largest int64_t has 19 digits.
bool AllDigits(const std::string& s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The exact text under the request MAC. Signer and checker both pass nonce and uuid as lower-case
// hex, so the MAC does not depend on the case used in the header.
std::string AuthText(const std::string& method, const std::string& path, const std::string& ts,
                     const std::string& nonceHex, const std::string& uuidHex) {
  return "ZPC1 " + method + " " + path + " " + ts + " " + nonceHex + " " + uuidHex;
}

}  // namespace

// ---- Keys

std::string HmacSha256(const std::string& key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

bool SameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A non-empty secretHexa takes precedence even when it is malformed: an odd length or a bad digit
// gives "" and does not fall back to the plain secret.
std::string DeriveKey(const std::string& secret, const std::string& secretHexa) {
  std::string raw = secretHexa.empty() ? secret : FromHex(secretHexa);
  if (raw.empty()) return "";
  // A key of its own for this protocol version, whatever else the secret keys.
  return HmacSha256(raw, "zarn peer cache protocol 1");
}

// ---- Hashes

int HashAlgoOfHex(std::string_view hex) {
  int algo = hex.size() == 32 ? 1 : hex.size() == 40 ? 2 : hex.size() == 64 ? 3 : 0;
  for (char c : hex)
    if (HexValue(c) < 0) return 0;
  return algo;
}

std::string NormalizedHash(std::string_view hex) {
  if (!HashAlgoOfHex(hex)) return "";
  std::string out(hex);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// ---- UDP discovery message

std::string EncodeMessage(const TDiscoveryMessage& m, const std::string& key) {
  std::string out;
  out.reserve(kMessageSize);
  out.append(kMagic, 3);
  out.push_back(static_cast<char>(kProtocolVersion));
  out.push_back(static_cast<char>(m.kind));
  // An invalid hashHex gives algorithm 0 and, through FromHex or the padding, no usable digest;
  // the receiver then answers TRejectReason::Hash.
  out.push_back(static_cast<char>(HashAlgoOfHex(m.hashHex)));
  out.push_back(static_cast<char>(m.https ? 1 : 0));
  out.push_back('\0');
  PutU64(out, static_cast<uint64_t>(m.timestampMs));
  out += Fixed(m.nonce, 16);
  out += Fixed(m.senderUuid, 16);
  // Shorter digests are padded to the 32-byte slot, which keeps the later offsets fixed: size at
  // 80, requestNonce at 88, port at 104. The algorithm byte tells the reader how much of the slot
  // counts.
  out += Fixed(FromHex(m.hashHex), 32);
  PutU64(out, static_cast<uint64_t>(m.size));
  out += Fixed(m.requestNonce, 16);
  PutU16(out, m.tcpPort);
  PutU16(out, 0);
  // The MAC covers the 108 bytes written so far, and its own 32 bring the message to kMessageSize,
  // 140. A new field must go in before this line.
  out += HmacSha256(key, out);
  return out;
}

const char* RejectReasonText(TRejectReason r) {
  switch (r) {
    case TRejectReason::None: return "accepted";
    case TRejectReason::Size: return "wrong message size";
    case TRejectReason::Magic: return "not a peer cache message";
    case TRejectReason::Version: return "unknown protocol version";
    case TRejectReason::Kind: return "unknown message kind";
    case TRejectReason::Authenticator: return "bad authenticator";
    case TRejectReason::Window: return "time stamp outside the window";
    case TRejectReason::Replay: return "replayed nonce";
    case TRejectReason::ReplayCacheFull: return "replay cache full";
    case TRejectReason::Hash: return "bad hash";
  }
  return "?";
}

TRejectReason DecodeMessage(std::string_view d, const std::string& key, int64_t nowMs, TReplayCache& replay,
                            TDiscoveryMessage& out) {
  // The minimum of 4 bytes makes the read of the version byte valid. Version is tested before the
  // full size, so a message of another version with another length is reported as Version, not
  // Size.
  if (d.size() < 4 || std::memcmp(d.data(), kMagic, 3) != 0) return TRejectReason::Magic;
  if (static_cast<unsigned char>(d[3]) != kProtocolVersion) return TRejectReason::Version;
  if (d.size() != kMessageSize) return TRejectReason::Size;
  // An empty key is refused outright, since anyone can compute an HMAC under it. Past this line
  // the length is exactly 140, so the fixed offsets below stay in range.
  if (key.empty() || !SameBytes(HmacSha256(key, d.substr(0, kMessageSize - 32)), d.substr(kMessageSize - 32)))
    return TRejectReason::Authenticator;
  uint8_t kind = static_cast<uint8_t>(d[4]);
  if (kind != 1 && kind != 2) return TRejectReason::Kind;
  size_t digest = DigestSize(static_cast<unsigned char>(d[5]));
  if (!digest) return TRejectReason::Hash;
  int64_t ts = static_cast<int64_t>(GetU64(d, 8));
  if (ts < nowMs - kWindowMs || ts > nowMs + kWindowMs) return TRejectReason::Window;
  std::string nonce(d.substr(16, 16));
  // Last check on purpose: a nonce is recorded only for a message that passed all the others.
  // `out` is written after it, so a refused message leaves the caller's value untouched.
  if (TRejectReason r = replay.Insert(nonce, nowMs); r != TRejectReason::None) return r;
  out = TDiscoveryMessage{};
  out.kind = static_cast<TMessageKind>(kind);
  out.https = (d[6] & 1) != 0;
  out.timestampMs = ts;
  out.nonce = nonce;
  out.senderUuid = std::string(d.substr(32, 16));
  // Takes only the digest's own bytes from the slot: algorithm 1 reads 16 bytes and gives 32
  // digits, without the padding.
  out.hashHex = HexLower(d.substr(48, digest));
  out.size = static_cast<int64_t>(GetU64(d, 80));
  out.requestNonce = std::string(d.substr(88, 16));
  out.tcpPort = GetU16(d, 104);
  return TRejectReason::None;
}

// ---- Replay cache

TRejectReason TReplayCache::Insert(const std::string& nonce, int64_t nowMs) {
  std::lock_guard g(lock_);
  // An entry older than two windows can only match a message the window refuses.
  while (!order_.empty() && order_.front().first < nowMs - 2 * kWindowMs) {
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
  if (seen_.count(nonce)) return TRejectReason::Replay;
  if (seen_.size() >= capacity_) return TRejectReason::ReplayCacheFull;
  seen_.insert(nonce);
  order_.emplace_back(nowMs, nonce);
  return TRejectReason::None;
}

size_t TReplayCache::Size() const {
  std::lock_guard g(lock_);
  return seen_.size();
}

// ---- HTTP transfer

std::string TransferPath(const std::string& hashHex) { return "/zpc/1/" + NormalizedHash(hashHex); }

// Returns "" for a bare prefix too, which is what TransferPath yields for an invalid hash, because
// an empty rest has no digest length.
std::string HashOfTransferPath(std::string_view target) {
  constexpr std::string_view prefix = "/zpc/1/";
  if (target.substr(0, prefix.size()) != prefix) return "";
  std::string_view rest = target.substr(prefix.size());
  // Lower case only: one spelling per file, nothing to decode.
  for (char c : rest)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
  return HashAlgoOfHex(rest) ? std::string(rest) : "";
}

std::string RequestAuthenticator(const std::string& key, const std::string& method, const std::string& path,
                                 int64_t nowMs, const std::string& nonce, const std::string& uuid) {
  std::string ts = std::to_string(nowMs), n = HexLower(nonce), u = HexLower(uuid);
  return "ZarnPeer v=1,ts=" + ts + ",nonce=" + n + ",uuid=" + u +
         ",mac=" + HexLower(HmacSha256(key, AuthText(method, path, ts, n, u)));
}

TRejectReason CheckRequestAuthenticator(const std::string& key, const std::string& method, const std::string& path,
                                        std::string_view value, int64_t nowMs, TReplayCache& replay,
                                        std::string& nonce) {
  constexpr std::string_view scheme = "ZarnPeer ";
  if (value.substr(0, scheme.size()) != scheme) return TRejectReason::Magic;
  auto f = Fields(value.substr(scheme.size()));
  if (f["v"] != "1") return TRejectReason::Version;
  const std::string ts = f["ts"];
  std::string n = FromHex(f["nonce"]), u = FromHex(f["uuid"]), mac = FromHex(f["mac"]);
  // A missing field reads as "" and FromHex turns bad hex into "", so both end here as a wrong
  // size.
  if (!AllDigits(ts) || n.size() != 16 || u.size() != 16 || mac.size() != 32) return TRejectReason::Size;
  if (key.empty() || !SameBytes(HmacSha256(key, AuthText(method, path, ts, HexLower(n), HexLower(u))), mac))
    return TRejectReason::Authenticator;
  int64_t t = std::stoll(ts);
  if (t < nowMs - kWindowMs || t > nowMs + kWindowMs) return TRejectReason::Window;
  if (TRejectReason r = replay.Insert(n, nowMs); r != TRejectReason::None) return r;
  // Set only on success; AnswerAuthenticator needs this nonce to bind the answer to the request.
  nonce = n;
  return TRejectReason::None;
}

// The ANSWER label and the different fields keep this text apart from that of AuthText, so a
// request's MAC cannot be returned as the server's proof.
std::string AnswerAuthenticator(const std::string& key, const std::string& path, const std::string& nonce) {
  return HexLower(HmacSha256(key, "ZPC1 ANSWER " + path + " " + HexLower(nonce)));
}

// ---- Local requests

std::string LocalPathOfUrl(const std::string& url) {
  THttpUrl u;
  if (!ParseHttpUrl(url, u) || (u.scheme != "http" && u.scheme != "https") || u.host.empty()) return "";
  std::string origin = u.Origin();  // scheme://host[:port]
  // Skips the "://" to keep host and port: scheme http, host box:8080 and target /a?b=1 give
  // /http/box:8080/a?b=1.
  return "/" + u.scheme + "/" + origin.substr(origin.find("://") + 3) + u.Target();
}

const char* TokenCheckText(TTokenCheck c) {
  switch (c) {
    case TTokenCheck::Ok: return "accepted";
    case TTokenCheck::Missing: return "no bearer token";
    case TTokenCheck::Unknown: return "unknown token";
    case TTokenCheck::Expired: return "expired token";
    case TTokenCheck::OtherUrl: return "token of another URL";
    case TTokenCheck::NotLoopback: return "local request from a non-loopback address";
  }
  return "?";
}

std::string TLocalTokens::Issue(const TLocalRequest& request, int64_t nowMs) {
  std::string token = HexLower(RandomBytes(32));
  std::lock_guard g(lock_);
  for (auto it = entries_.begin(); it != entries_.end();)
    it = it->second.expiresMs <= nowMs ? entries_.erase(it) : std::next(it);
  // Still full after the expired tokens are gone: the one nearest its expiry makes room. Unlike a
  // forgotten nonce, which would let a replay through, a forgotten token only makes its holder's
  // request fail as Unknown.
  if (entries_.size() >= capacity_) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.expiresMs < oldest->second.expiresMs) oldest = it;
    entries_.erase(oldest);
  }
  entries_[token] = Entry{request, nowMs + kLifetimeMs};
  return token;
}

// A token is not used up by a successful check and stays valid until it expires. `request` is
// filled only on Ok and comes from the stored entry, so the caller acts on what was issued.
TTokenCheck TLocalTokens::Check(std::string_view authorization, const std::string& path, bool fromLoopback,
                                int64_t nowMs, TLocalRequest& request) {
  if (!fromLoopback) return TTokenCheck::NotLoopback;
  constexpr std::string_view bearer = "Bearer ";
  if (authorization.substr(0, bearer.size()) != bearer) return TTokenCheck::Missing;
  std::string token(authorization.substr(bearer.size()));
  std::lock_guard g(lock_);
  auto it = entries_.find(token);
  if (it == entries_.end()) return TTokenCheck::Unknown;
  // The expiry instant itself counts as expired: a token issued at 0 is last accepted at 299999
  // ms.
  if (it->second.expiresMs <= nowMs) {
    entries_.erase(it);
    return TTokenCheck::Expired;
  }
  if (LocalPathOfUrl(it->second.request.url) != path) return TTokenCheck::OtherUrl;
  request = it->second.request;
  return TTokenCheck::Ok;
}

// ---- Logging of refusals

bool TOncePerPeer::First(const std::string& peer, int64_t nowMs) {
  std::lock_guard g(lock_);
  // One period is shared by all peers and starts with the first call after the previous one has
  // run out, not separately for each peer.
  if (nowMs - since_ > periodMs_) {
    logged_.clear();
    since_ = nowMs;
  }
  // With the set full, new peers get false until the next period, which bounds log lines as well
  // as memory.
  if (logged_.count(peer) || logged_.size() >= capacity_) return false;
  logged_.insert(peer);
  return true;
}

}  // namespace zarn::peercache
