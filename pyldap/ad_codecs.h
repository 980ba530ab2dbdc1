// Readable forms of directory values: SIDs, GUIDs, security descriptors (SDDL),
// FileTime and GeneralizedTime. Binary values come from the network: anything
// that does not hold together reads as lower-case hex of its bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zarn::ldap {

std::string HexLower(std::string_view bytes);

// "S-1-5-32-544"; hex when the length disagrees with the count.
std::string SidToText(std::string_view bytes);
// True with the text when the bytes are one whole SID.
bool TrySidToText(std::string_view bytes, std::string& out);
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" upper case from the Windows byte order;
// hex when not 16 bytes.
std::string GuidToText(std::string_view bytes, bool upper = true);
// A self-relative security descriptor as SDDL (owner, group, DACL, SACL); hex when
// an offset or size overruns.
std::string SecurityDescriptorToSddl(std::string_view bytes);
// Two-letter alias of a well-known SID text ("S-1-5-18" -> "SY"), else the text.
std::string SidAlias(const std::string& sid);

// 100-ns ticks since 1601 in text form -> "yyyy-mm-ddThh:nn:ss" (UTC); 0, 2^63-1
// and anything not a number stay as they are.
std::string FileTimeToText(std::string_view value);
// "yyyymmddhhmmss[.f]Z" -> "yyyy-mm-ddThh:nn:ss"; anything else as it is.
std::string GeneralizedTimeToText(std::string_view value);

// The storage kind of an attribute of the directory, by its name (no case):
// TLdapAttributeTypeStorage ordinals.
enum TLdapStorage : int {
  atsAny = 0, atsRawUtf8, atsInteger, atsIntegerUserAccountControl, atsIntegerSystemFlags, atsIntegerGroupType,
  atsIntegerAccountType, atsIntegerMsdsSupportedEncryptionTypes, atsFileTime, atsTimeSpan, atsTextTime, atsSid,
  atsGuid, atsSecurityDescriptor, atsUnicodePwd
};
// TLdapAttributeType ordinal of a name (0 atUndefined when unknown), its name, and
// the storage of an ordinal.
int AttributeTypeOfName(std::string_view name);
const char* AttributeTypeName(int type);
TLdapStorage AttributeStorage(int type);
// The readable value of one raw value of an attribute of that type.
std::string ReadableValue(int type, std::string_view raw);

}  // namespace zarn::ldap
