// TZarnRepo: the local index cache, its update, parse and trust filter, and the
// downloads from the repository.
#include "packages/uZarnRepo.h"

#include <zip.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>

#include "connections/zarn_cookies.h"
#include "core/format_str.h"
#include "core/log_family.h"
#include "core/names_dates.h"
#include "core/safe_unzip.h"
#include "core/temp_files.h"
#include "core/zarnutils.h"
#include "platform/file.h"
#include "platform/file_system.h"

namespace zarn {

namespace fs = std::filesystem;

namespace {

bool FileExists(const std::string& path) { return platform::IsRegularFile(path); }

bool DirExists(const std::string& path) { return platform::IsFolder(path); }

// Modification time in Unix seconds; false when missing.
bool FileMtime(const std::string& path, int64_t& seconds) {
  platform::FileStatus st;
  if (!platform::GetFileStatus(path, st)) return false;
  // Fractions of a second are cut off, so dates that differ only below one second compare as equal
  // in UnpackNeeded.
  seconds = st.modifiedNs / 1000000000;
  return true;
}

bool SetFileMtime(const std::string& path, int64_t seconds) {
  return platform::SetFileTimes(path, seconds * 1000000000, seconds * 1000000000);
}

// A missing file gives -1, which keeps it apart from an empty file with size 0.
int64_t FileSize(const std::string& path) {
  platform::FileStatus st;
  return platform::GetFileStatus(path, st) ? static_cast<int64_t>(st.size) : -1;
}

// Errors are swallowed, which lets the destructor of the guard in Unpack call this without
// throwing.
void RemoveTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// The result runs from "from" to from + count - 1, so (10, 100) gives 10 to 109. The count must be
// above zero, because it is the divisor. Each thread has its own generator and needs no lock.
int RandomMs(int from, int count) {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return from + static_cast<int>(gen() % static_cast<unsigned>(count));
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The steady clock does not follow changes of the system time, so only differences between two
// calls have a meaning.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Sum of the declared sizes of an archive's members; -1 when it cannot be read.
int64_t DeclaredUnzippedSize(const std::string& zipFile) {
  int err = 0;
  zip_t* z = zip_open(zipFile.c_str(), ZIP_RDONLY, &err);
  if (!z) return -1;
  int64_t total = 0;
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // A member whose size the archive does not state adds nothing to the sum.
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
      total += static_cast<int64_t>(st.size);
  }
  // The archive was only read, so it is closed without writing anything back.
  zip_discard(z);
  return total;
}


// A URL with a scheme and a host; "name.txt" is a repository path.
bool IsAbsoluteUrl(const std::string& text, TUrlParts& parts) {
  return text.find("://") != std::string::npos && ParseUrlParts(text, parts);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The exclusive lock of an unpack: flock on update.lock, so a killed holder blocks nobody.
class TUpdateLock {
 public:
  explicit TUpdateLock(std::string path) : path_(std::move(path)) {}
  ~TUpdateLock() { Release(); }
  TUpdateLock(const TUpdateLock&) = delete;
  TUpdateLock& operator=(const TUpdateLock&) = delete;

  bool TryOnce() {
    // Until the move into file_ the handle is local, so every early return leaves this object
    // without a lock.
    platform::File file = platform::File::Open(path_, platform::OpenMode::kOpenOrCreate, {.mode = 0644});
    if (!file) return false;
    if (!file.Lock(platform::LockKind::kExclusive, platform::kTryOnce)) return false;
    // The holder before us may have removed the file meanwhile: the lock must be
    // on the file that the path names now.
    platform::FileStatus a, b;
    if (!file.Status(a) || !platform::GetFileStatus(path_, b) || !a.SameFileAs(b)) return false;
    file_ = std::move(file);
    return true;
  }

  bool Take(int timeoutMs) {
    if (file_) return true;
    int64_t start = NowMs();
    for (;;) {
      // The attempt comes before the time check, so even a timeout of 0 tries once. With 1000 ms
      // and pauses of 100 to 109 ms there are roughly ten attempts.
      if (TryOnce()) return true;
      if (NowMs() - start >= timeoutMs) return false;
      SleepMs(100 + RandomMs(0, 10));
    }
  }

  void Release() {
    if (!file_) return;
    // The file is removed while the lock is still held. After a close, another process could lock
    // it first and would then lose its lock file to this removal.
    platform::RemoveFile(path_);
    file_.Close();
  }

 private:
  std::string path_;
  platform::File file_;
};

}  // namespace

// ---- Paths

std::string TZarnRepo::PackagesIndexURL() {
  if (!alternatePackagesIndexURL_.empty()) return alternatePackagesIndexURL_;
  return JoinUrl({GetRepoURL(), "Packages"});
}

std::string TZarnRepo::PackagesContentDir() {
  std::string root = GetLocalRootPath();
  // Unpack renames and deletes this directory, so it must not be built from an empty root.
  if (root.empty()) throw EZarnException("Repository root path empty");
  return JoinPath({root, ".PackagesContent"});
}

std::string TZarnRepo::PackagesSslDir() { return JoinPath({PackagesContentDir(), "ssl"}); }
// This "Packages" is the downloaded zip archive; the file of the same name in the content
// directory is the unpacked index that ParseIndex reads.
std::string TZarnRepo::LocalPackagesIndexFileName() { return JoinPath({GetLocalRootPath(), "Packages"}); }
std::string TZarnRepo::PackagesContentIndexFileName() { return JoinPath({PackagesContentDir(), "Packages"}); }

// ---- Freshness

bool TZarnRepo::FileIsNewerOrDifferentOnServer(const std::string& remoteName, const std::string& localFileName) {
  // NeedUpdate holds lock_ when it calls this, and many methods below nest in the same way, so
  // lock_ must allow the same thread to take it again.
  std::lock_guard g(lock_);
  SynLog(sllDebug, FormatStr("FileIsNewerOrDifferentOnServer % %", remoteName, localFileName));
  int64_t localDate = 0;
  // Without a local file there is nothing to compare. Here and below, doubt counts as true, so
  // that the caller downloads.
  if (!FileExists(localFileName) || !FileMtime(localFileName, localDate)) return true;
  std::string url;
  TUrlParts parts;
  if (remoteName == "Packages") {
    url = PackagesIndexURL();
  } else if (IsAbsoluteUrl(remoteName, parts)) {
    url = remoteName;
  } else {
    url = JoinUrl({GetRepoURL(), remoteName});
    if (!ParseUrlParts(url, parts)) return true;
  }
  // Dates within 2 seconds count as equal: file systems keep them at different precisions.
  auto differs = [](int64_t a, int64_t b) { return std::llabs(a - b) >= 2; };
  if (url.rfind("file:", 0) == 0) {
    std::string path = url.substr(5);
    while (path.size() > 1 && path[0] == '/' && path[1] == '/') path.erase(0, 1);
    int64_t remoteDate = 0;
    if (!FileMtime(path, remoteDate)) return true;
    return differs(remoteDate, localDate);
  }
  THttpResponse r;
  try {
    TZarnWgetOptions o = WgetOptions();
    o.OnProxyRefused = onProxyRefused_;
    if (!ZarnWget_Try(url, r, o)) return true;
  } catch (const EZarnUserCanceled&) {
    // A cancel by the user must stop the whole operation; the handler below would turn it into
    // "newer" and start a download.
    throw;
  } catch (const std::exception& e) {
    SynLog(sllDebug, FormatStr("HEAD % failed: %", UrlForDisplay(url), e.what()));
    return true;
  }
  if (r.StatusCode < 200 || r.StatusCode > 299) return true;
  int64_t remoteDate = ParseHttpDate(HttpResponseHeader(r, "Last-Modified"));
  // A negative date means that the header gave no usable one.
  if (remoteDate < 0 || differs(remoteDate, localDate)) return true;
  // Equal dates are not enough: a file replaced within the tolerated two seconds still shows up if
  // its size changed.
  return HttpResponseSize(r) != FileSize(localFileName);
}

bool TZarnRepo::NeedUpdate() {
  std::lock_guard g(lock_);
  SynLog(sllDebug, FormatStr("NeedUpdate %", UrlForDisplay(GetRepoURL())));
  std::string local = LocalPackagesIndexFileName();
  if (!FileExists(local)) return true;
  bool result = FileIsNewerOrDifferentOnServer("Packages", local);
  SynLog(sllDebug, FormatStr("% needs update: %", UrlForDisplay(repoUrl_), result));
  return result;
}

// ---- Update

bool TZarnRepo::WaitForOtherDownload() {
  std::string part = JoinPath({GetLocalRootPath(), "Packages.part"});
  int64_t partDate = 0;
  if (FileMtime(part, partDate)) {
    int64_t now = static_cast<int64_t>(::time(nullptr));
    // A partial file untouched for more than 120 seconds is suspected to be abandoned; the lock
    // attempt below settles it.
    if (now - partDate > 120) {
      // Only a partial file that nobody writes any more may go.
      platform::File file = platform::File::Open(part, platform::OpenMode::kReadWrite);
      if (file) {
        bool free = file.Lock(platform::LockKind::kExclusive, platform::kTryOnce);
        if (free) platform::RemoveFile(part);
        file.Close();
        if (free) return true;
      }
    }
  }
  // The other writer may finish during the first pause: its archive is there then.
  bool wasWriting = FileExists(part);
  // The pause of 10 to 109 ms is random, so that several waiting processes do not all go on at the
  // same moment.
  SleepMs(RandomMs(10, 100));
  bool slept = false;
  int64_t start = NowMs();
  // Looks every 200 ms for the partial file to disappear, for about 30 seconds at most.
  while (FileExists(part) && NowMs() - start <= 30000) {
    SleepMs(200);
    slept = true;
  }
  // False means that no partial file was seen before or after the pause, so the caller's download
  // failure was probably not caused by another writer.
  return slept || wasWriting;
}

bool TZarnRepo::UnpackNeeded() {
  if (!DirExists(PackagesContentDir())) return true;
  int64_t content = 0, archive = 0;
  if (!FileMtime(PackagesContentIndexFileName(), content)) return true;
  // An unpacked index without its archive stays in use, since there is nothing to unpack from.
  if (!FileMtime(LocalPackagesIndexFileName(), archive)) return false;
  // Unpack gives the index the date of its archive, so equal dates mean up to date and only an
  // older index needs work.
  return content < archive;
}

// The archive is unpacked into a temporary directory under the root and then renamed into place,
// so readers do not meet a half-written tree. UpdatePackageIndex holds the update lock around this
// call.
void TZarnRepo::Unpack() {
  std::string root = GetLocalRootPath();
  std::string archive = LocalPackagesIndexFileName();
  std::string content = PackagesContentDir();
  std::string temp = TemporaryDirectory(root);
  // Whatever goes wrong, no partial (maybe hostile) tree stays in the cache.
  struct TempGuard {
    std::string path;
    ~TempGuard() {
      if (!path.empty()) RemoveTree(path);
    }
  } guard{temp};
  try {
    // The declared sizes are checked before anything is written. A MaxDownloadBytes of 0 means no
    // limit.
    int64_t declared = DeclaredUnzippedSize(archive);
    if (declared < 0) throw EZarnUnzipError("Error extracting file from zip " + archive);
    if (MaxDownloadBytes > 0 && declared > MaxDownloadBytes)
      throw EZarnUnzipError("Error extracting file from zip " + archive);
    SafeUnzip(archive, temp);
  } catch (const std::exception& e) {
    SynLog(sllError, FormatStr("Unzip of % failed: %", archive, e.what()));
    // With the broken archive gone, the next NeedUpdate finds no local file and asks for a new
    // download, instead of failing on the same archive again.
    if (FileExists(archive)) platform::RemoveFile(archive);
    throw EZarnUnzipError("Error extracting file from zip " + archive);
  }
  int64_t archiveDate = 0;
  // The date is set before the rename, so the new index already carries it when UnpackNeeded in
  // another process first sees it.
  if (FileMtime(archive, archiveDate)) SetFileMtime(JoinPath({temp, "Packages"}), archiveDate);
  std::string old;
  // The old tree is moved aside rather than deleted first, which keeps the time without a content
  // directory short. If it cannot be moved, it is deleted in place.
  if (DirExists(content)) {
    old = TemporaryDirectory(root);
    if (!platform::RenamePath(content, old)) old.clear();
    if (old.empty()) RemoveTree(content);
  }
  if (!platform::RenamePath(temp, content))
    throw EZarnException(FormatStr("Unable to rename cached index directory % to %", temp, content));
  // The new tree is in place now, so the guard is pointed at the old one and deletes that on
  // return. With an empty path it does nothing.
  guard.path = old;
}

// Downloads the archive if forced or if the server's copy differs, then unpacks it if it is newer
// than the unpacked index. The result is true also when nothing had to be done; on false, message
// holds the reason.
bool TZarnRepo::UpdatePackageIndex(bool force, std::string& message, bool& updated) {
  std::lock_guard g(lock_);
  SynLog(sllDebug, FormatStr("UpdatePackageIndex %", force));
  updated = false;
  message.clear();
  bool result = false;
  std::string repoUrl = GetRepoURL();
  if (repoUrl.empty()) {
    message = "No repo_url. Can't update";
    return false;
  }
  bool download = force;
  if (!download) {
    try {
      download = NeedUpdate();
    } catch (const std::exception& e) {
      message = FormatStr("Unable to check Packages date on repo %: %", UrlForDisplay(repoUrl), e.what());
      return false;
    }
  }
  // Declared outside the try block, so the lock is held until the function returns, after the
  // in-memory forms have been cleared.
  std::unique_ptr<TUpdateLock> fileLock;
  try {
    std::string root = GetLocalRootPath();
    fs::create_directories(root);
    if (download) {
      std::string url = PackagesIndexURL(), local = LocalPackagesIndexFileName();
      SynLog(sllDebug, FormatStr("Get Packages index from Repo % into %", UrlForDisplay(url), local));
      // The date before the download is kept so that, after a failure, an archive delivered by
      // another process can be told from the old one.
      int64_t before = 0, after = 0;
      bool had = FileMtime(local, before);
      try {
        DoDownload(url, local, "", true, false, MaxDownloadBytes);
      } catch (const EZarnUserCanceled&) {
        throw;
      } catch (const std::exception& e) {
        // Another writer may have finished between our failure and the wait: its
        // archive is there then.
        bool waited = WaitForOtherDownload();
        // An archive that is new, or whose date changed from before, counts as delivered even
        // though this download failed.
        bool delivered = FileMtime(local, after) && (!had || after != before);
        if (!waited && !delivered) {
          message = e.what();
          return false;
        }
      }
    }
    // This runs without a download too, so an archive that was fetched earlier but never unpacked
    // is picked up here.
    if (!UnpackNeeded()) {
      message = "No need to update";
      return true;
    }
    fileLock = std::make_unique<TUpdateLock>(JoinPath({root, "update.lock"}));
    if (!fileLock->Take(1000)) {
      // The holder of the lock may have finished the unpacking during the wait; then there is no
      // error to report.
      if (UnpackNeeded()) {
        message = FormatStr(
            "Unable to lock repo dir to unzip Packages when updating repository % : Update in progress in "
            "another process or thread",
            UrlForDisplay(repoUrl));
        return false;
      }
      message = "No need to update";
      return true;
    }
    // Another process may have unpacked while we waited for the lock.
    if (!UnpackNeeded()) {
      message = "No need to update";
      return true;
    }
    Unpack();
    result = true;
    // The loaded forms still describe the old index. Dropping them makes the next LoadedForm parse
    // the new one.
    ClearCache();
  } catch (const EZarnUserCanceled&) {
    throw;
  } catch (const std::exception& e) {
    SynLog(sllError, FormatStr("Unable to UpdatePackageIndex: %", e.what()));
    message = e.what();
    result = false;
  }
  return result;
}

bool TZarnRepo::Update(bool force, std::string* message) {
  std::lock_guard g(lock_);
  SynLog(sllDebug, FormatStr("Update % force=%", UrlForDisplay(GetRepoURL()), force));
  std::string local;
  bool updated = false;
  return UpdatePackageIndex(force, message ? *message : local, updated);
}

// ---- Parse and trust filter

void TZarnRepo::ParseIndex(bool doc) {
  std::lock_guard g(lock_);
  SynLog(sllDebug, doc ? "ReadAndParsePackagesIndexDV" : "ReadAndParsePackagesIndex");
  TForm& form = doc ? doc_ : list_;
  // The form is emptied first and gets its source only at the end. If parsing throws, it stays
  // unloaded and the next access tries again.
  form.Reset();
  std::shared_ptr<IProgressNotification> step;
  if (progress_) step = progress_->NewStep("Parsing Packages index", "Parsing Packages index", -1);
  auto ix = TPackagesIndex::ParseFile(
      PackagesContentIndexFileName(),
      doc ? TPackagesIndex::TLineEnds::LfOnly : TPackagesIndex::TLineEnds::CrOrLf, GetName(), GetRepoURL(),
      UserLanguageCode(), step.get(), MaxDownloadBytes);
  // Without a signers store no entry is filtered and none gets a trust mark.
  IX509StorePtr store = GetSignersStore();
  if (store) {
    if (step) step->Progress("Filtering Packages index", 0, static_cast<int64_t>(ix->Count()));
    // One verdict per fingerprint for the whole parse: the store does not change meanwhile.
    std::unordered_map<std::string_view, bool> verdicts;
    std::vector<uint8_t> keep(ix->Count());
    // UINT32_MAX means that the index has no such key. Each fingerprint is then empty, and an
    // empty fingerprint is never trusted.
    uint32_t fpKey = ix->KeyId("signer_fingerprint");
    size_t every = doc ? 1000 : 200;
    std::string_view lastFp;
    bool lastTrusted = false, haveLast = false;
    for (size_t i = 0; i < ix->Count(); ++i) {
      if (step && i % every == 0) step->UpdateProgress(static_cast<int64_t>(i), -1);
      std::string_view fp;
      if (fpKey != UINT32_MAX) ix->GetKey(i, fpKey, fp);
      // Neighbouring entries with the same signer reuse the last verdict without a map lookup; a
      // certificate is looked up once per distinct fingerprint.
      if (!haveLast || fp != lastFp) {
        auto it = verdicts.find(fp);
        if (it == verdicts.end()) {
          bool trusted = false;
          if (!fp.empty()) {
            if (IX509CertificatePtr cert = store->GetCertificateByFingerprint(std::string(fp))) {
              std::string reason;
              IX509CertificatePtr found;
              trusted = store->IsTrustedCertificate({cert}, reason, found, !doc);
            }
          }
          it = verdicts.emplace(fp, trusted).first;
        }
        lastFp = fp;
        lastTrusted = it->second;
        haveLast = true;
      }
      if (!doc) ix->SetTrust(i, lastTrusted ? TIndexTrust::Trusted : TIndexTrust::Untrusted);
      // The list form may keep untrusted entries, already marked as such, if
      // keepUntrustedPackages_ is set; the doc form drops them in every case.
      keep[i] = lastTrusted || (!doc && keepUntrustedPackages_);
    }
    // Filtering waits until the loop is over, because keep is indexed by the positions before any
    // entry is removed.
    ix->Filter([&](size_t i) { return keep[i] != 0; });
  }
  if (step) step->Finish();
  form.source = ix;
}

void TZarnRepo::ReadAndParsePackagesIndex() { ParseIndex(false); }
void TZarnRepo::ReadAndParsePackagesIndexDV() { ParseIndex(true); }

TZarnRepo::TForm& TZarnRepo::LoadedForm(bool doc) {
  std::lock_guard g(lock_);
  TForm& form = doc ? doc_ : list_;
  // A loaded form is returned without asking the server again; it stays until something resets it.
  if (form.source) return form;
  std::string message;
  bool updated = false;
  // This call may run ClearCache, which resets both forms, so parsing has to come after it. The
  // reference stays valid because the form is a member.
  if (!UpdatePackageIndex(false, message, updated))
    throw EZarnException(FormatStr("Unable to get Packages index for repo %: %", UrlForDisplay(GetRepoURL()), message));
  ParseIndex(doc);
  return form;
}

// The JSON array is built on the first call and reused until the form is reset. A caller that
// keeps the shared pointer keeps its array even after ClearCache.
std::shared_ptr<Json> TZarnRepo::GetPackages() {
  std::lock_guard g(lock_);
  TForm& f = LoadedForm(false);
  if (!f.json) {
    auto all = std::make_shared<Json>(Json::array());
    for (size_t i = 0; i < f.source->Count(); ++i) all->push_back(f.source->EntryJson(i));
    f.json = all;
  }
  return f.json;
}

// The reference points into the form, so it ends with the next reset of the doc form, for example
// by ClearCache, SetPackagesDV or a new parse.
const Json& TZarnRepo::GetPackagesDV() {
  std::lock_guard g(lock_);
  TForm& f = LoadedForm(true);
  if (!f.json) {
    auto all = std::make_shared<Json>(Json::array());
    for (size_t i = 0; i < f.source->Count(); ++i) all->push_back(f.source->EntryJson(i));
    f.json = all;
  }
  return *f.json;
}

void TZarnRepo::SetPackages(std::shared_ptr<Json> value) {
  std::lock_guard g(lock_);
  list_.Reset();
  // A null value only empties the form, so the next access loads the index from the repository
  // again.
  if (!value) return;
  // The form shares the caller's array instead of copying it, so later changes by the caller show
  // up in GetPackages.
  list_.given = value;
  list_.json = value;
  list_.source = std::make_shared<TJsonIndexSource>(*value);
}

void TZarnRepo::SetPackagesDV(const Json* value) {
  std::lock_guard g(lock_);
  doc_.Reset();
  // The value is copied here. Null or a non-array becomes an empty array, which counts as loaded,
  // so no index is fetched for it.
  auto copy = std::make_shared<Json>(value && value->is_array() ? *value : Json::array());
  doc_.given = copy;
  doc_.json = copy;
  doc_.source = std::make_shared<TJsonIndexSource>(*copy);
}

void TZarnRepo::ClearCache() {
  std::lock_guard g(lock_);
  signersStore_.reset();
  list_.Reset();
  doc_.Reset();
}

void TZarnRepo::PurgeObsoletePackageFiles() {
  std::lock_guard g(lock_);
  // Without a loaded list no name would be known and every package file would look obsolete, so
  // nothing is deleted.
  if (!list_.source || !FileExists(LocalPackagesIndexFileName())) return;
  std::set<std::string> names;
  for (size_t i = 0; i < list_.source->Count(); ++i) {
    std::string_view f = list_.source->Text(i, "filename");
    names.emplace(f);
    // DownloadPackageDV stores files under the SafeFileName form, so both spellings must protect a
    // file. Entries that the trust filter removed protect nothing.
    names.emplace(SafeFileName(f));
  }
  std::string root = GetLocalRootPath();
  for (const auto& file : FindFiles(root, "*.zarn", false, faAnyFile & ~faDirectory, false)) {
    if (names.count(file)) continue;
    std::string path = JoinPath({root, file});
    if (FileExists(path)) platform::RemoveFile(path);
  }
}

// ---- Downloads

TZarnWgetOptions TZarnRepo::WgetOptions() {
  TZarnWgetOptions o;
  o.Proxy = httpProxy_;
  o.UserAgent = DefaultUserAgent();
  o.VerifyCert = serverCABundle_;
  // The options hold a plain pointer to the session, so they must not outlive this object's
  // session_.
  o.Session = session_.get();
  o.ClientCertificatePath = clientCertificatePath_;
  o.ClientPrivateKeyPath = clientPrivateKeyPath_;
  o.TimeoutMs = defaultTimeOutMS_;
  o.OnGetPrivateKeyPassword = onGetPrivateKeyPassword_;
  o.OnAuthorize = onAuthorize_;
  return o;
}

std::string TZarnRepo::ResolveUrl(const std::string& path, bool* foreignHost) {
  TUrlParts parts;
  if (foreignHost) *foreignHost = false;
  std::string repoUrl = GetRepoURL();
  if (IsAbsoluteUrl(path, parts)) {
    TUrlParts repo;
    // Only the server part is compared. DownloadFile uses the flag to leave out the client
    // certificate for another server.
    if (foreignHost && ParseUrlParts(repoUrl, repo) && repo.server != parts.server) *foreignHost = true;
    return path;
  }
  std::string url = JoinUrl({repoUrl, path});
  if (!ParseUrlParts(url, parts))
    throw EZarnException("Unable to download file from " + UrlForDisplay(url) + ": bad URL");
  return url;
}

// Common path of all downloads to a file. fileName is both input and output: ZarnWget may change
// the target, and the caller gets the final path. A maxBytes of 0 sets no limit.
void TZarnRepo::DoDownload(const std::string& url, std::string& fileName, const std::string& expectedHash,
                           bool sendClientCertificate, bool usePeerCache, int64_t maxBytes) {
  std::string folder = fs::path(fileName).parent_path().string();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !DirExists(folder)) throw EZarnException(FormatStr("Unable to create folder %", folder));
  }
  TZarnWgetOptions o = WgetOptions();
  o.ExpectedHash = expectedHash;
  o.MaxBytes = maxBytes;
  if (!sendClientCertificate) o.ClientCertificatePath = o.ClientPrivateKeyPath = "";
  // Held for the whole transfer: freeing the peer cache meanwhile cannot pull it away.
  std::shared_ptr<TZarnMGetProcess> mget = usePeerCache ? CurrentMGetProcess() : nullptr;
  o.MGet = mget.get();
  if (progress_) o.Notification = progress_->NewStep("Downloading " + UrlForDisplay(url), "", -1);
  // ZarnWget works on a copy, so an exception leaves the caller's file name unchanged.
  std::string target = fileName;
  bool ok = false;
  const std::string failed =
      "Unable to download file from " + UrlForDisplay(url) + " into " + fileName;
  try {
    ok = ZarnWget(url, target, o);
  } catch (const EZarnUserCanceled&) {
    throw;
  } catch (const EHTTPException&) {
    throw;
  } catch (const std::exception& e) {
    std::string what = e.what();
    // The cause is recognised by the wording of the exception, so these two texts must stay in
    // step with the messages of ZarnWget.
    if (maxBytes > 0 && what.find(FormatStr("more than % bytes", maxBytes)) != std::string::npos)
      throw EZarnException(FormatStr("Download of % stopped: more than % bytes", UrlForDisplay(url), maxBytes));
    if (what.find(": hash mismatch, expected") != std::string::npos) throw EZarnException(failed);
    throw;
  }
  fileName = target;
  if (!ok) throw EZarnException(failed);
}

void TZarnRepo::DownloadFile(const std::string& url, const std::string& target, std::string& fileName,
                             const std::string& expectedHash) {
  std::lock_guard g(lock_);
  bool foreign = false;
  std::string full = ResolveUrl(url, &foreign);
  if (!target.empty()) {
    fileName = target;
  } else {
    // Without a target, the part after the last slash names the file: "docs/readme.txt" is stored
    // as "readme.txt" in the repository root.
    size_t slash = full.rfind('/');
    fileName = JoinPath({GetLocalRootPath(), SafeFileName(slash == std::string::npos ? full : full.substr(slash + 1))});
  }
  DoDownload(full, fileName, expectedHash, !foreign, true, 0);
}

void TZarnRepo::DownloadPackage(const Json& entry, std::string& localFileName) {
  SynLog(sllDebug, "DownloadPackage");
  DownloadPackageDV(entry, localFileName);
}

void TZarnRepo::DownloadPackageDV(const Json& entry, std::string& localFileName) {
  std::lock_guard g(lock_);
  TJsonIndexSource s(entry);
  std::string root = GetLocalRootPath();
  fs::create_directories(root);
  std::string filename(s.Text(0, "filename"));
  localFileName = JoinPath({root, SafeFileName(filename)});
  std::string repoUrl = GetRepoURL();
  // The name is one path segment of the URL: "?", "#" or "../" cannot change the request.
  std::string url = (s.Text(0, "section") == "host" && GetName() != "zarn-host" && EndsWith(repoUrl, "/zarn"))
                        ? repoUrl + "-host/" + PercentEncode(filename)
                        : repoUrl + "/" + PercentEncode(filename);
  int64_t size = 0;
  // The size may be a number or a text, and text that is no number gives 0. The key is tested
  // first because reading a missing one from a const object is undefined.
  if (const Json* j = entry.is_object() && entry.contains("size") ? &entry["size"] : nullptr) {
    if (j->is_number_integer()) size = j->get<int64_t>();
    else if (j->is_string()) size = std::atoll(j->get_ref<const std::string&>().c_str());
  }
  TUrlParts parts;
  if (!ParseUrlParts(url, parts)) throw EZarnException("Unable to download file from " + UrlForDisplay(url) + ": bad URL");
  // The entry's size becomes the download limit: with 5000, the transfer may not exceed 5000
  // bytes. A missing or negative size means no limit.
  DoDownload(url, localFileName, std::string(s.Text(0, "md5sum")), true, true, size > 0 ? size : 0);
  if (!FileExists(localFileName)) throw EZarnException("Unable to download " + UrlForDisplay(url));
  SynLog(sllDebug, FormatStr("package from % stored in file %", UrlForDisplay(url), localFileName));
}

void TZarnRepo::DownloadHostPackage(const std::string& uuid, const std::string& target, std::string& fileName) {
  std::lock_guard g(lock_);
  // The URL is built before the UUID is checked because the error message shows it; no request is
  // sent until the check has passed.
  std::string url = JoinUrl({GetRepoURL() + "-host", uuid + ".zarn"});
  // The UUID goes into a local path and the URL: only a plain name may.
  if (uuid.empty() || uuid != SafeFileName(uuid) || uuid.find('/') != std::string::npos)
    throw EZarnException("Unable to download file from " + UrlForDisplay(url) + ": bad URL");
  fileName = target.empty() ? JoinPath({GetLocalRootPath(), uuid + ".zarn"}) : target;
  DoDownload(url, fileName, "", true, false, MaxDownloadBytes);
}

std::string TZarnRepo::HttpGetText(const std::string& path) {
  std::lock_guard g(lock_);
  std::string url = ResolveUrl(path, nullptr);
  THttpResponse r = HttpGetRequest(url, httpProxy_, "GET", DefaultUserAgent(), serverCABundle_, session_.get(),
                                   clientCertificatePath_, clientPrivateKeyPath_, defaultTimeOutMS_);
  return r.Content;
}

void TZarnRepo::HttpHead(const std::string& path, THttpResponse& response) {
  std::lock_guard g(lock_);
  std::string url = ResolveUrl(path, nullptr);
  // HEAD has its own timeout, separate from the one that HttpGetText uses.
  response = HttpGetRequest(url, httpProxy_, "HEAD", DefaultUserAgent(), serverCABundle_, session_.get(),
                            clientCertificatePath_, clientPrivateKeyPath_, defaultHeadTimeOutMS_);
}

// Returns 0 when the date cannot be found, whether the URL is bad, the request fails or the header
// is unusable. Only a cancel by the user gets through as an exception.
TDateTime TZarnRepo::GetRemoteFileDate(const std::string& path) {
  std::lock_guard g(lock_);
  try {
    std::string url = ResolveUrl(path, nullptr);
    THttpResponse r;
    if (!ZarnWget_Try(url, r, WgetOptions())) return 0;
    int64_t t = ParseHttpDate(HttpResponseHeader(r, "Last-Modified"));
    return t < 0 ? 0 : UnixToDateTime(static_cast<double>(t));
  } catch (const EZarnUserCanceled&) {
    throw;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace zarn
