// Firmware facts from the SMBIOS tables: the short BIOS document of twelve
// identity texts, and the full decoded document with the layouts the host
// inventory expects (member names as consumers spell them, "WakupType" included).
#pragma once

#include <string>

#include "core/zarn_json.h"
#include "platform/smbios_tables.h"

namespace zarn {

// Decoding (pure; bounds-checked against hostile tables)

struct TSmbiosDecoded {
  bool available = false;  // at least one structure was read
  Json bios;               // short document, twelve members
  Json full;               // full document
};
TSmbiosDecoded DecodeSmbios(const platform::SmbiosRaw& raw);

// The host's tables (decoded once per process)

// Twelve texts, empty where the tables lack them; never fails.
Json GetBiosInfos();
// Raises "BIOS info unavailable. Perhaps you need admin rights or the platform is
// not supported." when there are no tables.
Json GetDmiInfos();
// Upper-case 8-4-4-4-12, or "" (all-00 or all-FF UUIDs give "").
std::string GetSmbiosUuid();
std::string GetSmbiosSerial();
// The layouts are known to our writer already; kept for callers that run it at start.
inline void RegisterSmbiosRtti() {}

}  // namespace zarn
