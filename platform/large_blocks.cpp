/*
 * Hands out large writable blocks from anonymous mappings, or from malloc under AddressSanitizer.
 * size_ holds the length really mapped or allocated, because munmap needs it: the constructor
 * rounds it up to pages, and Trim lowers it only once the tail is released.
 */
#include "platform/large_blocks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace zarn::platform {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;

// Under AddressSanitizer the heap is used, exactly sized, so that an overrun is reported.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kHeap = true;
#else
constexpr bool kHeap = false;
#endif

size_t PageSize() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

size_t RoundUp(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }
}  // namespace

// Size 0 leaves data() null. With 4096-byte pages a request for 5000 bytes gives a size() of 8192,
// on the heap exactly 5000.
TLargeBlock::TLargeBlock(size_t size) {
  if (size == 0) return;
  if (kHeap) {
    data_ = static_cast<char*>(std::malloc(size));
    if (!data_) throw std::bad_alloc();
    size_ = size;
    return;
  }
  size_t mapped = RoundUp(size, PageSize());
  void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // A hint: refused, the pages stay small. Blocks below one huge page gain nothing.
  if (mapped >= kHugePage) ::madvise(p, mapped, MADV_HUGEPAGE);
  data_ = static_cast<char*>(p);
  size_ = mapped;
}

TLargeBlock::~TLargeBlock() {
  if (!data_) return;
  if (kHeap) std::free(data_);
  else ::munmap(data_, size_);
}

void TLargeBlock::Trim(size_t used) {
  size_t keep = kHeap ? used : RoundUp(used, PageSize());
  if (!data_ || keep >= size_) return;
  if (keep == 0) {
    *this = TLargeBlock();
    return;
  }
  if (kHeap) {
    // A failed realloc leaves the old block valid, so both fields then stay as they were.
    if (void* p = std::realloc(data_, keep)) data_ = static_cast<char*>(p), size_ = keep;
    return;
  }
  if (::munmap(data_ + keep, size_ - keep) == 0) size_ = keep;
}

void PrefaultForWrite(void* p, size_t n) {
#ifdef MADV_POPULATE_WRITE
  // The start is rounded up and the end down, so partly covered pages are left out: with 4096-byte
  // pages, p at 5000 and n of 10000 give the range 8192 to 12288, one page.
  const uintptr_t page = PageSize(), start = RoundUp(reinterpret_cast<uintptr_t>(p), page),
                  end = (reinterpret_cast<uintptr_t>(p) + n) / page * page;
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#endif
}

}  // namespace zarn::platform
