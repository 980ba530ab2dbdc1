/*
 * Finds the printed class name of a caught exception by its dynamic type.
 */
#include "core/zarn_errors.h"

namespace zarn {

const char* ExceptionClassName(const std::exception& e) noexcept {
  if (auto* z = dynamic_cast<const EZarnException*>(&e)) return z->ClassName();
  return "Exception";
}

}  // namespace zarn
