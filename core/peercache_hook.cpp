/*
 * Keeps one peer cache process for the whole program and replaces, starts, queries and frees it
 * under a single lock. The factory must be installed before InitPeerCache can create anything. The
 * lock is recursive because PeerCacheSetSecret holds it while calling InitAndStartPeerCache, which
 * takes it again, as does InitPeerCache. Processes are shared pointers, so a caller may keep one
 * after it has been replaced here; that is why they are stopped explicitly and not merely
 * released.
 */
#include "core/peercache_hook.h"

#include <utility>

#include <openssl/evp.h>

#include "core/jynlogging.h"
#include "core/jynstrings.h"
#include "core/log_family.h"
#include "core/zarn_errors.h"
#include "core/zarncommon.h"
#include "core/zarnutils.h"
#include "platform/machine_id.h"

namespace zarn {

namespace {

struct PeerCacheState {
  std::recursive_mutex lock;
  TPeerCacheFactory factory;
  IPeerCacheProcessPtr process;
};

PeerCacheState& State() {
  static PeerCacheState* s = new PeerCacheState;  // outlives every end-of-run step
  return *s;
}

// Accepts 32 hexadecimal digits of either case with dashes at 8, 13, 18 and 23. A GUID in braces
// has 38 characters and is refused, so PeerCacheUuid hashes it.
bool IsGuidText(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Takes no lock itself: the caller must already hold it.
IPeerCacheProcessPtr RequireProcess() {
  IPeerCacheProcessPtr p = State().process;
  if (!p) throw Exception("Peercache not initialized");
  return p;
}

}  // namespace

void SetPeerCacheFactory(TPeerCacheFactory factory) {
  std::lock_guard g(State().lock);
  State().factory = std::move(factory);
}

std::recursive_mutex& PeerCacheLock() { return State().lock; }

bool InitPeerCache(const std::string& hostUuid, const THttpPeerCacheSettings& settings, const std::string& secret,
                   const std::string& secretHexa) {
  auto& s = State();
  std::lock_guard g(s.lock);
  // The stop comes first because another holder can keep the old object alive after the reset, and
  // its port must be free for the successor.
  if (s.process) s.process->StopPeerCache();
  s.process.reset();
  std::string word = GetCmdParamEx("loglevel_peercache", '\0', ZarnSettings().LoglevelPeercache);
  std::string applied;
  SetupLogging("TPeercacheLog", word, "peercache", applied);
  // By now the former process is gone and logging is set up, even though nothing new is created.
  if (!s.factory) return false;
  static std::once_flag once;
  std::call_once(once, [] { SetEndOfRunStep(EndOfRunStep::PeerCache, [] { FreePeerCache(); }); });
  s.process = s.factory(TPeerCacheInit{hostUuid, settings, secret, secretHexa});
  return s.process != nullptr;
}

bool InitAndStartPeerCache(const std::string& hostUuid, const THttpPeerCacheSettings& settings,
                           const std::string& secret, const std::string& secretHexa) {
  if (!InitPeerCache(hostUuid, settings, secret, secretHexa)) return false;
  std::lock_guard g(State().lock);
  // Unless the caller holds the lock, it was free between the two steps, so the process may have
  // been removed meanwhile and is checked again.
  return State().process && State().process->StartPeerCache();
}

bool StartPeerCacheFromSettings(const std::string& hostUuid, TZarnSettings& settings) {
  return InitAndStartPeerCache(hostUuid, settings.GetPeerCacheSettings(), settings.PeercacheSecret, "");
}

IPeerCacheProcessPtr PeerCacheProcess() {
  std::lock_guard g(State().lock);
  return State().process;
}

bool PeerCacheStart() {
  std::lock_guard g(State().lock);
  return RequireProcess()->StartPeerCache();
}

std::optional<Json> PeerCacheStatus() {
  std::lock_guard g(State().lock);
  if (!State().process) return std::nullopt;
  return State().process->Status();
}

std::optional<bool> PeerCacheSetSecret(const std::string& secretHexa) {
  // An empty hexadecimal form would let the plain secret apply again.
  if (secretHexa.empty()) throw Exception("secret can not be empty");
  std::lock_guard g(State().lock);
  IPeerCacheProcessPtr p = RequireProcess();
  if (p->PeerCacheRunning()) {
    TPeerCacheInit args = p->InitArgs();
    // The new process keeps the old UUID, settings and plain secret. A returned false means that
    // the restart failed, unlike the empty answer below for a process that was not running.
    return InitAndStartPeerCache(args.uuid, args.settings, args.secret, secretHexa);
  }
  p->SetSecretHexa(secretHexa);
  return std::nullopt;
}

std::optional<Json> PeerCacheLocalArgs(const TLocalPeerCacheRequest& request) {
  std::lock_guard g(State().lock);
  if (!State().process) return std::nullopt;
  return State().process->LocalRequest(request);
}

bool FreePeerCache() {
  // Declared outside the locked block, so that if this is the last reference, the process is
  // destroyed after the lock is released.
  IPeerCacheProcessPtr old;
  {
    std::lock_guard g(State().lock);
    old.swap(State().process);
    if (old) old->StopPeerCache();
  }
  return old != nullptr;
}

std::string PeerCacheUuid(const std::string& hostUuid) {
  if (IsGuidText(hostUuid)) return hostUuid;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The 16 digest bytes are reordered below: 00 01 02 03 04 05 06 07 becomes 03 02 01 00 05 04 07
  // 06, and the last eight stay as they are. The same text thus gives the same UUID on each run.
  EVP_Digest(hostUuid.data(), hostUuid.size(), md, &len, EVP_md5(), nullptr);
  // The digest read as a Windows GUID: its first three fields are little-endian.
  std::swap(md[0], md[3]);
  std::swap(md[1], md[2]);
  std::swap(md[4], md[5]);
  std::swap(md[6], md[7]);
  return platform::FormatAsGuid(HexLower(md, len));
}

}  // namespace zarn
