// Reads member data of a zip archive straight from the file with positional
// reads, so many threads share one descriptor. libzip needs a handle per thread,
// and opening one converts every entry's date (a global-lock call each).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/file.h"

namespace zarn {

struct TZipEntryLocation {
  std::string name;
  uint64_t localHeaderOffset = 0;
  uint64_t compressedSize = 0;
  uint64_t size = 0;
  uint32_t crc = 0;
  uint32_t externalAttributes = 0;
  uint16_t method = 0;
  uint16_t flags = 0;
  // Where the data starts, once CheckLocalHeader has read the local header (0: not yet).
  uint64_t dataOffset = 0;
};

class TZipMemberReader {
 public:
  // The archive file, or its bytes when `bytes` is given (kept by the caller).
  TZipMemberReader(const std::string& file, const std::string* bytes = nullptr);
  ~TZipMemberReader();
  TZipMemberReader(const TZipMemberReader&) = delete;
  TZipMemberReader& operator=(const TZipMemberReader&) = delete;

  // Central directory entries in archive order; false when it cannot be read.
  bool ReadDirectory(std::vector<TZipEntryLocation>& out);
  // True for members it can stream: stored or deflated, not encrypted.
  static bool CanStream(const TZipEntryLocation& entry);
  // The local header must agree with the central one (signature, name, method,
  // encryption, and CRC and sizes unless they follow the data), and the data must
  // end before the central directory. Sets entry.dataOffset. Thread-safe.
  bool CheckLocalHeader(TZipEntryLocation& entry, std::string& why) const;
  // Streams the member's bytes to sink (false stops); checks the declared size and
  // the CRC. False with `why` on a read, size or CRC failure. Small deflated
  // members are inflated in one call, so the sink sees them in one piece.
  // Thread-safe.
  bool Stream(const TZipEntryLocation& entry, const std::function<bool(const char*, size_t)>& sink,
              std::string& why) const;

 private:
  bool ReadAt(uint64_t offset, void* buf, size_t n) const;
  bool DataOffset(const TZipEntryLocation& entry, uint64_t& at, std::string& why) const;
  mutable platform::File file_;  // positional reads: shared by threads
  const std::string* bytes_ = nullptr;
  uint64_t size_ = 0;
  uint64_t directoryOffset_ = 0;
};

// Reads the member `name` (ASCII case ignored) whole, through TZipMemberReader.
// Answers 0 when the archive has no such member, 1 when read, -1 when this reader
// cannot say (directory unreadable, method it does not know): ask libzip then.
// Raises nothing; a read or CRC error answers -1 as well.
// With maxSize, a member declared larger answers kZipMemberTooLarge unread, and
// declaredSize (when given) receives its declared size.
inline constexpr int kZipMemberTooLarge = -2;
int ReadZipMemberDirect(const std::string& file, const std::string& name, std::string& out,
                        uint64_t maxSize = UINT64_MAX, uint64_t* declaredSize = nullptr);
// The same for several members with one reading of the directory; one answer per
// name, maxSizes (when not empty) and declaredSizes (when given) per name.
std::vector<int> ReadZipMembersDirect(const std::string& file, const std::vector<std::string>& names,
                                      std::vector<std::string>& out,
                                      const std::vector<uint64_t>& maxSizes = {},
                                      std::vector<uint64_t>* declaredSizes = nullptr);

}  // namespace zarn
