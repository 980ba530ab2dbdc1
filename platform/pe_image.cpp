/*
 * Parses a PE image through a PESource, which hides whether the bytes come from a file or from
 * memory. The constructor runs ParseHeaders once, and the later queries work from the directories
 * and sections it stored, reading further ranges on demand. Resource lookups turn RVAs into file
 * offsets with RvaToOffset, while the certificate table is already addressed by file offset.
 * VersionBlock walks the resource directories to one block of bytes, which FixedFileVersion and
 * VersionStrings then parse as a tree of VersionNode. Malformed input ends a query with an empty
 * or partial result, not an exception.
 */
#include "platform/pe_image.h"

#include "platform/pe_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zarn::platform {

namespace {

// Assembles little-endian values byte by byte, so p needs no alignment and the host's byte order
// does not matter: 0x4D, 0x5A gives 0x5A4D.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

constexpr uint32_t kRtVersion = 16;
constexpr uint32_t kFixedSignature = 0xFEEF04BD;
constexpr uint32_t kSubdirectoryFlag = 0x80000000u;
// Bounds both the entries scanned in one resource directory and the children collected from one
// version node.
constexpr uint32_t kMaxResourceEntries = 4096;
constexpr size_t kMaxDirectories = 16;
constexpr size_t kMaxCertificates = 1024;
constexpr size_t kChunk = 1 << 20;

class MemorySource final : public PESource {
 public:
  explicit MemorySource(std::string data) : data_(std::move(data)) {}
  uint64_t Size() const override { return data_.size(); }
  bool ReadAt(uint64_t offset, size_t n, void* out) const override {
    // The first test keeps the subtraction in the second from wrapping.
    if (offset > data_.size() || n > data_.size() - offset) return false;
    if (n) std::memcpy(out, data_.data() + offset, n);
    return true;
  }

 private:
  std::string data_;
};

// Reads 2 * units bytes at p, so the caller must have checked that range. Embedded NULs are
// converted like other characters, which is why callers find the end of the text first.
std::string Utf16ToUtf8(const uint8_t* p, size_t units) {
  std::string out;
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = U16(p + 2 * i);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units) {
      uint32_t low = U16(p + 2 * (i + 1));
      if (low >= 0xDC00 && low < 0xE000) {
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
        // increment skips the low half.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;  // lone surrogate
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Rounds up to a multiple of four: 38 becomes 40, and 40 stays 40.
size_t Align4(size_t v) { return (v + 3) & ~static_cast<size_t>(3); }

// One node of a VS_VERSIONINFO tree: wLength, wValueLength, wType, szKey,
// padding, Value, padding, Children. Every part lies inside [start, end).
struct VersionNode {
  std::string key;
  // Offsets from the start of the whole block, not from the node. childrenAt equal to end means
  // that there are no children.
  size_t valueAt = 0, valueBytes = 0;
  size_t childrenAt = 0, end = 0;
};

// Reads the header and key, then derives where the value and children lie. For a root keyed
// VS_VERSION_INFO at 0, the 15 characters end at 36, the terminator at 38, the value starts at 40,
// and with 52 value bytes the children start at 92.
std::optional<VersionNode> ParseNode(const std::string& buf, size_t start, size_t parentEnd) {
  const auto* b = reinterpret_cast<const uint8_t*>(buf.data());
  if (start > parentEnd || parentEnd > buf.size() || parentEnd - start < 6) return std::nullopt;
  size_t length = U16(b + start);
  size_t valueLength = U16(b + start + 2);
  uint16_t type = U16(b + start + 4);
  // Keeps the node inside its parent and past its own header, so the offsets below stay within the
  // buffer.
  if (length < 6 || length > parentEnd - start) return std::nullopt;
  VersionNode node;
  node.end = start + length;
  size_t p = start + 6, units = 0;
  while (true) {
    if (p + 2 > node.end) return std::nullopt;  // unterminated key
    if (U16(b + p) == 0) break;
    p += 2;
    ++units;
  }
  node.key = Utf16ToUtf8(b + start + 6, units);
  // Trailing padding may be absent at the end of a node; clamping then gives an empty value or
  // child range instead of one beyond the node.
  node.valueAt = std::min(Align4(p + 2), node.end);
  size_t bytes = type == 1 ? valueLength * 2 : valueLength;  // text values count in words
  node.valueBytes = std::min(bytes, node.end - node.valueAt);
  node.childrenAt = std::min(Align4(node.valueAt + node.valueBytes), node.end);
  return node;
}

// Children of a node, in order, until the first one that does not fit.
std::vector<VersionNode> Children(const std::string& buf, const VersionNode& parent) {
  std::vector<VersionNode> out;
  size_t p = parent.childrenAt;
  while (p < parent.end && out.size() < kMaxResourceEntries) {
    auto child = ParseNode(buf, p, parent.end);
    if (!child) break;
    // Siblings start on 4-byte boundaries: a child ending at 94 is followed by one at 96. This may
    // step past parent.end, which ends the loop.
    p = Align4(child->end);
    out.push_back(std::move(*child));
  }
  return out;
}

}  // namespace

// ---- Opening -------------------------------------------------------------------

PEImage::PEImage(std::shared_ptr<const PESource> source) : source_(std::move(source)) {
  // Without a source the status keeps its initial value, unreadable.
  if (source_) ParseHeaders();
}

PEImage PEImage::Open(const std::string& path) { return PEImage(detail::OpenPEFile(path)); }

PEImage PEImage::FromMemory(std::string image) {
  return PEImage(std::make_shared<MemorySource>(std::move(image)));
}

uint64_t PEImage::FileSize() const { return source_ ? source_->Size() : 0; }

bool PEImage::Read(uint64_t offset, size_t n, void* out) const {
  return source_ && source_->ReadAt(offset, n, out);
}

void PEImage::ParseHeaders() {
  // Set first so that each early return below leaves notPE; ok is assigned after the last table
  // has been read. Fields filled before such a return keep their values, so check Ok() before
  // relying on them.
  status_ = PEStatus::notPE;
  uint8_t dos[64];
  if (!Read(0, sizeof dos, dos) || dos[0] != 'M' || dos[1] != 'Z') return;
  uint64_t pe = U32(dos + 0x3C);
  uint8_t coff[24];
  if (!Read(pe, sizeof coff, coff) || std::memcmp(coff, "PE\0\0", 4) != 0) return;
  machine_ = U16(coff + 4);
  uint16_t sectionCount = U16(coff + 6);
  uint16_t optSize = U16(coff + 20);
  characteristics_ = U16(coff + 22);
  if (sectionCount > kPEMaxSections) return;

  uint64_t opt = pe + 24;
  uint8_t magic[2];
  if (optSize < 2 || !Read(opt, 2, magic)) return;
  magic_ = U16(magic);
  // Size of the optional header before its data directories, which differs between the 32-bit and
  // 64-bit layouts; zero marks an unknown magic.
  size_t dirsAt = magic_ == kPEMagic32 ? 96 : magic_ == kPEMagic64 ? 112 : 0;
  if (!dirsAt || optSize < dirsAt) return;
  std::vector<uint8_t> fixed(dirsAt);
  if (!Read(opt, dirsAt, fixed.data())) return;
  // CheckSum lies at offset 64 in both layouts.
  checkSumOffset_ = opt + 64;
  checkSum_ = U32(fixed.data() + 64);
  // The directory count is the last fixed field, hence dirsAt - 4. It is capped by what the header
  // has room for: a 64-bit header of 240 bytes holds (240 - 112) / 8 = 16, so an overstated count
  // cannot run into the section table.
  size_t count = std::min<size_t>({U32(fixed.data() + dirsAt - 4), kMaxDirectories,
                                   static_cast<size_t>((optSize - dirsAt) / 8)});
  directoriesOffset_ = opt + dirsAt;
  std::vector<uint8_t> dirs(count * 8);
  if (!Read(directoriesOffset_, dirs.size(), dirs.data())) return;
  for (size_t i = 0; i < count; ++i)
    directories_.push_back({U32(dirs.data() + 8 * i), U32(dirs.data() + 8 * i + 4)});

  std::vector<uint8_t> table(sectionCount * 40u);
  // The section table follows the optional header at its declared size, even when fewer
  // directories were used.
  if (!Read(opt + optSize, table.size(), table.data())) return;
  for (uint16_t i = 0; i < sectionCount; ++i) {
    const uint8_t* s = table.data() + 40u * i;
    PESection section;
    // An eight-character name fills the field without a terminator, so the length must be bounded.
    section.name.assign(reinterpret_cast<const char*>(s), strnlen(reinterpret_cast<const char*>(s), 8));
    section.virtualSize = U32(s + 8);
    section.virtualAddress = U32(s + 12);
    section.rawSize = U32(s + 16);
    section.rawPointer = U32(s + 20);
    sections_.push_back(std::move(section));
  }
  status_ = PEStatus::ok;
}

std::optional<uint64_t> PEImage::DirectoryEntryOffset(size_t index) const {
  if (!Ok() || index >= directories_.size()) return std::nullopt;
  return directoriesOffset_ + 8 * index;
}

// Uses the first section that holds the whole range. With virtualAddress 0x2000 and rawPointer
// 0x600, RVA 0x2010 maps to 0x610. Bytes beyond rawSize exist only in memory and have no offset,
// and a zero virtualSize falls back to rawSize.
std::optional<uint64_t> PEImage::RvaToOffset(uint32_t rva, uint32_t length) const {
  for (const auto& s : sections_) {
    if (rva < s.virtualAddress) continue;
    uint64_t delta = rva - s.virtualAddress;
    uint64_t span = s.virtualSize ? std::min(s.virtualSize, s.rawSize) : s.rawSize;
    if (delta + length > span) continue;
    uint64_t offset = static_cast<uint64_t>(s.rawPointer) + delta;
    if (offset + length > FileSize()) return std::nullopt;
    return offset;
  }
  return std::nullopt;
}

// Ranges are checked as they are reached, so the sink may already have received data when this
// returns false; the caller must then discard what it accumulated.
bool PEImage::StreamRanges(const PEByteRanges& ranges,
                           const std::function<void(const uint8_t*, size_t)>& sink) const {
  std::vector<uint8_t> buffer;
  for (auto [begin, end] : ranges) {
    if (end < begin || end > FileSize()) return false;
    if (buffer.empty() && end > begin) buffer.resize(kChunk);
    while (begin < end) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, end - begin));
      if (!Read(begin, n, buffer.data())) return false;
      sink(buffer.data(), n);
      begin += n;
    }
  }
  return true;
}

// ---- Certificate table -------------------------------------------------------

std::optional<std::pair<uint64_t, uint64_t>> PEImage::CertificateTable() const {
  auto entry = DirectoryEntryOffset(kPEDirectorySecurity);
  if (!entry) return std::nullopt;
  const PEDataDirectory& d = directories_[kPEDirectorySecurity];
  // Widened to 64 bits so that the sum offset + size cannot overflow.
  uint64_t offset = d.address, size = d.size;
  if (offset == 0 || size == 0 || offset + size > FileSize()) return std::nullopt;
  if (offset < *entry + 8) return std::nullopt;  // would overlap the headers it is skipped from
  return std::make_pair(offset, size);
}

std::vector<PEWinCertificate> PEImage::Certificates() const {
  std::vector<PEWinCertificate> out;
  auto table = CertificateTable();
  if (!table) return out;
  uint64_t pos = table->first, end = table->first + table->second;
  // pos never exceeds end at this test, so the unsigned subtraction cannot wrap.
  while (end - pos >= 8 && out.size() < kMaxCertificates) {
    uint8_t h[8];
    if (!Read(pos, sizeof h, h)) break;
    PEWinCertificate c{pos, U32(h), U16(h + 4), U16(h + 6)};
    if (c.length < 8 || c.length > end - pos) break;
    out.push_back(c);
    // Entries are padded to eight bytes: a length of 1001 advances by 1008. The last entry may
    // lack its padding, and the check below stops before pos passes end.
    pos += (static_cast<uint64_t>(c.length) + 7) & ~7ULL;
    if (pos > end) break;
  }
  return out;
}

PEByteRanges PEImage::AuthenticodeRanges() const {
  auto table = CertificateTable();
  if (!table) return {};
  // Has a value here, because CertificateTable has already looked up the same entry.
  uint64_t entry = *DirectoryEntryOffset(kPEDirectorySecurity);
  uint64_t tableEnd = table->first + table->second;
  if (checkSumOffset_ + 4 > entry) return {};
  // The gaps between ranges are the skipped fields. In a 32-bit image with its PE header at 0x80,
  // CheckSum is at 0xD8 and entry 4 at 0x118, so the first ranges are [0, 0xD8), [0xDC, 0x118) and
  // [0x120, table start).
  return {{0, checkSumOffset_}, {checkSumOffset_ + 4, entry}, {entry + 8, table->first},
          {tableEnd, FileSize()}};
}

// ---- Version resource --------------------------------------------------------

std::string PEImage::VersionBlock() const {
  if (!Ok() || directories_.size() <= kPEDirectoryResource) return "";
  auto base = RvaToOffset(directories_[kPEDirectoryResource].address, 16);
  if (!base) return "";
  std::vector<uint64_t> visited;

  // OffsetToData of the entry with that id (or of the first entry) in the
  // directory at dirOffset, relative to the resource base.
  auto findEntry = [&](uint64_t dirOffset, std::optional<uint32_t> id) -> std::optional<uint32_t> {
    // Refuses a directory already seen in this walk, so an entry cannot lead back to its parent.
    if (std::find(visited.begin(), visited.end(), dirOffset) != visited.end()) return std::nullopt;
    visited.push_back(dirOffset);
    uint8_t dir[16];
    if (!Read(*base + dirOffset, sizeof dir, dir)) return std::nullopt;
    // Named and numbered entries are counted separately but stored in one array after the 16-byte
    // header.
    uint32_t count = static_cast<uint32_t>(U16(dir + 12)) + U16(dir + 14);
    if (count == 0 || count > kMaxResourceEntries) return std::nullopt;
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t e[8];
      if (!Read(*base + dirOffset + 16 + i * 8ULL, sizeof e, e)) return std::nullopt;
      uint32_t name = U32(e);
      // A set high bit means the field refers to a name string, so it must not be compared with a
      // numeric id.
      if (!id || (!(name & kSubdirectoryFlag) && name == *id)) return U32(e + 4);
    }
    return std::nullopt;
  };

  // Fixed depth: type RT_VERSION, then the first name, then the first language.
  auto typeDir = findEntry(0, kRtVersion);
  if (!typeDir || !(*typeDir & kSubdirectoryFlag)) return "";
  auto nameDir = findEntry(*typeDir & ~kSubdirectoryFlag, std::nullopt);
  if (!nameDir || !(*nameDir & kSubdirectoryFlag)) return "";
  auto dataEntry = findEntry(*nameDir & ~kSubdirectoryFlag, std::nullopt);
  // The first two levels must lead to subdirectories, but this one must lead to a data entry, so
  // here the high bit has to be clear.
  if (!dataEntry || (*dataEntry & kSubdirectoryFlag)) return "";

  uint8_t data[16];
  if (!Read(*base + *dataEntry, sizeof data, data)) return "";
  uint32_t size = std::min<uint32_t>(U32(data + 4), 0xFFFF);  // wLength is 16 bits
  // Directory offsets are relative to the resource base, but the data entry holds an RVA, which
  // needs the section lookup.
  auto at = RvaToOffset(U32(data), size);
  if (!at || size < 6) return "";
  std::string block(size, '\0');
  if (!Read(*at, size, block.data())) return "";
  return block;
}

std::optional<PEFileVersion> PEImage::FixedFileVersion() const {
  std::string block = VersionBlock();
  // An empty block is shorter than a node header, so ParseNode rejects it and no separate test is
  // needed.
  auto root = ParseNode(block, 0, block.size());
  if (!root || root->key != "VS_VERSION_INFO" || root->valueBytes < 52) return std::nullopt;
  const auto* fixed = reinterpret_cast<const uint8_t*>(block.data()) + root->valueAt;
  if (U32(fixed) != kFixedSignature) return std::nullopt;
  // Two 32-bit halves, each packing two numbers: ms 0x000A0001 gives major 10 and minor 1.
  uint32_t ms = U32(fixed + 8), ls = U32(fixed + 12);
  return PEFileVersion{static_cast<uint16_t>(ms >> 16), static_cast<uint16_t>(ms & 0xFFFF),
                       static_cast<uint16_t>(ls >> 16), static_cast<uint16_t>(ls & 0xFFFF)};
}

// Descends from the root through StringFileInfo and its first table to the strings, taking each
// node's key as the name. Repeated names are kept as separate pairs.
std::vector<std::pair<std::string, std::string>> PEImage::VersionStrings() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::string block = VersionBlock();
  auto root = ParseNode(block, 0, block.size());
  if (!root || root->key != "VS_VERSION_INFO") return out;
  const auto* b = reinterpret_cast<const uint8_t*>(block.data());
  for (const auto& info : Children(block, *root)) {
    if (info.key != "StringFileInfo") continue;
    auto tables = Children(block, info);
    if (tables.empty()) break;
    for (const auto& s : Children(block, tables.front())) {
      // Ends the text at its first NUL or at the value's end, whichever comes first; valueBytes is
      // in bytes, hence the halving.
      size_t units = 0;
      while (units < s.valueBytes / 2 && U16(b + s.valueAt + 2 * units) != 0) ++units;
      out.emplace_back(s.key, Utf16ToUtf8(b + s.valueAt, units));
    }
    break;
  }
  return out;
}

}  // namespace zarn::platform
