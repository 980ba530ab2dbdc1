/*
 * Finishes a replacement through File and RenamePath, keeping the first error in err. The
 * CommitReplacement overloads report failure by false and don't remove the written file.
 */
#include "platform/atomic_replace.h"

#include <cerrno>
#include <system_error>

#include "platform/file_system.h"

namespace zarn::platform {

void AtomicReplace::Commit(Durability durability) {
  int err = 0;
  if (exists_ || newMode_ != kUmaskMode) {
    if (!file_.SetMode(KeepsOldMode() ? old_.mode : newMode_ & 07777)) err = errno;
  }
  if (!err && durability == Durability::kFlushed && !file_.Flush()) err = errno;
  // Close runs even after an earlier error, whose errno value is kept.
  if (!file_.Close() && !err) err = errno;
  if (!err && !RenamePath(temp_, target_)) err = errno;
  // Set for both outcomes: the temporary name is either renamed away or removed just below.
  committed_ = true;
  if (err) {
    RemoveFile(temp_);
    throw std::system_error(err, std::generic_category(), "Unable to write to " + path_);
  }
}

bool CommitReplacement(File& written, const std::string& from, const std::string& target) {
  if (!written.Flush()) return false;
  // A file still open elsewhere is renamed as it is: every handle shares delete.
  return RenamePath(from, target);
}

bool CommitReplacement(const std::string& from, const std::string& target) {
  // Windows flushes a file only through a handle with write access, so kRead would not do.
  File f = File::Open(from, OpenMode::kReadWrite);
  if (!f) return false;
  if (!f.Flush()) return false;
  f.Close();
  return RenamePath(from, target);
}

}  // namespace zarn::platform
