/*
 * Derives the machine id from a registry GUID, and the uptime from the system's millisecond tick
 * count.
 */
#include "platform/machine_id.h"

#include <windows.h>

#include <cctype>

#include "platform/registry.h"

namespace zarn::platform {

std::string MachineId() {
  // The value lives in the 64-bit view only.
  std::string guid = RegReadString(RegHive::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid",
                                   RegView::Bits64);
  std::string id;
  for (char c : guid) {
    // Dashes and braces are dropped, and another non-hexadecimal character rejects the value: a
    // GUID of 36 characters with 4 dashes leaves the 32 digits required below.
    if (std::isxdigit(static_cast<unsigned char>(c))) id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    else if (c != '-' && c != '{' && c != '}') return "";
  }
  return id.size() == 32 ? id : "";
}

int64_t UptimeSeconds() { return static_cast<int64_t>(GetTickCount64() / 1000); }

}  // namespace zarn::platform
