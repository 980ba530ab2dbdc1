// The process-wide peer cache process: created, started, changed and freed here,
// under the one peer cache lock, while its engine lives in zarn_connections, which
// installs the factory at start-up (the hook style of http_fetch_hook.h). Until a
// factory is installed, InitPeerCache answers false.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/zarn_json.h"
#include "core/zarn_settings.h"

namespace zarn {

struct TPeerCacheInit {
  std::string uuid;  // host UUID (GUID text)
  THttpPeerCacheSettings settings;
  std::string secret;      // plain shared secret
  std::string secretHexa;  // hexadecimal form; wins over the plain one when given
};

// What a local caller asks the running peer cache to fetch, and the TLS choices the
// fetch honours.
struct TLocalPeerCacheRequest {
  std::string url;
  std::string hash;
  std::string verifyCert;  // verify_cert text of the HTTP layer ("0": no check)
  std::string clientCertificate;
  std::string clientPrivateKey;
  std::string proxy;
  std::string bearerToken;
};

class IPeerCacheProcess {
 public:
  virtual ~IPeerCacheProcess() = default;
  // Starts the peer cache object; true when it runs afterwards.
  virtual bool StartPeerCache() = 0;
  virtual bool PeerCacheRunning() = 0;
  // Stops serving and releases the port, even while downloads still hold the process.
  virtual void StopPeerCache() = 0;
  // {"running", "settings" (published names), "interface"}.
  virtual Json Status() = 0;
  virtual const TPeerCacheInit& InitArgs() = 0;
  virtual void SetSecretHexa(const std::string& secretHexa) = 0;
  // {"direct_uri", "direct_bearer"} of a local request; nothing when the peer
  // cache does not run or has no secret.
  virtual std::optional<Json> LocalRequest(const TLocalPeerCacheRequest& request) = 0;
};
using IPeerCacheProcessPtr = std::shared_ptr<IPeerCacheProcess>;

using TPeerCacheFactory = std::function<IPeerCacheProcessPtr(const TPeerCacheInit&)>;
void SetPeerCacheFactory(TPeerCacheFactory factory);

// The one peer cache lock: every creation, start and change of the process.
std::recursive_mutex& PeerCacheLock();

// Frees any former process, sets up the "TPeercacheLog" family ("peercache.log",
// level word of --loglevel_peercache, else the setting) and creates the process.
bool InitPeerCache(const std::string& hostUuid, const THttpPeerCacheSettings& settings, const std::string& secret,
                   const std::string& secretHexa);
// InitPeerCache, then the start; true when the peer cache runs.
bool InitAndStartPeerCache(const std::string& hostUuid, const THttpPeerCacheSettings& settings,
                           const std::string& secret, const std::string& secretHexa);
bool StartPeerCacheFromSettings(const std::string& hostUuid, TZarnSettings& settings);

// The current process, or none. A download holds its reference for its whole run,
// so freeing never pulls it from under a transfer.
IPeerCacheProcessPtr PeerCacheProcess();

// ---- The operations a scripting layer offers over the process

// Raises "Peercache not initialized" without a process.
bool PeerCacheStart();
std::optional<Json> PeerCacheStatus();
// Raises "secret can not be empty", or as PeerCacheStart. A running peer cache is
// created again and started with the new (hexadecimal) secret: true when it runs;
// otherwise only the secret changes and the answer is nothing.
std::optional<bool> PeerCacheSetSecret(const std::string& secretHexa);
std::optional<Json> PeerCacheLocalArgs(const TLocalPeerCacheRequest& request);
// False without a process.
bool FreePeerCache();

// The peer UUID of a host UUID: the GUID itself, else the MD5 of the text as an
// upper-case GUID without braces.
std::string PeerCacheUuid(const std::string& hostUuid);

}  // namespace zarn
