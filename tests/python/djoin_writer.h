// Test-side writer of offline domain join blobs: NDR type serialisation version 1,
// little-endian, laid out as the reader expects. Only what the tests need.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zarn::test {

using Guid16 = std::array<uint8_t, 16>;

// Appends to out and returns itself, so calls chain in wire order. A structure's fixed fields go
// first and the data behind its pointers follows, in the order of those pointers.
class Ndr {
 public:
  std::string out;

  Ndr& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
    return *this;
  }
  Ndr& U16(uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
    return *this;
  }
  // A present pointer needs a nonzero id. Adding the current offset keeps ids distinct within one
  // buffer: 0x20000 at offset 0, 0x20004 at offset 4. A null pointer is 0 and must have no data
  // later.
  Ndr& Ptr(bool present = true) { return U32(present ? 0x00020000u + static_cast<uint32_t>(out.size()) : 0); }
  Ndr& Guid(const Guid16& g) {
    out.append(reinterpret_cast<const char*>(g.data()), g.size());
    return *this;
  }
  Ndr& Raw(const std::string& bytes) {
    out += bytes;
    return *this;
  }
  // Offsets count from the start of the body; the 16-byte header in front of it does not change
  // alignment to 4.
  Ndr& Align4() {
    while (out.size() % 4) out += '\0';
    return *this;
  }
  // ASCII text as a conformant varying UTF-16 string with its NUL, padded to an even count.
  Ndr& Str(const std::string& ascii) {
    // The count includes the NUL and is written as maximum and as actual length, with a zero
    // offset between. "PC42" gives 5, so 10 bytes of text and 2 of padding keep the next field
    // aligned to 4.
    uint32_t count = static_cast<uint32_t>(ascii.size() + 1);
    U32(count).U32(0).U32(count);
    for (char ch : ascii) U16(static_cast<uint8_t>(ch));
    U16(0);
    if (count & 1) U16('x');  // padding character, never part of the text
    return *this;
  }
  // Lengths are in bytes, without and with the NUL: "CORP" gives 8 and 10. The text itself must be
  // added later with Str.
  Ndr& UnicodeStringFixed(const std::string& ascii) {
    return U16(static_cast<uint16_t>(ascii.size() * 2)).U16(static_cast<uint16_t>(ascii.size() * 2 + 2)).Ptr();
  }
  // A SID with n sub-authorities; its own count byte is countByte.
  Ndr& Sid(uint32_t n, uint8_t countByte) {
    // The array count comes before the SID and is independent of its count byte, so a test can
    // make the two disagree.
    U32(n);
    out += '\x01';
    out += static_cast<char>(countByte);
    out += std::string("\0\0\0\0\0\x05", 6);
    for (uint32_t i = 0; i < n; ++i) U32(21 + i);
    return *this;
  }
};

// A serialised type: the 16-byte header, then the body.
inline std::string Serialised(const std::string& body) {
  Ndr h;
  // The length 8 is needed because the fourth byte is NUL and would end the literal.
  h.out = std::string("\x01\x10\x08\x00\xCC\xCC\xCC\xCC", 8);
  // The size counts the body alone, without these 16 bytes.
  h.U32(static_cast<uint32_t>(body.size())).U32(0);
  return h.out + body;
}

// The defaults describe a valid blob; a test changes just the field it is about.
struct Win7Fields {
  std::string domain = "corp.example", machine = "PC42", password = "s3cret!", netbios = "CORP",
              dns = "corp.example", forest = "example", dcName = "\\\\dc1.corp.example", dcAddress = "\\\\10.0.0.1",
              dcSite = "Default-First-Site", clientSite = "Branch";
  Guid16 guid{0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  uint32_t sidCount = 4;
  uint8_t sidCountByte = 4;
  bool withSid = true;
  uint32_t options = 0x21, addressType = 1, flags = 0xE00001FD;
};

// Thirteen pointers in the fixed part are matched by thirteen items after it. Moving one without
// the other would make the reader put texts into the wrong fields.
inline std::string Win7Blob(const Win7Fields& f = {}) {
  Ndr n;
  n.Ptr().Ptr().Ptr().U32(0);
  n.UnicodeStringFixed(f.netbios).UnicodeStringFixed(f.dns).UnicodeStringFixed(f.forest);
  // When withSid is false this pointer is null and the SID below is left out as well; the two must
  // go together.
  n.Guid(f.guid).Ptr(f.withSid);
  n.Ptr().Ptr().U32(f.addressType).Guid(f.guid).Ptr().Ptr().U32(f.flags).Ptr().Ptr();
  n.U32(f.options);
  n.Str(f.domain).Str(f.machine).Str(f.password);
  n.Str(f.netbios).Str(f.dns).Str(f.forest);
  if (f.withSid) n.Sid(f.sidCount, f.sidCountByte);
  // dns and forest are written a second time here, for the domain controller's own pointers.
  n.Str(f.dcName).Str(f.dcAddress).Str(f.dns).Str(f.forest).Str(f.dcSite).Str(f.clientSite);
  return Serialised(n.out);
}

// Part types as raw bytes in the order in which they stand in the blob; Guid copies them
// unchanged.
inline constexpr Guid16 kWin7PartType{0x21, 0x76, 0x1c, 0x63, 0x89, 0x52, 0x21, 0x43,
                                      0xbc, 0x9e, 0x80, 0xf8, 0x43, 0xf8, 0x68, 0xc3};
inline constexpr Guid16 kJoinProv3PartType{0x25, 0xcf, 0x0c, 0xfc, 0xfa, 0x7f, 0x4a, 0x47,
                                           0x86, 0x11, 0x69, 0xff, 0xe2, 0x69, 0x64, 0x5f};
inline constexpr Guid16 kPolicyPartType{0x2a, 0x60, 0xfb, 0x68, 0x09, 0x0c, 0xce, 0x48,
                                        0xb7, 0x5f, 0x07, 0xb7, 0xbd, 0x58, 0xf7, 0xec};

inline std::string JoinProv3Part(uint32_t rid) {
  Ndr n;
  n.Ptr().U32(rid).Ptr().Str("S-1-5-21-1");
  return Serialised(n.out);
}

struct PolicyValue {
  std::string key, name;
  uint32_t type;
  std::string data;
};
struct PolicyList {
  std::string source;
  std::vector<PolicyValue> values;
};

// Data is deferred on two levels: all list heads come first, then for each list its source, all
// its value heads, and only then the keys, names and bytes. Counts and data sizes are written
// twice, in the head and again in front of the array.
inline std::string PolicyPart(const std::vector<PolicyList>& lists) {
  Ndr n;
  n.Ptr().U32(static_cast<uint32_t>(lists.size())).Ptr().U32(0).U32(0);
  n.U32(static_cast<uint32_t>(lists.size()));
  for (const auto& l : lists) n.Ptr().U32(2).U32(static_cast<uint32_t>(l.values.size())).Ptr();
  for (const auto& l : lists) {
    n.Str(l.source);
    n.U32(static_cast<uint32_t>(l.values.size()));
    for (const auto& v : l.values) n.Ptr().Ptr().U32(v.type).U32(static_cast<uint32_t>(v.data.size())).Ptr();
    // Padding follows each value, so 6 bytes of data take 8 and the next string starts aligned.
    for (const auto& v : l.values) n.Str(v.key).Str(v.name).U32(static_cast<uint32_t>(v.data.size())).Raw(v.data).Align4();
  }
  return Serialised(n.out);
}

struct Part {
  Guid16 type;
  std::string bytes;
};

// Format-2 ODJ blob body: a pointer to an OP_PACKAGE whose wrapped collection holds the parts.
inline std::string PackageBlob(const std::vector<Part>& parts) {
  Ndr c;
  c.Ptr().U32(static_cast<uint32_t>(parts.size())).Ptr().U32(0).U32(0);
  c.U32(static_cast<uint32_t>(parts.size()));
  for (const auto& p : parts) c.Guid(p.type).U32(0).U32(static_cast<uint32_t>(p.bytes.size())).Ptr().U32(0).U32(0);
  // Same order as the heads above, with the size repeated before the bytes and padding after them
  // that the size does not include.
  for (const auto& p : parts) c.U32(static_cast<uint32_t>(p.bytes.size())).Raw(p.bytes).Align4();
  // The collection has a header of its own and is embedded as plain bytes, so its pointer ids and
  // offsets start afresh.
  std::string collection = Serialised(c.out);
  Ndr n;
  n.Ptr().Guid(Guid16{}).U32(0).U32(0).U32(static_cast<uint32_t>(collection.size())).Ptr().U32(0).U32(0).U32(0);
  n.U32(static_cast<uint32_t>(collection.size())).Raw(collection).Align4();
  return Serialised(n.out);
}

struct OdjBlob {
  uint32_t format;
  std::string bytes;
  int32_t sizeLie = 0;  // added to the size read from the deferred data
};

// declaredCount goes into the structure and arrayCount in front of the array. Neither is checked
// against blobs, so tests can write counts that disagree or promise far more than follows.
inline std::string ProvisionData(const std::vector<OdjBlob>& blobs, uint32_t declaredCount, uint32_t arrayCount) {
  Ndr n;
  n.Ptr().U32(1).U32(declaredCount).Ptr();
  n.U32(arrayCount);
  for (const auto& b : blobs) n.U32(b.format).U32(static_cast<uint32_t>(b.bytes.size())).Ptr();
  // The sum is made in 64 bits, so a negative sizeLie lowers the size as well; with sizeLie 0 it
  // equals the size in the entry above.
  for (const auto& b : blobs)
    n.U32(static_cast<uint32_t>(static_cast<int64_t>(b.bytes.size()) + b.sizeLie)).Raw(b.bytes).Align4();
  return Serialised(n.out);
}

// The consistent form: both counts are the real number of blobs.
inline std::string ProvisionData(const std::vector<OdjBlob>& blobs) {
  return ProvisionData(blobs, static_cast<uint32_t>(blobs.size()), static_cast<uint32_t>(blobs.size()));
}

}  // namespace zarn::test
