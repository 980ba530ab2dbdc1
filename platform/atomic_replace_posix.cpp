/*
 * Finishes a replacement with POSIX calls: mode and owner are set on the open descriptor, so the
 * file already has them when rename gives it the target's name. The first error stays in err and
 * skips the later steps, except Close.
 */
#include "platform/atomic_replace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/file_system.h"
#include "platform/file_system_internal.h"

namespace zarn::platform {

void AtomicReplace::Commit(Durability durability) {
  int err = 0;
  int fd = static_cast<int>(file_.NativeHandle());
  if (exists_ || newMode_ != kUmaskMode) {
    // Unlike the mode given at creation, fchmod ignores the umask. The mask drops kModeAlways:
    // 0600 | kModeAlways sets plain 0600.
    if (::fchmod(fd, KeepsOldMode() ? old_.mode : newMode_ & 07777) != 0) err = errno;
  }
  // Only a privileged writer can hand the file back to its owner; others keep theirs.
  if (!err && KeepsOldMode()) {
    struct stat st {};
    if (::stat(target_.c_str(), &st) == 0 && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()))
      (void)!::fchown(fd, st.st_uid, st.st_gid);
  }
  if (!err && durability == Durability::kFlushed && !file_.Flush()) err = errno;
  if (!file_.Close() && !err) err = errno;
  if (!err && ::rename(temp_.c_str(), target_.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(temp_.c_str());
    committed_ = true;
    throw std::system_error(err, std::generic_category(), "Unable to write to " + path_);
  }
  // The target holds the new content from here on, so the folder flush raises nothing.
  committed_ = true;
  // The rename is durable only once the folder entry is on disk.
  if (durability == Durability::kFlushed) FlushFolder(dir_);
}

bool CommitReplacement(File& written, const std::string& from, const std::string& target) {
  if (!written.Flush()) return false;
  if (::rename(from.c_str(), target.c_str()) != 0) return false;
  FlushFolder(detail::FolderOf(target));
  return true;
}

bool CommitReplacement(const std::string& from, const std::string& target) {
  // fsync accepts a read-only descriptor, and an open file can be renamed.
  File f = File::Open(from, OpenMode::kRead);
  if (!f) return false;
  return CommitReplacement(f, from, target);
}

}  // namespace zarn::platform
