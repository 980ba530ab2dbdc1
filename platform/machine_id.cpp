#include "platform/machine_id.h"

#include <time.h>

#include <cctype>

#include "platform/process_info.h"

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

int64_t UptimeSeconds() {
  // The boot clock counts suspended time, as the system's own uptime does, and is
  // read without a system call.
  timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  return ts.tv_sec;
}

}  // namespace zarn::platform
