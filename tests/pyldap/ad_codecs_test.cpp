// Readable forms of binary directory values, from hand-built bytes; broken ones
// read as hex.
#include "pyldap/ad_codecs.h"

#include <string>

#include <gtest/gtest.h>

namespace zarn::ldap {
namespace {

// Takes ints so that bytes above 127 need no cast in the lists, and appends one by one so that
// zero bytes are kept.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// Revision 1, two parts, a six-byte big-endian authority of 5, then little-endian 32-bit parts:
// 0x20 is 32, and 0x20, 2 is 0x0220 = 544. That reads S-1-5-32-544.
const std::string kBuiltinAdmins = B({1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0, 0});
// S-1-5-18 in the same layout, twelve bytes because it has one part.
const std::string kSystem = B({1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0});

// O:BA G:SY D:(A;;GA;;;SY), self-relative.
std::string Descriptor() {
  // The size 0x14 is 20: eight bytes of header and access mask plus the twelve of the SID.
  std::string ace = B({0, 0, 0x14, 0, 0, 0, 0, 0x10}) + kSystem;  // ACCESS_ALLOWED, GENERIC_ALL
  std::string acl = B({2, 0, static_cast<int>(8 + ace.size()), 0, 1, 0, 0, 0}) + ace;
  // The header takes 20 bytes, so the owner starts at 20, the group at 20 + 16 = 36 and the DACL
  // at 36 + 12 = 48. Parts must be appended in this order for the offsets to hold.
  const int owner = 20, group = owner + static_cast<int>(kBuiltinAdmins.size()),
            dacl = group + static_cast<int>(kSystem.size());
  // The control word 0x8004 says self-relative with a DACL present. The third offset is zero:
  // there is no SACL.
  return B({1, 0, 0x04, 0x80, owner, 0, 0, 0, group, 0, 0, 0, 0, 0, 0, 0, dacl, 0, 0, 0}) + kBuiltinAdmins +
         kSystem + acl;
}

TEST(ad_codecs, KnownValuesAndHostileBytes) {
  const std::string guid = B({0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd,
                              0xee, 0xff});
  std::string shortSid = B({1, 5, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0, 0});  // claims five, holds two
  std::string badDescriptor = Descriptor();
  // Byte 16 is the low byte of the DACL offset; it goes from 48 to 240 in a descriptor of 76
  // bytes.
  badDescriptor[16] = static_cast<char>(0xF0);  // DACL offset past the end
  std::string longAce = Descriptor();
  // Index 76 - 12 - 6 = 58 is the low byte of the ACE size, as the ACE starts at 56.
  longAce[longAce.size() - kSystem.size() - 6] = static_cast<char>(0x7F);  // ACE size beyond its ACL
  // FILETIME counts 100 ns steps from 1601: 13351219200 seconds less the 11644473600 up to 1970
  // leave 1706745600, the first midnight of February 2024. Zero and the largest value are markers,
  // not dates, and come back unchanged.
  struct Row {
    const char* name;
    std::string text;
    std::string want;
  } rows[] = {
      {"sid", SidToText(kBuiltinAdmins), "S-1-5-32-544"},
      {"sid claiming more parts than it has", SidToText(shortSid), HexLower(shortSid)},
      {"empty sid", SidToText(""), ""},
      {"guid", GuidToText(guid), "00112233-4455-6677-8899-AABBCCDDEEFF"},
      {"guid in lower case", GuidToText(guid, false), "00112233-4455-6677-8899-aabbccddeeff"},
      {"15-byte guid", GuidToText(guid.substr(0, 15)), HexLower(guid.substr(0, 15))},
      {"descriptor", SecurityDescriptorToSddl(Descriptor()), "O:BAG:SYD:(A;;GA;;;SY)"},
      {"descriptor offset past its end", SecurityDescriptorToSddl(badDescriptor), HexLower(badDescriptor)},
      {"ace larger than its acl", SecurityDescriptorToSddl(longAce), HexLower(longAce)},
      {"cut descriptor", SecurityDescriptorToSddl(Descriptor().substr(0, 30)), HexLower(Descriptor().substr(0, 30))},
      {"domain rid alias", SidAlias("S-1-5-21-1-2-3-512"), "DA"},
      {"no alias", SidAlias("S-1-5-21-1-2-3-1104"), "S-1-5-21-1-2-3-1104"},
      {"filetime", FileTimeToText("133512192000000000"), "2024-02-01T00:00:00"},
      {"filetime zero stays", FileTimeToText("0"), "0"},
      {"filetime never stays", FileTimeToText("9223372036854775807"), "9223372036854775807"},
      {"generalized time", GeneralizedTimeToText("20240131120000.0Z"), "2024-01-31T12:00:00"},
      {"not a time", GeneralizedTimeToText("2024"), "2024"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.text, r.want) << r.name;
  // Every prefix of a descriptor reads without a fault.
  const std::string sd = Descriptor();
  // The DACL is the last part, so a descriptor short of even one byte is incomplete and comes back
  // whole as hex.
  for (size_t n = 0; n < sd.size(); ++n) EXPECT_EQ(SecurityDescriptorToSddl(sd.substr(0, n)), HexLower(sd.substr(0, n)));
}

TEST(ad_codecs, ValuesByAttributeType) {
  EXPECT_EQ(ReadableValue(AttributeTypeOfName("objectSid"), kBuiltinAdmins), "S-1-5-32-544");
  // Attribute names are matched without regard to case.
  EXPECT_EQ(ReadableValue(AttributeTypeOfName("OBJECTSID"), kBuiltinAdmins), "S-1-5-32-544");
  EXPECT_EQ(ReadableValue(AttributeTypeOfName("whenCreated"), "20240131120000.0Z"), "2024-01-31T12:00:00");
  EXPECT_EQ(ReadableValue(AttributeTypeOfName("cn"), "x"), "x");
  EXPECT_EQ(std::string(AttributeTypeName(56)), "tokenGroups");
}

}  // namespace
}  // namespace zarn::ldap
