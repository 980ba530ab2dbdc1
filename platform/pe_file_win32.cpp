/*
 * Serves positioned reads of a disk file through a Win32 handle; OpenPEFile records the size once
 * and hands the handle to a FileSource, which closes it when destroyed.
 */
#include "platform/pe_file.h"

#include <windows.h>

#include "platform/win32_support.h"

namespace zarn::platform::detail {

namespace {
class FileSource final : public PESource {
 public:
  FileSource(HANDLE h, uint64_t size) : h_(h), size_(size) {}
  ~FileSource() override { CloseHandle(h_); }
  uint64_t Size() const override { return size_; }
  // The offset travels with each read, so readers on several threads do not meet.
  bool ReadAt(uint64_t offset, size_t n, void* out) const override {
    // Testing offset first keeps size_ - offset from wrapping below zero.
    if (offset > size_ || n > size_ - offset) return false;
    auto* dst = static_cast<uint8_t*>(out);
    while (n > 0) {
      OVERLAPPED at{};
      // The 64-bit offset goes in as two halves: 0x123456789 becomes Offset 0x23456789 and
      // OffsetHigh 1.
      at.Offset = static_cast<DWORD>(offset);
      at.OffsetHigh = static_cast<DWORD>(offset >> 32);
      // ReadFile counts in a DWORD, so larger requests are split into pieces of at most 1 GiB.
      DWORD want = static_cast<DWORD>(std::min<size_t>(n, size_t{1} << 30)), got = 0;
      if (!ReadFile(h_, dst, want, &got, &at) || got == 0) return false;
      dst += got;
      offset += got;
      n -= got;
    }
    return true;
  }

 private:
  HANDLE h_;
  uint64_t size_;
};
}  // namespace

std::shared_ptr<const PESource> OpenPEFile(const std::string& path) {
  // Full sharing lets other processes keep writing, renaming or deleting the file while it is
  // read.
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return nullptr;
  }
  uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return std::make_shared<FileSource>(h, size);
}

}  // namespace zarn::platform::detail
