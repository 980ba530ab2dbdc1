#include "core/safe_unzip.h"

#include <openssl/evp.h>
#include <zip.h>

#include <algorithm>
#include <deque>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <unordered_map>
#include <string_view>
#include <unordered_set>
#include <thread>

#include "core/safe_file_name.h"
#include "core/unicode_classes.h"
#include "core/zip_member_reader.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/folder_handle.h"
#include "platform/process_info.h"

namespace zarn {

namespace fs = std::filesystem;

namespace {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

using Fd = platform::FolderHandle;

// The unix type bits of zip's external attributes: the mask and a link.
constexpr zip_uint32_t kZipTypeMask = 0170000;
constexpr zip_uint32_t kZipLink = 0120000;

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
  return (mode & kZipTypeMask) == kZipLink;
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
Fd OpenDirChain(const Fd& root, const std::vector<std::string>& parts, size_t count, bool create) {
  Fd cur = root.Duplicate();
  for (size_t i = 0; i < count && cur; ++i) cur = cur.OpenChild(parts[i], create, 0755);
  return cur;
}

uint64_t FreeSpace(const std::string& folder) {
  fs::path p = fs::absolute(folder);
  std::error_code ec;
  while (!p.empty() && !fs::exists(p, ec)) p = p.parent_path();
  uint64_t bytes = 0;
  return platform::FreeSpace(p.string(), bytes) ? bytes : UINT64_MAX;
}

}  // namespace

std::string EUnsafeZipMember::ShownName(const std::string& name) {
  if (name.empty()) return "(empty name)";
  std::string out;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : name) {
    if (c < 32 || c == 127) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string EZipExtractError::Text(const std::string& member, const std::string& why,
                                   const std::string& archive, const std::string& destination) {
  std::string text = "Error extracting " + EUnsafeZipMember::ShownName(member) + ": " + why;
  if (!archive.empty() && archive != member) {
    text += " (archive " + archive;
    if (!destination.empty()) text += ", destination " + destination;
    text += ")";
  }
  return text;
}

bool IsSafeZipMemberName(const std::string& name) {
  if (name.empty() || !IsSafeFileName(name) || !IsWindowsFileName(name)) return false;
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

namespace {

struct Member {
  std::string name, rel;
  std::string key;  // rel without case and trailing "/", for duplicates
  bool dir = false;
  uint64_t size = 0;
};

// Empty for a member that may be written, else why it is refused before anything
// is written: unsafe name, a NUL (the name written would not be the one checked),
// or a link.
std::string MakeMember(const std::string& name, bool link, uint64_t size, Member& m) {
  m.name = name;
  if (name.empty()) return "the name is empty";
  if (name.find('\0') != std::string::npos) return "the name holds a NUL byte";
  if (link) return "the member is a symbolic link";
  if (!IsSafeFileName(name)) return "the name is absolute or climbs out of the destination";
  if (!IsWindowsFileName(name)) return "Windows cannot hold the name (a device name, a trailing dot or blank, or a forbidden character)";
  if (!IsSafeZipMemberName(name)) return "the name has a \".\" segment";
  m.rel = name;
  std::replace(m.rel.begin(), m.rel.end(), '\\', '/');
  m.dir = m.rel.back() == '/';
  m.key = FoldCaseUtf8(m.rel);
  while (!m.key.empty() && m.key.back() == '/') m.key.pop_back();
  m.size = size;
  return "";
}

// Runs fn(thread) on n threads, the calling one included.
template <class Fn>
void OnThreads(unsigned n, Fn fn) {
  std::vector<std::thread> threads;
  for (unsigned t = 1; t < n; ++t) threads.emplace_back(fn, t);
  fn(0u);
  for (auto& t : threads) t.join();
}

// Renames everything in `from` (made by this call) over the entries of `to`,
// folders before what they hold; never follows a link in `to`.
void MoveInto(const fs::path& from, const fs::path& to, const std::string& zipFile,
              const std::string& folder) {
  std::error_code ec;
  std::vector<std::pair<std::string, bool>> entries;  // relative path, folder
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    entries.emplace_back(it->path().lexically_relative(from).generic_string(), it->is_directory(ec));
  if (ec) throw EZipExtractError(zipFile, "cannot list the scratch folder (" + ec.message() + ")", zipFile, folder);
  Fd fromRoot = Fd::Open(from.string());
  Fd toRoot = Fd::Open(to.string());
  if (!fromRoot || !toRoot)
    throw EZipExtractError(zipFile, std::string("cannot open the destination (") + std::strerror(errno) + ")",
                           zipFile, folder);
  for (const auto& [rel, isDir] : entries) {
    auto parts = Segments(rel);
    if (isDir) {
      if (!OpenDirChain(toRoot, parts, parts.size(), true))
        throw EZipExtractError(rel, std::string("cannot create folder (") + std::strerror(errno) + ")", zipFile,
                               folder);
      continue;
    }
    Fd src = OpenDirChain(fromRoot, parts, parts.size() - 1, false);
    Fd dst = OpenDirChain(toRoot, parts, parts.size() - 1, true);
    if (!src || !dst || !src.Rename(parts.back(), dst, parts.back()))
      throw EZipExtractError(rel, std::string("cannot replace the entry there (") + std::strerror(errno) + ")",
                             zipFile, folder);
  }
}

// What writing would refuse, found without writing: a file where a folder must be
// (a member below it, or a folder member of that name) or two files at one path.
// Paths are compared as written: empty segments ("a//b") dropped.
void RefuseCollisions(const std::vector<Member>& members, const std::string& zipFile, const std::string& folder) {
  std::deque<std::string> normalized;  // the paths of names with empty segments
  auto pathOf = [&](const Member& m) -> std::string_view {
    std::string_view rel(m.rel);
    while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
    if (rel.find("//") == std::string_view::npos) return rel;
    std::string path;
    for (const auto& part : Segments(m.rel)) path += (path.empty() ? "" : "/") + part;
    return normalized.emplace_back(std::move(path));
  };
  // Every folder that writing makes, by its path (views into the names or `normalized`).
  std::unordered_set<std::string_view> folders;
  std::vector<std::string_view> files;
  bool emptySegments = false;
  std::string_view last = "\x01";
  for (const Member& m : members) {
    std::string_view path = pathOf(m);
    emptySegments |= path.size() + (m.dir ? 1 : 0) != m.rel.size();
    std::string_view parent = path.substr(0, m.dir ? path.size() : path.rfind('/') + 1);
    if (!m.dir) files.push_back(path);
    if (parent == last) continue;
    last = parent;
    for (size_t cut = 0; (cut = path.find('/', cut)) != std::string_view::npos; ++cut) folders.insert(path.substr(0, cut));
    if (m.dir) folders.insert(path);
  }
  // Names equal as written were refused before (they fold together): only names
  // with empty segments can meet another one.
  std::unordered_set<std::string_view> seen;
  if (emptySegments) seen.reserve(files.size());
  size_t f = 0;
  for (const Member& m : members) {
    if (m.dir) continue;
    std::string_view path = files[f++];
    if (folders.count(path) || (emptySegments && !seen.insert(path).second))
      throw EZipExtractError(m.name, "cannot create the file (a folder member has the same name)", zipFile, folder);
  }
}

}  // namespace

std::vector<std::string> SafeUnzip(const std::string& zipFile, const std::string& folder,
                                   const TSafeUnzipOptions& options) {
  std::vector<Member> members;
  std::vector<std::string> refusal;  // why each member is refused, empty when it is not
  // Our own reader of the central directory serves every archive it can stream;
  // libzip (one handle per thread) the others.
  TZipMemberReader raw(zipFile, options.bytes);
  std::vector<TZipEntryLocation> locations;
  bool direct = raw.ReadDirectory(locations);
  for (size_t i = 0; direct && i < locations.size(); ++i) {
    const std::string& name = locations[i].name;
    direct = (!name.empty() && (name.back() == '/' || name.back() == '\\')) ||
             TZipMemberReader::CanStream(locations[i]);
  }
  unsigned n = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  std::vector<ZipPtr> handles;
  if (direct) {
    // With the names, what ZIP_CHECKCONS checks, on all cores: local headers
    // agree with the central directory and data ends before it.
    members.resize(locations.size());
    refusal.resize(locations.size());
    std::atomic<size_t> next{0};
    std::atomic<bool> bad{false};
    OnThreads(static_cast<unsigned>(std::min<size_t>(n, locations.size() / 64 + 1)), [&](unsigned) {
      std::string why;
      for (size_t i; (i = next++) < locations.size();) {
        auto& l = locations[i];
        refusal[i] = MakeMember(l.name, (l.externalAttributes >> 16 & kZipTypeMask) == kZipLink, l.size, members[i]);
        if (!raw.CheckLocalHeader(l, why)) bad = true;
      }
    });
    if (bad) throw EZipExtractError(zipFile, "not a readable zip archive (a local header disagrees with the directory)");
  } else {
    locations.clear();
    handles.push_back(Open(zipFile, options.bytes));
    zip_t* za = handles[0].get();
    zip_int64_t count = zip_get_num_entries(za, 0);
    members.resize(static_cast<size_t>(std::max<zip_int64_t>(count, 0)));
    refusal.resize(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      const char* name = zip_get_name(za, i, ZIP_FL_ENC_RAW);
      if (!name) throw EUnsafeZipMember("", zipFile, "the name cannot be read");
      zip_stat_t st;
      zip_stat_init(&st);
      refusal[i] = MakeMember(name, IsLinkMember(za, i), 0, members[i]);
      if (refusal[i].empty() && (zip_stat_index(za, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)))
        throw EZipExtractError(name, "unreadable entry", zipFile, folder);
      members[i].size = st.size;
    }
  }
  // In archive order, so the first bad member is the one named.
  {
    std::unordered_map<std::string_view, size_t> seen;
    seen.reserve(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      if (!refusal[i].empty()) throw EUnsafeZipMember(members[i].name, zipFile, refusal[i]);
      auto [at, added] = seen.emplace(members[i].key, i);
      if (!added)
        throw EUnsafeZipMember(members[i].name, zipFile,
                               "the name is the same as " + EUnsafeZipMember::ShownName(members[at->second].name) +
                                   " once letter case is folded");
    }
  }
  const bool write = !options.writeNothing;
  uint64_t total = 0;
  for (const auto& m : members) total += m.size;
  if (uint64_t available = write ? FreeSpace(folder) : UINT64_MAX; total > available)
    throw EZipExtractError(members.empty() ? zipFile : members.front().name,
                           "not enough free space (" + std::to_string(total) + " bytes needed, " +
                               std::to_string(available) + " free)",
                           zipFile, folder);

  std::error_code ec;
  fs::path target(folder);
  while (target.has_parent_path() && !target.has_filename()) target = target.parent_path();
  if (write && target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  // mkdir tells whether this call made the folder, with no window for another one.
  bool created = write && platform::CreateFolder(target.string(), 0755);
  if (options.createdFolder) *options.createdFolder = created;
  // An existing folder gets nothing until every member is written and checked: they
  // go to a scratch folder beside it first, where no name of ours can meet a member.
  fs::path scratch;
  if (write && !created) {
    if (!fs::is_directory(fs::symlink_status(target, ec)))
      throw EZipExtractError(members.empty() ? zipFile : members.front().name,
                             "the destination is not a folder", zipFile, folder);
    std::random_device random;
    for (int attempt = 0; attempt < 16 && scratch.empty(); ++attempt) {
      fs::path candidate = target.parent_path() / ("." + target.filename().string() + ".unzip-" +
                                                   std::to_string(random()));
      if (platform::CreateFolder(candidate.string(), 0700)) scratch = candidate;
    }
    if (scratch.empty())
      throw EZipExtractError(zipFile, std::string("cannot make a scratch folder beside the destination (") +
                                          std::strerror(errno) + ")",
                             zipFile, folder);
  }
  const fs::path& writeTo = created ? target : scratch;
  auto cleanup = [&] {
    if (created) fs::remove_all(target, ec);
    if (!scratch.empty()) fs::remove_all(scratch, ec);
  };
  try {
    Fd root = write ? Fd::Open(writeTo.string()) : Fd();
    if (write && !root)
      throw EZipExtractError(members.empty() ? zipFile : members.front().name, "no target folder", zipFile, folder);
    if (!write) RefuseCollisions(members, zipFile, folder);
    // Every folder is made before any file is written, so writers never race to
    // create one; up to kKeptFolders stay open for the writers.
    constexpr size_t kKeptFolders = 4096;
    struct Folder {
      size_t member = 0, depth = 0;
      Fd fd;
    };
    std::vector<Folder> folderList;
    std::unordered_map<std::string, size_t> folders;
    std::string last = "\x01";
    for (size_t i = 0; write && i < members.size(); ++i) {
      const Member& m = members[i];
      if (!m.dir) {
        // Most files are in the folder of the one before.
        size_t cut = m.rel.rfind('/') + 1;  // 0 when there is none
        if (m.rel.compare(0, cut, last) == 0) continue;
        last = m.rel.substr(0, cut);
      }
      auto parts = Segments(m.rel);
      size_t depth = m.dir ? parts.size() : parts.size() - 1;
      std::string key;
      for (size_t d = 0; d < depth; ++d) key += parts[d] + "/";
      if (folders.emplace(key, folderList.size()).second) folderList.push_back({i, depth, Fd()});
    }
    // On one thread: in parallel, mkdir contends on the parents' locks.
    for (size_t i = 0; write && i < folderList.size(); ++i) {
      Folder& f = folderList[i];
      Fd fd = OpenDirChain(root, Segments(members[f.member].rel), f.depth, true);
      if (!fd)
        throw EZipExtractError(members[f.member].name,
                               std::string("cannot create folder (") + std::strerror(errno) + ")", zipFile, folder);
      if (i < kKeptFolders) f.fd = std::move(fd);
    }
    // Largest first, so a big member does not start last and finish alone.
    std::vector<size_t> files;
    for (size_t i = 0; i < members.size(); ++i)
      if (!members[i].dir) files.push_back(i);
    std::stable_sort(files.begin(), files.end(),
                     [&](size_t a, size_t b) { return members[a].size > members[b].size; });
    n = static_cast<unsigned>(std::min<size_t>(n, std::max<size_t>(files.size(), 1)));
    for (unsigned t = 1; t < n && !direct; ++t) handles.push_back(Open(zipFile, options.bytes));
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(
        options.sha256 ? EVP_MD_fetch(nullptr, "SHA256", nullptr) : nullptr, EVP_MD_free);
    if (options.sha256) options.sha256->assign(members.size(), std::string());
    std::vector<char> keep(members.size());
    if (!write && options.keep && options.kept) {
      options.kept->assign(members.size(), std::string());
      for (size_t i = 0; i < members.size(); ++i)
        keep[i] = !members[i].dir && options.keep(members[i].name, members[i].size);
    }
    std::atomic<size_t> next{0};
    std::mutex errLock;
    std::unique_ptr<EZipExtractError> firstError;
    std::atomic<bool> stop{false};
    OnThreads(n, [&](unsigned t) {
      std::vector<char> buf(direct ? 0 : 1 << 20);
      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(md ? EVP_MD_CTX_new() : nullptr, EVP_MD_CTX_free);
      for (size_t w; !stop && (w = next++) < files.size();) {
        size_t idx = files[w];
        const Member& m = members[idx];
        std::string why;
        if (sha) EVP_DigestInit_ex2(sha.get(), md.get(), nullptr);
        platform::File out;
        int openError = 0;
        if (write) {
          auto parts = Segments(m.rel);
          std::string key;
          for (size_t i = 0; i + 1 < parts.size(); ++i) key += parts[i] + "/";
          auto kept = folders.find(key);
          Fd opened;
          bool open = kept != folders.end() && folderList[kept->second].fd;
          if (!open) opened = OpenDirChain(root, parts, parts.size() - 1, false);
          const Fd& dir = open ? folderList[kept->second].fd : opened;
          // The folder written to was made by this call: final names, created (O_EXCL).
          openError = dir ? 0 : errno;
          if (dir) {
            out = dir.CreateNewFile(parts.back(), 0644);
            if (!out) openError = errno;
          }
        }
        std::string* bytes = keep[idx] ? &(*options.kept)[idx] : nullptr;
        auto put = [&](const char* data, size_t len) {
          if (sha) EVP_DigestUpdate(sha.get(), data, len);
          if (bytes) bytes->append(data, len);
          return !write || out.WriteAll(std::string_view(data, len));
        };
        if (write && !out) {
          why = std::string("cannot create the file (") +
                (openError == EEXIST ? "a folder member has the same name" : std::strerror(openError)) + ")";
        } else if (direct) {
          raw.Stream(locations[idx], put, why);
        } else if (zip_file_t* zf = zip_fopen_index(handles[t].get(), idx, 0); !zf) {
          why = "cannot open the member (encrypted, or a method this reader does not know)";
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
              why = std::string("write error (") + std::strerror(errno) + ")";
              break;
            }
          }
          if (why.empty() && written != m.size) why = "size differs from declared";
          if (zip_fclose(zf) != 0 && why.empty()) why = "CRC error";
        }
        if (out.IsOpen() && !out.Close() && why.empty())
          why = std::string("write error (") + std::strerror(errno) + ")";
        if (!why.empty()) {
          std::lock_guard<std::mutex> g(errLock);
          if (!firstError) firstError = std::make_unique<EZipExtractError>(m.name, why, zipFile, folder);
          stop = true;
          continue;
        }
        if (sha) {
          unsigned char digest[EVP_MAX_MD_SIZE];
          unsigned len = 0;
          EVP_DigestFinal_ex(sha.get(), digest, &len);
          static const char* hex = "0123456789abcdef";
          std::string& h = (*options.sha256)[idx];
          h.resize(2 * len);
          for (unsigned i = 0; i < len; ++i) {
            h[2 * i] = hex[digest[i] >> 4];
            h[2 * i + 1] = hex[digest[i] & 15];
          }
        }
      }
    });
    if (firstError) throw *firstError;
    if (options.check) {
      std::vector<std::string> names;
      names.reserve(members.size());
      for (const auto& m : members) names.push_back(m.name);
      options.check(write ? writeTo.string() : std::string(), names);
    }
    if (!scratch.empty()) {
      MoveInto(scratch, target, zipFile, folder);
      fs::remove_all(scratch, ec);
    }
  } catch (...) {
    cleanup();
    throw;
  }
  std::vector<std::string> names;
  names.reserve(members.size());
  for (auto& m : members) names.push_back(std::move(m.name));
  return names;
}

}  // namespace zarn
