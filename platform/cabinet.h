// Cabinet (.cab) files: one member read into memory, through libmspack, which
// lives in the plugin module "cabinet" so that programs not reading cabinets do
// not load it. The member's declared size is checked before anything is
// decompressed, and the output buffer never grows past that limit.
#pragma once

#include <cstdint>
#include <string>

namespace zarn::platform {

enum class CabResult {
  Ok,
  Unreadable,    // cannot open, not a cabinet, bad header
  NoMember,      // no member of that name
  TooLarge,      // member declared larger than the limit
  BadData,       // decompression or checksum error
};

// What the plugin offers.
class ICabinetReader {
 public:
  virtual ~ICabinetReader() = default;
  // The member named `member` (ASCII case ignored) into `out`; `error` says why not.
  virtual CabResult ReadMember(const std::string& cabFile, const std::string& member, uint64_t maxBytes,
                               std::string& out, std::string& error) = 0;
};

// The plugin's answer; Unreadable with the loader's message when the plugin is missing.
CabResult CabReadMember(const std::string& cabFile, const std::string& member, uint64_t maxBytes,
                        std::string& out, std::string& error);

}  // namespace zarn::platform
