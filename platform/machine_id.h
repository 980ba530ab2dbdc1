// Identifiers of the machine and its boot.
#pragma once

#include <cstdint>
#include <string>

namespace zarn::platform {

// The 32 hexadecimal digits of /etc/machine-id, on Windows of the MachineGuid
// value of HKLM\SOFTWARE\Microsoft\Cryptography (lower case); "" when missing.
std::string MachineId();

// 32 hexadecimal digits as upper-case "8-4-4-4-12"; "" when the text is not that.
std::string FormatAsGuid(const std::string& hex32);

// Seconds since boot (whole); 0 when unknown.
int64_t UptimeSeconds();

// Build version "a.b.c.d".
const char* BuildVersion();
// Build version text "a.b.c.d-<8 hex digits of the source revision>".
const char* BuildVersionText();

}  // namespace zarn::platform
