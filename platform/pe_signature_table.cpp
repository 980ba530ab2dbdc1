#include "platform/pe_signature_table.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <stdexcept>
#include <vector>

#include "platform/atomic_replace.h"

namespace zarn::platform {

namespace {

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t Padded(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

}  // namespace

PESignatureStatus ReadPESignatureBlock(const PEImage& image, PESignatureBlock& block) {
  if (!image.Ok()) return PESignatureStatus::noSignature;
  auto table = image.CertificateTable();
  if (!table) return PESignatureStatus::noSignature;
  std::vector<PEWinCertificate> certs = image.Certificates();
  if (certs.size() != 1) return PESignatureStatus::noSignature;
  const PEWinCertificate& c = certs[0];
  if (c.revision != kWinCertRevision2 || c.type != kWinCertTypePkcsSignedData || c.length <= 8 ||
      c.offset != table->first || Padded(c.length) != Padded(table->second))
    return PESignatureStatus::noSignature;
  if (table->first + table->second != image.FileSize()) return PESignatureStatus::notAtEnd;
  block.entryOffset = c.offset;
  block.content.resize(c.length - 8);
  if (!image.Read(c.offset + 8, block.content.size(), block.content.data())) return PESignatureStatus::noSignature;
  return PESignatureStatus::ok;
}

void PECheckSum::Add(const uint8_t* data, size_t n) {
  auto addWord = [this](uint32_t w) {
    sum_ += w;
    sum_ = (sum_ & 0xffff) + (sum_ >> 16);
  };
  const bool touchesField = offset_ < skip_ + 4 && offset_ + n > skip_;
  size_t i = 0;
  if (touchesField) {
    for (; i < n; ++i, ++offset_) {
      uint8_t b = offset_ >= skip_ && offset_ < skip_ + 4 ? 0 : data[i];
      if (pending_ < 0) {
        pending_ = b;
      } else {
        addWord(static_cast<uint32_t>(pending_) | (static_cast<uint32_t>(b) << 8));
        pending_ = -1;
      }
    }
    return;
  }
  if (pending_ >= 0 && n > 0) {
    addWord(static_cast<uint32_t>(pending_) | (static_cast<uint32_t>(data[0]) << 8));
    pending_ = -1;
    i = 1;
  }
  // A wide sum folded at the end equals the word-by-word folding.
  uint64_t wide = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Four words per load, summed in two 32-bit lanes; a lane takes 2^15 loads
    // of at most 2 * 0xffff before it could carry into the next.
    constexpr size_t kLoadsPerFold = size_t{1} << 15;
    constexpr uint64_t kLanes = 0x0000ffff0000ffffULL;
    for (size_t loads = (n - i) / 8; loads > 0;) {
      const size_t m = std::min(loads, kLoadsPerFold);
      const uint8_t* p = data + i;
      uint64_t lanes = 0;
      for (size_t k = 0; k < m; ++k) {  // a plain counted loop, which the compiler vectorises
        uint64_t x;
        std::memcpy(&x, p + 8 * k, 8);
        lanes += (x & kLanes) + ((x >> 16) & kLanes);
      }
      wide += (lanes & 0xffffffffULL) + (lanes >> 32);
      i += 8 * m;
      loads -= m;
    }
  }
  for (; i + 1 < n; i += 2) wide += static_cast<uint32_t>(data[i]) | (static_cast<uint32_t>(data[i + 1]) << 8);
  if (i < n) pending_ = data[i];
  offset_ += n;
  sum_ += wide;
  while (sum_ >> 16) sum_ = (sum_ & 0xffff) + (sum_ >> 16);
}

uint32_t PECheckSum::Final() const {
  uint64_t sum = sum_;
  if (pending_ >= 0) sum += static_cast<uint32_t>(pending_);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint32_t>(sum + offset_);
}

void WritePEWithSignature(const PEImage& image, const PESignatureBlock& original, std::string_view content,
                          const std::string& target) {
  const uint64_t checkSumAt = image.CheckSumOffset();
  const auto entry = image.DirectoryEntryOffset(kPEDirectorySecurity);
  if (!entry || original.entryOffset < *entry + 8) throw std::runtime_error("Unable to read " + target + " source");
  const uint64_t sizeAt = *entry + 4;
  const uint64_t length = Padded(content.size() + 8);
  if (length > UINT32_MAX) throw std::runtime_error("Signature too large for " + target);

  // Only a new file may skip the wait for the disk: one that was there (the source
  // itself, stuffed in place) must not be lost to a power cut after the rename.
  std::error_code ec;
  const bool replacing = std::filesystem::symlink_status(target, ec).type() != std::filesystem::file_type::not_found;
  AtomicReplace out(target, 0644, AtLink::kReplace);
  PECheckSum sum(checkSumAt);
  uint8_t newSize[4], zero[4] = {0, 0, 0, 0};
  PutLe32(newSize, static_cast<uint32_t>(length));
  uint64_t at = 0;
  std::string chunk;
  bool written = true;
  auto sink = [&](const uint8_t* data, size_t n) {
    // The two patched fields lie in the headers, before any section data: only
    // the chunk that holds them is copied.
    std::string_view bytes(reinterpret_cast<const char*>(data), n);
    if (at <= std::max(checkSumAt, sizeAt) + 3) {
      chunk.assign(bytes);
      for (auto [field, value] : {std::pair{checkSumAt, zero}, std::pair{sizeAt, newSize}})
        for (uint64_t k = 0; k < 4; ++k)
          if (field + k >= at && field + k < at + n) chunk[field + k - at] = static_cast<char>(value[k]);
      bytes = chunk;
    }
    sum.Add(reinterpret_cast<const uint8_t*>(bytes.data()), n);
    written = written && out.file().WriteAll(bytes);
    at += n;
  };
  if (!image.StreamRanges({{0, original.entryOffset}}, sink) || at != original.entryOffset)
    throw std::runtime_error("Unable to read the image for " + target);
  std::string tail(8, '\0');
  PutLe32(reinterpret_cast<uint8_t*>(tail.data()), static_cast<uint32_t>(length));
  tail[4] = static_cast<char>(kWinCertRevision2 & 0xff);
  tail[5] = static_cast<char>(kWinCertRevision2 >> 8);
  tail[6] = static_cast<char>(kWinCertTypePkcsSignedData & 0xff);
  tail[7] = static_cast<char>(kWinCertTypePkcsSignedData >> 8);
  tail.append(content);
  tail.resize(length, '\0');
  sum.Add(reinterpret_cast<const uint8_t*>(tail.data()), tail.size());
  written = written && out.file().WriteAll(tail);
  uint8_t checkSum[4];
  PutLe32(checkSum, sum.Final());
  written = written && out.file().Seek(checkSumAt) &&
            out.file().WriteAll(std::string_view(reinterpret_cast<const char*>(checkSum), 4));
  if (!written) throw std::system_error(errno, std::generic_category(), "Unable to write to " + target);
  // A new copy can be made again from its source: no wait for the disk (as cp), the rename still atomic.
  out.Commit(replacing ? Durability::kFlushed : Durability::kCached);
}

}  // namespace zarn::platform
