// --peercache: the peer cache of the process for the command's life.
#include "cli/zarnget.h"
#include "core/peercache_hook.h"
#include "core/zarncommon.h"
#include "core/zarnutils.h"

namespace zarn {

void PZarnGet::StartPeercache() {
  TZarnSettings& settings = ZarnSettings();
  THttpPeerCacheSettings& pc = settings.GetPeerCacheSettings();
  if (!settings.PeercacheEnable || pc.Port == 0) return;
  if (!IsAdmin() && !IsLocalSystem()) {
    Print("Not running with local admin rights, not starting Peercache");
    return;
  }
  // The machine's UUID until the public database's "uuid" parameter is read here.
  if (HostUuid.empty()) HostUuid = zarn::HostUuid();
  bool ok = StartPeerCacheFromSettings(PeerCacheUuid(HostUuid), settings);
  PrintFmt(ok ? "OK: Peercache process started on port %:%" : "ERROR: Unable to start Peercache process on port %:%",
           {pc.InterfaceName, pc.Port});
}

}  // namespace zarn
