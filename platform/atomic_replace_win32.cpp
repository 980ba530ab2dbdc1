#include "platform/atomic_replace.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include "platform/file_system.h"
#include "platform/wide_text.h"

namespace zarn::platform {

namespace {
size_t LastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

std::string BaseName(const std::string& path) {
  auto slash = LastSeparator(path);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirName(const std::string& path) {
  auto slash = LastSeparator(path);
  if (slash == std::string::npos) return ".";
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}
}  // namespace

AtomicReplace::AtomicReplace(const std::string& path, unsigned newMode, AtLink atLink)
    : path_(path), target_(path), newMode_(newMode) {
  FileStatus link;
  bool isLink = GetLinkStatus(path, link) && link.IsLink();
  if (isLink && atLink == AtLink::kFollow) {
    std::string resolved = RealPath(path);
    if (!resolved.empty()) target_ = resolved;
  }
  exists_ = !(isLink && atLink == AtLink::kReplace) && GetFileStatus(target_, old_);

  if (exists_ && !IsWritable(target_)) Fail(errno);

  dir_ = DirName(target_);
  std::random_device rd;
  for (int attempt = 0; !file_ && attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(rd()));
    temp_ = dir_ + "\\." + BaseName(target_) + suffix;
    file_ = File::Open(temp_, OpenMode::kCreateNew, {.mode = KeepsUmask() ? 0666u : 0600u});
    if (!file_ && errno != EEXIST) Fail(errno);
  }
  if (!file_) Fail(EEXIST);
}

AtomicReplace::~AtomicReplace() {
  if (committed_ || temp_.empty() || !file_) return;
  file_.Close();
  DeleteFileW(Widen(temp_).c_str());
}

void AtomicReplace::Fail(int err) {
  if (file_) {
    file_.Close();
    DeleteFileW(Widen(temp_).c_str());
  }
  committed_ = true;
  throw std::system_error(err, std::generic_category(), "Unable to write to " + path_);
}

bool AtomicReplace::KeepsUmask() const { return !exists_ && newMode_ == kUmaskMode; }

bool AtomicReplace::KeepsOldMode() const {
  return exists_ && (newMode_ == kUmaskMode || !(newMode_ & kModeAlways));
}

void AtomicReplace::Commit() {
  int err = 0;
  if (exists_ || newMode_ != kUmaskMode) {
    if (!file_.SetMode(KeepsOldMode() ? old_.mode : newMode_ & 07777)) err = errno;
  }
  if (!err && !file_.Flush()) err = errno;
  if (!file_.Close() && !err) err = errno;
  if (!err && !RenamePath(temp_, target_)) err = errno;
  committed_ = true;
  if (err) {
    DeleteFileW(Widen(temp_).c_str());
    throw std::system_error(err, std::generic_category(), "Unable to write to " + path_);
  }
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
  // A file still open elsewhere is renamed as it is: every handle shares delete.
  return RenamePath(from, target);
}

bool CommitReplacement(const std::string& from, const std::string& target) {
  File f = File::Open(from, OpenMode::kReadWrite);
  if (!f) return false;
  if (!f.Flush()) return false;
  f.Close();
  return RenamePath(from, target);
}

}  // namespace zarn::platform
