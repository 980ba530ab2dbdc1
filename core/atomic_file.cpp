/*
 * Hands the write to the platform layer and turns the std::system_error it throws into an EOSError
 * with path, reason text and code.
 */
#include "core/atomic_file.h"

#include <cstring>
#include <system_error>

#include "platform/process_info.h"

namespace zarn {

void WriteFileAtomic(const std::string& path, std::string_view data) {
  try {
    platform::WriteFileAtomic(path, data, platform::kUmaskMode);
  } catch (const std::system_error& e) {
    int err = e.code().value();
    throw EOSError("Unable to write to " + path + ": " + std::strerror(err), err);
  }
}

}  // namespace zarn
