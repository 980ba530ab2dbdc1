// Archives of every format libarchive reads (7z, zip, tar and its compressions,
// cpio, iso ...), extracted into a folder through the plugin module "archive", so
// programs that never extract do not load libarchive.
//
// Entry names are outside input: each is checked before anything of it is written.
// "\" counts as "/"; an absolute name, a drive letter or any ":", a ".." segment, and
// any entry that is not a regular file or a folder (links, devices, FIFOs) stop the
// extraction with "Unsafe file name <name> in archive <file>". Entries written before
// stay; nothing is written outside the target. libarchive's own guards (no "..", no
// writing through a link already in the target, unlink before write) stay on, and
// files get neither owner nor set-id bits.
#pragma once

#include <string>

namespace zarn::platform {

class IArchiveExtractor {
 public:
  virtual ~IArchiveExtractor() = default;
  // Target: an absolute folder without links (it may not exist yet). False with error.
  virtual bool ExtractAll(const std::string& archiveFile, const std::string& target, std::string& error) = 0;
};

// Extracts every entry of archiveFile into target (made when missing); false with
// the reason in error, also when the plugin does not load.
bool ArchiveExtractAll(const std::string& archiveFile, const std::string& target, std::string& error);

// The checks on one entry name above (true: may be written). Inline: the plugin
// applies it too.
inline bool IsSafeArchiveEntryName(const std::string& name) {
  if (name.empty() || name.find(':') != std::string::npos || name.find('\0') != std::string::npos) return false;
  if (name[0] == '/' || name[0] == '\\') return false;
  size_t start = 0;
  for (;;) {
    const size_t end = name.find_first_of("/\\", start);
    if (name.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0) return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

}  // namespace zarn::platform
