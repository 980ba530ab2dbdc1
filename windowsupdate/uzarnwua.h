// Windows Update management: the settings and selection rules of the [zarnwua]
// section, the service context around a run, and the driver TZarnWUA that
// searches the update agent (offline catalogue wsusscn2.cab by default), decides
// per update, hides the unwanted ones and stores what it found as "zarnwua."
// parameters of the local database.
//
// The agent itself is platform/windows_update_agent.h. Download, install, removal
// and policies come with TZarnWUA's later members; the seams are marked below.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/format_str.h"
#include "core/jynlogging.h"
#include "core/log_family.h"
#include "core/wmi.h"
#include "core/zarn_errors.h"
#include "core/zarn_json.h"
#include "platform/windows_update_agent.h"

namespace zarn {

class IZarnLocalDB;
class IZarnRepo;
using TStringArray = std::vector<std::string>;

// ---- Exceptions and texts

ZARN_DECLARE_EXCEPTION(EZarnDiskSpaceError, Exception);
ZARN_DECLARE_EXCEPTION(EWUARebootNeeded, Exception);

// The log family of this subsystem (file "zarnwua").
TSynLogFamily& ZarnwuaLog();
// Gives the family a level and its file when nobody has yet (the command line).
void SetupZarnwuaLog(const std::string& levelWord);

// Published text of a Windows Update result code (taken as its 32-bit value):
// "Successful" for 0, the table's text, else "Unknown error code".
std::string WUErrorCodeToText(int64_t code);
// "0x%08X \"text\" message" for agent errors (EOleSysError), else the message.
std::string WuaExceptionText(const std::exception& e);
// "0x" and eight upper-case hexadecimal digits.
std::string WuaHex(uint32_t code);

// Runs an agent call; agent failures come out as EOleSysError with their code.
template <class F>
auto WuaCall(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const platform::EWuaError& e) {
    throw EOleSysError(e.Code());
  }
}

// Microsoft's public catalogue and download host (one table with the download
// patterns of the other run parts); <platform root>/wua/hosts.json
// {"public_host": "..."} overrides it here.
std::string WuaPublicHost();
std::string WuaPublicCatalogueUrl();

// ---- Settings

class TZarnWUAParams {
 public:
  TZarnWUAParams();

  std::string download_scheduling, install_scheduling, install_delay, postboot_delay = "10m";
  int32_t user_locale = 1033;
  std::string scan_service, wsus_server, proxy_cmd;
  bool direct_download = false, use_downloader = false, default_allow = false,
       include_potentially_superseded_updates = false;

  // Answers (and stores) "Type='Software' or Type='Driver'" while empty.
  const std::string& filter();
  void set_filter(const std::string& value) { filter_ = value; }

  void LoadFromIniFile(const std::string& fileName, const std::string& section);
  void LoadFromLocalDB(IZarnLocalDB& db);
  // Loads a JSON object by property name (ASCII case ignored); unknown keys and
  // values of the wrong kind are skipped. False when the text is not an object.
  bool LoadFromJsonText(const std::string& text);
  void CheckDefaults();
  bool IsUpdateDelayed(const platform::IUpdate& update);
  // The properties in table order.
  Json AsJson();

 private:
  std::string filter_;
};

// ---- Rules

class TZarnWUARules {
 public:
  TStringArray allowed_products, allowed_classifications, allowed_severities, allowed_updates,
      forbidden_updates, allowed_kbs, forbidden_kbs;
  bool default_allow = false, include_potentially_superseded_updates = false;

  void LoadFromIniFile(const std::string& fileName, const std::string& section);
  // Raises Exception "Expected a dict doc variant" when doc is not an object.
  void MergeFromDoc(const Json& doc);
  // Never raises: failures are logged and the file is ignored.
  void MergeFromJsonFile(const std::string& fileName);
  void LoadFromLocalDB(IZarnLocalDB& db);
  bool LoadFromJsonText(const std::string& text);
  bool IsAllowed(const platform::IUpdate& update) const;
  bool IsAllowed(const platform::WuaUpdateData& update) const;
  Json AsJson() const;
};

// URL filter of downloads: not on the excluded delivery host, and a wanted file type
// or a wanted Windows Update host.
bool IsWantedDownloadUrl(const std::string& url);
// Raises EZarnDiskSpaceError when the system drive has less than 2 GiB free.
void CheckFreeDiskSpace();

// True when a package_uuid may name a folder under the persistent root.
bool IsSafePackageUuid(const std::string& uuid);

// ---- Service context

struct TEnsureWuaServRunningCtx {
  bool ServiceChanged = false;
  int32_t SavedStartType = 0;
  int32_t SavedState = 0;
  uint32_t ProxyPid = 0;
  std::string ProxyCmd;
  int32_t ProxyError = -1;
};

void InitWuaServCtx(TEnsureWuaServRunningCtx& ctx);
void EnsureWuaServRunning(TEnsureWuaServRunningCtx& ctx);
void RestoreWuaServ(TEnsureWuaServRunningCtx& ctx);

// ---- Driver

// InstalledOn of the installed hotfixes by HotFixID.
using THotfixDates = std::unordered_map<std::string, std::string>;

struct TDownloadResult {
  TStringArray downloaded;  // local paths, or URLs when the agent downloaded
  TStringArray failed;      // URLs
};

struct TScanCounts {
  int32_t installed = 0, pending = 0, discarded = 0;
};

class TZarnWUA {
 public:
  using TOverrideDownloadUrls =
      std::function<void(const Json& updateDoc, const TStringArray& urls, TStringArray& result)>;
  using TSetParamEvent = std::function<void(const std::string& name, const Json& value)>;
  using TUpdateServerStatus = std::function<void(TZarnWUA& driver, bool flag)>;
  using TInstallProgress = std::function<bool(int64_t index, int64_t count, int64_t percent, int64_t overall)>;
  using TSearchProgress = std::function<bool(bool finished, int64_t elapsed, double percent)>;
  using TWuaStepEvent = std::function<void(TZarnWUA& driver, const std::string& label, const std::string& msg)>;

  explicit TZarnWUA(const std::string& configFilename = "");
  ~TZarnWUA();
  TZarnWUA(const TZarnWUA&) = delete;
  TZarnWUA& operator=(const TZarnWUA&) = delete;

  TOverrideDownloadUrls OnOverrideDownloadUrls;
  TUpdateServerStatus OnUpdateServerStatus;
  TInstallProgress OnInstallProgress;
  TSearchProgress OnSearchProgress;
  TWuaStepEvent OnWuaStep;
  std::string StepLabel;

  // Configuration
  void SetConfigFilename(const std::string& name);
  std::string GetConfigFilename();
  std::string GetBaseDir();
  void SetBaseDir(const std::string& dir) { baseDir_ = dir; }
  std::string GetPersistentRootDir();
  void SetPersistentRootDir(const std::string& dir) { persistentRoot_ = dir; }
  std::string GetDBPath();
  void SetDBPath(const std::string& path);
  std::string GetWuaCacheDir();
  bool GetEnabled() const { return enabled_; }
  void SetEnabled(bool value) { enabled_ = value; }
  void SetOnZarnDBSetParam(TSetParamEvent event);
  void ResetSettings();

  TZarnWUAParams& GetParams();
  TZarnWUARules& GetRules();
  IZarnLocalDB& GetLocalDB();
  std::shared_ptr<IZarnRepo> GetRepo();
  platform::IUpdateSessionPtr GetUpdateSession();
  Json GetRulesPackages();
  std::unique_ptr<TZarnWUARules> LoadRules();
  // The repository-URL hook: "…/zarn" becomes "…/zarnwua" on the same host and port.
  static bool DoGetRepoUrl(IZarnRepo& repo, std::string& url, std::string& proxy);

  // Messages
  void WuaStep(const std::string& message, TSynLogLevel level = sllInfo);
  template <typename... Args>
  void WuaStepFmt(TSynLogLevel level, std::string_view fmt, const Args&... args) {
    WuaStep(FormatStr(fmt, args...), level);
  }
  void NotifyServerStatus(bool flag);

  // Stored status
  Json GetStoredStatus();
  Json GetSummaryStatus();
  Json GetStoredRules();
  Json GetStoredUpdates();
  Json GetStoredUpdatesLocalStatus();

  // Parameters: writes go to the event when one is set, and are read back first.
  void SetStatusParam(const std::string& name, const Json& value);
  Json GetStatusParam(const std::string& name, const Json& def = nullptr);
  std::string GetStatusText(const std::string& name, const std::string& def = "");
  // A large document given as the JSON text it is stored as (the event gets the value).
  void SetStatusDocument(const std::string& name, const std::string& jsonText);

  // Search and offline catalogue
  platform::IUpdateSearcherPtr GetUpdateSearcher();
  platform::IUpdateServicePtr RegisterOfflineScanService(const platform::IUpdateSessionPtr& session);
  std::string GetWsusscn2CabFilename();
  std::string GetWsusscn2CabUrl();
  bool IsWsusscn2CabChanged();
  void DownloadWsusscn2Cab(std::string& date);
  void DownloadWsusscn2Cab();
  const std::vector<platform::IUpdatePtr>& SearchUpdates();

  // Scan evaluation
  TScanCounts ScanUpdatesStatus(bool force, const TStringArray& updateIds = {});
  Json UpdateToJson(const platform::IUpdate& update, bool withDownloadUrls, bool httpOnly = true);
  Json GetUpdateHistory();
  Json GetUpdateLocalStatus(const platform::IUpdate& update, const Json* history, const Json* hotfixes);
  Json UpdateDataToJson(const platform::WuaUpdateData& update, bool withDownloadUrls, bool httpOnly = true);

  // Download
  // The update's wanted URLs (every one when OnOverrideDownloadUrls is set, which then
  // gives the list), duplicates skipped; the bundled updates' follow when asked.
  TStringArray GetUpdateDownloadUrls(const platform::WuaUpdateData& update, bool includeBundled);
  // Fetches one file into the download cache, checked by the hash its name carries.
  std::string DownloadFile(const std::string& url);
  TDownloadResult DownloadUpdate(const platform::IUpdatePtr& update);

  // Policies, service control and the last install's record
  void ApplySettingsToHost();
  void DisableWindowsUpdateService();
  // True when wuauserv runs afterwards.
  bool EnableWindowsUpdateService(bool force);
  Json GetWuauservStatus();
  void SaveLastInstallResult(int32_t code);

  // Download-and-install run: the result list holds the keys downloaded in the run.
  void DownloadInstallUpdates(bool force, const TStringArray& updateIds, bool downloadOnly, TStringArray& result);
  // The cached search's updates to install, in order (hidden, installed and repeated ones left out).
  std::vector<platform::IUpdatePtr> GetUpdatesToInstall(const TStringArray& updateIds);

  // Removal: hides the installed updates an id names and removes their KB packages.
  void UninstallUpdates(const TStringArray& updateIds, TStringArray& result);

  // Reboot pending without the file renames.
  static bool RebootPending();

 private:
  void ReleaseAgentObjects();
  void CopyToAgentCache(const platform::IUpdatePtr& update, TDownloadResult& result);
  void DropCaches();

  TSetParamEvent onZarnDBSetParam_;
  std::string persistentRoot_;
  bool enabled_ = false;
  std::string configFilename_;
  bool configured_ = false;
  std::string wuaCacheDir_, baseDir_, dbPath_;
  std::shared_ptr<IZarnRepo> repo_;
  std::unique_ptr<TZarnWUAParams> params_;
  std::shared_ptr<IZarnLocalDB> localDb_;
  std::unique_ptr<TZarnWUARules> rules_;
  // IsDownloaded by update key, as the last scan saw it.
  std::unordered_map<std::string, bool> propertyCache_;
  std::vector<platform::IUpdatePtr> searchResult_;
  bool hasSearchResult_ = false;
  Json historyCache_;
  platform::IUpdateSessionPtr session_;
  platform::IUpdateSearcherPtr searcher_;
  platform::IUpdateServiceManagerPtr serviceManager_;
  platform::IUpdateServicePtr offlineService_;
  // Values written through the setparam event, read before the database.
  std::map<std::string, Json> writtenParams_;
};

// Lower-case "kb<number>" -> DISM package name of every package DISM lists that a
// servicing manifest names.
Json GetKBDismNames();

// The update key: UpdateID "_" RevisionNumber.
std::string UpdateKey(const platform::WuaUpdateData& update);

}  // namespace zarn
