/*
 * Serves positioned reads of a regular file through a POSIX descriptor; OpenPEFile records the
 * size once and hands the descriptor to a FileSource, which closes it when destroyed.
 */
#include "platform/pe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zarn::platform::detail {

namespace {
class FileSource final : public PESource {
 public:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override { close(fd_); }
  uint64_t Size() const override { return size_; }
  bool ReadAt(uint64_t offset, size_t n, void* out) const override {
    // Compares n with the room left, because offset + n could overflow.
    if (offset > size_ || n > size_ - offset) return false;
    auto* dst = static_cast<uint8_t*>(out);
    while (n > 0) {
      // pread may return fewer bytes than asked, so the loop continues from there; zero means the
      // file has shrunk since it was opened.
      ssize_t got = pread(fd_, dst, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      dst += got;
      offset += static_cast<uint64_t>(got);
      n -= static_cast<size_t>(got);
    }
    return true;
  }

 private:
  int fd_;
  uint64_t size_;
};
}  // namespace

std::shared_ptr<const PESource> OpenPEFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  return std::make_shared<FileSource>(fd, static_cast<uint64_t>(st.st_size));
}

}  // namespace zarn::platform::detail
