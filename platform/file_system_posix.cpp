/*
 * Implements the by-name facility on POSIX calls, and supplies the separator and join rule that
 * the shared code uses to build unique names and split paths. Status queries fill a struct stat,
 * and the two that return a full FileStatus pass it through StatusFromStat. Apart from ListFolder,
 * which empties its output first, functions with an output leave it untouched on failure. Nothing
 * is kept between calls, so an answer may be out of date by the time the caller acts on it.
 */
#include "platform/file_system.h"
#include "platform/file_system_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/file_status_posix.h"

namespace zarn::platform {

const char detail::kPathSeparators[] = "/";

std::string detail::JoinInFolder(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  // No second slash is added: "/" and "a" give "/a", "/tmp" and "a" give "/tmp/a".
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

namespace {
FileType FromDirentType(unsigned char t) {
  switch (t) {
    case DT_REG: return FileType::kRegular;
    case DT_DIR: return FileType::kFolder;
    case DT_LNK: return FileType::kLink;
    // Some file systems don't fill in d_type; kNone tells the caller to ask GetLinkStatus.
    case DT_UNKNOWN: return FileType::kNone;
    default: return FileType::kOther;
  }
}
}  // namespace

bool GetFileStatus(const std::string& path, FileStatus& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  out = StatusFromStat(st);
  return true;
}

bool GetLinkStatus(const std::string& path, FileStatus& out) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  out = StatusFromStat(st);
  return true;
}

// A link whose target is missing counts as absent, because stat follows it.
bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Links are listed as kLink even when they lead to a folder, where IsFolder would answer true.
bool ListFolder(const std::string& path, std::vector<FolderEntry>& out) {
  out.clear();
  DIR* d = ::opendir(path.c_str());
  if (!d) return false;
  while (dirent* de = ::readdir(d)) {
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    out.push_back({std::move(name), FromDirentType(de->d_type)});
  }
  ::closedir(d);
  return true;
}

bool CreateFolder(const std::string& path, unsigned mode) { return ::mkdir(path.c_str(), mode) == 0; }
// Removes a link itself, not its target.
bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }
bool RemoveFolder(const std::string& path) { return ::rmdir(path.c_str()) == 0; }
// Works within one file system only; across two it fails with EXDEV.
bool RenamePath(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool FlushFolder(const std::string& path) {
  // An empty path means the current folder, matching JoinInFolder, which returns the bare name for
  // it.
  int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool SetFileTimes(const std::string& path, int64_t accessedNs, int64_t modifiedNs) {
  struct timespec times[2] = {ToTimespec(accessedNs), ToTimespec(modifiedNs)};
  // Flag 0 follows links, so the target's times change.
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// The mask drops file-type bits, so a full st_mode will do: 0100644 becomes 0644.
bool SetFileMode(const std::string& path, unsigned mode) { return ::chmod(path.c_str(), mode & 07777) == 0; }
// access judges by the real user, unlike IsFolderWritable, which goes by the effective one; the
// two can differ in a set-uid program.
bool IsReadable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }
bool IsWritable(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }
bool IsExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

std::string RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return "";
  std::string s = resolved;
  // realpath allocated the buffer with malloc, so it must be freed here.
  std::free(resolved);
  return s;
}

bool FreeSpace(const std::string& path, uint64_t& bytes) {
  struct statvfs sv {};
  if (::statvfs(path.c_str(), &sv) != 0) return false;
  // f_bavail leaves out blocks reserved for root and counts in units of f_frsize: 1000 blocks of
  // 4096 make 4096000 bytes.
  bytes = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
  return true;
}

std::string CurrentUserTag() { return std::to_string(::geteuid()); }

}  // namespace zarn::platform
