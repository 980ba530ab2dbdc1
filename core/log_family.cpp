#include "core/log_family.h"

#include <zip.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <new>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/c_runtime.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/process_id.h"
#include "platform/process_info.h"
#include "platform/terminal.h"

namespace zarn {

namespace {

using Clock = std::chrono::steady_clock;

// Lines are written when this much is buffered, whatever the flush time-out.
constexpr size_t kBufferLimit = 64 * 1024;

constexpr const char* kLevelNames[kSynLogLevelCount] = {
    "     ", "info",  "debug", "trace", "warn",  "ERROR", " +   ", " -   ", "OSERR", "EXC",
    "EXCOS", "mem",   "stack", "fail",  "SQL",   "cache", "res",   "DB",    "http",  "clnt",
    "srvr",  "call",  "ret",   "auth",  "cust1", "cust2", "cust3", "cust4", "rotat", "dddER",
    "dddIN", "mon"};

std::mutex& HeaderMutex() {
  static std::mutex m;
  return m;
}
std::string& HeaderText() {
  static std::string h;
  return h;
}

bool Exists(const std::string& path) {
  platform::FileStatus st;
  return platform::GetFileStatus(path, st);
}

std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

std::string LocalStamp(time_t t, const char* format) {
  struct tm tm {};
  platform::LocalTime(t, tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// "YYYY-MM-DD hh:mm:ss.zzz ", the seconds part cached per thread.
void AppendTimestamp(std::string& line) {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  thread_local time_t cachedSecs = -1;
  thread_local std::string cached;
  if (secs != cachedSecs) {
    cached = LocalStamp(secs, "%Y-%m-%d %H:%M:%S");
    cachedSecs = secs;
  }
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d ", static_cast<int>(ms % 1000));
  line += cached;
  line += frac;
}

int ThreadNumber() {
  static std::atomic<int> counter{0};
  thread_local int number = ++counter;
  return number;
}

// Adds a rotated-out file to the monthly archive of its family. The entry name
// carries the file's time, so the pushed-out files of a month stay apart.
bool ArchiveFile(const std::string& file, const std::string& archiveFolder, const std::string& name) {
  platform::FileStatus st;
  if (!platform::GetFileStatus(file, st)) return false;
  std::string folder = WithSlash(archiveFolder);
  if (!folder.empty()) platform::ForceDirectories(folder);
  std::string zipPath = folder + name + "-" + LocalStamp(static_cast<time_t>(st.modifiedNs / 1000000000), "%Y-%m") + ".zip";
  int err = 0;
  zip_t* za = zip_open(zipPath.c_str(), ZIP_CREATE, &err);
  if (!za) return false;
  std::string stem = name + "-" + LocalStamp(static_cast<time_t>(st.modifiedNs / 1000000000), "%Y%m%d-%H%M%S");
  std::string entry = stem + ".log";
  for (int i = 2; zip_name_locate(za, entry.c_str(), 0) >= 0; ++i)
    entry = stem + "-" + std::to_string(i) + ".log";
  zip_source_t* src = zip_source_file(za, file.c_str(), 0, -1);
  if (!src) {
    zip_discard(za);
    return false;
  }
  zip_int64_t idx = zip_file_add(za, entry.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);
    zip_discard(za);
    return false;
  }
  zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 6);
  if (zip_close(za) != 0) {
    zip_discard(za);
    return false;
  }
  return true;
}

}  // namespace

const char* SynLogLevelName(TSynLogLevel level) {
  return level < kSynLogLevelCount ? kLevelNames[level] : "?";
}

// ---- The flush thread

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<TSynLogFamily>, std::less<>> families;
};

Registry& Families() {
  static auto* r = new Registry;  // never destroyed: logging closes last, at exit
  return *r;
}

}  // namespace


struct LogFlusher {
  std::mutex mu;
  std::condition_variable cv;
  std::thread thread;
  int64_t owner = 0;
  bool stop = false;
  // In a forked child no thread is started (the child may be about to exec, and
  // threads after a fork are fragile): each event is written at once instead.
  std::atomic<bool> forkedChild{false};
  std::set<TSynLogFamily*> families;

  // Lock order: the flusher's lock, then a family's; never the other way round.
  void Start(TSynLogFamily* family);
  void Remove(TSynLogFamily* family);
  void Stop();
  void Run();

  // A fork keeps only the forking thread: the logging locks are taken around it,
  // so the child finds them free and every buffer whole.
  static std::vector<TSynLogFamily*> AllFamilies();
  static void ForkPrepare();
  static void ForkParent();
  static void ForkChild();

  // A thread object inherited through fork has no thread behind it: neither join
  // nor detach applies, so the object is overwritten without being destroyed.
  void ForgetForkedThread() {
    if (thread.joinable() && owner != platform::CurrentProcessId()) new (&thread) std::thread();
  }
};

LogFlusher& Flusher() {
  static auto* f = new LogFlusher;  // lives until exit: families log until the very end
  return *f;
}

struct TSynLogFamily::Impl {
  mutable std::mutex mu;
  TSynLogSettings s;
  std::atomic<uint64_t> levelBits{0};
  std::atomic<uint64_t> echoBits{0};
  std::atomic<bool> identified{false};
  platform::File file;
  uint64_t size = 0;
  std::string buffer;
  Clock::time_point firstPending;
  std::set<std::string> truncated;  // files already overwritten in this run
  int64_t pid = platform::CurrentProcessId();  // process whose lines the buffer holds
  bool headerDue = false;             // a file was opened: the header goes first

  std::string BaseLocked() const { return WithSlash(s.DestinationPath) + s.CustomFileName; }
  std::string PathLocked() const { return BaseLocked() + ".log"; }

  bool OpenLocked(TSynLogFamily* self, bool fresh);
  void CloseLocked();
  void RotateLocked(TSynLogFamily* self);
  void WriteOutLocked(TSynLogFamily* self);
};

bool TSynLogFamily::Impl::OpenLocked(TSynLogFamily* self, bool fresh) {
  if (file) return true;
  if (s.CustomFileName.empty()) return false;
  if (!s.DestinationPath.empty()) platform::ForceDirectories(s.DestinationPath);
  std::string path = PathLocked();
  // Overwrite means once per run, not at every reopening after a flush or close.
  bool truncate = fresh || (s.FileExistsAction == acOverwrite && truncated.insert(path).second);
  file = platform::File::Open(path, platform::OpenMode::kAppend);
  if (!file) return false;
  if (truncate) file.Truncate(0);
  int64_t length = file.Size();
  size = length > 0 ? static_cast<uint64_t>(length) : 0;
  headerDue = true;
  return true;
}

void TSynLogFamily::Impl::CloseLocked() {
  file.Close();
  size = 0;
}

void TSynLogFamily::Impl::RotateLocked(TSynLogFamily* self) {
  CloseLocked();
  std::string base = BaseLocked();
  auto numbered = [&](int i) { return base + "." + std::to_string(i) + ".log"; };
  std::string last = numbered(s.RotateFileCount);
  if (Exists(last)) {
    ArchiveFile(last, s.ArchivePath.empty() ? s.DestinationPath : s.ArchivePath, s.CustomFileName);
    platform::RemoveFile(last);
  }
  for (int i = s.RotateFileCount - 1; i >= 1; --i)
    if (Exists(numbered(i))) platform::RenamePath(numbered(i), numbered(i + 1));
  // Truncates only a file that really moved away.
  bool moved = platform::RenamePath(PathLocked(), numbered(1));
  OpenLocked(self, moved);
}

void TSynLogFamily::Impl::WriteOutLocked(TSynLogFamily* self) {
  if (pid != platform::CurrentProcessId()) {
    buffer.clear();
    pid = platform::CurrentProcessId();
  }
  if (buffer.empty()) return;
  if (!OpenLocked(self, false)) {
    buffer.clear();  // nowhere to write: do not grow without bound
    return;
  }
  uint64_t limit = static_cast<uint64_t>(s.RotateFileSizeKB) * 1024;
  if (s.RotateFileCount > 0 && limit > 0 && size > 0 && size + buffer.size() > limit) {
    RotateLocked(self);
    if (!file) {
      buffer.clear();
      return;
    }
  }
  if (headerDue) {
    headerDue = false;
    std::string header;
    {
      std::lock_guard<std::mutex> lock(HeaderMutex());
      header = HeaderText();
    }
    if (!header.empty()) {
      std::string line;
      AppendTimestamp(line);
      line += std::string(kLevelNames[sllNewRun]) + " " + header + "\n";
      buffer.insert(0, line);
    }
  }
  if (file.WriteAll(buffer)) size += buffer.size();
  buffer.clear();
}

void LogFlusher::Start(TSynLogFamily* family) {
  std::lock_guard<std::mutex> lock(mu);
  families.insert(family);
  if (forkedChild || (thread.joinable() && owner == platform::CurrentProcessId())) return;
  static bool atExitSet = false;
  if (!atExitSet) {
    atExitSet = true;
    std::atexit(CloseLogs);
    platform::AddForkHandlers(ForkPrepare, ForkParent, ForkChild);
  }
  ForgetForkedThread();
  stop = false;
  owner = platform::CurrentProcessId();
  thread = std::thread([this] { Run(); });
}

// Called with the registry's and the flusher's locks held, or before any fork.
std::vector<TSynLogFamily*> LogFlusher::AllFamilies() {
  std::set<TSynLogFamily*> all(Flusher().families.begin(), Flusher().families.end());
  for (auto& [name, f] : Families().families) all.insert(f.get());
  return {all.begin(), all.end()};
}

void LogFlusher::ForkPrepare() {
  Families().mu.lock();
  Flusher().mu.lock();
  for (auto* f : AllFamilies()) f->impl_->mu.lock();
}

void LogFlusher::ForkParent() {
  for (auto* f : AllFamilies()) f->impl_->mu.unlock();
  Flusher().mu.unlock();
  Families().mu.unlock();
}

void LogFlusher::ForkChild() {
  ForkParent();
  LogFlusher& f = Flusher();
  f.ForgetForkedThread();
  new (&f.cv) std::condition_variable();  // its waiter stayed in the parent
  f.forkedChild = true;
}

void LogFlusher::Remove(TSynLogFamily* family) {
  std::lock_guard<std::mutex> lock(mu);
  families.erase(family);
}

void LogFlusher::Stop() {
  std::unique_lock<std::mutex> lock(mu);
  if (!thread.joinable()) return;
  if (owner != platform::CurrentProcessId()) {
    ForgetForkedThread();
    return;
  }
  stop = true;
  cv.notify_all();
  lock.unlock();
  thread.join();
}

void LogFlusher::Run() {
  std::unique_lock<std::mutex> lock(mu);
  while (!stop) {
    cv.wait_for(lock, std::chrono::milliseconds(250));
    if (stop) break;
    auto now = Clock::now();
    for (auto* f : families) {
      std::lock_guard<std::mutex> fl(f->impl_->mu);
      auto& impl = *f->impl_;
      if (impl.buffer.empty() || impl.s.AutoFlushTimeOut <= 0) continue;
      if (now - impl.firstPending >= std::chrono::seconds(impl.s.AutoFlushTimeOut)) impl.WriteOutLocked(f);
    }
  }
}

// ---- Families

TSynLogFamily::TSynLogFamily(std::string className)
    : className_(std::move(className)), impl_(std::make_unique<Impl>()) {}

TSynLogFamily::~TSynLogFamily() {
  Flusher().Remove(this);
  Close();
}

TSynLogSettings TSynLogFamily::Settings() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->s;
}

void TSynLogFamily::Apply(const TSynLogSettings& settings) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto& impl = *impl_;
  if (WithSlash(settings.DestinationPath) + settings.CustomFileName + ".log" != impl.PathLocked()) {
    impl.WriteOutLocked(this);  // what was logged so far goes to the old file
    impl.CloseLocked();
  }
  impl.s = settings;
  impl.levelBits = settings.Level.Bits();
  impl.echoBits = settings.EchoToConsole.Bits();
  impl.identified = settings.PerThreadLog == ptIdentifiedInOneFile;
}

bool TSynLogFamily::Enabled(TSynLogLevel level) const {
  return (impl_->levelBits.load(std::memory_order_relaxed) >> level) & 1;
}

void TSynLogFamily::Log(TSynLogLevel level, std::string_view text) {
  if (!Enabled(level)) return;
  bool echo = (impl_->echoBits.load(std::memory_order_relaxed) >> level) & 1;
  std::string line;
  line.reserve(text.size() + 40);
  AppendTimestamp(line);
  if (impl_->identified.load(std::memory_order_relaxed)) {
    char tid[16];
    std::snprintf(tid, sizeof tid, "T%02d ", ThreadNumber());
    line += tid;
  }
  std::string_view name = SynLogLevelName(level);
  line += name;
  line.append(name.size() < 5 ? 5 - name.size() : 0, ' ');
  line += ' ';
  for (char c : text) line += (c == '\r' || c == '\n') ? ' ' : c;
  line += '\n';
  if (echo) platform::WriteToStdStream(platform::StdStream::kError, line);
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto& impl = *impl_;
    if (impl.pid != platform::CurrentProcessId()) {
      impl.buffer.clear();  // a forked child: the parent writes the lines it buffered
      impl.pid = platform::CurrentProcessId();
    }
    if (impl.buffer.empty()) {
      impl.firstPending = Clock::now();
      first = true;
    }
    impl.buffer += line;
    if (impl.buffer.size() >= kBufferLimit || Flusher().forkedChild) impl.WriteOutLocked(this);
  }
  if (first) Flusher().Start(this);  // outside the family's lock, see LogFlusher
}

void TSynLogFamily::Flush() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->WriteOutLocked(this);
}

void TSynLogFamily::Close() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->WriteOutLocked(this);
  impl_->CloseLocked();
}

std::string TSynLogFamily::FileName() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->PathLocked();
}

TSynLogFamily& SynLogFamily(std::string_view className) {
  auto& r = Families();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.families.find(className);
  if (it == r.families.end())
    it = r.families.emplace(std::string(className), std::make_unique<TSynLogFamily>(std::string(className)))
             .first;
  return *it->second;
}

TSynLogFamily& MainLogFamily() {
  static TSynLogFamily& main = SynLogFamily("TSynLog");
  return main;
}

void SynLog(TSynLogLevel level, std::string_view text) { MainLogFamily().Log(level, text); }

void CloseLogs() {
  Flusher().Stop();
  std::vector<TSynLogFamily*> list;
  {
    auto& r = Families();
    std::lock_guard<std::mutex> lock(r.mu);
    for (auto& [name, f] : r.families) list.push_back(f.get());
  }
  for (auto* f : list) f->Close();
}

void SetLogFileHeader(std::string header) {
  std::lock_guard<std::mutex> lock(HeaderMutex());
  HeaderText() = std::move(header);
}

}  // namespace zarn
