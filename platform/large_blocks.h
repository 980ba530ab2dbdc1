// Large memory blocks that are filled once and kept (parsed indexes): asked for
// in huge pages where the system offers them, so filling them costs few faults.
#pragma once

#include <cstddef>
#include <memory>

namespace zarn::platform {

struct TLargeBlockFree {
  void operator()(char* p) const;
};
using TLargeBlock = std::unique_ptr<char[], TLargeBlockFree>;

// Raises std::bad_alloc.
TLargeBlock AllocLargeBlock(size_t size);

}  // namespace zarn::platform
