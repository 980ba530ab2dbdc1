/*
 * Loads the SMBIOS entry point and structure table from one folder and parses them together: the
 * anchor text at the start of the entry point decides at which offsets the version and table
 * length are read.
 */
#include "platform/smbios_tables.h"

#include <sys/stat.h>

#include <cstring>

#include "platform/process_info.h"

namespace zarn::platform {

namespace {
// Reads a little-endian number from its highest byte down: bytes 34 12 give 0x1234. It checks no
// bounds, so callers test the size first.
uint32_t Le(const std::string& s, size_t off, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[off + i]);
  return v;
}
}  // namespace

std::optional<SmbiosRaw> ParseSmbiosEntryPoint(const std::string& ep, const std::string& table) {
  SmbiosRaw raw;
  size_t length = 0;
  if (ep.size() >= 24 && ep.compare(0, 5, "_SM3_") == 0) {
    raw.major = static_cast<uint8_t>(ep[7]);
    raw.minor = static_cast<uint8_t>(ep[8]);
    length = Le(ep, 0x0C, 4);  // maximum size
  } else if (ep.size() >= 31 && ep.compare(0, 4, "_SM_") == 0) {
    raw.major = static_cast<uint8_t>(ep[6]);
    raw.minor = static_cast<uint8_t>(ep[7]);
    length = Le(ep, 0x16, 2);
  } else {
    return std::nullopt;
  }
  // A table that the entry point says runs past the data ends with the data.
  raw.table = table.substr(0, std::min(length, table.size()));
  return raw;
}

std::optional<SmbiosRaw> ReadSmbiosTables() {
  std::string dir = PlatformRoot() + "/dmi";
  struct stat st{};
  // The choice is made per folder, not per file: if "dmi" exists but lacks one file, the result is
  // nullopt, never a mix of two sources.
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) dir = "/sys/firmware/dmi/tables";
  std::string ep, table;
  if (!ReadWholeFile(dir + "/smbios_entry_point", ep) || !ReadWholeFile(dir + "/DMI", table))
    return std::nullopt;
  return ParseSmbiosEntryPoint(ep, table);
}

}  // namespace zarn::platform
