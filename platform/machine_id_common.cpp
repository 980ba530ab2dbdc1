// The parts of the machine facility that need no system call: both systems share them.
#include "platform/machine_id.h"

#include <cctype>

#include "zarn_build_version.h"

namespace zarn::platform {

std::string FormatAsGuid(const std::string& hex32) {
  if (hex32.size() != 32) return "";
  std::string out;
  for (size_t i = 0; i < 32; ++i) {
    unsigned char c = static_cast<unsigned char>(hex32[i]);
    if (!std::isxdigit(c)) return "";
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += static_cast<char>(std::toupper(c));
  }
  return out;
}

const char* BuildVersion() { return ZARN_BUILD_VERSION; }

const char* BuildVersionText() { return ZARN_BUILD_VERSION "-" ZARN_BUILD_REVISION; }

}  // namespace zarn::platform
