#include "core/safe_unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/safe_file_name.h"
#include "core/zip_member_reader.h"

namespace zarn {

namespace fs = std::filesystem;

namespace {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

ZipPtr Open(const std::string& zipFile, const std::string* bytes) {
  zip_t* za = nullptr;
  if (bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(bytes->data(), bytes->size(), 0, &error);
    if (src) {
      za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
      if (!za) zip_source_free(src);
    }
    zip_error_fini(&error);
  } else {
    int err = 0;
    za = zip_open(zipFile.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  }
  if (!za) throw EZipExtractError(zipFile, "not a readable zip archive");
  return ZipPtr(za);
}

bool IsLinkMember(zip_t* za, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0) return false;
  // Unix mode bits are in the upper half whatever host the archive claims.
  zip_uint32_t mode = attr >> 16;
  return (mode & S_IFMT) == S_IFLNK;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::vector<std::string> Segments(const std::string& rel) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= rel.size()) {
    size_t next = rel.find('/', pos);
    if (next == std::string::npos) next = rel.size();
    if (next > pos) out.push_back(rel.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

// Opens (creating when asked) each folder below `root` without following links.
Fd OpenDirChain(int root, const std::vector<std::string>& parts, size_t count, bool create) {
  Fd cur(dup(root));
  for (size_t i = 0; i < count; ++i) {
    if (create && mkdirat(cur.fd, parts[i].c_str(), 0755) != 0 && errno != EEXIST) return Fd();
    Fd next(openat(cur.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return Fd();
    cur = std::move(next);
  }
  return cur;
}

uint64_t FreeSpace(const std::string& folder) {
  fs::path p = fs::absolute(folder);
  std::error_code ec;
  while (!p.empty() && !fs::exists(p, ec)) p = p.parent_path();
  struct statvfs sv{};
  if (statvfs(p.c_str(), &sv) != 0) return UINT64_MAX;
  return static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
}

}  // namespace

bool IsSafeZipMemberName(const std::string& name) {
  if (name.empty() || !IsSafeFileName(name)) return false;
  // A "." segment names the folder itself: nothing can be written there.
  std::string rel = name;
  std::replace(rel.begin(), rel.end(), '\\', '/');
  size_t pos = 0;
  while (pos <= rel.size()) {
    size_t next = rel.find('/', pos);
    if (next == std::string::npos) next = rel.size();
    if (rel.compare(pos, next - pos, ".") == 0) return false;
    pos = next + 1;
  }
  return true;
}

std::vector<std::string> SafeUnzip(const std::string& zipFile, const std::string& folder,
                                   const TSafeUnzipOptions& options) {
  ZipPtr za = Open(zipFile, options.bytes);
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  struct Member {
    std::string name, rel;
    bool dir = false;
    uint64_t size = 0;
  };
  std::vector<Member> members;
  std::set<std::string> seen;
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto ui = static_cast<zip_uint64_t>(i);
    const char* n = zip_get_name(za.get(), ui, ZIP_FL_ENC_RAW);
    Member m;
    m.name = n ? n : "";
    if (!n || !IsSafeZipMemberName(m.name) || IsLinkMember(za.get(), ui)) throw EUnsafeZipMember(m.name);
    m.rel = m.name;
    std::replace(m.rel.begin(), m.rel.end(), '\\', '/');
    m.dir = m.rel.back() == '/';
    std::string key = Lower(m.rel);
    while (!key.empty() && key.back() == '/') key.pop_back();
    if (!seen.insert(key).second) throw EUnsafeZipMember(m.name);
    zip_stat_t st;
    if (zip_stat_index(za.get(), ui, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
      throw EZipExtractError(m.name, "unreadable entry");
    m.size = st.size;
    total += st.size;
    members.push_back(std::move(m));
  }
  if (total > FreeSpace(folder))
    throw EZipExtractError(members.empty() ? zipFile : members.front().name, "not enough free space");

  std::error_code ec;
  bool created = !fs::exists(folder, ec);
  auto cleanup = [&] {
    if (created) fs::remove_all(folder, ec);
  };
  try {
    fs::create_directories(folder, ec);
    Fd root(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0) throw EZipExtractError(members.empty() ? folder : members.front().name, "no target folder");
    // Folders first, on one thread, so the writers never race to create them;
    // each is opened once and its descriptor shared by the writers.
    constexpr size_t kKeptFolders = 4096;
    std::map<std::string, Fd> folders;
    for (const auto& m : members) {
      auto parts = Segments(m.rel);
      size_t dirs = m.dir ? parts.size() : parts.size() - 1;
      std::string key;
      for (size_t i = 0; i < dirs; ++i) key += parts[i] + "/";
      if (folders.count(key)) continue;
      Fd fd = OpenDirChain(root.fd, parts, dirs, true);
      if (fd.fd < 0) throw EZipExtractError(m.name, "cannot create folder");
      if (folders.size() < kKeptFolders) folders.emplace(key, std::move(fd));
    }
    std::vector<size_t> files;
    for (size_t i = 0; i < members.size(); ++i)
      if (!members[i].dir) files.push_back(i);
    unsigned n = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    n = static_cast<unsigned>(std::min<size_t>(n, std::max<size_t>(files.size(), 1)));
    std::atomic<size_t> next{0};
    std::mutex errLock;
    std::unique_ptr<EZipExtractError> firstError;
    std::atomic<bool> stop{false};
    // Members are read straight from the file when the central directory can be
    // matched with libzip's view (its checks above stay the judge of names).
    TZipMemberReader raw(zipFile, options.bytes);
    std::vector<TZipEntryLocation> locations;
    bool direct = raw.ReadDirectory(locations) && locations.size() == members.size();
    for (size_t i = 0; direct && i < members.size(); ++i)
      direct = locations[i].name == members[i].name && locations[i].size == members[i].size &&
               (members[i].dir || TZipMemberReader::CanStream(locations[i]));
    auto worker = [&](zip_t* own) {
      std::vector<char> buf(direct ? 0 : 1 << 20);
      for (size_t w; !stop && (w = next++) < files.size();) {
        size_t idx = files[w];
        const Member& m = members[idx];
        std::string why;
        auto parts = Segments(m.rel);
        std::string key;
        for (size_t i = 0; i + 1 < parts.size(); ++i) key += parts[i] + "/";
        auto kept = folders.find(key);
        Fd opened;
        if (kept == folders.end()) opened = OpenDirChain(root.fd, parts, parts.size() - 1, false);
        const Fd& dir = kept == folders.end() ? opened : kept->second;
        std::string leaf = parts.back();
        std::string tmp = "." + leaf + ".part" + std::to_string(idx);
        zip_file_t* zf = dir.fd >= 0 && !direct ? zip_fopen_index(own, idx, 0) : nullptr;
        Fd out;
        if (zf || (direct && dir.fd >= 0))
          out = Fd(openat(dir.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        auto put = [&](const char* data, size_t n) {
          if (options.onData) options.onData(idx, data, n);
          size_t done = 0;
          while (done < n) {
            ssize_t wr = write(out.fd, data + done, n - done);
            if (wr < 0 && errno == EINTR) continue;
            if (wr < 0) return false;
            done += static_cast<size_t>(wr);
          }
          return true;
        };
        if ((!zf && !direct) || out.fd < 0) {
          why = "cannot open";
        } else if (direct) {
          raw.Stream(locations[idx], put, why);
        } else {
          uint64_t written = 0;
          for (;;) {
            zip_int64_t got = zip_fread(zf, buf.data(), buf.size());
            if (got < 0) {
              why = "read or CRC error";
              break;
            }
            if (got == 0) break;
            written += static_cast<uint64_t>(got);
            if (written > m.size) {
              why = "larger than declared";
              break;
            }
            if (!put(buf.data(), static_cast<size_t>(got))) {
              why = "write error";
              break;
            }
          }
          if (why.empty() && written != m.size) why = "size differs from declared";
        }
        if (zf && zip_fclose(zf) != 0 && why.empty()) why = "CRC error";
        if (out.fd >= 0 && close(out.fd) != 0 && why.empty()) why = "write error";
        out.fd = -1;
        // Renaming replaces whatever entry is there instead of writing through it.
        if (why.empty() && renameat(dir.fd, tmp.c_str(), dir.fd, leaf.c_str()) != 0) why = "cannot replace";
        if (!why.empty()) {
          if (dir.fd >= 0) unlinkat(dir.fd, tmp.c_str(), 0);
          std::lock_guard<std::mutex> g(errLock);
          if (!firstError) firstError = std::make_unique<EZipExtractError>(m.name, why);
          stop = true;
          continue;
        }
        if (options.onDone) options.onDone(idx);
      }
    };
    std::vector<ZipPtr> readers;
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < n; ++t) readers.push_back(direct ? ZipPtr() : Open(zipFile, options.bytes));
    for (auto& r : readers) threads.emplace_back(worker, r.get());
    worker(za.get());
    for (auto& t : threads) t.join();
    if (firstError) throw *firstError;
  } catch (...) {
    cleanup();
    throw;
  }
  std::vector<std::string> names;
  for (auto& m : members) names.push_back(m.name);
  return names;
}

}  // namespace zarn
