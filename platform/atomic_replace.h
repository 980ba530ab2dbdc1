// Replacing a file so that readers, and a kill or power cut at any moment, see the
// old content or the new one, never a torn file: the new content goes to a sibling
// temporary file, which is flushed to disk and renamed over the target, and the
// folder is flushed so that the rename itself is durable. Every save uses this.
#pragma once

#include <string>
#include <string_view>

#include "platform/file.h"

namespace zarn::platform {

// newMode for a file that does not exist yet: 0666 less the umask.
inline constexpr unsigned kUmaskMode = ~0u;
// Or'ed into newMode: the mode is also given to a file that replaces an existing one,
// and the new file stays ours instead of going back to the old file's owner
// (owner-only files stay owner-only whatever the old file had).
inline constexpr unsigned kModeAlways = 1u << 16;


// What happens to a symbolic link at the target's name: by default it is followed
// and stays a link; kReplace puts the new file in its place, so that a link planted
// in a private folder is never written through.
enum class AtLink { kFollow, kReplace };

// Whether Commit waits for the content to reach the disk. kCached is for outputs
// that can be made again from their inputs (a copy, as cp leaves it): the rename
// stays atomic for every reader, only a power cut may leave the new file short.
enum class Durability { kFlushed, kCached };

// Streams a replacement: write to file(), then Commit(). A link as target is
// followed (it stays a link to the new content); an existing target keeps its mode
// and, where permitted, its owner; a new one gets newMode. Without Commit the
// temporary file is removed and the target stays as it was. Failures raise
// std::system_error "Unable to write to <path>" with the errno value.
class AtomicReplace {
 public:
  explicit AtomicReplace(const std::string& path, unsigned newMode = 0644,
                         AtLink atLink = AtLink::kFollow);
  ~AtomicReplace();
  AtomicReplace(const AtomicReplace&) = delete;
  AtomicReplace& operator=(const AtomicReplace&) = delete;

  File& file() { return file_; }
  const std::string& TempPath() const { return temp_; }
  void Commit(Durability durability = Durability::kFlushed);

 private:
  [[noreturn]] void Fail(int err);
  bool KeepsOldMode() const;
  bool KeepsUmask() const;
  std::string path_, target_, dir_, temp_;
  File file_;
  bool exists_ = false;
  bool committed_ = false;
  unsigned newMode_;
  FileStatus old_{};
};

// The whole content in one call.
void WriteFileAtomic(const std::string& path, std::string_view content, unsigned newMode = 0644,
                     AtLink atLink = AtLink::kFollow);


// Puts a file that was written under another name in the same folder (a download's
// ".part" file, still open as written) in place of target: flush, rename, flush the
// folder. false with errno when the flush or the rename fails; from then stays.
bool CommitReplacement(File& written, const std::string& from, const std::string& target);
// The same when the written file is no longer open.
bool CommitReplacement(const std::string& from, const std::string& target);

}  // namespace zarn::platform
