/*
 * Decodes a domain-join provisioning blob into a TDJoin. Text or a file's content goes through
 * strict base64 to ParseBlob, which walks the nested NDR structures with NdrCursor: the fixed
 * fields of a structure come first, then the data its pointers refer to. Embedded types get a
 * sub-cursor with their own bounds and alignment origin. A malformed size, header or count throws
 * DecodeError, which ParseBlob catches and stores as LastError. Results collect in a staged
 * object, so a failed decode leaves the target's other fields as they were.
 */
#include "python/uDJoin.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/process_info.h"

namespace zarn {

namespace {

// A provisioning file is a few kilobytes; anything this large is not one.
constexpr uintmax_t kMaxFileSize = 16u << 20;

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr char kOutOfBounds[] = "NDR context out of bounds";

// One cursor over a span with a hard end. Alignment counts from the start of the
// serialised type the cursor reads (its 16-byte header).
class NdrCursor {
 public:
  NdrCursor(std::string_view data, size_t base) : data_(data), base_(base) {}

  size_t Pos() const { return pos_; }
  // Can't underflow: Take and SkipTo keep pos_ within data_.size().
  size_t Left() const { return data_.size() - pos_; }
  size_t AbsolutePos() const { return base_ + pos_; }

  // n is 64-bit so that a size computed from a 32-bit count, such as count * 2, is compared before
  // it can wrap. The answer is a view into the input, not a copy.
  std::string_view Take(uint64_t n) {
    if (n > Left()) throw DecodeError(kOutOfBounds);
    std::string_view out = data_.substr(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return out;
  }
  void SkipTo(size_t pos) {
    if (pos > data_.size()) throw DecodeError(kOutOfBounds);
    pos_ = pos;
  }
  // Clamped to the end, so a last item may omit its padding: at 5 of 6 bytes the target 8 becomes
  // 6, while at 5 of 20 it stays 8.
  void Align4() { SkipTo(std::min(data_.size(), (pos_ + 3) & ~size_t{3})); }

  uint32_t U32() {
    auto b = Take(4);
    return static_cast<uint32_t>(static_cast<uint8_t>(b[0])) | static_cast<uint32_t>(static_cast<uint8_t>(b[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[3])) << 24;
  }
  uint16_t U16() {
    auto b = Take(2);
    return static_cast<uint16_t>(static_cast<uint8_t>(b[0]) | static_cast<uint8_t>(b[1]) << 8);
  }
  uint32_t Pointer() { return U32(); }
  std::array<uint8_t, 16> Guid() {
    auto b = Take(16);
    std::array<uint8_t, 16> g{};
    std::memcpy(g.data(), b.data(), 16);
    return g;
  }
  // Fails before anything is read when count items of itemSize can't fit.
  void Need(uint64_t count, uint64_t itemSize) const {
    // Dividing avoids an overflow of count * itemSize. Callers run this before sizing a vector, so
    // an absurd count fails instead of allocating. With 100 bytes left and 36-byte items, a count
    // of 2 passes and 3 fails.
    if (itemSize != 0 && count > Left() / itemSize) throw DecodeError(kOutOfBounds);
  }

  // Type serialisation header; answers the object buffer length.
  uint32_t Header() {
    // Taken before the header is consumed, so that the error names the header's own offset in the
    // whole blob.
    size_t at = AbsolutePos();
    auto h = Take(16);
    static constexpr unsigned char kStart[8] = {0x01, 0x10, 0x08, 0x00, 0xCC, 0xCC, 0xCC, 0xCC};
    uint32_t length = 0, filler = 0;
    for (int i = 3; i >= 0; --i) length = length << 8 | static_cast<uint8_t>(h[8 + i]);
    for (int i = 3; i >= 0; --i) filler = filler << 8 | static_cast<uint8_t>(h[12 + i]);
    // Take(16) has already proved that data_ holds 16 bytes, so the subtraction can't wrap. The
    // length is checked against what follows the header, and extra data behind it is accepted.
    if (std::memcmp(h.data(), kStart, 8) != 0 || length > data_.size() - 16 || filler != 0)
      throw DecodeError(fmt::format("Invalid Custom NDR Header at 0x{:x}", at));
    return length;
  }

  // Conformant varying string: maximum count, offset, actual count, then the
  // characters (an even number of them, so the string ends on a 4-byte boundary).
  std::string String();

  // A count n, then 8 + 4n bytes whose own count byte must say n.
  std::string Sid() {
    uint32_t n = U32();
    // The count is widened before multiplying, and the match with the one-byte count below limits
    // n to 255. A count of 5 takes 28 bytes.
    auto bytes = Take(8 + 4 * static_cast<uint64_t>(n));
    if (static_cast<uint8_t>(bytes[1]) != n) throw DecodeError("Invalid SID");
    return std::string(bytes);
  }

  // The cursor over the next size bytes, for an embedded serialised type.
  NdrCursor Sub(uint32_t size) {
    // This cursor does not advance; callers move it past the bytes with SkipTo once the embedded
    // part is done. AbsolutePos keeps error offsets relative to the whole blob.
    if (size > Left()) throw DecodeError(kOutOfBounds);
    return NdrCursor(data_.substr(pos_, size), AbsolutePos());
  }

 private:
  std::string_view data_;
  size_t base_;
  size_t pos_ = 0;
};

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UTF-16LE to UTF-8, up to the first NUL; a leading byte-order mark is dropped and a
// lone surrogate keeps its 3-byte form, so any code units survive byte for byte.
std::string Utf16ToUtf8(std::string_view bytes) {
  std::string out;
  size_t units = bytes.size() / 2;
  auto unit = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[2 * i]) | static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
  };
  for (size_t i = 0; i < units; ++i) {
    uint32_t u = unit(i);
    if (u == 0) break;
    if (i == 0 && u == 0xFEFF) continue;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      uint32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    AppendUtf8(out, u);
  }
  return out;
}

std::string NdrCursor::String() {
  U32();  // maximum count
  U32();  // offset
  uint64_t count = U32();
  // An odd count is rounded up to cover the padding unit: 5 characters read 6 units, 12 bytes. A
  // terminating NUL and anything after it are cut by Utf16ToUtf8.
  count += count & 1;
  return Utf16ToUtf8(Take(count * 2));
}

// What a decoded blob gives, copied into the target only when all of it decoded.
struct Staged {
  TDJoin join;
};

struct UnicodeStringFixed {
  uint16_t length = 0, maximumLength = 0;
};

UnicodeStringFixed ReadUnicodeStringFixed(NdrCursor& c) {
  UnicodeStringFixed s;
  s.length = c.U16();
  s.maximumLength = c.U16();
  c.Pointer();  // buffer: its string follows in the deferred data either way
  return s;
}

// ODJ_WIN7BLOB, its DNS domain information and its domain controller information.
void ReadWin7Blob(NdrCursor& c, TDJoin* into) {
  // The fixed part is read whole before any deferred data, and each unused field still has to be
  // consumed to keep the cursor in step.
  c.Pointer();  // lpDomain
  c.Pointer();  // lpMachineName
  c.Pointer();  // lpMachinePassword
  c.U32();
  ReadUnicodeStringFixed(c);
  ReadUnicodeStringFixed(c);
  ReadUnicodeStringFixed(c);
  auto guid = c.Guid();
  uint32_t sidPtr = c.Pointer();
  c.Pointer();  // DomainControllerName
  c.Pointer();  // DomainControllerAddress
  uint32_t addressType = c.U32();
  c.Guid();
  c.Pointer();  // DomainName
  c.Pointer();  // DnsForestName
  uint32_t flags = c.U32();
  c.Pointer();  // DcSiteName
  c.Pointer();  // ClientSiteName
  uint32_t options = c.U32();

  // Deferred data follows in the order of the pointers above. Strings are read whether or not
  // their pointer is null; only the SID depends on its pointer.
  TDJoin j;
  j.Domain = c.String();
  j.MachineName = c.String();
  j.MachinePassword = c.String();
  j.NetbiosDomainName = c.String();
  j.DnsDomainName = c.String();
  j.DnsForestName = c.String();
  if (sidPtr != 0) {
    std::string sid = c.Sid();
    // The decoded SID has variable length, so the copy is cut to the fixed array.
    std::memcpy(j.DomainSid.data(), sid.data(), std::min(sid.size(), j.DomainSid.size()));
  }
  j.DcName = c.String();
  j.DcAddress = c.String();
  // This string and the next are not kept, but must be read to reach the site names behind them.
  c.String();  // domain name
  c.String();  // forest name
  j.DcSiteName = c.String();
  j.ClientSiteName = c.String();
  // Null asks for validation only: the blob has been fully decoded by now, and malformed content
  // has already thrown.
  if (!into) return;
  into->Domain = std::move(j.Domain);
  into->MachineName = std::move(j.MachineName);
  into->MachinePassword = std::move(j.MachinePassword);
  into->Options = options;
  into->NetbiosDomainName = std::move(j.NetbiosDomainName);
  into->DnsDomainName = std::move(j.DnsDomainName);
  into->DnsForestName = std::move(j.DnsForestName);
  into->DomainGuid = guid;
  into->DomainSid = j.DomainSid;
  into->DcName = std::move(j.DcName);
  into->DcAddress = std::move(j.DcAddress);
  into->DcAddressType = addressType;
  into->DcFlags = flags;
  into->DcSiteName = std::move(j.DcSiteName);
  into->ClientSiteName = std::move(j.ClientSiteName);
}

void CheckSize(uint32_t declared, uint32_t read, bool policyValue = false) {
  // NDR repeats an array's size in front of its elements; both copies must agree.
  if (declared == read) return;
  throw DecodeError(fmt::format("Expected {} size and actual size differs: {} - {}", policyValue ? "GPO data" : "blob",
                                declared, read));
}

struct BlobFixed {
  uint32_t cb = 0, ptr = 0;
};
BlobFixed ReadBlobFixed(NdrCursor& c) {
  BlobFixed b;
  b.cb = c.U32();
  b.ptr = c.Pointer();
  return b;
}

// OP_BLOB bytes behind a non-null pointer; odd sizes are padded to 4 bytes.
void ReadBlobBytes(NdrCursor& c, const BlobFixed& b) {
  if (!b.ptr) return;
  CheckSize(b.cb, c.U32());
  c.Take(b.cb);
  c.Align4();
}

TGroupPolicies ReadPolicyPart(NdrCursor& c) {
  uint32_t lists = c.U32();
  uint32_t listsPtr = c.Pointer();
  ReadBlobFixed(c);  // extension
  TGroupPolicies out;
  if (!listsPtr) return out;
  uint32_t count = c.U32();
  CheckSize(lists, count);
  // 16 is four 32-bit fields; the 20 used for values below is five.
  c.Need(count, 16);
  struct ListFixed {
    uint32_t elements = 0, elementsPtr = 0;
  };
  std::vector<ListFixed> fixed(count);
  // All fixed records come before the first deferred string, hence two passes over the lists and
  // again over their values.
  for (auto& f : fixed) {
    c.Pointer();  // source
    c.U32();      // root key id
    f.elements = c.U32();
    f.elementsPtr = c.Pointer();
  }
  for (const auto& f : fixed) {
    TGroupPolicy policy;
    policy.Source = c.String();
    if (f.elementsPtr) {
      uint32_t n = c.U32();
      CheckSize(f.elements, n);
      c.Need(n, 20);
      std::vector<TRegistryValue> values(n);
      for (auto& v : values) {
        c.Pointer();
        c.Pointer();
        v.ValueType = c.U32();
        v.DataSize = c.U32();
        c.Pointer();
      }
      for (auto& v : values) {
        v.KeyPath = c.String();
        v.ValueName = c.String();
        CheckSize(v.DataSize, c.U32(), true);
        // Copied out, since Take only gives a view into the blob.
        v.Data = std::string(c.Take(v.DataSize));
        c.Align4();
      }
      policy.Values = std::move(values);
    }
    out.push_back(std::move(policy));
  }
  return out;
}

// Lays a GUID out as it stands in the blob, first three fields little-endian, so that it compares
// directly with the result of NdrCursor::Guid: 0x631c7621 becomes 21 76 1c 63.
constexpr std::array<uint8_t, 16> GuidOf(uint32_t d1, uint16_t d2, uint16_t d3, std::array<uint8_t, 8> d4) {
  return {static_cast<uint8_t>(d1), static_cast<uint8_t>(d1 >> 8), static_cast<uint8_t>(d1 >> 16),
          static_cast<uint8_t>(d1 >> 24), static_cast<uint8_t>(d2), static_cast<uint8_t>(d2 >> 8),
          static_cast<uint8_t>(d3), static_cast<uint8_t>(d3 >> 8), d4[0], d4[1], d4[2], d4[3], d4[4], d4[5],
          d4[6], d4[7]};
}
constexpr auto kPartWin7 = GuidOf(0x631c7621, 0x5289, 0x4321, {0xbc, 0x9e, 0x80, 0xf8, 0x43, 0xf8, 0x68, 0xc3});
constexpr auto kPartJoinProv3 = GuidOf(0xfc0ccf25, 0x7ffa, 0x474a, {0x86, 0x11, 0x69, 0xff, 0xe2, 0x69, 0x64, 0x5f});
constexpr auto kPartPolicy = GuidOf(0x68fb602a, 0x0c09, 0x48ce, {0xb7, 0x5f, 0x07, 0xb7, 0xbd, 0x58, 0xf7, 0xec});

// The cursor is a copy, so the caller's position is unaffected and trailing bytes may stay unread.
// A part of another type is accepted once its header is valid, leaving the result unchanged.
void ReadPart(NdrCursor part, const std::array<uint8_t, 16>& type, TDJoin& into) {
  part.Header();
  if (type == kPartWin7) {
    ReadWin7Blob(part, nullptr);  // decoded, not copied: only a format-1 blob fills the join data
  } else if (type == kPartJoinProv3) {
    if (!part.Pointer()) return;
    into.Rid = part.U32();
    part.Pointer();
    part.String();
  } else if (type == kPartPolicy) {
    if (!part.Pointer()) return;
    into.GroupPolicies = ReadPolicyPart(part);
  }
}

void ReadPartCollection(NdrCursor c, TDJoin& into) {
  c.Header();
  if (!c.Pointer()) return;
  uint32_t parts = c.U32();
  uint32_t partsPtr = c.Pointer();
  ReadBlobFixed(c);  // extension
  if (!partsPtr) return;
  uint32_t count = c.U32();
  CheckSize(parts, count);
  // 36 is the GUID's 16 bytes, 4 of flags and two 8-byte blob descriptors.
  c.Need(count, 36);
  struct PartFixed {
    std::array<uint8_t, 16> type{};
    BlobFixed part;
  };
  std::vector<PartFixed> fixed(count);
  for (auto& f : fixed) {
    f.type = c.Guid();
    c.U32();  // flags
    f.part = ReadBlobFixed(c);
    ReadBlobFixed(c);  // extension
  }
  for (const auto& f : fixed) {
    if (!f.part.ptr) continue;
    CheckSize(f.part.cb, c.U32());
    ReadPart(c.Sub(f.part.cb), f.type, into);
    c.SkipTo(c.Pos() + f.part.cb);
  }
}

void ReadPackage(NdrCursor c, TDJoin& into) {
  c.Header();
  if (!c.Pointer()) return;
  c.Guid();  // encryption type
  BlobFixed context = ReadBlobFixed(c);
  BlobFixed wrapped = ReadBlobFixed(c);
  c.U32();  // decrypted size
  BlobFixed extension = ReadBlobFixed(c);
  // Deferred data follows pointer order: context, wrapped, extension. The context and extension
  // are stepped over, and only the wrapped collection is decoded.
  ReadBlobBytes(c, context);
  if (wrapped.ptr) {
    CheckSize(wrapped.cb, c.U32());
    ReadPartCollection(c.Sub(wrapped.cb), into);
    c.SkipTo(c.Pos() + wrapped.cb);
    c.Align4();
  }
  ReadBlobBytes(c, extension);
}

void ReadProvisionData(NdrCursor& c, TDJoin& into) {
  c.Header();
  // A null top-level pointer is not an error: decoding succeeds with an empty result.
  if (!c.Pointer()) return;
  c.U32();  // version
  uint32_t blobs = c.U32();
  uint32_t blobsPtr = c.Pointer();
  if (!blobsPtr) return;
  uint32_t count = c.U32();
  CheckSize(blobs, count);
  c.Need(count, 12);
  struct OdjBlobFixed {
    uint32_t format = 0;
    BlobFixed blob;
  };
  std::vector<OdjBlobFixed> fixed(count);
  for (auto& f : fixed) {
    f.format = c.U32();
    f.blob = ReadBlobFixed(c);
  }
  for (const auto& f : fixed) {
    if (!f.blob.ptr) continue;
    CheckSize(f.blob.cb, c.U32());
    NdrCursor embedded = c.Sub(f.blob.cb);
    // Format 1 holds the join data itself, format 2 a package of typed parts. Other formats are
    // skipped by size. With several format-1 blobs, the join fields of the last one remain.
    if (f.format == 1) {
      embedded.Header();
      ReadWin7Blob(embedded, &into);
    } else if (f.format == 2) {
      ReadPackage(embedded, into);
    }
    c.SkipTo(c.Pos() + f.blob.cb);
  }
}

int Base64Value(char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return -1;
}

// Standard alphabet, a multiple of four characters, "=" only at the end, no blanks.
std::optional<std::string> StrictBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  // "TWE=" has pad 1: the last sextet counts as 0, the group decodes to 4D 61 00, and the resize
  // below leaves "Ma". An "=" anywhere else has no value and rejects the text.
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      size_t at = i + k;
      int d;
      if (at >= text.size() - pad) d = 0;
      else if ((d = Base64Value(text[at])) < 0) return std::nullopt;
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8 & 0xFF);
    out += static_cast<char>(v & 0xFF);
  }
  out.resize(out.size() - pad);
  return out;
}

void Wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

}  // namespace

TDJoin::~TDJoin() { Wipe(MachinePassword); }

bool TDJoinParser::ParseBlob(std::string_view blob, TDJoin& target) {
  TDJoin staged;
  try {
    NdrCursor c(blob, 0);
    ReadProvisionData(c, staged);
  } catch (const DecodeError& e) {
    target.LastError = e.what();
    return false;
  }
  staged.LastError.clear();
  target = std::move(staged);
  return true;
}

bool TDJoinParser::ParseBase64(std::string_view text, TDJoin& target, bool utf16) {
  // Declared outside the block, because text becomes a view of it and is used after the block
  // ends.
  std::string converted;
  if (utf16) {
    std::string_view units = text;
    if (units.size() >= 2 && static_cast<uint8_t>(units[0]) == 0xFF && static_cast<uint8_t>(units[1]) == 0xFE)
      units.remove_prefix(2);
    if (units.size() % 2 != 0) {
      target.LastError = "Invalid base64 data";
      return false;
    }
    // Trailing NUL units, such as a string terminator, are dropped here because the strict decoder
    // would reject them.
    while (units.size() >= 2 && units[units.size() - 1] == 0 && units[units.size() - 2] == 0)
      units.remove_suffix(2);
    // Base64 is ASCII: any other unit makes the text invalid.
    for (size_t i = 0; i < units.size(); i += 2) {
      if (units[i + 1] != 0 || static_cast<uint8_t>(units[i]) >= 0x80) {
        target.LastError = "Invalid base64 data";
        return false;
      }
      converted += units[i];
    }
    text = converted;
  }
  auto bytes = StrictBase64(text);
  // Empty text decodes to an empty string, so it needs its own test to be refused here.
  if (!bytes || bytes->empty()) {
    target.LastError = "Invalid base64 data";
    return false;
  }
  return ParseBlob(*bytes, target);
}

bool TDJoin::LoadFromBase64(std::string_view text, bool utf16) { return TDJoinParser::ParseBase64(text, *this, utf16); }

bool TDJoin::LoadFromFile(const std::string& fileName, bool utf16) {
  std::error_code ec;
  // The error_code overload reports a missing file through ec instead of throwing. The size is
  // checked before reading, so a file already over the limit is not loaded.
  auto size = std::filesystem::file_size(fileName, ec);
  if (ec) {
    LastError = "Unable to read " + fileName + ": " + ec.message();
    return false;
  }
  if (size > kMaxFileSize) {
    LastError = "Unable to read " + fileName + ": larger than " + std::to_string(kMaxFileSize) + " bytes";
    return false;
  }
  std::string content;
  if (!platform::ReadWholeFile(fileName, content)) {
    LastError = "Unable to read " + fileName;
    return false;
  }
  return TDJoinParser::ParseBase64(content, *this, utf16);
}

}  // namespace zarn
