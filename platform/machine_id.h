// Identifiers of the machine and its boot.
#pragma once

#include <cstdint>
#include <string>

namespace zarn::platform {

// The 32 hexadecimal digits of /etc/machine-id (lower case); "" when missing.
std::string MachineId();

// 32 hexadecimal digits as upper-case "8-4-4-4-12"; "" when the text is not that.
std::string FormatAsGuid(const std::string& hex32);

// Seconds since boot (whole); 0 when unknown.
int64_t UptimeSeconds();

// Build version "a.b.c.d".
const char* BuildVersion();
// "a.b.c.d-" and the first 8 hexadecimal digits of the source commit the build
// was configured from ("00000000" outside a checkout).
const char* BuildVersionWithRevision();

}  // namespace zarn::platform
