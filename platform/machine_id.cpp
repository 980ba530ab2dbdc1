#include "platform/machine_id.h"

#include <sys/sysinfo.h>

#include <cctype>

#include "platform/process_info.h"
#include "zarn_build_version.h"

namespace zarn::platform {

std::string MachineId() {
  std::string text;
  if (!ReadWholeFile("/etc/machine-id", text)) return "";
  std::string id;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    else if (!std::isspace(static_cast<unsigned char>(c))) return "";
  }
  return id.size() == 32 ? id : "";
}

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

int64_t UptimeSeconds() {
  struct sysinfo info{};
  if (sysinfo(&info) != 0) return 0;
  return info.uptime;
}

const char* BuildVersion() { return ZARN_BUILD_VERSION; }

const char* BuildVersionWithRevision() { return ZARN_BUILD_VERSION "-" ZARN_BUILD_REVISION; }

}  // namespace zarn::platform
