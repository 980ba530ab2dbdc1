// The parts of AtomicReplace both systems share: finding the target, the temporary
// sibling and giving up. Commit and CommitReplacement are each system's own.
#include <cerrno>
#include <system_error>

#include "platform/atomic_replace.h"
#include "platform/file_system.h"
#include "platform/file_system_internal.h"

namespace zarn::platform {

namespace {
size_t LastSeparator(const std::string& path) { return path.find_last_of(detail::kPathSeparators); }

std::string BaseName(const std::string& path) {
  auto slash = LastSeparator(path);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

AtomicReplace::AtomicReplace(const std::string& path, unsigned newMode, AtLink atLink)
    : path_(path), target_(path), newMode_(newMode) {
  // A link is followed so that it stays a link to the new content.
  FileStatus link;
  bool isLink = GetLinkStatus(path, link) && link.IsLink();
  if (isLink && atLink == AtLink::kFollow) {
    std::string resolved = RealPath(path);
    if (!resolved.empty()) target_ = resolved;
  }
  // A link that is replaced leaves nothing of it to keep.
  exists_ = !(isLink && atLink == AtLink::kReplace) && GetFileStatus(target_, old_);

  // The rename would replace even a file we may not write: keep the file's own verdict.
  if (exists_ && !IsWritable(target_)) Fail(errno);

  dir_ = detail::FolderOf(target_);
  // A new file under kUmaskMode is created 0666 to get the umask's verdict without
  // reading it; every other one owner-only until Commit gives it its mode, so that
  // key material is never readable by others on the way.
  file_ = CreateUniqueFile(dir_, "." + BaseName(target_) + ".", ".tmp", temp_, KeepsUmask() ? 0666u : 0600u);
  if (!file_) Fail(errno);
}

AtomicReplace::~AtomicReplace() {
  if (committed_ || temp_.empty() || !file_) return;
  file_.Close();
  RemoveFile(temp_);
}

void AtomicReplace::Fail(int err) {
  if (file_) {
    file_.Close();
    RemoveFile(temp_);
  }
  committed_ = true;  // nothing left for the destructor
  throw std::system_error(err, std::generic_category(), "Unable to write to " + path_);
}

bool AtomicReplace::KeepsUmask() const { return !exists_ && newMode_ == kUmaskMode; }

bool AtomicReplace::KeepsOldMode() const {
  return exists_ && (newMode_ == kUmaskMode || !(newMode_ & kModeAlways));
}

void WriteFileAtomic(const std::string& path, std::string_view content, unsigned newMode, AtLink atLink) {
  AtomicReplace replace(path, newMode, atLink);
  if (!replace.file().WriteAll(content)) {
    int err = errno;
    throw std::system_error(err, std::generic_category(), "Unable to write to " + path);
  }
  replace.Commit();
}

}  // namespace zarn::platform
