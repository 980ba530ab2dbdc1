// The Windows Update Agent: sessions, searchers, update objects, the scan
// package service and the update history, with only the members the driver uses.
//
// Here the agent is a stand-in served from <platform root>/wua/:
// - state.json: {"updates": {update key: {IsInstalled, IsHidden, IsDownloaded,
//   IsPresent}}, "history": [entry], "services": {ServiceID: {Name, CabFile}},
//   "scenario": {"search_error": "0x........", "history_error": ..., "search_time":
//   seconds}}; other members are kept as they are.
// - online.json: {"1" | "2" | ServiceID: catalogue array} for searches that use no
//   registered scan service.
// - journal.jsonl: one line per effect (hide, registration, search, download, cache
//   copy, tool run).
// A catalogue is a JSON array of update records keyed by the agent's property
// names; a scan package is a cabinet whose member "catalogue.json" holds one.
// State changes are kept in memory under one process-wide lock and written
// atomically when the last object of a session is released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::platform {

// An agent failure with its HRESULT; message "OLE error XXXXXXXX".
class EWuaError : public std::runtime_error {
 public:
  explicit EWuaError(uint32_t code, const std::string& detail = "");
  uint32_t Code() const noexcept { return code_; }
  const std::string& Detail() const noexcept { return detail_; }

 private:
  uint32_t code_;
  std::string detail_;
};

constexpr uint32_t WU_E_NO_SERVICE = 0x80240001;
constexpr uint32_t WU_E_INVALID_FILE = 0x80240031;
constexpr uint32_t WU_E_INVALID_CRITERIA = 0x80240032;
// Largest catalogue member read from a scan package.
constexpr uint64_t kWuaCatalogueMaxBytes = uint64_t{256} << 20;

struct WuaCategory {
  std::string Name, Type;
};

struct WuaBehavior {
  int RebootBehavior = 0;
  int Impact = 0;
  bool CanRequestUserInput = false;
  bool RequiresNetworkConnectivity = false;
};

// Catalogue properties of one update.
struct WuaUpdateData {
  std::string UpdateID;
  int32_t RevisionNumber = 0;
  std::string Title, Description;
  int Type = 1;  // 1 software, 2 driver
  std::vector<std::string> Languages, KBArticleIDs, SupersededUpdateIDs, SecurityBulletinIDs, CveIDs;
  std::string MsrcSeverity;
  int64_t LastDeploymentChangeTime = 0;  // Unix ms, UTC
  std::vector<WuaCategory> Categories;
  int64_t MinDownloadSize = 0, MaxDownloadSize = 0;
  bool IsMandatory = false, IsBeta = false, IsUninstallable = false;
  std::string UninstallationNotes, SupportUrl, ReleaseNotes;
  std::optional<WuaBehavior> InstallationBehavior, UninstallationBehavior;
  std::vector<std::string> DownloadUrls;  // DownloadContents
  std::vector<WuaUpdateData> BundledUpdates;
};

// A catalogue text read; raises EWuaError WU_E_INVALID_FILE for bad JSON or records.
std::vector<WuaUpdateData> ParseWuaCatalogue(std::string_view text);
// The catalogue of a scan package; WU_E_INVALID_FILE for a bad cabinet, a missing,
// oversized or corrupt member, or a bad catalogue.
std::vector<WuaUpdateData> ReadWuaCabinet(const std::string& cabFile);

class IUpdate {
 public:
  virtual ~IUpdate() = default;
  virtual const WuaUpdateData& Data() const = 0;
  virtual bool IsInstalled() const = 0;
  virtual bool IsHidden() const = 0;
  virtual bool IsDownloaded() const = 0;
  virtual bool IsPresent() const = 0;
  virtual void SetIsHidden(bool hidden) = 0;
  // The bundled updates as update objects, in order.
  virtual std::vector<std::shared_ptr<IUpdate>> BundledUpdates() const = 0;
  // Hands downloaded files to the agent's cache (the update then reads downloaded).
  virtual void CopyToCache(const std::vector<std::string>& files) = 0;
  virtual void AcceptEula() = 0;
};
using IUpdatePtr = std::shared_ptr<IUpdate>;

class IUpdateDownloader {
 public:
  virtual ~IUpdateDownloader() = default;
  std::vector<IUpdatePtr> Updates;
  // The download's ResultCode (2 succeeded); the stand-in's is the scenario's download_code.
  virtual int Download() = 0;
};
using IUpdateDownloaderPtr = std::shared_ptr<IUpdateDownloader>;

struct WuaHistoryEntry {
  int Operation = 0;   // 1 installation, 2 uninstallation
  int ResultCode = 0;  // 0 not started ... 5 aborted
  int32_t HResult = 0;
  int64_t Date = 0;    // Unix ms, UTC
  std::string UpdateID;
  int32_t RevisionNumber = 0;
  std::string Title, Description, ClientApplicationID;
  std::vector<std::string> Categories;  // names
};

class IUpdateSearchJob {
 public:
  virtual ~IUpdateSearchJob() = default;
  virtual bool IsCompleted() = 0;
  virtual void CleanUp() = 0;
  virtual void RequestAbort() = 0;
};
using IUpdateSearchJobPtr = std::shared_ptr<IUpdateSearchJob>;

class IUpdateSearcher {
 public:
  virtual ~IUpdateSearcher() = default;
  bool IncludePotentiallySupersededUpdates = false;
  int ServerSelection = 0;  // 0 default, 1 managed server, 2 Windows Update, 3 others
  std::string ServiceID;
  bool CanAutomaticallyUpgradeService = false;
  bool Online = true;

  // Raises EWuaError: WU_E_INVALID_CRITERIA, WU_E_NO_SERVICE, WU_E_INVALID_FILE, or
  // the scenario's search error.
  virtual std::vector<IUpdatePtr> Search(const std::string& criteria) = 0;
  // Completes once the scenario's search time has passed on the clock.
  virtual IUpdateSearchJobPtr BeginSearch(const std::string& criteria) = 0;
  virtual std::vector<IUpdatePtr> EndSearch(const IUpdateSearchJobPtr& job) = 0;
  virtual int GetTotalHistoryCount() = 0;
  virtual std::vector<WuaHistoryEntry> QueryHistory(int start, int count) = 0;
};
using IUpdateSearcherPtr = std::shared_ptr<IUpdateSearcher>;

class IUpdateService {
 public:
  virtual ~IUpdateService() = default;
  virtual std::string ServiceID() const = 0;
  virtual std::string Name() const = 0;
};
using IUpdateServicePtr = std::shared_ptr<IUpdateService>;

class IUpdateServiceManager {
 public:
  virtual ~IUpdateServiceManager() = default;
  // Registers the cabinet as a scan package service (the same name and file keep
  // their ServiceID).
  virtual IUpdateServicePtr AddScanPackageService(const std::string& name, const std::string& cabFile) = 0;
};
using IUpdateServiceManagerPtr = std::shared_ptr<IUpdateServiceManager>;

// Results: 0 not started, 1 in progress, 2 succeeded, 3 succeeded with errors,
// 4 failed, 5 aborted.
struct WuaUpdateResult {
  int ResultCode = 0;
  int32_t HResult = 0;
  bool RebootRequired = false;
};
struct WuaInstallationResult {
  int ResultCode = 0;
  int32_t HResult = 0;
  bool RebootRequired = false;
  std::vector<WuaUpdateResult> Updates;  // GetUpdateResult(i)
};
struct WuaInstallProgress {
  int CurrentUpdateIndex = 0, CurrentUpdatePercentComplete = 0, PercentComplete = 0;
};

class IInstallationJob {
 public:
  virtual ~IInstallationJob() = default;
  virtual bool IsCompleted() = 0;
  virtual void CleanUp() = 0;
  // Also from inside the progress callback: the updates not yet installed end with 5.
  virtual void RequestAbort() = 0;
};
using IInstallationJobPtr = std::shared_ptr<IInstallationJob>;
// Called on the agent's own thread, once per update.
using WuaInstallProgressCallback = std::function<void(IInstallationJob& job, const WuaInstallProgress& progress)>;

// The stand-in's scenario: install_codes {update key: result code} (default 2),
// install_hresult, reboot_required, reboot_required_before_installation.
class IUpdateInstaller {
 public:
  virtual ~IUpdateInstaller() = default;
  std::vector<IUpdatePtr> Updates;
  bool AllowSourcePrompts = true;
  bool IsForced = false;
  virtual bool RebootRequiredBeforeInstallation() = 0;
  virtual WuaInstallationResult Install() = 0;
  virtual IInstallationJobPtr BeginInstall(WuaInstallProgressCallback progress) = 0;
  virtual WuaInstallationResult EndInstall(const IInstallationJobPtr& job) = 0;
};
using IUpdateInstallerPtr = std::shared_ptr<IUpdateInstaller>;

class IUpdateSession {
 public:
  virtual ~IUpdateSession() = default;
  int32_t UserLocale = 1033;
  std::string ClientApplicationID;
  virtual IUpdateSearcherPtr CreateUpdateSearcher() = 0;
  virtual IUpdateServiceManagerPtr CreateUpdateServiceManager() = 0;
  virtual IUpdateDownloaderPtr CreateUpdateDownloader() = 0;
  virtual IUpdateInstallerPtr CreateUpdateInstaller() = 0;
};
using IUpdateSessionPtr = std::shared_ptr<IUpdateSession>;

IUpdateSessionPtr CreateUpdateSession();

// Folder of the stand-in: <platform root>/wua.
std::string WuaStandInDir();

}  // namespace zarn::platform
