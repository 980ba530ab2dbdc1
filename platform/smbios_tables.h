// Raw SMBIOS tables as the firmware publishes them: the entry point and the
// structure table. Tests place synthesised tables in the platform root's "dmi"
// folder, which wins over the system's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zarn::platform {

struct SmbiosRaw {
  uint8_t major = 0;  // SMBIOS version of the entry point
  uint8_t minor = 0;
  std::string table;  // structure table, cut to the length the entry point gives
};

// Parses an entry point ("_SM_" 2.x or "_SM3_" 3.x) and cuts the table to the
// length it announces; nullopt for an unknown or truncated entry point.
std::optional<SmbiosRaw> ParseSmbiosEntryPoint(const std::string& entryPoint,
                                               const std::string& table);

// Reads "smbios_entry_point" and "DMI" from <platform root>/dmi when that folder
// exists, else from /sys/firmware/dmi/tables; nullopt when unreadable.
std::optional<SmbiosRaw> ReadSmbiosTables();

}  // namespace zarn::platform
