// Reads member data of a zip archive straight from the file with positional
// reads, so many threads share one descriptor. libzip needs a handle per thread,
// and opening one converts every entry's date (a global-lock call each).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zarn {

struct TZipEntryLocation {
  std::string name;
  uint64_t localHeaderOffset = 0;
  uint64_t compressedSize = 0;
  uint64_t size = 0;
  uint32_t crc = 0;
  uint16_t method = 0;
  uint16_t flags = 0;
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
  // Streams the member's bytes to sink (false stops); checks the declared size and
  // the CRC. False with `why` on a read, size or CRC failure. Thread-safe.
  bool Stream(const TZipEntryLocation& entry, const std::function<bool(const char*, size_t)>& sink,
              std::string& why) const;

 private:
  bool ReadAt(uint64_t offset, void* buf, size_t n) const;
  int fd_ = -1;
  const std::string* bytes_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace zarn
