// Large memory blocks that are filled once and kept (parsed indexes): reserved as
// address space, backed in huge pages where the system offers them (so filling
// them costs few faults), and trimmed to what was used.
#pragma once

#include <cstddef>

namespace zarn::platform {

class TLargeBlock {
 public:
  TLargeBlock() = default;
  // Raises std::bad_alloc. Pages are only backed once written.
  explicit TLargeBlock(size_t size);
  TLargeBlock(TLargeBlock&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr, o.size_ = 0; }
  TLargeBlock& operator=(TLargeBlock&& o) noexcept;
  TLargeBlock(const TLargeBlock&) = delete;
  TLargeBlock& operator=(const TLargeBlock&) = delete;
  ~TLargeBlock();

  char* data() const { return data_; }
  size_t size() const { return size_; }
  // Gives back the address space past the first `used` bytes; data() may change.
  void Trim(size_t used);

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

// Backs the whole pages within [p, p + n) now, in one call instead of one fault per
// page as they are first written; their content is left as it is. A hint: where the
// system has no such call, nothing happens.
void PrefaultForWrite(void* p, size_t n);

}  // namespace zarn::platform
