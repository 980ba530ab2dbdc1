#include "platform/large_blocks.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace zarn::platform {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
}

void TLargeBlockFree::operator()(char* p) const { std::free(p); }

TLargeBlock AllocLargeBlock(size_t size) {
  size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (!p) throw std::bad_alloc();
  ::madvise(p, rounded, MADV_HUGEPAGE);  // a hint: refused, the pages stay small
  return TLargeBlock(static_cast<char*>(p));
}

}  // namespace zarn::platform
