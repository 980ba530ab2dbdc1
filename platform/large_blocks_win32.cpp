#include "platform/large_blocks.h"

#include <windows.h>

#include <new>

namespace zarn::platform {

// Reserved and committed at once: the system backs a committed page only when it
// is first written. Large pages need a privilege services rarely hold: not asked for.
TLargeBlock::TLargeBlock(size_t size) {
  if (size == 0) return;
  void* p = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!p) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  size_ = size;
}

TLargeBlock::~TLargeBlock() {
  if (data_) VirtualFree(data_, 0, MEM_RELEASE);
}

// A reservation is released only as a whole: the tail's pages are decommitted,
// which gives their memory back; the address range stays reserved until the end.
void TLargeBlock::Trim(size_t used) {
  if (!data_ || used >= size_) return;
  if (used == 0) {
    *this = TLargeBlock();
    return;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  size_t page = info.dwPageSize;
  size_t keep = (used + page - 1) / page * page;
  if (keep >= size_) return;
  if (VirtualFree(data_ + keep, size_ - keep, MEM_DECOMMIT)) size_ = keep;
}

// The system backs committed pages as they are written; there is no call to do it ahead.
void PrefaultForWrite(void*, size_t) {}

}  // namespace zarn::platform
