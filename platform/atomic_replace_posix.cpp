#include "platform/atomic_replace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <system_error>

#include "platform/file_system.h"

namespace zarn::platform {

namespace {
std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}
}  // namespace

AtomicReplace::AtomicReplace(const std::string& path, unsigned newMode, AtLink atLink)
    : path_(path), target_(path), newMode_(newMode) {
  // A link is followed so that it stays a link to the new content.
  struct stat st {};
  bool isLink = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  if (isLink && atLink == AtLink::kFollow) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) target_ = resolved;
  }
  // A link that is replaced leaves nothing of it to keep.
  exists_ = !(isLink && atLink == AtLink::kReplace) && GetFileStatus(target_, old_);

  // The rename would replace even a file we may not write: keep the file's own verdict.
  if (exists_ && ::access(target_.c_str(), W_OK) != 0) Fail(errno);

  dir_ = DirName(target_);
  std::random_device rd;
  for (int attempt = 0; !file_ && attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(rd()));
    temp_ = dir_ + "/." + BaseName(target_) + suffix;
    // A new file under kUmaskMode is created 0666 to get the umask's verdict without
    // reading it; every other one owner-only until Commit gives it its mode, so
    // that key material is never readable by others on the way.
    file_ = File::Open(temp_, OpenMode::kCreateNew, {.mode = KeepsUmask() ? 0666u : 0600u});
    if (!file_ && errno != EEXIST) Fail(errno);
  }
  if (!file_) Fail(EEXIST);
}

AtomicReplace::~AtomicReplace() {
  if (committed_ || temp_.empty() || !file_) return;
  file_.Close();
  ::unlink(temp_.c_str());
}

void AtomicReplace::Fail(int err) {
  if (file_) {
    file_.Close();
    ::unlink(temp_.c_str());
  }
  committed_ = true;  // nothing left for the destructor
  throw std::system_error(err, std::generic_category(), "Unable to write to " + path_);
}

bool AtomicReplace::KeepsUmask() const { return !exists_ && newMode_ == kUmaskMode; }

bool AtomicReplace::KeepsOldMode() const {
  return exists_ && (newMode_ == kUmaskMode || !(newMode_ & kModeAlways));
}

void AtomicReplace::Commit() {
  int err = 0;
  int fd = static_cast<int>(file_.NativeHandle());
  if (exists_ || newMode_ != kUmaskMode) {
    if (::fchmod(fd, KeepsOldMode() ? old_.mode : newMode_ & 07777) != 0) err = errno;
  }
  // Only a privileged writer can hand the file back to its owner; others keep theirs.
  if (!err && KeepsOldMode()) {
    struct stat st {};
    if (::stat(target_.c_str(), &st) == 0 && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()))
      (void)!::fchown(fd, st.st_uid, st.st_gid);
  }
  if (!err && !file_.Flush()) err = errno;
  if (!file_.Close() && !err) err = errno;
  if (!err && ::rename(temp_.c_str(), target_.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(temp_.c_str());
    committed_ = true;
    throw std::system_error(err, std::generic_category(), "Unable to write to " + path_);
  }
  committed_ = true;
  // The rename is durable only once the folder entry is on disk.
  FlushFolder(dir_);
}

void WriteFileAtomic(const std::string& path, std::string_view content, unsigned newMode,
                     AtLink atLink) {
  AtomicReplace replace(path, newMode, atLink);
  if (!replace.file().WriteAll(content)) {
    int err = errno;
    throw std::system_error(err, std::generic_category(), "Unable to write to " + path);
  }
  replace.Commit();
}

bool CommitReplacement(File& written, const std::string& from, const std::string& target) {
  if (!written.Flush()) return false;
  if (::rename(from.c_str(), target.c_str()) != 0) return false;
  FlushFolder(DirName(target));
  return true;
}

bool CommitReplacement(const std::string& from, const std::string& target) {
  File f = File::Open(from, OpenMode::kRead);
  if (!f) return false;
  return CommitReplacement(f, from, target);
}

}  // namespace zarn::platform
