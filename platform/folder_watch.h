// Change notification for a few folders: the kernel tells when an entry of a
// watched folder is created, removed, renamed or written. A folder that does not
// exist yet is watched through its nearest existing parent, so its creation
// counts as a change. Used by caches that must follow edits without checking
// every file on each use. No thread: all watches of a process share one kernel
// instance, whose reports are read when a watch is asked.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace zarn::platform {

class TFolderWatch {
 public:
  explicit TFolderWatch(const std::vector<std::string>& folders);
  ~TFolderWatch();
  TFolderWatch(const TFolderWatch&) = delete;
  TFolderWatch& operator=(const TFolderWatch&) = delete;

  // False when the system could not set the watch up; callers check the files.
  bool Active() const;
  // True once anything changed since construction: a change made before the
  // call (the system call that made it has returned) is always seen.
  bool Changed() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

}  // namespace zarn::platform
