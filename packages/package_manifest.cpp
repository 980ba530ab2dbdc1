#include "packages/uzarnpackage.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "core/format_str.h"
#include "core/jynstrings.h"
#include "core/zarnutils.h"
#include "core/zip_member_reader.h"
#include "platform/clock.h"
#include "packages/package_internal.h"
#include "packages/package_zip.h"
#include "platform/file.h"

namespace zarn {

namespace fs = std::filesystem;

namespace {

// Per-file progress of the hashing threads: "Hashing file %" with the count of
// files done, at most every 200 ms (the first file at once) and always the last,
// so a package of tens of thousands of files shows it moving without a console
// write per file.
class TManifestProgress {
 public:
  TManifestProgress(IProgressNotification* sink, size_t total) : sink_(sink), total_(total) {}
  // Files found while hashing goes on; the last report then comes from Finish.
  void AddFiles(size_t n) { total_ += n; }
  void FileDone(const std::string& name, bool mayBeLast = true) {
    if (!sink_) return;
    size_t done = ++done_;
    int64_t now = platform::CurrentClock().MonotonicMs();
    std::unique_lock<std::mutex> guard(lock_, std::defer_lock);
    if (mayBeLast && done == total_) guard.lock();  // the last report is never skipped
    else if (!guard.try_lock() || (lastMs_ >= 0 && now - lastMs_ < 200)) return;
    lastMs_ = now;
    sink_->Progress(FormatStr("Hashing file %", name), static_cast<int64_t>(done), static_cast<int64_t>(total_));
  }
  void Finish(const std::string& name) {
    if (!sink_ || done_ == 0) return;
    std::lock_guard<std::mutex> guard(lock_);
    sink_->Progress(FormatStr("Hashing file %", name), static_cast<int64_t>(done_), static_cast<int64_t>(total_));
  }

 private:
  IProgressNotification* sink_;
  std::atomic<size_t> total_;
  std::atomic<size_t> done_{0};
  std::mutex lock_;
  int64_t lastMs_ = -1;
};

}  // namespace
using pkgint::SFmt;

namespace {

bool GlobMatch(std::string_view s, std::string_view p) {
  size_t si = 0, pi = 0, starP = std::string_view::npos, starS = 0;
  auto matchOne = [&](size_t& pj, char c) -> bool {
    // p[pj] is '['; on return pj is past the set, or unchanged when the set is unclosed.
    size_t j = pj + 1;
    bool negate = j < p.size() && p[j] == '!';
    if (negate) ++j;
    bool hit = false;
    size_t first = j;
    while (j < p.size() && (p[j] != ']' || j == first)) {
      if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
        if (c >= p[j] && c <= p[j + 2]) hit = true;
        j += 3;
      } else {
        if (c == p[j]) hit = true;
        ++j;
      }
    }
    if (j >= p.size()) return c == '[' && (++pj, true);
    pj = j + 1;
    return hit != negate;
  };
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      starP = pi++;
      starS = si;
      continue;
    }
    if (pi < p.size()) {
      size_t pj = pi;
      bool ok;
      if (p[pi] == '?') {
        ok = true;
        pj = pi + 1;
      } else if (p[pi] == '[') {
        ok = matchOne(pj, s[si]);
      } else {
        ok = p[pi] == s[si];
        pj = pi + 1;
      }
      if (ok) {
        ++si;
        pi = pj;
        continue;
      }
    }
    if (starP == std::string_view::npos) return false;
    pi = starP + 1;
    si = ++starS;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace

bool MatchesPathMask(std::string_view path, std::string_view mask) { return GlobMatch(path, mask); }

bool IsExcludedPath(std::string_view path, const TStringArray& masks, const TStringArray& names) {
  std::string a(path), b(path);
  std::replace(a.begin(), a.end(), '\\', '/');
  std::replace(b.begin(), b.end(), '/', '\\');
  for (const auto& n : names)
    if (n == a || n == b) return true;
  for (const auto& m : masks)
    if (GlobMatch(a, m) || GlobMatch(b, m)) return true;
  return false;
}

namespace {

// Fetched once: the implicit fetch of EVP_sha256() takes a global lock per call,
// which the threads of BuildManifest then queue on.
const EVP_MD* DigestOf(int algorithm) {
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return algorithm == hfMd5 ? md5 : algorithm == hfSha1 ? sha1 : sha256;
}

using DigestCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

std::string FinalHex(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!EVP_DigestFinal_ex(ctx, md, &len)) return "";
  return HexLower(md, len);
}

// Chunks read once and handed to every digest thread: a ring of slots, each
// refilled only after all threads have hashed what it held.
class ChunkBroadcast {
 public:
  ChunkBroadcast(size_t slots, size_t chunk, size_t readers)
      : buffers_(slots, std::vector<unsigned char>(chunk)), lengths_(slots), consumed_(readers) {}

  // Producer: the slot for chunk `seq`, once every reader is done with its old content.
  std::vector<unsigned char>& SlotToFill(int64_t seq) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return MinConsumed() + Slots() > seq; });
    return buffers_[Index(seq)];
  }
  void Filled(int64_t seq, size_t length) {
    std::lock_guard guard(lock_);
    lengths_[Index(seq)] = length;
    produced_ = seq + 1;
    changed_.notify_all();
  }
  void Close() {
    std::lock_guard guard(lock_);
    closed_ = true;
    changed_.notify_all();
  }

  // Reader `r`: chunk `seq`, or nullptr after the last one.
  const unsigned char* Next(size_t r, int64_t seq, size_t& length) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return produced_ > seq || closed_; });
    if (produced_ <= seq) return nullptr;
    length = lengths_[Index(seq)];
    return buffers_[Index(seq)].data();
  }
  void Done(size_t r, int64_t seq) {
    std::lock_guard guard(lock_);
    consumed_[r] = seq + 1;
    changed_.notify_all();
  }

 private:
  int64_t Slots() const { return static_cast<int64_t>(buffers_.size()); }
  size_t Index(int64_t seq) const { return static_cast<size_t>(seq % Slots()); }
  int64_t MinConsumed() const { return *std::min_element(consumed_.begin(), consumed_.end()); }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::vector<unsigned char>> buffers_;
  std::vector<size_t> lengths_;
  std::vector<int64_t> consumed_;
  int64_t produced_ = 0;
  bool closed_ = false;
};

// A large file with one digest is read on one thread while another hashes the
// chunk before, so the time is that of the digest alone; chunks of 1 MiB stay in
// the cache between the two.
constexpr int64_t kOverlapFrom = 16 << 20;
constexpr size_t kReadChunk = 1 << 20;

// Adds the `size` bytes of an open file to ctx, read into buf (grown to at most
// kReadChunk); false when the file gives fewer.
template <class Report>
bool HashOpenFile(platform::File& file, int64_t size, EVP_MD_CTX* ctx, std::vector<unsigned char>& buf,
                  Report&& report) {
  const size_t chunk = std::min<size_t>(kReadChunk, std::max<int64_t>(size, 1));
  if (buf.size() < chunk) buf.resize(chunk);
  int64_t done = 0;
  while (done < size) {
    report(done);
    int64_t n = file.Read(buf.data(), static_cast<size_t>(std::min<int64_t>(chunk, size - done)));
    if (n <= 0) return false;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
    done += n;
  }
  return true;
}

// SHA-256 of one file after the other with one context and buffer: tens of
// thousands of small files then cost no allocation each, and the heaps of the
// hashing threads do not grow apart. "" when a file cannot be read.
class TFileHasher {
 public:
  std::string Sha256(const std::string& path) {
    platform::File file = platform::File::Open(path, platform::OpenMode::kRead);
    int64_t size = file ? file.Size() : -1;
    if (size < 0 || !ctx_) return "";
    if (size >= kOverlapFrom) return HashFileDigests(path, {hfSha256}, nullptr)[0];
    if (!EVP_DigestInit_ex2(ctx_.get(), DigestOf(hfSha256), nullptr) ||
        !HashOpenFile(file, size, ctx_.get(), buf_, [](int64_t) {}))
      return "";
    return FinalHex(ctx_.get());
  }

 private:
  DigestCtx ctx_{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  std::vector<unsigned char> buf_;
};

}  // namespace

std::vector<std::string> HashFileDigests(const std::string& path, const std::vector<int>& algorithms,
                                         IProgressNotification* progress) {
  const std::vector<std::string> failed(algorithms.size());
  if (path.empty() || algorithms.empty()) return failed;
  platform::File file = platform::File::Open(path, platform::OpenMode::kRead);
  if (!file) return failed;
  int64_t size = file.Size();
  if (size < 0) return failed;
  std::vector<DigestCtx> ctxs;
  for (int algorithm : algorithms) {
    ctxs.emplace_back(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctxs.back() || !EVP_DigestInit_ex2(ctxs.back().get(), DigestOf(algorithm), nullptr))
      return failed;
  }
  if (progress) progress->Progress(FormatStr("Hashing file %", path), 0, size);
  auto last = std::chrono::steady_clock::time_point{};
  auto report = [&](int64_t done) {
    auto now = std::chrono::steady_clock::now();
    if (progress && now - last > std::chrono::milliseconds(500)) {
      progress->UpdateProgress(done, -1);
      last = now;
    }
  };
  // Reads until the size seen at the start; a file cut shorter meanwhile fails.
  auto readChunk = [&](unsigned char* buf, size_t want) { return file.Read(buf, want); };

  if (ctxs.size() == 1 && size < kOverlapFrom) {
    std::vector<unsigned char> buf;
    if (!HashOpenFile(file, size, ctxs[0].get(), buf, report)) return failed;
    return {FinalHex(ctxs[0].get())};
  }

  // Several digests: each on its own thread over the same chunks, so the time is
  // that of the slowest digest rather than their sum.
  const size_t chunk = ctxs.size() == 1 ? 1048576 : std::min<size_t>(4194304, std::max<int64_t>(size, 1));
  ChunkBroadcast chunks(ctxs.size() == 1 ? 6 : 3, chunk, ctxs.size());
  std::vector<std::thread> threads;
  for (size_t r = 0; r < ctxs.size(); ++r)
    threads.emplace_back([&, r] {
      size_t length = 0;
      for (int64_t seq = 0;; ++seq) {
        const unsigned char* data = chunks.Next(r, seq, length);
        if (!data) break;
        EVP_DigestUpdate(ctxs[r].get(), data, length);
        chunks.Done(r, seq);
      }
    });
  bool ok = true;
  int64_t done = 0;
  for (int64_t seq = 0; done < size; ++seq) {
    report(done);
    std::vector<unsigned char>& buf = chunks.SlotToFill(seq);
    int64_t n = readChunk(buf.data(), static_cast<size_t>(std::min<int64_t>(chunk, size - done)));
    if (n <= 0) {
      ok = false;
      break;
    }
    chunks.Filled(seq, static_cast<size_t>(n));
    done += n;
  }
  chunks.Close();
  for (auto& t : threads) t.join();
  if (!ok) return failed;
  std::vector<std::string> digests;
  for (auto& ctx : ctxs) digests.push_back(FinalHex(ctx.get()));
  return digests;
}

std::string HashFile(const std::string& path, int algorithm, IProgressNotification* progress) {
  return HashFileDigests(path, {algorithm}, progress)[0];
}

void SortManifest(Json& manifest) {
  // By reference: a copy per comparison made the sort of a large tree a visible cost.
  std::sort(manifest.begin(), manifest.end(), [](const Json& a, const Json& b) {
    const std::string& pa = a.at(0).get_ref<const std::string&>();
    const std::string& pb = b.at(0).get_ref<const std::string&>();
    if (pa != pb) return pa < pb;
    return a.at(1).get_ref<const std::string&>() < b.at(1).get_ref<const std::string&>();
  });
}

namespace {
void AppendJsonString(std::string& out, const std::string& s, bool asciiOnly) {
  static const char* hex = "0123456789abcdef";
  auto u16 = [&](unsigned v) {
    out += "\\u";
    for (int sh = 12; sh >= 0; sh -= 4) out += hex[(v >> sh) & 15];
  };
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20) {
      u16(c);
    } else if (c < 0x80 || !asciiOnly) {
      out += static_cast<char>(c);
    } else {
      int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (len == 1 || i + len > s.size()) throw EZarnException("Invalid UTF-8 text in manifest");
      unsigned cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
      for (int k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) throw EZarnException("Invalid UTF-8 text in manifest");
        cp = (cp << 6) | (cc & 0x3F);
      }
      i += len - 1;
      if (cp >= 0x10000) {
        cp -= 0x10000;
        u16(0xD800 + (cp >> 10));
        u16(0xDC00 + (cp & 0x3FF));
      } else {
        u16(cp);
      }
    }
  }
  out += '"';
}
}  // namespace

std::string ManifestText(const Json& manifest, bool asciiOnly) {
  std::string out = "[";
  bool first = true;
  for (const auto& e : manifest) {
    if (!first) out += ',';
    first = false;
    out += '[';
    AppendJsonString(out, e.at(0).get<std::string>(), asciiOnly);
    out += ',';
    AppendJsonString(out, e.at(1).get<std::string>(), asciiOnly);
    out += ']';
  }
  return out + "]";
}

namespace {

// The sources walk and the hashing at once, on every core: listing a folder queues
// its subfolders and files as jobs of their own, so hashing starts with the first
// folder listed instead of after the whole walk. The manifest is then put together
// on one thread in the serial walk's order, with its errors raised in that order.
// Folder entries are sorted by name bytes (archives and manifests come out the same
// on every run); directory links are not entered, a link to a file is read as the file.
class TSourcesWalk {
 public:
  TSourcesWalk(std::string root, const TStringArray& masks, const TStringArray& names,
               const TStringArray& forbidden, TManifestProgress& progress)
      : root_(std::move(root)), masks_(masks), names_(names), progress_(progress) {
    for (const auto& f : forbidden) forbidden_.push_back(LowerCase(f));
  }

  // Adds the entries to manifest: [path, sha256], or "" for a folder without a file of its own.
  void Run(Json& manifest, const std::string& requirement) {
    Folder top;
    toList_.push_back(&top);
    unsigned n = std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(), 16));
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < n; ++t) threads.emplace_back([this] { Work(); });
    Work();
    for (auto& t : threads) t.join();
    Refuse(top, requirement);
    size_t first = manifest.size();
    Emit(top, manifest, requirement);
    for (size_t i = manifest.size(); i-- > first;)
      if (!manifest[i][1].get_ref<const std::string&>().empty()) {
        progress_.Finish(manifest[i][0].get<std::string>());
        break;
      }
  }

 private:
  struct Folder;
  struct Entry {
    std::string rel;
    bool dir = false, forbidden = false;
    std::unique_ptr<Folder> sub;  // a folder entered
    std::string hash;             // a file, once hashed ("" when it could not be read)
  };
  struct Folder {
    std::string rel;
    bool unlisted = false;
    std::vector<Entry> entries;
    std::vector<Entry*> files;
    std::atomic<size_t> nextFile{0};  // files are claimed one by one, without the lock
  };

  // Folders are listed first: they bring the work. Then the files of the folder
  // listed first (the top one holds the large files of most packages), several
  // threads on one folder at once.
  void Work() {
    std::vector<Folder*> found;
    TFileHasher hasher;
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
      ready_.wait(g, [&] { return !toList_.empty() || !toHash_.empty() || listing_ == 0; });
      if (!toList_.empty()) {
        Folder* folder = toList_.back();
        toList_.pop_back();
        ++listing_;
        g.unlock();
        found.clear();
        List(*folder, found);
        g.lock();
        toList_.insert(toList_.end(), found.begin(), found.end());
        if (!folder->files.empty()) toHash_.push_back(folder);
        --listing_;
        ready_.notify_all();
        continue;
      }
      if (toHash_.empty()) return;
      Folder* folder = toHash_.front();
      g.unlock();
      for (size_t i; (i = folder->nextFile++) < folder->files.size();) {
        if (stop_) continue;
        Entry& file = *folder->files[i];
        file.hash = hasher.Sha256(JoinPath({root_, file.rel}));
        progress_.FileDone(file.rel, false);
      }
      g.lock();
      if (auto at = std::find(toHash_.begin(), toHash_.end(), folder); at != toHash_.end()) toHash_.erase(at);
    }
  }

  void List(Folder& folder, std::vector<Folder*>& found) {
    std::string dir = folder.rel.empty() ? root_ : JoinPath({root_, folder.rel});
    // The listing's own file types spare a stat per entry; links are still followed.
    std::vector<std::pair<std::string, fs::file_type>> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code e2;
      bool link = it->is_symlink(e2);
      fs::file_type type = link ? fs::file_type::symlink
                                : (it->is_directory(e2) ? fs::file_type::directory
                                   : it->is_regular_file(e2) ? fs::file_type::regular
                                                             : fs::file_type::unknown);
      names.emplace_back(it->path().filename().string(), type);
    }
    if (ec) {
      folder.unlisted = true;
      stop_ = true;
      return;
    }
    std::sort(names.begin(), names.end());
    folder.entries.reserve(names.size());
    for (const auto& [name, type] : names) {
      std::string rel = folder.rel.empty() ? name : folder.rel + "/" + name;
      if (IsExcludedPath(rel, masks_, names_)) continue;
      Entry e;
      e.rel = std::move(rel);
      std::string low = LowerCase(e.rel);
      for (const auto& f : forbidden_)
        if (f == low) e.forbidden = true;
      if (e.forbidden) {
        stop_ = true;
        folder.entries.push_back(std::move(e));
        continue;
      }
      std::error_code e2;
      fs::file_type followed = type == fs::file_type::symlink ? fs::status(JoinPath({root_, e.rel}), e2).type() : type;
      if (followed == fs::file_type::directory) {
        if (type == fs::file_type::symlink) continue;
        e.dir = true;
        e.sub = std::make_unique<Folder>();
        e.sub->rel = e.rel;
      } else if (followed != fs::file_type::regular) {
        continue;
      }
      folder.entries.push_back(std::move(e));
    }
    // Queued once the entries no longer move.
    for (Entry& e : folder.entries) {
      if (e.forbidden) continue;
      if (e.dir) found.push_back(e.sub.get());
      else folder.files.push_back(&e);
    }
    progress_.AddFiles(folder.files.size());
  }

  // The errors of the serial walk, in its order, before any entry is used.
  void Refuse(const Folder& folder, const std::string& requirement) {
    if (folder.unlisted)
      throw EOSError("Unable to list " + (folder.rel.empty() ? root_ : JoinPath({root_, folder.rel})));
    for (const Entry& e : folder.entries) {
      if (e.forbidden)
        throw EZarnPackageSignError(SFmt("File %s is not allowed in manifest of %s", {e.rel, requirement}));
      if (e.dir) Refuse(*e.sub, requirement);
    }
  }

  // Answers whether the folder holds a file of its own.
  bool Emit(const Folder& folder, Json& manifest, const std::string& requirement) {
    bool file = false;
    for (const Entry& e : folder.entries) {
      if (e.dir) {
        if (!Emit(*e.sub, manifest, requirement)) manifest.push_back(Json::array({e.rel, ""}));
        continue;
      }
      if (e.hash.empty())
        throw EZarnPackageSignError(SFmt("File %s can not be read for manifest of %s", {e.rel, requirement}));
      manifest.push_back(Json::array({e.rel, e.hash}));
      file = true;
    }
    return file;
  }

  const std::string root_;
  const TStringArray& masks_;
  const TStringArray& names_;
  TStringArray forbidden_;  // lower case
  TManifestProgress& progress_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::vector<Folder*> toList_, toHash_;
  size_t listing_ = 0;
  std::atomic<bool> stop_{false};  // an error is certain: nothing more is hashed
};

}  // namespace

void TZarnPackage::BuildManifest(Json& manifest, const TStringArray* excludedNames,
                                 const TStringArray& masks, const TStringArray& forbidden,
                                 IProgressNotification* progress) {
  if (localPath_.empty() && sourcesPath_.empty())
    throw EZarnMissingLocalZarnFile(
        SFmt("Package %s: no localpath or sourcespath to build manifest", {AsRequirement()}));
  std::error_code ec;
  if (!localPath_.empty() && !fs::is_regular_file(localPath_, ec))
    throw EZarnMissingLocalZarnFile(
        SFmt("Package %s: localpath %s is not a Zarn package", {AsRequirement(), localPath_}));
  if (localPath_.empty() && !fs::is_directory(sourcesPath_, ec))
    throw EZarnMissingLocalZarnFile(SFmt("Package %s: sourcespath %s is not a Zarn package source directory",
                                         {AsRequirement(), sourcesPath_}));
  TStringArray names = excludedNames ? *excludedNames : TStringArray{};
  names.push_back("ZARN/signature.sha256");
  names.push_back("ZARN/manifest.sha256");
  if (!manifest.is_array()) manifest = Json::array();

  if (!localPath_.empty()) {
    auto za = pkgint::OpenZipRead(localPath_);
    zip_int64_t count = zip_get_num_entries(za.get(), 0);
    std::vector<std::pair<size_t, zip_uint64_t>> work;  // manifest slot, member index
    std::vector<std::string> workNames;
    for (zip_int64_t i = 0; i < count; ++i) {
      const char* n = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
      std::string name = n ? n : "";
      if (IsExcludedPath(name, masks, names)) continue;
      for (const auto& f : forbidden)
        if (LowerCase(f) == LowerCase(name))
          throw EZarnPackageSignError(
              SFmt("File %s is not allowed in manifest of %s", {name, AsRequirement()}));
      if (name.ends_with("/")) {
        manifest.push_back(Json::array({name.substr(0, name.size() - 1), ""}));
        continue;
      }
      std::string folder = name.rfind('/') == std::string::npos ? "" : name.substr(0, name.rfind('/'));
      for (size_t k = manifest.size(); k-- > 0;)
        if (manifest[k][1].is_string() && manifest[k][1] == "" && manifest[k][0] == folder)
          manifest.erase(k);
      manifest.push_back(Json::array({name, nullptr}));
      work.emplace_back(manifest.size() - 1, static_cast<zip_uint64_t>(i));
      workNames.push_back(name);
    }
    // Erasing shifts slots: recompute them by member name.
    std::vector<std::string> hashes(work.size());
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    unsigned nThreads = std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(), 16));
    // Members are read straight from the file (one descriptor for all threads)
    // when its central directory matches libzip's view; else one libzip handle per thread.
    TZipMemberReader raw(localPath_);
    std::vector<TZipEntryLocation> locations;
    bool direct = raw.ReadDirectory(locations) && locations.size() == static_cast<size_t>(count);
    for (const auto& [slot, index] : work)
      direct = direct && locations[index].name == zip_get_name(za.get(), index, ZIP_FL_ENC_RAW) &&
               TZipMemberReader::CanStream(locations[index]);
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_free);
    TManifestProgress shown(progress, work.size());
    auto worker = [&] {
      pkgint::ZipPtr own = direct ? nullptr : pkgint::OpenZipRead(localPath_);
      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
      for (size_t w; (w = next++) < work.size();) {
        EVP_DigestInit_ex2(ctx.get(), sha256.get(), nullptr);
        auto sink = [&](const char* d, size_t n) { EVP_DigestUpdate(ctx.get(), d, n); };
        std::string why;
        bool ok = direct ? raw.Stream(locations[work[w].second], [&](const char* d, size_t n) { sink(d, n); return true; }, why)
                         : pkgint::ZipStreamMember(own.get(), work[w].second, sink);
        if (!ok) {
          failed = true;
          continue;
        }
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_DigestFinal_ex(ctx.get(), md, &len);
        hashes[w] = HexLower(md, len);
        shown.FileDone(workNames[w]);
      }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < std::min<size_t>(nThreads, work.size()); ++t) threads.emplace_back(worker);
    worker();
    for (auto& t : threads) t.join();
    if (failed) throw EZarnException("Unable to read members of zip " + localPath_);
    std::map<std::string, std::string> byName;
    for (size_t w = 0; w < work.size(); ++w)
      byName[zip_get_name(za.get(), work[w].second, ZIP_FL_ENC_RAW)] = hashes[w];
    for (auto& e : manifest)
      if (e[1].is_null()) e[1] = byName[e[0].get<std::string>()];
    return;
  }

  // The count of files is known only once the walk is over: progress counts up to it.
  TManifestProgress shown(progress, 0);
  TSourcesWalk(sourcesPath_, masks, names, forbidden, shown).Run(manifest, AsRequirement());
}

}  // namespace zarn
