// TZarnWUA: life cycle, lazy members, parameters and the stored status.
#include "windowsupdate/uzarnwua.h"

#include <cstdio>
#include <filesystem>

#include "core/host_utils.h"
#include "core/json_utils.h"
#include "core/jyninifiles.h"
#include "core/jynstrings.h"
#include "core/url.h"
#include "core/zarncommon.h"
#include "core/zarnutils.h"
#include "packages/uZarnRepo.h"
#include "packages/uzarndb.h"
#include "platform/process_info.h"

namespace zarn {

namespace fs = std::filesystem;

namespace {

// Parameters stored as integers; every other scalar is a text.
bool IsIntegerParam(const std::string& name) {
  // GetStatusParam turns the stored text of these names back into a number; a new integer
  // parameter has to be added here to be read as one.
  return name == "zarnwua.last_scan_duration" || name == "zarnwua.last_install_duration" ||
         name == "zarnwua.last_need_reboot_bootup_time";
}

}  // namespace

TSynLogFamily& ZarnwuaLog() { return SynLogFamily("TZarnwuaLog"); }

void SetupZarnwuaLog(const std::string& levelWord) {
  // A level that is already set wins, so the word passed in is only a default.
  if (!ZarnwuaLog().Settings().Level.Empty()) return;
  std::string applied;
  SetupLogging("TZarnwuaLog", levelWord, "zarnwua", applied);
}

// Reads hosts.json again on each call, so a change takes effect without a restart. A missing file,
// text that does not parse, or a public_host that is not a string leaves the default.
std::string WuaPublicHost() {
  std::string host = "download.windowsupdate.com";
  try {
    std::string file = JoinPath({platform::WuaStandInDir(), "hosts.json"});
    if (fs::is_regular_file(file)) {
      std::optional<Json> doc = TryParseJson(FileToString(file));
      if (doc && doc->is_object() && doc->contains("public_host") && (*doc)["public_host"].is_string())
        host = (*doc)["public_host"].get<std::string>();
    }
  } catch (const std::exception&) {
    // An unreadable override keeps the table's host.
  }
  return host;
}

std::string WuaPublicCatalogueUrl() { return "http://" + WuaPublicHost() + "/microsoftupdate/v6/wsusscan/wsusscn2.cab"; }

// The revision is part of the key: "ab" with revision 3 gives "ab_3", so a new revision does not
// inherit the download flag of the old one.
std::string UpdateKey(const platform::WuaUpdateData& update) {
  return update.UpdateID + "_" + std::to_string(update.RevisionNumber);
}

bool TZarnWUA::RebootPending() { return !GetRebootPendingReasons(false).empty(); }

// ---- Life cycle

TZarnWUA::TZarnWUA(const std::string& configFilename) { SetConfigFilename(configFilename); }

TZarnWUA::~TZarnWUA() {
  DropCaches();
  ReleaseAgentObjects();
  repo_.reset();
}

// The session goes last, after the objects used with it. GetUpdateSession creates a new one when
// it is next needed.
void TZarnWUA::ReleaseAgentObjects() {
  searcher_.reset();
  serviceManager_.reset();
  offlineService_.reset();
  session_.reset();
}

// The flag is separate from the list, so an empty search result can be told from no search at all.
void TZarnWUA::DropCaches() {
  searchResult_.clear();
  hasSearchResult_ = false;
  historyCache_ = nullptr;
}

// Forgets everything derived from the old file, including a path given to SetDBPath; the getters
// rebuild it on demand. The event handlers stay. References obtained earlier from GetParams,
// GetRules or GetLocalDB must not be used after a change.
void TZarnWUA::SetConfigFilename(const std::string& name) {
  // The first call always applies: "" (the default file) is a name too.
  if (name == configFilename_ && configured_) return;
  configured_ = true;
  configFilename_ = name;
  DropCaches();
  ReleaseAgentObjects();
  localDb_.reset();
  writtenParams_.clear();
  baseDir_.clear();
  wuaCacheDir_.clear();
  dbPath_.clear();
  params_.reset();
  rules_.reset();
  repo_.reset();
  // Must come after baseDir_ and configFilename_ are updated, because GetConfigFilename builds the
  // default path from them. A missing key means enabled.
  enabled_ = TJynInifiles(GetConfigFilename()).ReadBool("zarnwua", "enabled", true);
  persistentRoot_.clear();
}

std::string TZarnWUA::GetConfigFilename() {
  return configFilename_.empty() ? JoinPath({GetBaseDir(), "zarn-get.ini"}) : configFilename_;
}

std::string TZarnWUA::GetBaseDir() {
  if (baseDir_.empty()) baseDir_ = ZarnBaseDir();
  return baseDir_;
}

std::string TZarnWUA::GetPersistentRootDir() {
  if (persistentRoot_.empty()) persistentRoot_ = JoinPath({GetBaseDir(), "private", "persistent"});
  return persistentRoot_;
}

// The path is worked out once and kept until SetDBPath or SetConfigFilename changes it. In place
// of a memory database it is db/zarndb.sqlite under private_dir, or under "private" in the base
// directory when that setting is empty.
std::string TZarnWUA::GetDBPath() {
  if (dbPath_.empty()) {
    dbPath_ = LocalDbPath();
    // A scan stored into a memory database would be lost with the process.
    if (dbPath_ == ":memory:") {
      TJynInifiles ini(GetConfigFilename());
      std::string priv = ini.ReadString("global", "private_dir", "");
      if (priv.empty()) priv = JoinPath({GetBaseDir(), "private"});
      dbPath_ = JoinPath({priv, "db", "zarndb.sqlite"});
    }
  }
  return dbPath_;
}

// The retained writes belong to the old database and go with it. An empty path makes GetDBPath
// work out the default again.
void TZarnWUA::SetDBPath(const std::string& path) {
  if (path == dbPath_) return;
  dbPath_ = path;
  localDb_.reset();
  writtenParams_.clear();
}

// Tries wua_cache_dir first, then cache/wua under private_dir, then the same under "private" in
// the base directory.
std::string TZarnWUA::GetWuaCacheDir() {
  if (wuaCacheDir_.empty()) {
    TJynInifiles ini(GetConfigFilename());
    wuaCacheDir_ = ini.ReadString("global", "wua_cache_dir", "");
    if (wuaCacheDir_.empty()) {
      std::string priv = ini.ReadString("global", "private_dir", "");
      if (priv.empty()) priv = JoinPath({GetBaseDir(), "private"});
      wuaCacheDir_ = JoinPath({priv, "cache", "wua"});
    }
  }
  return wuaCacheDir_;
}

// GetLocalDB opens the database differently when a handler is set, so the open one is dropped and
// the next use opens it in the right mode.
void TZarnWUA::SetOnZarnDBSetParam(TSetParamEvent event) {
  onZarnDBSetParam_ = std::move(event);
  localDb_.reset();
  writtenParams_.clear();
}

// The next GetParams and GetRules read the files again. References they returned before are no
// longer valid.
void TZarnWUA::ResetSettings() {
  params_.reset();
  rules_.reset();
}

// ---- Lazy members

TZarnWUAParams& TZarnWUA::GetParams() {
  if (!params_) {
    params_ = std::make_unique<TZarnWUAParams>();
    params_->LoadFromIniFile(GetConfigFilename(), "zarnwua");
  }
  return *params_;
}

TZarnWUARules& TZarnWUA::GetRules() {
  if (!rules_) rules_ = LoadRules();
  // Copied on every call, so a changed parameter reaches rules that are already loaded, and it
  // overrides any value the rule files gave.
  rules_->default_allow = GetParams().default_allow;
  return *rules_;
}

IZarnLocalDB& TZarnWUA::GetLocalDB() {
  if (!localDb_) {
    // Shared by all instances: the library is loaded once per process, from the base directory of
    // the first caller. If loading throws, the flag stays false and the next call tries again.
    static bool loaded = false;
    if (!loaded) {
      LoadSqlite3Library(GetBaseDir());
      loaded = true;
    }
    TOnSetParam event;
    // The lambda holds this object's pointer and looks up the handler at call time, so the
    // database must not outlive the driver.
    if (onZarnDBSetParam_) event = [this](const std::string& name, const Json& value) { onZarnDBSetParam_(name, value); };
    localDb_ = TZARNLocalDB::Create(GetDBPath(), event, static_cast<bool>(onZarnDBSetParam_));
    // The first scan of a host makes the database that later reads open.
    std::error_code ec;
    if (!onZarnDBSetParam_ && !fs::exists(GetDBPath(), ec))
      if (auto* db = dynamic_cast<TZARNLocalDB*>(localDb_.get())) db->CreateTables();
  }
  return *localDb_;
}

std::shared_ptr<IZarnRepo> TZarnWUA::GetRepo() {
  if (!repo_) {
    // Built in a local variable and stored only when complete, so an exception on the way makes
    // the next call start afresh.
    auto repo = TZarnRepo::Create("", false);
    repo->LoadFromIniFile(GetConfigFilename(), "global", true);
    repo->LoadFromIniFile(GetConfigFilename(), "zarnwua", false);
    repo->SetName("zarnwua");
    repo->SetLocalRootPath(GetWuaCacheDir());
    repo->SetOnGetRepoURL(&TZarnWUA::DoGetRepoUrl);
    repo_ = repo;
  }
  return repo_;
}

platform::IUpdateSessionPtr TZarnWUA::GetUpdateSession() {
  if (!session_) {
    session_ = platform::CreateUpdateSession();
    // Set only when the session is created; a later change of the locale has no effect until the
    // agent objects are released.
    session_->UserLocale = GetParams().user_locale;
    session_->ClientApplicationID = "ZARNWua";
  }
  return session_;
}

bool TZarnWUA::DoGetRepoUrl(IZarnRepo&, std::string& url, std::string&) {
  TUrl u;
  if (!ParseUrl(url, u)) return false;
  // Only a whole last segment counts. "repo/zarn" has 9 characters, is compared from position 4
  // and becomes "repo/zarnwua"; "repo/myzarn" is refused and the URL stays unchanged.
  bool beside = u.path == "zarn" || (u.path.size() > 5 && u.path.compare(u.path.size() - 5, 5, "/zarn") == 0);
  if (!beside) return false;
  // The port stays: the Windows Update repository sits beside the package one.
  std::string port = u.portWritten ? ":" + std::to_string(u.port) : "";
  url = u.scheme + "://" + u.HostForUrl() + port + "/" + u.path + "wua";
  return true;
}

// The order by install date matters: LoadRules merges the rule files in this order.
Json TZarnWUA::GetRulesPackages() {
  return GetLocalDB().QueryDoc(
      "select package_uuid,package,version from zarn_localstatus where section='wsus' and install_status='OK' "
      "order by install_date");
}

std::unique_ptr<TZarnWUARules> TZarnWUA::LoadRules() {
  auto rules = std::make_unique<TZarnWUARules>();
  rules->LoadFromIniFile(GetConfigFilename(), "zarnwua");
  Json packages = GetRulesPackages();
  // Loading the rules therefore also writes to the status parameters; GetStoredStatus reports this
  // list as rules_packages.
  SetStatusParam("zarnwua.rules_packages", packages);
  for (const auto& row : packages) {
    auto text = [&](const char* name) {
      return row.contains(name) && row[name].is_string() ? row[name].get<std::string>() : std::string();
    };
    std::string uuid = text("package_uuid");
    // The uuid becomes a directory name in the path below, so a value that fails the check must
    // not get there. Only that package is skipped.
    if (!IsSafePackageUuid(uuid)) {
      ZarnwuaLog().Log(sllWarning, FormatStr("Bad persistent dir for package % {%}", text("package"), uuid));
      continue;
    }
    std::string file = JoinPath({GetPersistentRootDir(), uuid, "zarnwua_rules.json"});
    std::error_code ec;
    // A package without a rules file is normal and passes silently.
    if (fs::is_regular_file(file, ec)) rules->MergeFromJsonFile(file);
  }
  return rules;
}

// ---- Messages

void TZarnWUA::WuaStep(const std::string& message, TSynLogLevel level) {
  // The log gets the message as it is, even when empty. A handler then replaces the output to
  // stdout, where an empty message is shown as the step label.
  if (ZarnwuaLog().Enabled(level)) ZarnwuaLog().Log(level, message);
  if (OnWuaStep) {
    OnWuaStep(*this, StepLabel, message);
    return;
  }
  std::string line = (message.empty() ? StepLabel : message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed at once so that progress shows while a long step runs, even when stdout is a pipe.
  std::fflush(stdout);
}

void TZarnWUA::NotifyServerStatus(bool flag) {
  if (!OnUpdateServerStatus) return;
  WuaStep("Updating workstation status on remote zarn server");
  OnUpdateServerStatus(*this, flag);
}

// ---- Parameters

void TZarnWUA::SetStatusParam(const std::string& name, const Json& value) {
  // Opened before the value is retained, so a database that cannot be opened leaves writtenParams_
  // unchanged.
  IZarnLocalDB& db = GetLocalDB();
  // The database is read-only while the event takes the writes: keep them for later reads.
  if (onZarnDBSetParam_) writtenParams_[name] = value;
  db.SetParamTyped(name, value);
}

Json TZarnWUA::GetStatusParam(const std::string& name, const Json& def) {
  // Values written in this process come first and keep the type they were written with.
  if (auto it = writtenParams_.find(name); it != writtenParams_.end()) return it->second;
  Json v = GetLocalDB().GetParamVariant(name, def);
  if (IsIntegerParam(name) && v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    try {
      size_t used = 0;
      int64_t n = std::stoll(s, &used);
      // The whole text must be a number: "125" becomes 125, while "125s" stays a text because only
      // 3 of its 4 characters are used. Empty or overflowing text throws and also stays as it is.
      if (used == s.size()) return n;
    } catch (const std::exception&) {
    }
  }
  return v;
}

// Null gives the default, and other values that are not text come back as JSON, so the number 5
// gives "5".
std::string TZarnWUA::GetStatusText(const std::string& name, const std::string& def) {
  Json v = GetStatusParam(name, def);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return def;
  return v.dump();
}

// ---- Stored status

Json TZarnWUA::GetStoredStatus() {
  // Reading the status can change it: a stored state that no longer agrees with the machine's
  // reboot state is corrected and written back. This comes before the loop below, so the document
  // already shows the new boot time.
  std::string status = GetStatusText("zarnwua.status");
  if (status == "PENDING_REBOOT" && !RebootPending()) {
    status = "NEED_SCAN";
    SetStatusParam("zarnwua.status", status);
  } else if (status == "PENDING_UPDATES" && RebootPending()) {
    status = "PENDING_REBOOT";
    SetStatusParam("zarnwua.status", status);
    SetStatusParam("zarnwua.last_need_reboot_bootup_time", BootupTimeUtc());
  }
  Json doc = Json::object();
  doc["status"] = status;
  doc["enabled"] = enabled_;
  for (const char* key : {"wsusscn2cab_date", "last_scan_date", "last_scan_service", "last_scan_duration",
                          "last_install_batch", "last_install_date", "last_install_result",
                          "last_install_reboot_required", "last_need_reboot_bootup_time", "missing_downloads",
                          "rules_packages"})
    doc[key] = GetStatusParam(std::string("zarnwua.") + key, nullptr);
  doc["settings"] = GetParams().AsJson();
  doc["last_error"] = GetStatusParam("zarnwua.error_msg", nullptr);
  return doc;
}

Json TZarnWUA::GetSummaryStatus() {
  Json doc = GetStoredStatus();
  int installed = 0, pending = 0, discarded = 0;
  for (const auto& record : GetStoredUpdatesLocalStatus()) {
    // One malformed record fails the whole summary, whereas a record with a missing or unknown
    // status is just not counted.
    if (!record.is_object()) throw Exception("UpdateLocalStatus has invalid shape");
    std::string s = record.contains("status") && record["status"].is_string() ? UpperCase(record["status"].get<std::string>()) : "";
    if (s == "OK")
      ++installed;
    else if (s == "PENDING")
      ++pending;
    else if (s == "DISCARDED")
      ++discarded;
  }
  doc["installed"] = installed;
  doc["pending"] = pending;
  doc["discarded"] = discarded;
  std::string status = doc["status"].is_string() ? doc["status"].get<std::string>() : "";
  // From here the status is a text for display, such as "PENDING_UPDATES, 3 pending, 1 discarded".
  // Code that compares states should use GetStoredStatus.
  if (pending > 0) status += FormatStr(", % pending", pending);
  if (discarded > 0) status += FormatStr(", % discarded", discarded);
  doc["status"] = status;
  return doc;
}

Json TZarnWUA::GetStoredRules() {
  // Filled from the database into fresh objects, so the rules and parameters loaded from the
  // configuration are neither used nor changed.
  TZarnWUARules rules;
  rules.LoadFromLocalDB(GetLocalDB());
  TZarnWUAParams params;
  params.LoadFromLocalDB(GetLocalDB());
  return Json{{"windows_updates_rules", rules.AsJson()}, {"params", params.AsJson()}};
}

Json TZarnWUA::GetStoredUpdates() {
  // Anything but an array, including a parameter never stored, becomes an empty array, so callers
  // can loop without a check.
  Json v = GetStatusParam("zarnwua.updates", nullptr);
  return v.is_array() ? v : Json::array();
}

Json TZarnWUA::GetStoredUpdatesLocalStatus() {
  Json v = GetStatusParam("zarnwua.updates_localstatus", nullptr);
  return v.is_array() ? v : Json::array();
}

}  // namespace zarn
