/*
 * Turns raw directory attribute values into readable text. An attribute name maps to a number, the
 * number to a storage kind, and the kind picks the decoder for SIDs, GUIDs, security descriptors
 * or the two time forms; other kinds pass through unchanged. Binary values that do not fit their
 * layout are shown as lower-case hex, and time texts that do not parse are returned as they came.
 * The descriptor decoder builds on the SID, alias and GUID ones. Callers check bounds before using
 * the little-endian readers, which check nothing themselves.
 */
#include "pyldap/ad_codecs.h"

#include <array>
#include <charconv>
#include <cstring>
#include <utility>

#include "core/names_dates.h"
#include "platform/ascii_text.h"

namespace zarn::ldap {

namespace {

uint16_t Le16(std::string_view b, size_t at) {
  // The casts to uint8_t keep a byte above 0x7F from being sign-extended over the other half.
  // Bytes 20 02 give 0x0220, which is 544.
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}
uint32_t Le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(Le16(b, at)) | (static_cast<uint32_t>(Le16(b, at + 2)) << 16);
}

// Length of the SID at the start of Bytes, or 0 when none fits.
size_t SidLength(std::string_view b) {
  // Eight fixed bytes (revision, sub-authority count, six-byte authority) precede four bytes per
  // sub-authority, so a count of 2 gives a length of 16. The format allows at most 15
  // sub-authorities.
  if (b.size() < 8 || static_cast<uint8_t>(b[0]) != 1) return 0;
  const size_t n = static_cast<uint8_t>(b[1]);
  if (n > 15 || b.size() < 8 + 4 * n) return 0;
  return 8 + 4 * n;
}

// The length must come from SidLength on the same bytes; nothing is checked again here.
std::string SidAt(std::string_view b, size_t len) {
  uint64_t authority = 0;
  // The authority is big-endian, unlike the sub-authorities after it. From 2^32 upwards it is
  // written in hex, as the SID text form requires.
  for (size_t i = 2; i < 8; ++i) authority = (authority << 8) | static_cast<uint8_t>(b[i]);
  std::string out = "S-1-";
  if (authority >> 32) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%012llX", static_cast<unsigned long long>(authority));
    out += buf;
  } else {
    out += std::to_string(authority);
  }
  // A dash and at most ten digits fit. to_chars writes no terminator, so the length comes from its
  // end pointer.
  char buf[12];
  for (size_t at = 8; at + 4 <= len; at += 4) {
    buf[0] = '-';
    const char* end = std::to_chars(buf + 1, buf + sizeof buf, Le32(b, at)).ptr;
    out += std::string_view(buf, static_cast<size_t>(end - buf));
  }
  return out;
}

struct TAlias {
  const char* sid;
  const char* alias;
};
// Compared as whole texts, so only SIDs that are the same on every machine belong here; those that
// vary by domain go into kDomainRids.
constexpr TAlias kAliases[] = {
    {"S-1-1-0", "WD"},       {"S-1-3-0", "CO"},       {"S-1-3-1", "CG"},       {"S-1-3-4", "OW"},
    {"S-1-5-2", "NU"},       {"S-1-5-4", "IU"},       {"S-1-5-6", "SU"},       {"S-1-5-7", "AN"},
    {"S-1-5-9", "ED"},       {"S-1-5-10", "PS"},      {"S-1-5-11", "AU"},      {"S-1-5-12", "RC"},
    {"S-1-5-18", "SY"},      {"S-1-5-19", "LS"},      {"S-1-5-20", "NS"},      {"S-1-5-33", "WR"},
    {"S-1-5-32-544", "BA"},  {"S-1-5-32-545", "BU"},  {"S-1-5-32-546", "BG"},  {"S-1-5-32-547", "PU"},
    {"S-1-5-32-548", "AO"},  {"S-1-5-32-549", "SO"},  {"S-1-5-32-550", "PO"},  {"S-1-5-32-551", "BO"},
    {"S-1-5-32-552", "RE"},  {"S-1-5-32-554", "RU"},  {"S-1-5-32-555", "RD"},  {"S-1-5-32-556", "NO"},
    {"S-1-16-4096", "LW"},   {"S-1-16-8192", "ME"},   {"S-1-16-12288", "HI"},  {"S-1-16-16384", "SI"},
};
// Relative ids of a domain ("S-1-5-21-a-b-c-rid").
constexpr std::pair<uint32_t, const char*> kDomainRids[] = {
    {498, "RO"}, {500, "LA"}, {501, "LG"}, {512, "DA"}, {513, "DU"}, {514, "DG"}, {515, "DC"},
    {516, "DD"}, {517, "CA"}, {518, "SA"}, {519, "EA"}, {520, "PA"}, {522, "CN"}, {553, "RS"}};

struct TRight {
  uint32_t mask;
  const char* text;
};
// Rights appends in this order, so moving a row changes the resulting text.
constexpr TRight kRights[] = {
    {0x10000000, "GA"}, {0x80000000, "GR"}, {0x40000000, "GW"}, {0x20000000, "GX"},
    {0x00000001, "CC"}, {0x00000002, "DC"}, {0x00000004, "LC"}, {0x00000008, "SW"},
    {0x00000010, "RP"}, {0x00000020, "WP"}, {0x00000040, "DT"}, {0x00000080, "LO"},
    {0x00000100, "CR"}, {0x00010000, "SD"}, {0x00020000, "RC"}, {0x00040000, "WD"},
    {0x00080000, "WO"}};

std::string Rights(uint32_t mask) {
  // Full file access has to be matched as a whole: it includes bit 0x00100000, which has no row in
  // kRights and would otherwise force the hex form.
  if (mask == 0x001F01FF) return "FA";
  if (mask == 0x000F003F) return "KA";
  std::string out;
  uint32_t left = mask;
  for (const TRight& r : kRights)
    if ((mask & r.mask) == r.mask) {
      out += r.text;
      left &= ~r.mask;
    }
  // One bit without a name turns the whole mask into hex, not just the remainder. 0x00020094 has
  // names for all its bits and gives "LCRPLORC", while 0x00120094 gives "0x120094".
  if (left) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", mask);
    return buf;
  }
  return out;
}

std::string AceType(uint8_t type) {
  switch (type) {
    case 0: return "A";
    case 1: return "D";
    case 2: return "AU";
    case 3: return "AL";
    case 5: return "OA";
    case 6: return "OD";
    case 7: return "OU";
    case 8: return "OL";
    case 0x11: return "ML";
    default: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "0x%X", type);
      return buf;
    }
  }
}

// The texts follow the table, not the bit values: 0x13 gives "CIOIID".
std::string AceFlags(uint8_t flags) {
  constexpr std::pair<uint8_t, const char*> kFlags[] = {{0x02, "CI"}, {0x01, "OI"}, {0x04, "NP"}, {0x08, "IO"},
                                                      {0x10, "ID"}, {0x40, "SA"}, {0x80, "FA"}};
  std::string out;
  for (const auto& [bit, text] : kFlags)
    if (flags & bit) out += text;
  return out;
}

// The ACL at Offset of the descriptor as SDDL ACEs; false on any overrun.
bool AclText(std::string_view sd, size_t offset, std::string& out) {
  // Offsets count from the start of the descriptor, whose fixed header takes 20 bytes. The
  // subtraction comes after the offset test so that it cannot wrap.
  if (offset < 20 || offset > sd.size() || sd.size() - offset < 8) return false;
  const size_t size = Le16(sd, offset + 2), count = Le16(sd, offset + 4);
  if (size < 8 || size > sd.size() - offset) return false;
  std::string_view acl = sd.substr(offset, size);
  size_t at = 8;
  for (size_t i = 0; i < count; ++i) {
    if (acl.size() - at < 8) return false;
    const uint8_t type = static_cast<uint8_t>(acl[at]), flags = static_cast<uint8_t>(acl[at + 1]);
    const size_t aceSize = Le16(acl, at + 2);
    // The lower limit keeps the loop moving forward, and the upper one keeps at within acl, so the
    // subtractions in the next round cannot wrap.
    if (aceSize < 8 || aceSize > acl.size() - at) return false;
    std::string_view ace = acl.substr(at, aceSize);
    const uint32_t mask = Le32(ace, 4);
    size_t sidAt = 8;
    std::string object, inherited;
    // Object ACEs put a flags word and up to two GUIDs before the SID. Bit 1 announces the object
    // type and bit 2 the inherited one: with both the SID starts at 12 + 16 + 16 = 44, and with
    // bit 2 alone the inherited GUID itself sits at 12.
    if (type >= 5 && type <= 8) {
      if (ace.size() < 12) return false;
      const uint32_t objFlags = Le32(ace, 8);
      sidAt = 12;
      if (objFlags & 1) {
        if (ace.size() < sidAt + 16) return false;
        object = GuidToText(ace.substr(sidAt, 16), false);
        sidAt += 16;
      }
      if (objFlags & 2) {
        if (ace.size() < sidAt + 16) return false;
        inherited = GuidToText(ace.substr(sidAt, 16), false);
        sidAt += 16;
      }
    }
    const size_t sidLen = SidLength(ace.substr(sidAt));
    if (!sidLen) return false;
    // A plain full-access entry for the system account reads "(A;;FA;;;SY)". If a later ACE fails,
    // out still holds the earlier ones, so the caller must discard it.
    out += "(" + AceType(type) + ";" + AceFlags(flags) + ";" + Rights(mask) + ";" + object + ";" + inherited +
           ";" + SidAlias(SidAt(ace.substr(sidAt), sidLen)) + ")";
    at += aceSize;
  }
  return true;
}

// Each SACL bit is twice its DACL counterpart. P means protected from inheritance, AI
// auto-inherited and AR auto-inheritance requested.
std::string AclFlags(uint16_t control, bool dacl) {
  std::string out;
  if (control & (dacl ? 0x1000 : 0x2000)) out += "P";
  if (control & (dacl ? 0x0400 : 0x0800)) out += "AI";
  if (control & (dacl ? 0x0100 : 0x0200)) out += "AR";
  return out;
}

bool SidField(std::string_view sd, size_t offset, std::string& out) {
  // Offset 0 means the descriptor has no such field, which is not an error; out stays as it was.
  if (offset == 0) return true;
  if (offset < 20 || offset >= sd.size()) return false;
  const size_t len = SidLength(sd.substr(offset));
  if (!len) return false;
  out = SidAlias(SidAt(sd.substr(offset), len));
  return true;
}

// The position is the attribute type number. AttributeStorage and the "commonName" case of
// AttributeTypeOfName use these numbers as literals, so a name inserted in the middle would shift
// them all. Slot 0 stands for an unknown attribute.
constexpr const char* kAttributeNames[] = {
    "", "distinguishedName", "objectClass", "objectCategory", "alias", "name", "cn", "sn", "givenName",
    "displayName", "userPrincipalName", "userAccountControl", "msDS-SupportedEncryptionTypes", "systemFlags",
    "sAMAccountName", "sAMAccountType", "adminCount", "description", "generationQualifier", "initials", "o", "ou",
    "mail", "memberOf", "c", "l", "st", "street", "telephoneNumber", "title", "serialNumber", "member", "owner",
    "groupType", "primaryGroupID", "nTSecurityDescriptor", "objectSid", "objectGUID", "logonCount",
    "badPwdCount", "dNSHostName", "accountExpires", "badPasswordTime", "lastLogon", "lastLogonTimestamp",
    "lastLogoff", "lockoutTime", "pwdLastSet", "ms-Mcs-AdmPwdExpirationTime", "whenCreated", "whenChanged",
    "operatingSystem", "operatingSystemVersion", "servicePrincipalName", "unicodePwd", "accountNameHistory",
    "tokenGroups"};
static_assert(std::size(kAttributeNames) == 57);

// The caller keeps the range inside s. An empty range counts as all digits, which is why
// FileTimeToText tests for empty input itself.
bool AllDigits(std::string_view s, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

std::string HexLower(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool TrySidToText(std::string_view bytes, std::string& out) {
  const size_t len = SidLength(bytes);
  // The SID must fill the input exactly; trailing bytes are refused here, though an ACE may have
  // them.
  if (!len || len != bytes.size()) return false;
  out = SidAt(bytes, len);
  return true;
}

std::string SidToText(std::string_view bytes) {
  std::string out;
  return TrySidToText(bytes, out) ? out : HexLower(bytes);
}

std::string GuidToText(std::string_view b, bool upper) {
  if (b.size() != 16) return HexLower(b);
  // Data1-3 little-endian, the last eight bytes in order; a search formats one per entry.
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out(36, '-');
  size_t at = 0;
  for (int i = 0; i < 16; ++i) {
    // The text starts as 36 dashes, so skipping a position leaves one standing. Bytes 00 to 0f
    // give 03020100-0504-0706-0809-0a0b0c0d0e0f.
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    const auto c = static_cast<uint8_t>(b[kOrder[i]]);
    out[at++] = digits[c >> 4];
    out[at++] = digits[c & 15];
  }
  return out;
}

std::string SidAlias(const std::string& sid) {
  for (const TAlias& a : kAliases)
    if (sid == a.sid) return a.alias;
  // In "S-1-5-21-1-2-3-512" the text from position 9 to the last dash is "1-2-3", which has two
  // dashes, so 512 is looked up and gives "DA". A SID without an alias is returned unchanged.
  if (sid.rfind("S-1-5-21-", 0) == 0) {
    const size_t dash = sid.rfind('-');
    // Exactly three sub-authorities between the prefix and the relative id.
    size_t dashes = 0;
    for (size_t i = 9; i < dash; ++i) dashes += sid[i] == '-';
    if (dashes == 2) {
      const std::string rid = sid.substr(dash + 1);
      for (const auto& [value, alias] : kDomainRids)
        if (rid == std::to_string(value)) return alias;
    }
  }
  return sid;
}

std::string SecurityDescriptorToSddl(std::string_view sd) {
  if (sd.size() < 20 || static_cast<uint8_t>(sd[0]) != 1) return HexLower(sd);
  const uint16_t control = Le16(sd, 2);
  const uint32_t owner = Le32(sd, 4), group = Le32(sd, 8), sacl = Le32(sd, 12), dacl = Le32(sd, 16);
  std::string ownerText, groupText, daclText, saclText;
  // One unreadable part turns the whole descriptor into hex, so a half-decoded text is never
  // returned.
  if (!SidField(sd, owner, ownerText) || !SidField(sd, group, groupText)) return HexLower(sd);
  if ((control & 0x0004) && dacl && !AclText(sd, dacl, daclText)) return HexLower(sd);
  if ((control & 0x0010) && sacl && !AclText(sd, sacl, saclText)) return HexLower(sd);
  std::string out;
  if (owner) out += "O:" + ownerText;
  if (group) out += "G:" + groupText;
  // A DACL marked present with offset 0 is a null DACL, which grants everyone access. It must stay
  // distinct from an ACL without entries, which grants nothing and adds no ACE text after "D:".
  if (control & 0x0004) out += "D:" + AclFlags(control, true) + (dacl ? daclText : "NO_ACCESS_CONTROL");
  if (control & 0x0010) out += "S:" + AclFlags(control, false) + saclText;
  return out;
}

std::string FileTimeToText(std::string_view value) {
  // Nineteen digits always fit an unsigned 64-bit number, so stoull cannot throw.
  if (value.empty() || value.size() > 19 || !AllDigits(value, 0, value.size())) return std::string(value);
  const unsigned long long ticks = std::stoull(std::string(value));
  // Zero and the largest signed value stand for unset or never in directory times, so they stay
  // numbers instead of becoming dates.
  if (ticks == 0 || ticks >= 0x7FFFFFFFFFFFFFFFull) return std::string(value);
  // 109205 days lie between 1601-01-01 and 1899-12-30.
  const TDateTime dt = static_cast<double>(ticks / 10000000ull) / 86400.0 - 109205.0;
  return DateTimeToIsoStr(dt);
}

// "20240131235959.0Z" becomes "2024-01-31T23:59:59": the fraction and the Z are dropped. Only
// digits are checked, not the ranges of month or hour.
std::string GeneralizedTimeToText(std::string_view v) {
  if (v.size() < 15 || v.back() != 'Z' || !AllDigits(v, 0, 14)) return std::string(v);
  std::string s(v);
  return s.substr(0, 4) + "-" + s.substr(4, 2) + "-" + s.substr(6, 2) + "T" + s.substr(8, 2) + ":" +
         s.substr(10, 2) + ":" + s.substr(12, 2);
}

int AttributeTypeOfName(std::string_view name) {
  // Starting at 1 keeps an empty name from matching slot 0 by comparison; it ends as 0 like any
  // unknown name.
  for (size_t i = 1; i < std::size(kAttributeNames); ++i)
    if (platform::SameAsciiNoCase(name, kAttributeNames[i])) return static_cast<int>(i);
  if (platform::SameAsciiNoCase(name, "commonName")) return 6;
  return 0;
}

const char* AttributeTypeName(int type) {
  // The sign is tested before the cast, which would turn a negative number into a huge index.
  return type >= 0 && static_cast<size_t>(type) < std::size(kAttributeNames) ? kAttributeNames[type] : "";
}

// Numbers not listed, even those beyond the name table, count as raw text; only 0 gives atsAny.
TLdapStorage AttributeStorage(int type) {
  switch (type) {
    case 11: return atsIntegerUserAccountControl;
    case 12: return atsIntegerMsdsSupportedEncryptionTypes;
    case 13: return atsIntegerSystemFlags;
    case 15: return atsIntegerAccountType;
    case 16: case 34: case 38: case 39: return atsInteger;
    case 33: return atsIntegerGroupType;
    case 35: return atsSecurityDescriptor;
    case 36: case 56: return atsSid;
    case 37: return atsGuid;
    case 41: case 42: case 43: case 44: case 45: case 46: case 47: case 48: return atsFileTime;
    case 49: case 50: return atsTextTime;
    case 54: return atsUnicodePwd;
    case 0: return atsAny;
    default: return atsRawUtf8;
  }
}

// Decodes a single value, so a caller with a multi-valued attribute calls it once per value.
// Integer kinds take the default branch and keep the text they arrived with.
std::string ReadableValue(int type, std::string_view raw) {
  switch (AttributeStorage(type)) {
    case atsSid: return SidToText(raw);
    case atsGuid: return GuidToText(raw);
    case atsSecurityDescriptor: return SecurityDescriptorToSddl(raw);
    case atsFileTime: return FileTimeToText(raw);
    case atsTextTime: return GeneralizedTimeToText(raw);
    default: return std::string(raw);
  }
}

}  // namespace zarn::ldap
