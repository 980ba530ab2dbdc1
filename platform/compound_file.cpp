/*
 * Turns the sector chains of a compound file into a flat list of entries and reads stream content
 * on demand. Open gets the source and Parse loads, in this order, the sector table (FAT), the
 * directory, the storage trees and the mini stream, each step needing the ones before it. Status
 * becomes ok only at the very end, so a return on the way leaves notCompoundFile, possibly with
 * some entries already filled. ReadStream depends on that status and on the tables Parse left
 * behind.
 */
#include "platform/compound_file.h"

#include "platform/pe_file.h"

#include <algorithm>
#include <cstring>

namespace zarn::platform {

namespace {

constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kNoStream = 0xFFFFFFFF;
constexpr uint32_t kMaxRegularSector = 0xFFFFFFFA;
constexpr size_t kHeaderDifat = 109;
constexpr size_t kEntrySize = 128;
constexpr uint32_t kMiniSectorSize = 64;
constexpr uint64_t kMaxMiniStream = uint64_t{64} << 20;
constexpr uint64_t kMaxDirectory = uint64_t{32} << 20;
const uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 would not fit
// a signed int.
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

CompoundFile CompoundFile::Open(const std::string& path) {
  CompoundFile f;
  f.source_ = detail::OpenPEFile(path);
  if (f.source_) f.Parse();
  return f;
}

// The sectors of a chain, each once; false when it leaves the table or loops.
bool CompoundFile::Chain(const std::vector<uint32_t>& table, uint32_t start, std::vector<uint32_t>& out) const {
  out.clear();
  for (uint32_t s = start; s != kEndOfChain;) {
    // A chain without repeats cannot have more sectors than the table has entries, so reaching
    // that count means a loop. Free and other special markers lie beyond the table and fail the
    // first test.
    if (s >= table.size() || out.size() >= table.size()) return false;
    out.push_back(s);
    s = table[s];
  }
  return true;
}

bool CompoundFile::ReadChain(const std::vector<uint32_t>& fat, uint32_t start, std::string& out,
                             uint64_t limit) const {
  std::vector<uint32_t> sectors;
  if (!Chain(fat, start, sectors)) return false;
  const uint64_t size = uint64_t{1} << sectorShift_;
  // The limit is tested before the resize, so a long chain cannot force a large allocation.
  if (sectors.size() * size > limit) return false;
  out.resize(sectors.size() * size);
  for (size_t i = 0; i < sectors.size(); ++i)
    if (!source_->ReadAt((uint64_t{sectors[i]} + 1) << sectorShift_, size, out.data() + i * size)) return false;
  return true;
}

void CompoundFile::Parse() {
  status_ = CfbStatus::notCompoundFile;
  uint8_t h[512];
  if (!source_->ReadAt(0, sizeof h, h) || std::memcmp(h, kSignature, 8) != 0 || U16(h + 0x1C) != 0xFFFE) return;
  sectorShift_ = U16(h + 0x1E);
  if ((sectorShift_ != 9 && sectorShift_ != 12) || U16(h + 0x20) != 6) return;
  miniCutoff_ = U32(h + 0x38);
  const uint64_t sectorSize = uint64_t{1} << sectorShift_;
  const uint64_t sectors = source_->Size() / sectorSize;  // the header counts as one
  const uint32_t fatCount = U32(h + 0x2C);
  // The table's sectors must fit in the file, which also bounds the reserve below by the file's
  // size.
  if (fatCount == 0 || fatCount > sectors) return;

  // The FAT's own sectors: 109 in the header, the rest in the DIFAT chain.
  std::vector<uint32_t> fatSectors;
  for (size_t i = 0; i < kHeaderDifat && fatSectors.size() < fatCount; ++i) fatSectors.push_back(U32(h + 0x4C + 4 * i));
  std::string block(sectorSize, '\0');
  // Each DIFAT sector ends with the number of the next one: a 512-byte sector holds 127 table
  // sector numbers and then the link. Sector s starts at (s + 1) << sectorShift_, because the
  // header takes the first place.
  for (uint32_t s = U32(h + 0x44), steps = 0; fatSectors.size() < fatCount && s <= kMaxRegularSector; ++steps) {
    if (s + uint64_t{1} >= sectors || steps > fatCount) return;
    if (!source_->ReadAt((uint64_t{s} + 1) << sectorShift_, sectorSize, block.data())) return;
    const auto* b = reinterpret_cast<const uint8_t*>(block.data());
    for (uint64_t i = 0; i + 1 < sectorSize / 4 && fatSectors.size() < fatCount; ++i) fatSectors.push_back(U32(b + 4 * i));
    s = U32(b + sectorSize - 4);
  }
  if (fatSectors.size() < fatCount) return;
  fat_.reserve(fatCount * (sectorSize / 4));
  for (uint32_t s : fatSectors) {
    if (!source_->ReadAt((uint64_t{s} + 1) << sectorShift_, sectorSize, block.data())) return;
    const auto* b = reinterpret_cast<const uint8_t*>(block.data());
    for (uint64_t i = 0; i < sectorSize / 4; ++i) fat_.push_back(U32(b + 4 * i));
  }
  // Sectors past the end of the file are never followed.
  if (fat_.size() > sectors) fat_.resize(sectors);

  std::string dir;
  if (!ReadChain(fat_, U32(h + 0x30), dir, kMaxDirectory) || dir.size() < kEntrySize) return;
  const size_t count = dir.size() / kEntrySize;
  entries_.resize(count);
  std::vector<std::array<uint32_t, 3>> links(count);  // left, right, child
  for (size_t i = 0; i < count; ++i) {
    const auto* e = reinterpret_cast<const uint8_t*>(dir.data() + i * kEntrySize);
    CfbEntry& entry = entries_[i];
    entry.type = static_cast<CfbType>(e[66]);
    const uint16_t nameBytes = U16(e + 64);
    // The stored length counts the two-byte terminator, so a one-letter name has length 4 and
    // keeps 2 bytes. An invalid length leaves the name empty.
    if (entry.type != CfbType::empty && nameBytes >= 2 && nameBytes <= 64 && nameBytes % 2 == 0)
      entry.name.assign(reinterpret_cast<const char*>(e), nameBytes - 2);
    std::memcpy(entry.clsid.data(), e + 80, 16);
    std::memcpy(entry.stateBits.data(), e + 96, 4);
    std::memcpy(entry.created.data(), e + 100, 8);
    std::memcpy(entry.modified.data(), e + 108, 8);
    entry.start = U32(e + 116);
    // With 512-byte sectors the upper half of the size field is not reliable, so it is ignored.
    entry.size = sectorShift_ == 9 ? U32(e + 120) : U32(e + 120) | (uint64_t{U32(e + 124)} << 32);
    links[i] = {U32(e + 68), U32(e + 72), U32(e + 76)};
  }
  if (entries_[0].type != CfbType::root) return;

  // Each storage's children: the nodes of the tree under its child link, each
  // entry under one parent only.
  std::vector<bool> placed(count, false);
  placed[0] = true;
  for (size_t parent = 0; parent < count; ++parent) {
    CfbEntry& p = entries_[parent];
    if (p.type != CfbType::storage && p.type != CfbType::root) continue;
    // Left and right links lead to siblings under the same parent, while a child link waits until
    // the outer loop reaches that storage. If the child is 3 with siblings 2 and 5, the children
    // come out as 3, 5, 2.
    std::vector<uint32_t> pending = {links[parent][2]};
    while (!pending.empty()) {
      uint32_t n = pending.back();
      pending.pop_back();
      if (n == kNoStream) continue;
      // A node met twice means a loop or two parents, and the whole file is refused.
      if (n >= count || placed[n] || entries_[n].type == CfbType::empty || entries_[n].type == CfbType::root) return;
      placed[n] = true;
      p.children.push_back(n);
      pending.push_back(links[n][0]);
      pending.push_back(links[n][1]);
    }
  }

  const CfbEntry& root = entries_[0];
  if (root.size > 0) {
    // The chain delivers whole sectors, so it may exceed the stream's own limit by up to one
    // sector before the resize cuts it to root.size.
    if (root.size > kMaxMiniStream || !ReadChain(fat_, root.start, miniStream_, kMaxMiniStream + sectorSize) ||
        miniStream_.size() < root.size)
      return;
    miniStream_.resize(root.size);
    std::string mini;
    if (U32(h + 0x3C) != kEndOfChain && !ReadChain(fat_, U32(h + 0x3C), mini, kMaxMiniStream)) return;
    for (size_t i = 0; i + 4 <= mini.size(); i += 4) miniFat_.push_back(U32(reinterpret_cast<const uint8_t*>(mini.data() + i)));
    if (miniFat_.size() > miniStream_.size() / kMiniSectorSize) miniFat_.resize(miniStream_.size() / kMiniSectorSize);
  }
  status_ = CfbStatus::ok;
}

// The sink may have received chunks before a false return, so the caller must then discard them.
// The pointer it gets is good only during the call, as the block is reused for the next sector.
bool CompoundFile::ReadStream(const CfbEntry& entry, const std::function<void(const uint8_t*, size_t)>& sink) const {
  if (status_ != CfbStatus::ok || entry.type != CfbType::stream) return false;
  if (entry.size == 0) return true;
  // Streams below the cutoff live in 64-byte pieces of the mini stream. With a cutoff of 4096, a
  // stream of 100 bytes takes two pieces, giving 64 and then 36 bytes, while one of 4096 uses
  // regular sectors.
  const bool mini = entry.size < miniCutoff_;
  std::vector<uint32_t> sectors;
  if (!Chain(mini ? miniFat_ : fat_, entry.start, sectors)) return false;
  const uint64_t size = mini ? kMiniSectorSize : uint64_t{1} << sectorShift_;
  if (sectors.size() * size < entry.size) return false;
  std::string block(size, '\0');
  uint64_t left = entry.size;
  for (uint32_t s : sectors) {
    if (left == 0) break;
    const size_t n = static_cast<size_t>(std::min(left, size));
    if (mini) {
      if (uint64_t{s} * size + n > miniStream_.size()) return false;
      sink(reinterpret_cast<const uint8_t*>(miniStream_.data()) + uint64_t{s} * size, n);
    } else {
      if (!source_->ReadAt((uint64_t{s} + 1) << sectorShift_, n, block.data())) return false;
      sink(reinterpret_cast<const uint8_t*>(block.data()), n);
    }
    left -= n;
  }
  return true;
}

bool CompoundFile::ReadStream(const CfbEntry& entry, std::string& out, uint64_t limit) const {
  out.clear();
  // The chunks add up to at most entry.size, so this one test bounds out. On a broken chain out
  // may keep a partial content.
  if (entry.size > limit) return false;
  return ReadStream(entry, [&](const uint8_t* p, size_t n) { out.append(reinterpret_cast<const char*>(p), n); });
}

}  // namespace zarn::platform
