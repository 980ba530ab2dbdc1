// The installation base directory, the standard paths derived from it, the
// process-wide values set up at start (process secret, boot time), the cleaning
// of PATH, the host facts document and the end-of-run order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/zarn_json.h"

namespace zarn {

// ---- Base directory ---------------------------------------------------------

// Cached value; else --zarnbasedir= / ZARNBASEDIR (returned unchecked, not
// cached); else the executable's folder, up one level from "scripts" or "bin",
// then up one from "dlls" (names without case). Cached when it exists.
std::string ZarnBaseDir();
// Caches the folder and runs the settings reset hook.
void SetZarnBaseDir(const std::string& folder);
// Called by SetZarnBaseDir so the global settings re-apply their defaults.
void SetSettingsResetHook(std::function<void()> hook);
// Forgets the cached base directory, configuration and app ini names (tests).
void ResetZarnCommonCache();

// ---- Standard paths ---------------------------------------------------------

std::string ZarnGetExePath();
// Base dir + "zarn-get.ini" unless set; cached.
std::string ZarnIniFilename();
void SetZarnIniFilename(const std::string& fileName);
// [global] dbpath, else private_dir (default base/private) + db/zarndb.sqlite,
// else base/db/zarndb.sqlite; ":memory:" when the file does not exist.
std::string LocalDbPath();
// base/db/zarnpublicdb.sqlite when it exists, else ":memory:".
std::string PublicDbPath();
// Where a missing database file is made: [global] dbpath, else
// private_dir/db/zarndb.sqlite; base/db/zarnpublicdb.sqlite.
std::string LocalDbFileName();
std::string PublicDbFileName();
// Local app data + application name + separator.
std::string UserAppConfigDir();
// True when folder/ZARN/control is a file.
bool IsPackageDir(const std::string& folder);

// The program's own ini file, computed once: --config=, --ConfigFilename=, "-c x",
// the default, else appName + ".ini"; placed in local app data/appName/ when it
// has no folder; ".ini" appended when the extension differs.
std::string AppIniFilename(const std::string& appName = "", const std::string& defaultFile = "");

// ---- Host facts -------------------------------------------------------------

// A new object: workgroup_name, local_username, computer_name, domain_name,
// username_at_domain, description, bios_infos, uuid, zarnget_version, ipv4, ipv6,
// mac_addresses.
void GetHostInfos(Json& doc);
// Machine UUID: SMBIOS, else /etc/machine-id, as upper-case 8-4-4-4-12.
std::string HostUuid();
std::string GetPEFileVersion(const std::string& fileName);

// Keeps the PATH entries under the Windows folder; sets CRYPTOGRAPHY_OPENSSL_NO_LEGACY=1.
void SanitizeProcessPath();

// Unix ms (UTC) of the boot: now minus whole seconds of uptime; fixed per process.
int64_t BootupTimeUtc();
// True when the stored value differs from BootupTimeUtc by more than 5000 ms.
bool BootTimeChanged(int64_t storedBootTime);

// 24 random characters drawn once per process; keys the in-memory encryption of secrets.
const std::string& ProcessSecret();

// ---- End of run -------------------------------------------------------------

// Steps run at the end, in this order, each at most once.
enum class EndOfRunStep { TempCleanup, Settings, PeerCache, Lock, Logging };
void SetEndOfRunStep(EndOfRunStep step, std::function<void()> action);
// Runs the registered steps in order; exceptions of a step do not stop the others.
void RunEndOfRun();

// Held by main: points the platform root at the base directory, and runs the end
// steps when the run ends, normally or by an exception.
class ZarnCommonScope {
 public:
  ZarnCommonScope();
  ~ZarnCommonScope() { RunEndOfRun(); }
  ZarnCommonScope(const ZarnCommonScope&) = delete;
  ZarnCommonScope& operator=(const ZarnCommonScope&) = delete;
};

}  // namespace zarn
