/*
 * Works out the base directory and the file paths below it, gathers host facts and runs the
 * closing steps of the process. Cached paths, the settings hook and the end steps share one
 * CommonState behind one mutex. Because the path functions call each other, they look in the cache
 * under the lock, release it to compute, and lock again to store. ZarnCommonScope brackets a run:
 * it hands ZarnBaseDir to the platform layer at the start, and its destructor calls RunEndOfRun.
 */
#include "core/zarncommon.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "core/jyninifiles.h"
#include "core/random_password.h"
#include "core/smbios_info.h"
#include "core/zarnutils.h"
#include "platform/c_runtime.h"
#include "platform/clock.h"
#include "platform/cmdline.h"
#include "platform/file_system.h"
#include "platform/host_names.h"
#include "platform/machine_id.h"
#include "platform/netif.h"
#include "platform/path_table.h"
#include "platform/pe_version.h"
#include "platform/process_info.h"

namespace zarn {

namespace {
struct CommonState {
  std::mutex lock;
  std::string baseDir;
  std::string iniFilename;
  std::string appIniFilename;
  bool appIniDone = false;
  std::function<void()> settingsReset;
  // One slot for each EndOfRunStep, indexed by its value, so a new step needs a larger array.
  std::array<std::function<void()>, 5> endSteps;
};
CommonState& State() {
  static CommonState state;
  return state;
}

bool DirExists(const std::string& p) { return platform::IsFolder(p); }
bool FileExists(const std::string& p) { return platform::IsRegularFile(p); }

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

std::string LastName(const std::string& dir) {
  auto slash = dir.rfind(kPathDelim);
  return slash == std::string::npos ? dir : dir.substr(slash + 1);
}
std::string Parent(const std::string& dir) {
  auto slash = dir.rfind(kPathDelim);
  if (slash == std::string::npos) return "";
  // A folder directly under the root keeps the root as its parent: "/bin" gives "/", not an empty
  // text.
  return slash == 0 ? std::string(1, kPathDelim) : dir.substr(0, slash);
}

std::string ClimbFromExeDir(std::string dir) {
  using platform::WinPath;
  if (Lower(dir) == Lower(std::string(platform::WindowsPathLiteral(WinPath::PyScripterDir)))) {
    std::string dev(platform::WindowsPathLiteral(WinPath::DeveloperSourceDir));
    if (DirExists(JoinPath({dev, "DLLs"}))) return dev;
    return std::string(platform::WindowsPathLiteral(WinPath::DefaultInstallDir));
  }
  std::string name = Lower(LastName(dir));
  // Both checks run in turn, so /opt/zarn/DLLs/Scripts climbs twice to /opt/zarn, while
  // /opt/zarn/bin climbs once.
  if (name == "scripts" || name == "bin") dir = Parent(dir);
  if (Lower(LastName(dir)) == "dlls") dir = Parent(dir);
  return dir;
}
}  // namespace

// ---- Base directory ---------------------------------------------------------

std::string ZarnBaseDir() {
  auto& s = State();
  {
    std::lock_guard guard(s.lock);
    if (!s.baseDir.empty()) return s.baseDir;
  }
  std::string given = GetCmdParamEx("zarnbasedir", '\0', "");
  if (given.empty()) given = platform::EnvValue("ZARNBASEDIR");
  if (!given.empty()) return given;
  std::string dir = ClimbFromExeDir(platform::ExecutableDir());
  if (DirExists(dir)) {
    std::lock_guard guard(s.lock);
    s.baseDir = dir;
  }
  return dir;
}

void SetZarnBaseDir(const std::string& folder) {
  auto& s = State();
  std::function<void()> reset;
  {
    std::lock_guard guard(s.lock);
    s.baseDir = folder;
    // The hook is copied here and run after the lock is released: it leads to SetDefaults, which
    // calls ZarnBaseDir and takes this same non-recursive mutex.
    reset = s.settingsReset;
  }
  if (reset) reset();
}

void SetSettingsResetHook(std::function<void()> hook) {
  std::lock_guard guard(State().lock);
  State().settingsReset = std::move(hook);
}

void ResetZarnCommonCache() {
  auto& s = State();
  // Only the path caches go; the settings hook and the registered end steps stay.
  std::lock_guard guard(s.lock);
  s.baseDir.clear();
  s.iniFilename.clear();
  s.appIniFilename.clear();
  s.appIniDone = false;
}

// ---- Standard paths ---------------------------------------------------------

std::string ZarnGetExePath() { return JoinPath({ZarnBaseDir(), "zarn-get"}); }

std::string ZarnIniFilename() {
  auto& s = State();
  {
    std::lock_guard guard(s.lock);
    if (!s.iniFilename.empty()) return s.iniFilename;
  }
  std::string name = JoinPath({ZarnBaseDir(), "zarn-get.ini"});
  std::lock_guard guard(s.lock);
  // Another thread may have set the name while the lock was free, and that one is kept.
  if (s.iniFilename.empty()) s.iniFilename = name;
  return s.iniFilename;
}

void SetZarnIniFilename(const std::string& fileName) {
  std::lock_guard guard(State().lock);
  State().iniFilename = fileName;
}

std::string LocalDbFileName() {
  std::string ini = ZarnIniFilename();
  std::string path = IniReadString(ini, "global", "dbpath", "");
  if (!path.empty()) return path;
  std::string privateDir = IniReadString(ini, "global", "private_dir", JoinPath({ZarnBaseDir(), "private"}));
  return JoinPath({privateDir, "db", "zarndb.sqlite"});
}

std::string LocalDbPath() try {
  std::string path = LocalDbFileName();
  // Without a dbpath setting, a database shipped in the base folder serves.
  std::string shipped = JoinPath({ZarnBaseDir(), "db", "zarndb.sqlite"});
  // A dbpath that is set but points to no file gives ":memory:", not the shipped database.
  if (!FileExists(path) && IniReadString(ZarnIniFilename(), "global", "dbpath", "").empty() &&
      FileExists(shipped))
    path = shipped;
  return FileExists(path) ? path : ":memory:";
} catch (const std::exception&) {
  return ":memory:";  // an unreadable configuration must not stop the program
}

std::string PublicDbFileName() { return JoinPath({ZarnBaseDir(), "db", "zarnpublicdb.sqlite"}); }

std::string PublicDbPath() {
  std::string p = PublicDbFileName();
  return FileExists(p) ? p : ":memory:";
}

std::string UserAppConfigDir() {
  return JoinPath({GetLocalAppDataDir(), platform::ApplicationName()}, true);
}

bool IsPackageDir(const std::string& folder) { return FileExists(JoinPath({folder, "ZARN", "control"})); }

std::string AppIniFilename(const std::string& appName, const std::string& defaultFile) {
  auto& s = State();
  {
    std::lock_guard guard(s.lock);
    // The flag makes the first result final: arguments of later calls have no effect until
    // ResetZarnCommonCache.
    if (s.appIniDone) return s.appIniFilename;
  }
  std::string app = appName.empty() ? platform::ApplicationName() : appName;
  std::string result = GetCmdParam("config");
  if (result.empty()) result = GetCmdParam("ConfigFilename");
  if (result.empty()) {
    const auto& args = platform::CommandLineArgs();
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "-c") {
        result = args[i + 1];
        break;
      }
  }
  if (result.empty()) result = defaultFile;
  if (result.empty()) result = app + ".ini";
  if (result.find(kPathDelim) == std::string::npos)
    result = JoinPath({GetLocalAppDataDir(), app, result});
  auto slash = result.rfind(kPathDelim);
  auto dot = result.rfind('.');
  // A dot counts only after the last separator, so a file "agent" in a folder "conf.d" has no
  // extension and becomes "agent.ini". The comparison is exact: "agent.cfg" becomes
  // "agent.cfg.ini".
  std::string ext = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? result.substr(dot) : "";
  if (ext != ".ini") result += ".ini";
  std::lock_guard guard(s.lock);
  if (!s.appIniDone) {
    s.appIniFilename = result;
    s.appIniDone = true;
  }
  return s.appIniFilename;
}

// ---- Host facts -------------------------------------------------------------

std::string HostUuid() {
  std::string smbios = GetSmbiosUuid();
  if (!smbios.empty()) {
    // Separators are stripped first, so that only hex digits are formatted. An empty result, like
    // a missing SMBIOS value, falls through to the machine id.
    std::string hex;
    for (char c : smbios)
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
    std::string guid = platform::FormatAsGuid(hex);
    if (!guid.empty()) return guid;
  }
  return platform::FormatAsGuid(platform::MachineId());
}

std::string GetPEFileVersion(const std::string& fileName) { return GetFileVersion(fileName); }

void GetHostInfos(Json& doc) {
  doc = Json::object();
  doc["workgroup_name"] = GetWorkgroupName();
  doc["local_username"] = GetLocalUserName();
  doc["computer_name"] = GetLocalComputerName();
  doc["domain_name"] = GetUserDomainName();
  doc["username_at_domain"] = GetUserAtDomain();
  doc["description"] = GetServerComment();
  doc["bios_infos"] = GetBiosInfos();
  doc["uuid"] = HostUuid();
  doc["zarnget_version"] = GetFileVersion(ZarnGetExePath());
  // The three arrays are in the document even when no interface qualifies, and stay empty then.
  Json v4 = Json::array(), v6 = Json::array(), macs = Json::array();
  for (const auto& nic : platform::NetInterfaces()) {
    if (!nic.up || nic.loopback) continue;
    for (const auto& a : nic.ipv4) v4.push_back(a);
    for (const auto& a : nic.ipv6) v6.push_back(a);
    if (!nic.mac.empty()) macs.push_back(nic.mac);
  }
  doc["ipv4"] = std::move(v4);
  doc["ipv6"] = std::move(v6);
  doc["mac_addresses"] = std::move(macs);
}

void SanitizeProcessPath() {
  std::string win = platform::EnvValue("SystemRoot");
  if (win.empty()) win = platform::EnvValue("windir");
  if (win.empty()) win = std::string(platform::WindowsPathLiteral(platform::WinPath::WindowsDir));
  // The trailing separator keeps a folder like C:\WindowsOld from matching C:\Windows. Each entry
  // gets one too for the comparison, so the Windows folder itself still passes.
  std::string prefix = Lower(JoinPath({win}, true));
  std::string path = platform::EnvValue("PATH");
  std::string kept;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find(platform::kPathListDelim, pos);
    if (next == std::string::npos) next = path.size();
    std::string entry = path.substr(pos, next - pos);
    if (Lower(JoinPath({entry}, true)).rfind(prefix, 0) == 0 && !entry.empty()) {
      if (!kept.empty()) kept += platform::kPathListDelim;
      kept += entry;
    }
    pos = next + 1;
  }
  // The kept entries stay in their order, empty ones are dropped, and PATH becomes empty when
  // nothing matches.
  platform::SetEnvVar("PATH", kept);
  platform::SetEnvVar("CRYPTOGRAPHY_OPENSSL_NO_LEGACY", "1");
}

int64_t BootupTimeUtc() {
  // With a clock at 500000 ms and an uptime of 100 s the boot time is 400000. It is computed once,
  // so a later clock change does not move it within the process.
  static const int64_t boot = platform::CurrentClock().UnixMs() - platform::UptimeSeconds() * 1000;
  return boot;
}

bool BootTimeChanged(int64_t storedBootTime) {
  int64_t d = storedBootTime - BootupTimeUtc();
  // Uptime comes in whole seconds, so two processes can get slightly different boot times for one
  // boot. The margin absorbs this: 5000 ms apart is unchanged, 5001 is changed.
  return d > 5000 || d < -5000;
}

const std::string& ProcessSecret() {
  static const std::string secret = RandomPassword(24);
  return secret;
}

// ---- End of run -------------------------------------------------------------

void SetEndOfRunStep(EndOfRunStep step, std::function<void()> action) {
  std::lock_guard guard(State().lock);
  // A second action for the same step replaces the first, and an empty one cancels it.
  State().endSteps[static_cast<size_t>(step)] = std::move(action);
}

ZarnCommonScope::ZarnCommonScope() { platform::SetBaseDirProvider(&ZarnBaseDir); }

void RunEndOfRun() {
  auto& s = State();
  // The index follows the enumerators, so their order in EndOfRunStep decides what closes last.
  for (size_t i = 0; i < s.endSteps.size(); ++i) {
    std::function<void()> step;
    {
      std::lock_guard guard(s.lock);
      // The action leaves its slot before it runs, so a second call finds nothing to repeat. It
      // runs unlocked, as it may use functions here that take the lock.
      step = std::move(s.endSteps[i]);
      s.endSteps[i] = nullptr;
    }
    if (!step) continue;
    // This runs inside the ZarnCommonScope destructor, where an escaping exception would terminate
    // the program.
    try {
      step();
    } catch (...) {
      // The remaining steps still run: the log must close whatever happened before.
    }
  }
}

}  // namespace zarn
