// The parts of the large blocks that need no system call: both systems share them.
#include "platform/large_blocks.h"

#include <utility>

namespace zarn::platform {

TLargeBlock& TLargeBlock::operator=(TLargeBlock&& o) noexcept {
  if (this != &o) {
    this->~TLargeBlock();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

}  // namespace zarn::platform
