// An open folder, for work inside a tree that others may change meanwhile (an
// archive unpacked into a folder): names are resolved relative to the open folder
// and never through a link, so a planted link cannot redirect a write.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file.h"

namespace zarn::platform {

class FolderHandle {
 public:
  FolderHandle() = default;
  ~FolderHandle();
  FolderHandle(FolderHandle&& other) noexcept;
  FolderHandle& operator=(FolderHandle&& other) noexcept;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;

  // The folder path names (links followed, as any path given by the caller).
  static FolderHandle Open(const std::string& path);

  bool IsOpen() const { return handle_ != kInvalid; }
  explicit operator bool() const { return IsOpen(); }

  // Another handle on the same folder.
  FolderHandle Duplicate() const;
  // The subfolder name (one segment), made first when create is set and it is
  // missing; a link there fails.
  FolderHandle OpenChild(const std::string& name, bool create, unsigned mode = 0755) const;
  // A new file name in this folder (fails when the name is taken, even by a link).
  File CreateNewFile(const std::string& name, unsigned mode = 0644) const;
  // Renames from (in this folder) over to (in toFolder).
  bool Rename(const std::string& from, const FolderHandle& toFolder, const std::string& to) const;
  bool RemoveFile(const std::string& name) const;

 private:
  static constexpr intptr_t kInvalid = -1;
  intptr_t handle_ = kInvalid;
  std::string path_;  // the Windows twin works by name under the checked folder
};

}  // namespace zarn::platform
