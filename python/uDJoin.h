// Offline domain join provisioning files: base64 text of an NDR-serialised
// ODJ_PROVISION_DATA blob. The reader keeps what the scripts need (domain, machine
// account, domain controller, relative id, group policy values). Every count and
// length read from the blob is checked against the bytes left before it is used, so
// a lying or truncated blob fails cleanly; nothing is copied unless the whole blob
// decoded, and nothing is logged (the machine password is a secret).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarn {

struct TRegistryValue {
  std::string KeyPath;
  std::string ValueName;
  uint32_t ValueType = 0;
  uint32_t DataSize = 0;
  std::string Data;  // DataSize bytes
};
using TRegistryValues = std::vector<TRegistryValue>;

struct TGroupPolicy {
  std::string Source;
  TRegistryValues Values;
};
using TGroupPolicies = std::vector<TGroupPolicy>;

class TDJoin {
 public:
  std::string Domain;
  std::string MachineName;
  std::string MachinePassword;
  uint32_t Options = 0;
  std::string NetbiosDomainName;
  std::string DnsDomainName;
  std::string DnsForestName;
  std::array<uint8_t, 16> DomainGuid{};
  std::array<uint8_t, 1032> DomainSid{};  // room for 255 sub-authorities
  std::string DcName;
  std::string DcAddress;
  uint32_t DcAddressType = 0;
  uint32_t DcFlags = 0;
  std::string DcSiteName;
  std::string ClientSiteName;
  uint32_t Rid = 0;
  TGroupPolicies GroupPolicies;

  // Why the last load failed ("" after a success).
  std::string LastError;

  TDJoin() = default;
  TDJoin(const TDJoin&) = default;
  TDJoin& operator=(const TDJoin&) = default;
  ~TDJoin();

  // utf16: the file or text is UTF-16LE (an FF FE mark and trailing NULs are dropped).
  bool LoadFromFile(const std::string& fileName, bool utf16);
  bool LoadFromBase64(std::string_view text, bool utf16);
};

namespace TDJoinParser {
bool ParseBase64(std::string_view text, TDJoin& target, bool utf16);
bool ParseBlob(std::string_view blob, TDJoin& target);
}  // namespace TDJoinParser

}  // namespace zarn
