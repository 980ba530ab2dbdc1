#include "platform/pe_version.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace zarn::platform {

namespace {
// Reads exactly n bytes at an offset; false when they are not all there.
using ReadAt = std::function<bool(uint64_t offset, size_t n, uint8_t* out)>;

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

constexpr uint32_t kRtVersion = 16;
constexpr uint32_t kFixedSignature = 0xFEEF04BD;
constexpr uint16_t kMaxSections = 96;  // the PE format's own limit
constexpr uint32_t kMaxEntries = 4096;

struct Section {
  uint32_t va, vsize, rawSize, rawPtr;
};

class PEReader {
 public:
  explicit PEReader(ReadAt read) : read_(std::move(read)) {}

  std::optional<PEFileVersion> Version() {
    uint8_t dos[64];
    if (!read_(0, sizeof dos, dos) || dos[0] != 'M' || dos[1] != 'Z') return std::nullopt;
    uint32_t pe = U32(dos + 0x3C);
    uint8_t hdr[24];
    if (!read_(pe, sizeof hdr, hdr) || std::memcmp(hdr, "PE\0\0", 4) != 0) return std::nullopt;
    uint16_t nsect = U16(hdr + 6);
    uint16_t optSize = U16(hdr + 20);
    if (nsect == 0 || nsect > kMaxSections) return std::nullopt;
    std::vector<uint8_t> opt(optSize);
    if (optSize < 96 || !read_(pe + 24ULL, optSize, opt.data())) return std::nullopt;
    uint16_t magic = U16(opt.data());
    size_t dirCountAt = magic == 0x20b ? 108 : magic == 0x10b ? 92 : 0;
    if (!dirCountAt || optSize < dirCountAt + 4) return std::nullopt;
    uint32_t dirCount = U32(opt.data() + dirCountAt);
    size_t resDir = dirCountAt + 4 + 2 * 8;
    if (dirCount < 3 || optSize < resDir + 8) return std::nullopt;
    uint32_t resRva = U32(opt.data() + resDir);
    if (resRva == 0) return std::nullopt;

    std::vector<uint8_t> sect(nsect * 40u);
    if (!read_(pe + 24ULL + optSize, sect.size(), sect.data())) return std::nullopt;
    for (uint16_t i = 0; i < nsect; ++i) {
      const uint8_t* s = sect.data() + i * 40u;
      sections_.push_back({U32(s + 12), U32(s + 8), U32(s + 16), U32(s + 20)});
    }
    auto resBase = RvaToOffset(resRva);
    if (!resBase) return std::nullopt;
    base_ = *resBase;

    // type RT_VERSION → first name → first language → data entry
    auto typeDir = FindEntry(0, kRtVersion);
    if (!typeDir || !(*typeDir & 0x80000000u)) return std::nullopt;
    auto nameDir = FindEntry(*typeDir & 0x7FFFFFFFu, std::nullopt);
    if (!nameDir || !(*nameDir & 0x80000000u)) return std::nullopt;
    auto langEntry = FindEntry(*nameDir & 0x7FFFFFFFu, std::nullopt);
    if (!langEntry || (*langEntry & 0x80000000u)) return std::nullopt;

    uint8_t data[16];
    if (!read_(base_ + *langEntry, sizeof data, data)) return std::nullopt;
    auto verOff = RvaToOffset(U32(data));
    uint32_t verSize = U32(data + 4);
    if (!verOff || verSize < 40 + 52) return std::nullopt;
    uint8_t vi[40 + 52];
    if (!read_(*verOff, sizeof vi, vi)) return std::nullopt;
    static const char16_t kKey[] = u"VS_VERSION_INFO";
    for (size_t i = 0; i < 16; ++i)
      if (U16(vi + 6 + 2 * i) != static_cast<uint16_t>(kKey[i])) return std::nullopt;
    if (U16(vi + 2) < 52) return std::nullopt;  // no fixed part
    const uint8_t* fixed = vi + 40;             // 6 + 32 bytes of key, aligned to 4
    if (U32(fixed) != kFixedSignature) return std::nullopt;
    uint32_t ms = U32(fixed + 8), ls = U32(fixed + 12);
    return PEFileVersion{static_cast<uint16_t>(ms >> 16), static_cast<uint16_t>(ms & 0xFFFF),
                         static_cast<uint16_t>(ls >> 16), static_cast<uint16_t>(ls & 0xFFFF)};
  }

 private:
  std::optional<uint64_t> RvaToOffset(uint32_t rva) const {
    for (const auto& s : sections_) {
      uint32_t span = s.vsize ? s.vsize : s.rawSize;
      if (rva >= s.va && rva - s.va < span && rva - s.va < s.rawSize)
        return static_cast<uint64_t>(s.rawPtr) + (rva - s.va);
    }
    return std::nullopt;
  }

  // OffsetToData of the entry with that id (or of the first entry) in the
  // directory at dirOffset (relative to the resource base).
  std::optional<uint32_t> FindEntry(uint32_t dirOffset, std::optional<uint32_t> id) {
    uint8_t dir[16];
    if (!read_(base_ + dirOffset, sizeof dir, dir)) return std::nullopt;
    uint32_t count = static_cast<uint32_t>(U16(dir + 12)) + U16(dir + 14);
    if (count == 0 || count > kMaxEntries) return std::nullopt;
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t e[8];
      if (!read_(base_ + dirOffset + 16ULL + i * 8ULL, sizeof e, e)) return std::nullopt;
      uint32_t name = U32(e);
      if (!id || (!(name & 0x80000000u) && name == *id)) return U32(e + 4);
    }
    return std::nullopt;
  }

  ReadAt read_;
  std::vector<Section> sections_;
  uint64_t base_ = 0;
};
}  // namespace

std::optional<PEFileVersion> ParsePEFileVersion(const std::string& image) {
  return PEReader([&](uint64_t off, size_t n, uint8_t* out) {
           if (off > image.size() || n > image.size() - off) return false;
           std::memcpy(out, image.data() + off, n);
           return true;
         }).Version();
}

std::optional<PEFileVersion> ReadPEFileVersion(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  auto result = PEReader([f](uint64_t off, size_t n, uint8_t* out) {
                  if (off > static_cast<uint64_t>(INT64_MAX)) return false;
                  if (fseeko(f, static_cast<off_t>(off), SEEK_SET) != 0) return false;
                  return std::fread(out, 1, n, f) == n;
                }).Version();
  std::fclose(f);
  return result;
}

std::string PEFileVersionText(const std::string& path) {
  auto v = ReadPEFileVersion(path);
  if (!v) return "";
  return std::to_string((*v)[0]) + "." + std::to_string((*v)[1]) + "." + std::to_string((*v)[2]) + "." +
         std::to_string((*v)[3]);
}

bool IsElfFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char magic[4] = {};
  bool elf = std::fread(magic, 1, 4, f) == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
  std::fclose(f);
  return elf;
}

}  // namespace zarn::platform
