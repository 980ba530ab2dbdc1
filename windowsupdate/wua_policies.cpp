// Windows Update policies and the wuauserv service (written by a managing driver,
// removed when management is switched off), the service's status document and the
// record of the last install.
#include "windowsupdate/uzarnwua.h"

#include "core/host_utils.h"
#include "core/names_dates.h"
#include "core/wmi.h"
#include "core/zarnutils.h"
#include "platform/registry.h"

namespace zarn {

namespace {

using platform::RegHive;
using platform::RegView;

// Writes the policies that take updating away from Windows' own scheduler, takes them back,
// reports the service's state and records the last install. ApplySettingsToHost picks the
// direction from enabled_. The two directions are tied by one value: DisableWindowsUpdateService
// sets SetDisableUXWUAccess to 1, and EnableWindowsUpdateService, unless forced, removes policies
// only when it finds that mark. GetWuauservStatus reads the same keys back for the status
// document.
constexpr const char* kPolicyKey = "SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsUpdate";
constexpr const char* kAuPolicyKey = "SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsUpdate\\AU";
constexpr const char* kGwxPolicyKey = "SOFTWARE\\Policies\\Microsoft\\Windows\\Gwx";
constexpr const char* kAuSettingsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update";
constexpr const char* kSecondPolicyKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\WindowsUpdate";
constexpr const char* kInstallResultsKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\Results\\Install";
constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\services\\wuauserv";
constexpr const char* kService = "wuauserv";
// Where no update server answers: Windows never reaches one by itself.
constexpr const char* kNoServer = "https://127.0.0.1";

// Writes and reads use the 64-bit view, so what is written is what is read back.
void SetDword(const char* key, const char* name, int64_t value) {
  platform::RegWriteValue(RegHive::LocalMachine, key, name, value, RegView::Bits64);
}
void SetText(const char* key, const char* name, const std::string& value) {
  platform::RegWriteValue(RegHive::LocalMachine, key, name, value, RegView::Bits64);
}
// A missing value and one of another type both read as 0, so a caller that must tell them apart
// has to look up the value itself.
int64_t Dword(const char* key, const char* name) {
  auto v = platform::RegReadValue(RegHive::LocalMachine, key, name, RegView::Bits64);
  return v && std::holds_alternative<int64_t>(*v) ? std::get<int64_t>(*v) : 0;
}
bool KeyExists(const char* key) { return platform::RegKeyExists(RegHive::LocalMachine, key, RegView::Bits64); }

}  // namespace

// Failures are logged and swallowed here: a policy that cannot be written does not stop the
// caller.
void TZarnWUA::ApplySettingsToHost() {
  try {
    if (enabled_) {
      WuaStep("Disabling Windows auto update service, using ZarnWUA instead");
      DisableWindowsUpdateService();
    } else {
      WuaStep("Enabling Windows update service");
      EnableWindowsUpdateService(false);
    }
  } catch (const std::exception& e) {
    WuaStepFmt(sllError, "Unable to set zarnwua policies: %", e.what());
  }
}

void TZarnWUA::DisableWindowsUpdateService() {
  const std::string& source = GetParams().scan_service;
  // WSUS and OFFLINE are the sources that close off Windows' own update locations.
  bool managed = source == "WSUS" || source == "OFFLINE";
  SetDword(kGwxPolicyKey, "DisableGwx", 1);
  // The mark that EnableWindowsUpdateService looks for; without it a later switch-off would leave
  // the policies in place unless forced.
  SetDword(kPolicyKey, "SetDisableUXWUAccess", 1);
  SetDword(kAuPolicyKey, "NoAutoUpdate", 1);
  SetDword(kAuPolicyKey, "AUOptions", 1);
  SetDword(kAuPolicyKey, "NoAutoRebootWithLoggedOnUsers", 1);
  // Written in both cases, so moving from a managed source to another one resets an earlier 1 to
  // 0.
  SetDword(kPolicyKey, "DisableWindowsUpdateAccess", managed ? 1 : 0);
  if (managed) {
    SetDword(kAuPolicyKey, "UseWUServer", 1);
    SetDword(kPolicyKey, "AcceptTrustedPublisherCerts", 1);
    SetDword(kAuPolicyKey, "DoNotEnforceEnterpriseTLSCertPinningForUpdateDetection", 1);
    for (const char* name : {"DoNotConnectToWindowsUpdateInternetLocations", "DisableDualScan",
                             "UseUpdateClassPolicySource", "SetPolicyDrivenUpdateSourceForFeatureUpdates",
                             "SetPolicyDrivenUpdateSourceForQualityUpdates",
                             "SetPolicyDrivenUpdateSourceForDriverUpdates",
                             "SetPolicyDrivenUpdateSourceForOtherUpdates"})
      SetDword(kPolicyKey, name, 1);
    SetDword(kAuPolicyKey, "FillEmptyContentUrls", 1);
    SetDword(kAuPolicyKey, "SetProxyBehaviorForUpdateDetection", 0);
  }
  auto servers = [](const std::string& url) {
    for (const char* name : {"WUServer", "WUStatusServer", "UpdateServiceUrlAlternate"}) SetText(kPolicyKey, name, url);
  };
  // An empty source or OFFLINE points all three names at the dead address. WSUS without a server
  // address leaves the stored ones as they are, and any other source turns UseWUServer off.
  if (source.empty() || source == "OFFLINE")
    servers(kNoServer);
  else if (source != "WSUS")
    SetDword(kAuPolicyKey, "UseWUServer", 0);
  else if (!GetParams().wsus_server.empty())
    servers(GetParams().wsus_server);
  // 4 is disabled. It is set before the stop, so the service cannot be started again in between.
  SetServiceStartType("", kService, 4);
  StopServiceAndWait("", kService);
}

bool TZarnWUA::EnableWindowsUpdateService(bool force) {
  // Policies without the mark came from elsewhere and are left alone unless force is given.
  bool ours = KeyExists(kPolicyKey) &&
              platform::RegReadValue(RegHive::LocalMachine, kPolicyKey, "SetDisableUXWUAccess", RegView::Bits64) &&
              Dword(kPolicyKey, "SetDisableUXWUAccess") == 1;
  if (force || ours) {
    SetDword(kAuSettingsKey, "AUOptions", 2);
    platform::RegDeleteKey(RegHive::LocalMachine, kSecondPolicyKey, RegView::Bits64);
    platform::RegDeleteKey(RegHive::LocalMachine, kPolicyKey, RegView::Bits64);
  }
  // 2 is automatic start. It comes first because a disabled service cannot be started.
  SetServiceStartType("", kService, 2);
  return StartServiceAndWait("", kService);
}

Json TZarnWUA::GetWuauservStatus() {
  Json doc = Json::object();
  // The service manager's start type when the key has none: the Linux stand-in
  // keeps services apart from the registry.
  int64_t startMode = 0;
  if (auto v = platform::RegReadValue(RegHive::LocalMachine, kServiceKey, "Start", RegView::Bits64);
      v && std::holds_alternative<int64_t>(*v)) {
    startMode = std::get<int64_t>(*v);
  } else {
    int startType = 0;
    if (GetServiceStartType("", kService, startType)) startMode = startType;
  }
  doc["start_mode"] = startMode;
  // 4 is the service manager's running state; every other state reads as not running.
  doc["running"] = GetServiceStatus("", kService) == 4;
  doc["gwx_disable"] = Dword(kGwxPolicyKey, "DisableGwx");
  doc["reboot_needed"] = RebootPending();
  std::string version = GetFileVersion(JoinPath({GetSystemDir(), "wuapi.dll"}));
  // Without an agent version the whole status is refused, not returned with a gap.
  if (version.empty()) throw Exception("Unable to load version informations of wuapi.dll");
  doc["agent_version"] = version;
  // These fields appear only when their key exists; inside an existing key a missing number still
  // reads as 0.
  if (KeyExists(kPolicyKey)) {
    doc["wu_server"] = platform::RegReadString(RegHive::LocalMachine, kPolicyKey, "WUServer", RegView::Bits64);
    doc["disable_os_upgrade"] = Dword(kPolicyKey, "DisableOSUpgrade");
    doc["disable_windows_update_access"] = Dword(kPolicyKey, "DisableWindowsUpdateAccess");
  }
  if (KeyExists(kAuPolicyKey)) {
    doc["use_wuserver"] = Dword(kAuPolicyKey, "UseWUServer");
    doc["au_options"] = Dword(kAuPolicyKey, "AUOptions");
  }
  return doc;
}

void TZarnWUA::SaveLastInstallResult(int32_t code) {
  std::string now = DateTimeToIsoStr(NowLocal());
  // "2024-03-05T14:07:09.120" becomes "2024-03-05 14:07:09": the T turns into a blank, and the
  // first 19 characters leave out the fraction.
  if (now.size() > 10 && now[10] == 'T') now[10] = ' ';
  SetDword(kInstallResultsKey, "LastError", code);
  SetText(kInstallResultsKey, "LastSuccessTime", now.substr(0, 19));
}

}  // namespace zarn
