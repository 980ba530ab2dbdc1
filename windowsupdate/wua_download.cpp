// Update files: which URLs are wanted, fetching one file into the download cache,
// and the download of one update (MSU packages kept for DISM, other files handed to
// the agent's cache).
#include "windowsupdate/uzarnwua.h"

#include <algorithm>
#include <filesystem>
#include <memory>

#include "core/names_dates.h"
#include "core/pcre_regex.h"
#include "core/url.h"
#include "core/wmi.h"
#include "core/zarnutils.h"
#include "packages/uZarnRepo.h"
#include "platform/host_names.h"

namespace zarn {

namespace {

namespace fs = std::filesystem;

// Decides which update URLs are wanted, fetches single files into the cache directory and drives
// the download of one update. DownloadUpdate checks the system drive, then takes one of three
// paths: the agent's own downloader, MSU files fetched and kept locally, or CopyToAgentCache,
// which hands the files to the agent and deletes the local copies. The last two fetch through
// DownloadFile and record a failed file in the result, so the remaining files still get their
// turn.
constexpr uint64_t kMinFreeBytes = uint64_t{2} << 30;

// Puts a backslash before each regex metacharacter, so that the dots of a domain match only dots:
// "a.b" becomes "a\.b".
std::string EscapeForPattern(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Compiled once: the excluded delivery host, the wanted file types and hosts.
struct TUrlFilter {
  std::unique_ptr<TPcreRegex> excluded;
  std::vector<std::unique_ptr<TPcreRegex>> types, hosts;

  TUrlFilter() {
    // Searched in the whole URL, not only in the host, which is why the pattern ends with the
    // slash that starts the path.
    excluded = std::make_unique<TPcreRegex>(".*\\.?" + EscapeForPattern("dl.delivery.mp.microsoft.com") + "/.*");
    // Anchored at the end of the URL: "a.cab" matches, while "a.cab?x=1" does not and needs a
    // wanted host instead.
    for (const char* ext : {"exe", "cab", "msu", "psf", "wim", "msi", "esd"})
      types.push_back(std::make_unique<TPcreRegex>(std::string(".*\\.") + ext + "$"));
    for (const char* domain : {"windowsupdate.com", "windowsupdate.microsoft.com", "update.microsoft.com",
                               "download.microsoft.com", "delivery.mp.microsoft.com"})
      hosts.push_back(std::make_unique<TPcreRegex>(".*\\." + EscapeForPattern(domain)));
  }
};

const TUrlFilter& UrlFilter() {
  static const TUrlFilter filter;
  return filter;
}

// Ignores case, so "KB1.MSU" counts. The cast to unsigned char is needed because tolower is
// undefined for negative values.
bool EndsWithMsu(const std::string& s) {
  if (s.size() < 4) return false;
  std::string tail = s.substr(s.size() - 4);
  for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".msu";
}

// The last path segment as written; empty when it could not be a Windows file name,
// so that nothing lands outside the cache and no quote reaches a command line.
std::string SafeLocalName(const TUrl& u) {
  // Without a slash the whole path is the name. "a/b/c.cab" gives "c.cab", and a path that ends in
  // a slash gives "", which is refused below.
  std::string name = u.path.substr(u.path.rfind('/') == std::string::npos ? 0 : u.path.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return "";
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos)
      return "";
  return name;
}

bool NamesPublicHost(const std::string& url) {
  TUrl u;
  return ParseUrl(url, u) && u.host == WuaPublicHost();
}

}  // namespace

// The exclusion is tested first and beats both lists. After that a wanted file type is enough on
// any host, and a wanted host is enough for any file type.
bool IsWantedDownloadUrl(const std::string& url) {
  TUrl u;
  if (!ParseUrl(url, u)) return false;
  const TUrlFilter& f = UrlFilter();
  if (f.excluded->Search(url)) return false;
  for (const auto& t : f.types)
    if (t->Search(url)) return true;
  for (const auto& h : f.hosts)
    if (h->Search(u.host)) return true;
  return false;
}

// Throws only when the system drive is found with a readable size below the limit. A drive that is
// not listed, or whose size cannot be read, lets the download go on.
void CheckFreeDiskSpace() {
  std::string drive = platform::EnvValue("SystemDrive");
  // Unset: no disk is the system's, and the check passes.
  if (drive.empty()) return;
  Json disks;
  WmiQuery("Win32_LogicalDisk", {"Name", "FreeSpace"}, "", disks, "root\\CIMV2");
  for (const auto& d : disks) {
    if (!d.is_object() || !d.contains("Name") || !d["Name"].is_string() || d["Name"].get<std::string>() != drive)
      continue;
    uint64_t free = 0;
    // When the field is missing, the reference binds to a temporary null value that lives as long
    // as v, and the drive is then skipped.
    const Json& v = d.contains("FreeSpace") ? d["FreeSpace"] : Json();
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
      free = v.get<uint64_t>();
    } else if (v.is_string()) {
      // A text that is not a whole unsigned number matches nothing.
      const std::string& t = v.get_ref<const std::string&>();
      // The largest 64-bit number has 20 digits. A 20-digit text can still be too large, such as
      // twenty nines; stoull then throws and the entry is skipped.
      if (t.empty() || t.size() > 20 || t.find_first_not_of("0123456789") != std::string::npos) continue;
      try {
        free = std::stoull(t);
      } catch (const std::exception&) {
        continue;
      }
    } else {
      continue;
    }
    if (free < kMinFreeBytes)
      throw EZarnDiskSpaceError("Not enough space left on device " + drive + ": " + std::to_string(free));
  }
}

// An override handler replaces the filter: it is given every distinct URL, wanted or not. Its
// result starts as a copy of that list, so a handler that leaves it alone changes nothing.
TStringArray TZarnWUA::GetUpdateDownloadUrls(const platform::WuaUpdateData& update, bool includeBundled) {
  TStringArray urls;
  for (const auto& url : update.DownloadUrls)
    if ((OnOverrideDownloadUrls || IsWantedDownloadUrl(url)) && std::find(urls.begin(), urls.end(), url) == urls.end())
      urls.push_back(url);
  if (OnOverrideDownloadUrls) {
    TStringArray result = urls;
    OnOverrideDownloadUrls(UpdateDataToJson(update, false), urls, result);
    urls = std::move(result);
  }
  if (includeBundled)
    for (const auto& b : update.BundledUpdates)
      for (auto& url : GetUpdateDownloadUrls(b, true)) urls.push_back(std::move(url));
  return urls;
}

std::string TZarnWUA::DownloadFile(const std::string& url) {
  TUrl u;
  if (!ParseUrl(url, u)) throw Exception("Invalid Url");
  std::string name = SafeLocalName(u);
  if (name.empty()) throw Exception("Invalid Url");
  std::string local = JoinPath({GetWuaCacheDir(), name});
  fs::create_directories(GetWuaCacheDir());
  std::shared_ptr<IZarnRepo> repo = GetRepo();
  std::string hash = HashFromFileName(name), fileName;
  // With direct downloads, or when the repository is the public host itself, the full URL is
  // requested. Otherwise the repository is asked for the bare file name.
  if (GetParams().direct_download || NamesPublicHost(repo->GetRepoURL())) {
    WuaStepFmt(sllInfo, "Downloading %", UrlForDisplay(url));
    repo->DownloadFile(url, local, fileName, hash);
  } else {
    WuaStepFmt(sllInfo, "Downloading %", name);
    repo->DownloadFile(name, local, fileName, hash);
  }
  return local;
}

TDownloadResult TZarnWUA::DownloadUpdate(const platform::IUpdatePtr& update) {
  const platform::WuaUpdateData& u = update->Data();
  std::string key = UpdateKey(u);
  WuaStepFmt(sllInfo, "Download Update %", key);
  // The failed list holds URLs. The downloaded list holds local paths when the files are fetched
  // here, but URLs when the agent's downloader did the work.
  TDownloadResult result;
  CheckFreeDiskSpace();
  if (GetParams().use_downloader) {
    platform::IUpdateDownloaderPtr downloader =
        WuaCall([&] { return GetUpdateSession()->CreateUpdateDownloader(); });
    downloader->Updates = {update};
    // There is one code for the whole call, so any value but 2 lists all URLs as failed.
    int code = WuaCall([&] { return downloader->Download(); });
    (code == 2 ? result.downloaded : result.failed) = GetUpdateDownloadUrls(u, true);
  } else {
    TStringArray urls = GetUpdateDownloadUrls(u, true);
    // A single MSU decides for the whole update, bundles included: its other files are skipped and
    // appear in neither list.
    if (std::any_of(urls.begin(), urls.end(), EndsWithMsu)) {
      ZarnwuaLog().Log(sllInfo, FormatStr("Update % has MSU, download only msu files with ZarnWget and keep msu in "
                                          "local zarn cache.", key));
      for (const auto& url : urls) {
        if (!EndsWithMsu(url)) continue;
        ZarnwuaLog().Log(sllInfo, FormatStr("Downloading %", UrlForDisplay(url)));
        try {
          std::string local = DownloadFile(url);
          ZarnwuaLog().Log(sllInfo, FormatStr("Downloaded % as %", UrlForDisplay(url), local));
          result.downloaded.push_back(local);
        } catch (const std::exception& e) {
          ZarnwuaLog().Log(sllError,
                           FormatStr("ERROR: download failed for %, reason: %", UrlForDisplay(url), e.what()));
          result.failed.push_back(url);
        }
      }
    } else {
      ZarnwuaLog().Log(sllInfo, FormatStr("Update % has NO MSU files, using ZarnWget and CopyToCache.", key));
      CopyToAgentCache(update, result);
    }
  }
  // Also true when there was nothing to download. An exception that leaves this method earlier,
  // such as a full disk, leaves the entry as it was.
  propertyCache_[key] = result.failed.empty();
  return result;
}

// Asks for the update's own URLs only, because the recursion at the end gives each bundled update
// its own files.
void TZarnWUA::CopyToAgentCache(const platform::IUpdatePtr& update, TDownloadResult& result) {
  TStringArray files;
  for (const auto& url : GetUpdateDownloadUrls(update->Data(), false)) {
    ZarnwuaLog().Log(sllInfo, FormatStr("Downloading %", UrlForDisplay(url)));
    try {
      std::string local = DownloadFile(url);
      std::error_code ec;
      // DownloadFile returns the path without checking that a file is there, so this is tested
      // before the path can reach CopyToCache.
      if (fs::is_regular_file(local, ec)) {
        ZarnwuaLog().Log(sllInfo, FormatStr("Downloaded % as %", UrlForDisplay(url), local));
        files.push_back(local);
        WuaStepFmt(sllInfo, "Copying % downloaded files to MS WUA cache", files.size());
        result.downloaded.push_back(local);
      } else {
        WuaStepFmt(sllInfo, "Missing file % ", local);
        result.failed.push_back(url);
      }
    } catch (const std::exception& e) {
      ZarnwuaLog().Log(sllError, FormatStr("ERROR: error downloading %, reason: %", UrlForDisplay(url), e.what()));
      result.failed.push_back(url);
    }
  }
  if (!files.empty()) {
    WuaCall([&] { update->CopyToCache(files); });
    for (const auto& f : files) {
      std::error_code ec;
      // Removing a file that is already gone returns false without setting the error code, so both
      // are tested.
      if (!fs::remove(f, ec) || ec) ZarnwuaLog().Log(sllWarning, FormatStr("Unable to delete cached file %", f));
    }
  }
  for (const auto& b : WuaCall([&] { return update->BundledUpdates(); })) CopyToAgentCache(b, result);
}

}  // namespace zarn
