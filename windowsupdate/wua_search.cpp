// The searcher, its scan source, the offline catalogue and the search itself.
#include "windowsupdate/uzarnwua.h"

#include <charconv>
#include <cmath>
#include <filesystem>

#include "core/names_dates.h"
#include "core/run_process.h"
#include "core/url.h"
#include "core/zarncommon.h"
#include "core/zarnutils.h"
#include "packages/uZarnRepo.h"
#include "packages/uzarndb.h"
#include "platform/clock.h"

namespace zarn {

namespace fs = std::filesystem;

namespace {

// Passed to AddScanPackageService as the name under which the offline cab is registered.
constexpr const char* kOfflineServiceName = "Offline Sync Service";

// One row per named scan source: the text expected in scan_service and the searcher settings it
// turns into.
struct ScanSource {
  const char* name;
  // Windows Update Agent's ServerSelection: 1 is the managed server, 2 is Windows Update, 3 is
  // another service, which has to be named through ServiceID.
  int serverSelection;
  const char* serviceId;  // nullptr: not set
};
// Names are compared exactly, case included. A text that matches no row is used as a service id,
// so a misspelt "wsus" becomes a ServiceID instead of an error. OFFLINE has no row because
// GetUpdateSearcher handles it before the lookup.
constexpr ScanSource kScanSources[] = {
    {"WU", 2, nullptr},
    {"MU", 3, "7971f918-a847-4430-9279-4a52d1efe18d"},
    {"WSUS", 1, nullptr},
    {"DCAT", 3, "855E8A7C-ECB4-4CA3-B045-1DFA50104289"},
    {"STORE", 3, "117cab2d-82b1-4b5a-a08c-4d62dbee7782"},
};

// Accepts exactly 40 hex digits in either case; surrounding blanks or a file name after the hash
// make it fail, so callers trim first.
bool IsSha1Hex(const std::string& s) {
  if (s.size() != 40) return false;
  // The cast matters: isxdigit is undefined for negative values, which a signed char can hold.
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Text made only of blanks gives "". Otherwise both ends are inclusive, hence the +1: " ab\n" has
// b=1 and e=2, so two characters are kept.
std::string Trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// "." or "," as decimal mark, whatever the locale.
bool ReadSeconds(std::string text, double& out) {
  for (char& c : text)
    if (c == ',') c = '.';
  text = Trimmed(text);
  // from_chars skips no leading blanks, so the trim comes first. The end test refuses "12abc" and
  // isfinite refuses "inf" and "nan", which from_chars accepts. out may already be overwritten
  // when false is returned, so the caller must set its own fallback.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(out);
}

// Compares the parsed host, not the text, so a public host name appearing in the path doesn't
// count. A URL that can't be parsed gives false.
bool NamesPublicHost(const std::string& url) {
  TUrl u;
  return ParseUrl(url, u) && u.host == WuaPublicHost();
}

}  // namespace

// Builds the searcher once and keeps it in searcher_. Parameters changed afterwards have no effect
// on a searcher already kept. For the offline source this call may also download the catalogue, so
// it can take long and can throw.
platform::IUpdateSearcherPtr TZarnWUA::GetUpdateSearcher() {
  if (searcher_) return searcher_;
  ZarnwuaLog().Log(sllDebug, "Creating Update searcher...");
  TZarnWUAParams& params = GetParams();
  platform::IUpdateSessionPtr session = GetUpdateSession();
  platform::IUpdateSearcherPtr searcher = WuaCall([&] { return session->CreateUpdateSearcher(); });
  searcher->IncludePotentiallySupersededUpdates = params.include_potentially_superseded_updates;
  const std::string& source = params.scan_service;
  if (source.empty() || source == "OFFLINE") {
    platform::IUpdateServicePtr service = RegisterOfflineScanService(session);
    searcher->ServerSelection = 3;
    searcher->ServiceID = service->ServiceID();
  } else {
    const ScanSource* row = nullptr;
    for (const auto& r : kScanSources)
      if (source == r.name) row = &r;
    if (row) {
      searcher->ServerSelection = row->serverSelection;
      if (row->serviceId) searcher->ServiceID = row->serviceId;
    } else {
      // Unknown names are taken as the id of a service, which needs selection 3 to be honoured.
      searcher->ServerSelection = 3;
      searcher->ServiceID = source;
    }
    // Repeats what CheckDefaults forces for WSUS, so the two flags also hold when scan_service was
    // set without going through it.
    if (source == "WSUS") {
      params.use_downloader = true;
      params.direct_download = false;
    }
  }
  // Stored only once fully configured: an exception above leaves searcher_ empty and the next call
  // starts over.
  searcher_ = searcher;
  WuaStepFmt(sllInfo, "ServerSelection: %", searcher->ServerSelection);
  WuaStepFmt(sllInfo, "CanAutomaticallyUpgradeService: %", searcher->CanAutomaticallyUpgradeService);
  WuaStepFmt(sllInfo, "ServiceID: %", searcher->ServiceID);
  WuaStepFmt(sllInfo, "Online: %", searcher->Online);
  ZarnwuaLog().Log(sllInfo, "Update searcher ready...");
  return searcher_;
}

// The cab has to be on disk before AddScanPackageService is given its path, so the download comes
// first and its failure stops the registration. The manager and the service are both kept in
// members.
platform::IUpdateServicePtr TZarnWUA::RegisterOfflineScanService(const platform::IUpdateSessionPtr& session) {
  std::string cab = GetWsusscn2CabFilename();
  ZarnwuaLog().Log(sllDebug, FormatStr("Register offline scan service with cab %", cab));
  DownloadWsusscn2Cab();
  serviceManager_ = WuaCall([&] { return session->CreateUpdateServiceManager(); });
  offlineService_ = WuaCall([&] { return serviceManager_->AddScanPackageService(kOfflineServiceName, cab); });
  return offlineService_;
}

std::string TZarnWUA::GetWsusscn2CabFilename() { return JoinPath({GetWuaCacheDir(), "wsusscn2.cab"}); }

// Direct download, or a repository on the public host, gives the public catalogue URL; another
// repository gives its own wsusscn2.cab. No repository URL gives "", which IsWsusscn2CabChanged
// turns into an exception.
std::string TZarnWUA::GetWsusscn2CabUrl() {
  if (GetParams().direct_download) return WuaPublicCatalogueUrl();
  std::string repoUrl = GetRepo()->GetRepoURL();
  if (repoUrl.empty()) return "";
  if (NamesPublicHost(repoUrl)) return WuaPublicCatalogueUrl();
  return JoinUrl({repoUrl, "wsusscn2.cab"});
}

bool TZarnWUA::IsWsusscn2CabChanged() {
  std::string url = GetWsusscn2CabUrl();
  if (url.empty()) throw Exception("Cannot find wsusscn2.cab download url");
  return GetRepo()->FileIsNewerOrDifferentOnServer(url, GetWsusscn2CabFilename());
}

void TZarnWUA::DownloadWsusscn2Cab() {
  std::string date;
  DownloadWsusscn2Cab(date);
}

// date comes back empty when nothing was downloaded, so callers can tell "unchanged" from
// "replaced".
void TZarnWUA::DownloadWsusscn2Cab(std::string& date) {
  date.clear();
  if (!IsWsusscn2CabChanged()) {
    WuaStep("wsusscn2.cab file unchanged");
    return;
  }
  std::string url = GetWsusscn2CabUrl();
  std::string local = GetWsusscn2CabFilename();
  // The new file is checked before it replaces the catalogue: a file that failed its
  // check must never read as "unchanged" on the next run.
  std::string fresh = local + ".new";
  WuaStepFmt(sllInfo, "Downloading wsusscn2.cab file from %", UrlForDisplay(url));
  std::shared_ptr<IZarnRepo> repo = GetRepo();
  try {
    fs::create_directories(GetWuaCacheDir());
    std::string fileName;
    // Same choice as in GetWsusscn2CabUrl, so url is the repository's own copy here, and a .sha1
    // file is expected beside it.
    if (!GetParams().direct_download && !NamesPublicHost(repo->GetRepoURL())) {
      std::string sha1 = Trimmed(repo->HttpGetText(url + ".sha1"));
      if (!IsSha1Hex(sha1)) throw Exception(FormatStr("%.sha1 is not sha1: %", UrlForDisplay(url), sha1));
      repo->DownloadFile(url, fresh, fileName, sha1);
    } else {
      repo->DownloadFile(WuaPublicCatalogueUrl(), fresh, fileName, "");
    }
    std::string signtool = JoinPath({GetBaseDir(), "utils", "signtool.exe"});
    if (fs::is_regular_file(signtool)) {
      TRunProcessOptions options;
      options.timeoutMs = 3600000;
      RunProcessPiped("\"" + signtool + "\" verify /pa \"" + fresh + "\"", "", options);
    }
    // Both names are in the same directory, so this replaces the old catalogue without copying
    // data between volumes.
    fs::rename(fresh, local);
  } catch (...) {
    // The error_code form doesn't throw, so a failed delete can't hide the exception being
    // rethrown.
    std::error_code ec;
    fs::remove(fresh, ec);
    throw;
  }
  date = DateTimeToIsoStr(FileAgeUtc(local));
  SetStatusParam("zarnwua.wsusscn2cab_date", date);
  WuaStepFmt(sllInfo, "New wsusscn2.cab date: %", date);
}

// Runs the scan once; later calls return the stored list. hasSearchResult_ is a separate flag
// because an empty list is a valid result.
const std::vector<platform::IUpdatePtr>& TZarnWUA::SearchUpdates() {
  if (hasSearchResult_) return searchResult_;
  std::string previousStatus = GetStatusText("zarnwua.status", "");
  const std::string& filter = GetParams().filter();
  ZarnwuaLog().Log(sllInfo, FormatStr("Looking for updates with filter: %", filter));
  platform::Clock& clock = platform::CurrentClock();
  // Taken before GetUpdateSearcher, so a catalogue download counts in the recorded duration.
  int64_t start = clock.MonotonicMs();
  platform::IUpdateSearcherPtr searcher = GetUpdateSearcher();
  std::vector<platform::IUpdatePtr> found;
  if (OnSearchProgress) {
    platform::IUpdateSearchJobPtr job = WuaCall([&] { return searcher->BeginSearch(filter); });
    double expected = 300;
    // Unreadable durations and those under a minute fall back to 300, which keeps the progress
    // step small and the division valid.
    if (!ReadSeconds(GetStatusText("zarnwua.last_scan_duration", "300"), expected) || expected < 60) expected = 300;
    // Percent added per five-second poll: 300 expected seconds give about 1.67, 120 give about
    // 4.17. Nothing caps the sum, so a scan slower than the last one reports more than 100.
    const double step = 5.0 * 100.0 / expected;
    // Always leaves by an exception, so the lines after a stop() call don't run and no result is
    // stored.
    auto stop = [&] {
      job->RequestAbort();
      try {
        job->CleanUp();
        searcher->EndSearch(job);
      } catch (const std::exception&) {
        // The aborted search's result and errors are dropped.
      }
      throw Exception("Stop requested");
    };
    auto elapsed = [&] { return (clock.MonotonicMs() - start) / 1000; };
    // A true answer from the callback means stop; -1 says that no progress is known yet.
    if (OnSearchProgress(false, elapsed(), -1)) stop();
    double progress = 0;
    WuaStep("Waiting for WUA search to complete");
    while (!WuaCall([&] { return job->IsCompleted(); })) {
      progress += step;
      if (OnSearchProgress(false, elapsed(), progress)) stop();
      ZarnwuaLog().Log(sllDebug, FormatStr("Searching since %s: %%%", elapsed(), std::lround(progress)));
      clock.SleepMs(5000);
    }
    WuaStep("\r\nDone searching");
    job->CleanUp();
    found = WuaCall([&] { return searcher->EndSearch(job); });
    if (OnSearchProgress(true, elapsed(), 100)) stop();
  } else {
    found = WuaCall([&] { return searcher->Search(filter); });
  }
  searchResult_ = std::move(found);
  hasSearchResult_ = true;
  // Whole seconds, read back by the next scan as its expected duration.
  SetStatusParam("zarnwua.last_scan_duration", (clock.MonotonicMs() - start) / 1000);
  SetStatusParam("zarnwua.last_scan_service", GetParams().scan_service);
  SetStatusParam("zarnwua.last_scan_wsus_server", GetParams().wsus_server);
  // The status read before the scan is written back unchanged, except that PENDING_UPDATES becomes
  // PENDING_REBOOT when a reboot is waiting.
  if (previousStatus == "PENDING_UPDATES" && RebootPending()) {
    SetStatusParam("zarnwua.status", "PENDING_REBOOT");
    SetStatusParam("zarnwua.last_need_reboot_bootup_time", BootupTimeUtc());
  } else {
    SetStatusParam("zarnwua.status", previousStatus);
  }
  WuaStep("Updates scan done.");
  return searchResult_;
}

}  // namespace zarn
