// The download process of the HTTP layer with its peer cache (TZarnMGetProcess).
#include "connections/uZarnHttpUtils.h"

#include <filesystem>

#include "connections/peercache/peercache_engine.h"
#include "connections/uZarnNotifications.h"
#include "core/format_str.h"
#include "core/jynstrings.h"
#include "core/log_family.h"
#include "core/random_password.h"

namespace zarn {

namespace fs = std::filesystem;

namespace {

TSynLogFamily& PeerLog() { return SynLogFamily("TPeercacheLog"); }

// 16 bytes of a GUID text (any other text: its MD5 as GUID first).
std::string UuidBytes(const std::string& uuid) {
  // Only the hyphens are dropped, so the 32 hex digits become 16 bytes in text order: "0a1b..."
  // gives 0x0a, then 0x1b.
  std::string guid = PeerCacheUuid(uuid), hex;
  for (char c : guid)
    if (c != '-') hex.push_back(c);
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

TZarnMGetProcess::TZarnMGetProcess(const TPeerCacheInit& init) : init_(init) {
  // An empty setting means no such folder, so CacheFolders may end up empty; the temporary folder
  // comes first.
  for (const auto& dir : {init.settings.CacheTempPath, init.settings.CachePermPath})
    if (!dir.empty()) CacheFolders.push_back(dir);
}

TZarnMGetProcess::~TZarnMGetProcess() { StopPeerCache(); }

// Takes the engine out under the lock but stops it after releasing the lock: Stop waits for the
// download threads, and those call PeerCache(), which needs the same lock. A second call finds a
// null pointer and does nothing.
void TZarnMGetProcess::StopPeerCache() {
  std::shared_ptr<peercache::THttpPeerCache> pc;
  {
    std::lock_guard g(lock_);
    pc.swap(peerCache_);
  }
  // Joins the local-request threads here, so none of them is left holding the engine.
  if (pc) pc->Stop();
}

// Returns a copy, so the caller can read the steps while another thread replaces them.
std::vector<std::string> TZarnMGetProcess::LastSteps() const {
  std::lock_guard g(lock_);
  return steps_;
}

void TZarnMGetProcess::SetLastSteps(std::vector<std::string> steps) {
  std::lock_guard g(lock_);
  steps_ = std::move(steps);
}

// The shared pointer keeps the engine object alive for the caller even when StopPeerCache drops it
// meanwhile; it may then already be stopped.
std::shared_ptr<peercache::THttpPeerCache> TZarnMGetProcess::PeerCache() const {
  std::lock_guard g(lock_);
  return peerCache_;
}

// Holds the lock for the whole start, so two concurrent calls cannot create two engines: the
// second finds peerCache_ set and returns true. After a failure peerCache_ stays null and a later
// call can try again.
bool TZarnMGetProcess::StartPeerCache() {
  std::lock_guard g(lock_);
  if (peerCache_) return true;
  peercache::TPeerCacheOptions o;
  o.settings = init_.settings;
  o.uuid = UuidBytes(init_.uuid);
  o.key = peercache::DeriveKey(init_.secret, init_.secretHexa);
  if (o.key.empty()) {
    // Unauthenticated messages would let anyone feed files to this host.
    PeerLog().Log(sllError, "Peercache: no shared secret, the peer cache does not start");
    return false;
  }
  try {
    auto pc = std::make_shared<peercache::THttpPeerCache>(std::move(o));
    // The callback keeps a bare this. The destructor stops the engine, which joins the threads
    // that run the callback, before the members go.
    pc->SetLocalFetch([this](const peercache::TLocalRequest& r) {
      return FetchForLocalRequest(TLocalPeerCacheRequest{r.url, r.hash, r.verifyCert, r.clientCertificate,
                                                         r.clientPrivateKey, r.proxy, r.bearerToken});
    });
    InterfaceName = pc->InterfaceName();
    peerCache_ = std::move(pc);
  } catch (const std::exception& e) {
    PeerLog().Log(sllError, FormatStr("Peercache: unable to start: %", e.what()));
    return false;
  }
  return true;
}

bool TZarnMGetProcess::PeerCacheRunning() { return PeerCache() != nullptr; }

Json TZarnMGetProcess::Status() {
  auto pc = PeerCache();
  Json j = Json::object();
  j["running"] = pc != nullptr;
  j["settings"] = init_.settings.AsJson();
  j["interface"] = pc ? pc->InterfaceName() : std::string();
  return j;
}

// A running engine keeps the key derived at its start; the new secret counts from the next
// StartPeerCache that creates an engine.
void TZarnMGetProcess::SetSecretHexa(const std::string& secretHexa) {
  std::lock_guard g(lock_);
  init_.secretHexa = secretHexa;
}

std::optional<Json> TZarnMGetProcess::LocalRequest(const TLocalPeerCacheRequest& r) {
  auto pc = PeerCache();
  // The peer path needs the hash that the fetched file is checked against.
  if (!pc || peercache::NormalizedHash(r.hash).empty()) return std::nullopt;
  auto args = pc->LocalRequest(peercache::TLocalRequest{r.url, r.hash, r.verifyCert, r.clientCertificate,
                                                        r.clientPrivateKey, r.proxy, r.bearerToken});
  if (!args) return std::nullopt;
  Json j = Json::object();
  j["direct_uri"] = args->first;
  j["direct_bearer"] = args->second;
  return j;
}

// Runs on a worker thread of the engine and blocks until the download ends. An exception thrown
// here becomes the 502 answer of the waiting session.
std::string TZarnMGetProcess::FetchForLocalRequest(const TLocalPeerCacheRequest& r) {
  auto pc = PeerCache();
  if (!pc) throw Exception("Peercache stopped");
  std::string hash = peercache::NormalizedHash(r.hash);
  if (std::string cached = pc->CachedFile(hash); !cached.empty()) return cached;
  TZarnWgetOptions o;
  o.ExpectedHash = hash;
  o.VerifyCert = r.verifyCert;
  o.ClientCertificatePath = r.clientCertificate;
  o.ClientPrivateKeyPath = r.clientPrivateKey;
  o.Proxy = r.proxy;
  o.BearerToken = r.bearerToken;
  o.Notification = std::make_shared<TQuietProgressNotification>();
  o.OnPrint = [](const std::string&, void*, int64_t, int64_t, int64_t) {};
  o.MGet = this;
  const std::string& dir = init_.settings.CacheTempPath;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Eight random bytes give 16 hex digits, so parallel downloads of one hash do not write to the
  // same file.
  std::string target = (fs::path(dir) / ("local-" + HexLower(RandomBytes(8)) + ".tmp")).string();
  bool ok = false;
  try {
    ok = ZarnWget(r.url, target, o);
  } catch (...) {
    fs::remove(target, ec);
    throw;
  }
  // The target is deleted whatever the result, so success also needs a copy under the hash in a
  // cache folder: that path is the one handed out.
  std::string cached = pc->CachedFile(hash);
  fs::remove(target, ec);
  if (!ok || cached.empty()) throw Exception(FormatStr("Unable to download %", r.url));
  return cached;
}

// Null when the current process is of another type or there is none.
std::shared_ptr<TZarnMGetProcess> CurrentMGetProcess() {
  return std::dynamic_pointer_cast<TZarnMGetProcess>(PeerCacheProcess());
}

// The factory only constructs the process; sockets and threads come with StartPeerCache.
void InstallPeerCacheFactory() {
  SetPeerCacheFactory([](const TPeerCacheInit& init) -> IPeerCacheProcessPtr {
    return std::make_shared<TZarnMGetProcess>(init);
  });
}

}  // namespace zarn
