// Removal of installed updates: their KB packages go with DISM (wusa on Windows 7),
// after KB numbers are translated into DISM package names.
#include "windowsupdate/uzarnwua.h"

#include <filesystem>
#include <map>
#include <stdexcept>

#include "core/host_utils.h"
#include "core/jynstrings.h"
#include "core/run_process.h"
#include "core/zarnutils.h"
#include "platform/plugin_loader.h"
#include "platform/windows_version.h"
#include "windowsupdate/servicing_manifest.h"

namespace zarn {

namespace {

namespace fs = std::filesystem;

// Removes installed updates by running one command per KB number. UninstallUpdates collects the
// wanted installed updates, hides them, and then removes their packages with DISM or wusa as
// UsesDism decides. DISM needs package names, so GetKBDismNames joins two sources: the servicing
// manifests, which tie a package name to an identifier, and DISM's own package list, which says
// what is present. Failures are gathered and stored at the end, so one failing update does not
// stop the next.
constexpr int64_t kDismRemoveTimeoutMs = 900000;
constexpr int64_t kWusaTimeoutMs = 3600000;
constexpr int64_t kDismListTimeoutMs = 3600000;

std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  // All blanks: without this test the next line would call substr with npos and throw.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Only KB numbers of 1 to 10 digits reach a command line.
bool IsKbNumber(const std::string& kb) {
  if (kb.empty() || kb.size() > 10) return false;
  for (char c : kb)
    if (c < '0' || c > '9') return false;
  return true;
}

// Windows Server 2008 R2 and later use DISM; Windows 7 and older workstations wusa.
bool UsesDism() {
  platform::WindowsVersion v = platform::GetWindowsVersion();
  // Version 10.0 is settled by the major number alone. Within 6.x, 6.2 passes on its minor number,
  // 6.1 only as a server, and 6.0 does not.
  if (v.major != 6) return v.major > 6;
  return v.minor > 1 || (v.minor == 1 && v.server);
}

// Switched off (32-bit processes only) for the life of the object.
struct NoFsRedirection {
  // Declared before off, whose initializer fills it; members are initialised in this order.
  void* old = nullptr;
  bool off = DisableWow64FsRedirection(old) == 0;
  ~NoFsRedirection() {
    if (off) RevertWow64FsRedirection(old);
  }
};

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

}  // namespace

Json GetKBDismNames() {
  // A 32-bit process would otherwise be sent to the 32-bit system folder.
  NoFsRedirection noRedirection;
  // <Windows>\servicing\Packages, the Windows folder being the system folder's parent.
  std::string folder = JoinPath({fs::path(GetSystemDir()).parent_path().string(), "servicing", "Packages"});
  std::map<std::string, std::string> identifierOf;  // package name -> identifier
  IServicingManifestReader* reader = nullptr;
  try {
    reader = &platform::LoadPlugin<IServicingManifestReader>("servicing");
  } catch (const std::runtime_error& e) {
    throw EZarnException(e.what());
  }
  for (const auto& file : FindFiles(folder, "*.mum", true, faAnyFile & ~faDirectory)) {
    std::string text;
    // An unreadable manifest costs only its own package, which then cannot be matched below.
    try {
      text = FileToString(file);
    } catch (const std::exception&) {
      continue;
    }
    std::string name, identifier;
    if (reader->Read(text, name, identifier)) identifierOf[name] = identifier;
  }
  TRunProcessOptions options;
  options.timeoutMs = kDismListTimeoutMs;
  std::string listing =
      RunProcessPiped(Quoted(JoinPath({GetSystemDir(), "Dism.exe"})) + " /Online /Get-Packages", {}, options);
  Json map = Json::object();
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    std::string line = listing.substr(start, end - start);
    start = end + 1;
    // A line such as "Package Identity : Package_for_KB5001330" yields the name after the first "
    // : "; Trim also drops the carriage return. Lines without the separator are passed over.
    size_t sep = line.find(" : ");
    if (sep == std::string::npos) continue;
    auto it = identifierOf.find(Trim(line.substr(sep + 3)));
    // Keyed by lower-case identifier, so "KB5001330" is found as "kb5001330". A name DISM lists
    // but no manifest gave is left out.
    if (it != identifierOf.end()) map[Lower(it->second)] = it->first;
  }
  return map;
}

void TZarnWUA::UninstallUpdates(const TStringArray& updateIds, TStringArray& result) {
  result.clear();
  // An empty list means nothing here, whereas the install run takes it as all pending updates.
  if (updateIds.empty()) {
    WuaStep("No update specified to uninstall, exit");
    return;
  }
  WuaStepFmt(sllInfo, "Start of Windows updates install for: %", Json(updateIds).dump());
  WuaStep("Scanning with params: \r\n" + GetParams().AsJson().dump());
  ZarnwuaLog().Log(sllDebug, "Scanning with windows updates rules: \r\n" + GetRules().AsJson().dump());
  try {
    SetStatusParam("zarnwua.status", "UNINSTALL");
    std::vector<platform::IUpdatePtr> toRemove;
    for (const auto& update : SearchUpdates()) {
      const platform::WuaUpdateData& u = update->Data();
      if (!update->IsInstalled()) continue;
      // A requested id with a revision suffix still matches, as it only has to begin with the
      // UpdateID.
      if (!std::any_of(updateIds.begin(), updateIds.end(),
                       [&](const std::string& id) { return id.rfind(u.UpdateID, 0) == 0; }))
        continue;
      WuaStepFmt(sllInfo, "Adding % to the list of updates to uninstall...", u.UpdateID);
      // GetUpdatesToInstall passes over hidden updates, so this one stays out of an install until
      // a scan shows it again.
      WuaCall([&] { update->SetIsHidden(true); });
      toRemove.push_back(update);
      result.push_back(UpdateKey(u));
    }
    TStringArray errors;
    bool anyRemoved = false;
    if (!toRemove.empty()) {
      bool dism = UsesDism();
      // The listing may take up to an hour, so it is made once for all updates and not at all for
      // wusa.
      Json packages = dism ? GetKBDismNames() : Json::object();
      auto notAvailable = [&](const std::string& name) {
        std::string text = name + " is not available for uninstallation";
        errors.push_back(text);
        WuaStepFmt(sllWarning, "Unable to uninstall %", text);
      };
      for (const auto& update : toRemove) {
        const platform::WuaUpdateData& u = update->Data();
        NoFsRedirection noRedirection;
        // An exception ends the remaining KB numbers of this update only.
        try {
          for (const auto& kb : u.KBArticleIDs) {
            std::string name = "kb" + Lower(kb);
            // The number goes into the command line unquoted, so anything but digits is refused
            // first.
            if (!IsKbNumber(kb)) {
              notAvailable("kb" + kb);
              continue;
            }
            if (dism && !packages.contains(name)) {
              notAvailable(name);
              continue;
            }
            TRunProcessOptions options;
            std::string command;
            if (dism) {
              options.timeoutMs = kDismRemoveTimeoutMs;
              command = Quoted(JoinPath({GetSystemDir(), "Dism.exe"})) + " /Online /Remove-Package /PackageName:" +
                        packages[name].get<std::string>() + " /Quiet /NoRestart";
            } else {
              options.timeoutMs = kWusaTimeoutMs;
              command = Quoted(JoinPath({GetSystemDir(), "wusa.exe"})) + " /kb:" + kb + " /uninstall /Quiet /NoRestart";
            }
            RunProcessPiped(command, {}, options);
            // Reached only when the command returned without an exception.
            anyRemoved = true;
          }
        } catch (const std::exception& e) {
          std::string text = FormatStr("% / % : %", u.UpdateID, Json(u.KBArticleIDs).dump(), WuaExceptionText(e));
          errors.push_back(text);
          WuaStepFmt(sllWarning, "Unable to uninstall %", text);
        }
      }
      // After a partial success the status is overwritten with PENDING_REBOOT below, while
      // error_msg keeps the list of failures.
      if (!errors.empty()) {
        SetStatusParam("zarnwua.status", "ERROR");
        SetStatusParam("zarnwua.error_msg", Json(errors).dump());
      }
    }
    // Errors with no removal done leave "ERROR": a failure must not read as a pending reboot.
    if (errors.empty() || anyRemoved) SetStatusParam("zarnwua.status", "PENDING_REBOOT");
  } catch (const EZarnDiskSpaceError&) {
    SetStatusParam("zarnwua.status", "DISK_SPACE_ERROR");
    SetStatusParam("zarnwua.error_msg", "Not enough free disk space");
    WuaStep("Disk Space error", sllError);
  } catch (const std::exception& e) {
    std::string text = WuaExceptionText(e);
    SetStatusParam("zarnwua.status", "ERROR");
    SetStatusParam("zarnwua.error_msg", text);
    WuaStepFmt(sllError, "ERROR uninstalling update: %", text);
  }
  NotifyServerStatus(false);
}

}  // namespace zarn
