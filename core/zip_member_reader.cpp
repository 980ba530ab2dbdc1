/*
 * Reads members straight from a ZIP archive, held in a file or in memory. ReadDirectory has to run
 * first, since it sets the directory offset that bounds local headers and data. Stream then checks
 * the local header against the central entry unless that was done before, unpacks the data into a
 * sink and compares size and CRC. ReadZipMembersDirect ties these steps together for a list of
 * names.
 */
#include "core/zip_member_reader.h"
#include "platform/ascii_text.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace zarn {

namespace {

uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// The bytes are little-endian whatever the host order: 50 4B 01 02 gives 0x4B50 and 0x0201,
// together 0x02014B50.
uint32_t U32(const unsigned char* p) { return U16(p) | (static_cast<uint32_t>(U16(p + 2)) << 16); }
uint64_t U64(const unsigned char* p) { return U32(p) | (static_cast<uint64_t>(U32(p + 4)) << 32); }

constexpr uint32_t kMax32 = 0xFFFFFFFFu;
// Deflated members up to this size (both ways) are inflated in one call.
constexpr uint64_t kWholeInflate = 1u << 20;

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One decompressor and buffers per thread, kept between members.
struct ThreadBuffers {
  // May stay null when the allocation fails; Stream then takes the zlib path, and the next call of
  // Buffers tries again.
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> inflater;
  // A sink gets pointers into these, so it must not start another Stream on the same thread.
  std::vector<unsigned char> in, out;
};
ThreadBuffers& Buffers() {
  thread_local ThreadBuffers b;
  if (!b.inflater) b.inflater.reset(libdeflate_alloc_decompressor());
  return b;
}

}  // namespace

// bytes is kept as a pointer and has to outlive the reader. A file that does not open is not
// reported here but makes ReadDirectory return false.
TZipMemberReader::TZipMemberReader(const std::string& file, const std::string* bytes) : bytes_(bytes) {
  if (bytes_) {
    size_ = bytes_->size();
    return;
  }
  file_ = platform::File::Open(file, platform::OpenMode::kRead);
  int64_t size = file_ ? file_.Size() : -1;
  if (size >= 0) size_ = static_cast<uint64_t>(size);
}

TZipMemberReader::~TZipMemberReader() = default;

bool TZipMemberReader::ReadAt(uint64_t offset, void* buf, size_t n) const {
  if (offset > size_ || n > size_ - offset) return false;
  // An empty directory has no buffer to copy to.
  if (n == 0) return true;
  if (bytes_) {
    std::memcpy(buf, bytes_->data() + offset, n);
    return true;
  }
  return file_.ReadAt(buf, n, offset) == static_cast<int64_t>(n);
}

// On false, out may hold the entries read so far and must not be used.
bool TZipMemberReader::ReadDirectory(std::vector<TZipEntryLocation>& out) {
  out.clear();
  if ((!file_ && !bytes_) || size_ < 22) return false;
  // The end record has 22 bytes plus a comment of at most 65535, so it begins within the last
  // 65557 bytes.
  size_t tailLen = static_cast<size_t>(std::min<uint64_t>(size_, 22 + 0xFFFF));
  std::vector<unsigned char> tail(tailLen);
  uint64_t tailAt = size_ - tailLen;
  if (!ReadAt(tailAt, tail.data(), tailLen)) return false;
  size_t eocd = std::string::npos;
  // Searches backwards and accepts a signature only if its comment length reaches exactly to the
  // end of the archive, which sorts out the same four bytes occurring by chance in a comment.
  for (size_t i = tailLen - 22 + 1; i-- > 0;)
    if (U32(&tail[i]) == 0x06054b50 && i + 22 + U16(&tail[i + 20]) == tailLen) {
      eocd = i;
      break;
    }
  if (eocd == std::string::npos) return false;
  uint64_t entries = U16(&tail[eocd + 10]);
  uint64_t cdSize = U32(&tail[eocd + 12]);
  uint64_t cdOffset = U32(&tail[eocd + 16]);
  // A value of all ones means the real one is in the ZIP64 end record, whose locator is the 20
  // bytes directly before the end record.
  if (entries == 0xFFFF || cdSize == kMax32 || cdOffset == kMax32) {
    unsigned char loc[20], rec[56];
    if (tailAt + eocd < 20 || !ReadAt(tailAt + eocd - 20, loc, 20) || U32(loc) != 0x07064b50) return false;
    if (!ReadAt(U64(loc + 8), rec, 56) || U32(rec) != 0x06064b50) return false;
    entries = U64(rec + 32);
    cdSize = U64(rec + 40);
    cdOffset = U64(rec + 48);
  }
  // An entry takes at least 46 bytes, so a directory of 460 bytes cannot hold more than 10. This
  // ties the allocations below to the archive's size.
  if (cdSize > size_ || cdOffset > size_ - cdSize || entries > cdSize / 46) return false;
  directoryOffset_ = cdOffset;
  std::vector<unsigned char> cd(static_cast<size_t>(cdSize));
  if (!ReadAt(cdOffset, cd.data(), cd.size())) return false;
  out.reserve(static_cast<size_t>(entries));
  size_t p = 0;
  for (uint64_t i = 0; i < entries; ++i) {
    if (p + 46 > cd.size() || U32(&cd[p]) != 0x02014b50) return false;
    const unsigned char* h = &cd[p];
    size_t nameLen = U16(h + 28), extraLen = U16(h + 30), commentLen = U16(h + 32);
    if (p + 46 + nameLen + extraLen + commentLen > cd.size()) return false;
    TZipEntryLocation e;
    e.flags = U16(h + 8);
    e.method = U16(h + 10);
    e.crc = U32(h + 16);
    e.compressedSize = U32(h + 20);
    e.size = U32(h + 24);
    e.externalAttributes = U32(h + 38);
    e.localHeaderOffset = U32(h + 42);
    e.name.assign(reinterpret_cast<const char*>(h + 46), nameLen);
    const unsigned char* x = h + 46 + nameLen;
    for (size_t q = 0; q + 4 <= extraLen;) {
      uint16_t id = U16(x + q), len = U16(x + q + 2);
      if (q + 4 + len > extraLen) break;
      if (id == 0x0001) {
        const unsigned char* f = x + q + 4;
        size_t left = len;
        // The ZIP64 block holds just the values whose 32-bit field is all ones, in this fixed
        // order. If compressedSize alone is marked, its value is in the first 8 bytes.
        for (uint64_t* v : {&e.size, &e.compressedSize, &e.localHeaderOffset}) {
          if (*v != kMax32) continue;
          if (left < 8) return false;
          *v = U64(f);
          f += 8;
          left -= 8;
        }
      }
      q += 4 + len;
    }
    out.push_back(std::move(e));
    p += 46 + nameLen + extraLen + commentLen;
  }
  return true;
}

// Method 0 is stored, 8 is deflate, and flag bit 0 marks encryption. Stream does not repeat this
// test and would inflate an unknown method, so callers ask first.
bool TZipMemberReader::CanStream(const TZipEntryLocation& entry) {
  return (entry.method == 0 || entry.method == 8) && !(entry.flags & 0x0001);
}

bool TZipMemberReader::CheckLocalHeader(TZipEntryLocation& e, std::string& why) const {
  // The header and the name it should hold, in one read.
  unsigned char buf[30 + 256];
  std::vector<unsigned char> big;
  unsigned char* lh = buf;
  if (30 + e.name.size() > sizeof(buf)) {
    big.resize(30 + e.name.size());
    lh = big.data();
  }
  why = "inconsistent local header";
  if (e.localHeaderOffset > directoryOffset_ || !ReadAt(e.localHeaderOffset, lh, 30 + e.name.size()) ||
      U32(lh) != 0x04034b50)
    return false;
  uint16_t flags = U16(lh + 6), method = U16(lh + 8);
  size_t nameLen = U16(lh + 26), extraLen = U16(lh + 28);
  if (method != e.method || (flags & 0x0001) != (e.flags & 0x0001) || nameLen != e.name.size()) return false;
  // With bit 3 set, the CRC and sizes follow the data and the local header need not hold them, so
  // they are compared only when it is clear.
  if (!(flags & 0x0008)) {
    uint32_t csize = U32(lh + 18), usize = U32(lh + 22);
    // 0xFFFFFFFF: the sizes are in the local ZIP64 field; the central ones are used.
    if (U32(lh + 14) != e.crc || (csize != kMax32 && csize != e.compressedSize) ||
        (usize != kMax32 && usize != e.size))
      return false;
  }
  if (std::memcmp(lh + 30, e.name.data(), nameLen) != 0) return false;
  // The extra length is the local header's own, which can differ from the central one. Offset 100,
  // a name of 5 and no extra field give 135.
  uint64_t at = e.localHeaderOffset + 30 + nameLen + extraLen;
  if (at > directoryOffset_ || e.compressedSize > directoryOffset_ - at) return false;
  e.dataOffset = at;
  why.clear();
  return true;
}

bool TZipMemberReader::DataOffset(const TZipEntryLocation& e, uint64_t& at, std::string& why) const {
  // A checked offset is at least 30, so 0 can mean not checked yet. The entry is const, so an
  // offset found below is not remembered; calling CheckLocalHeader on the entry beforehand saves
  // the repeated read.
  if (e.dataOffset) {
    at = e.dataOffset;
    return true;
  }
  TZipEntryLocation copy = e;
  if (!CheckLocalHeader(copy, why)) return false;
  at = copy.dataOffset;
  return true;
}

// The sink gets data before the final size and CRC checks, so on false the caller has to discard
// what it received. why has to be empty on entry when dataOffset is already set, since the zlib
// path takes a non-empty why as failure.
bool TZipMemberReader::Stream(const TZipEntryLocation& e, const std::function<bool(const char*, size_t)>& sink,
                              std::string& why) const {
  uint64_t at = 0;
  if (!DataOffset(e, at, why)) return false;
  ThreadBuffers& tb = Buffers();
  uint64_t written = 0;
  uint32_t crc = 0;
  auto emit = [&](const unsigned char* d, size_t n) {
    written += n;
    if (written > e.size) {
      why = "larger than declared";
      return false;
    }
    crc = libdeflate_crc32(crc, d, n);
    if (!sink(reinterpret_cast<const char*>(d), n)) {
      why = "write error";
      return false;
    }
    return true;
  };
  uint64_t left = e.compressedSize;
  if (e.method == 8 && e.compressedSize <= kWholeInflate && e.size <= kWholeInflate && tb.inflater) {
    // The output buffer is the declared size: a member that inflates past it stops there.
    tb.in.resize(static_cast<size_t>(std::max<uint64_t>(e.compressedSize, 1)));
    tb.out.resize(static_cast<size_t>(std::max<uint64_t>(e.size, 1)));
    if (!ReadAt(at, tb.in.data(), static_cast<size_t>(e.compressedSize))) return why = "read error", false;
    size_t produced = 0;
    // Because produced is passed, a shorter output counts as success here and is caught by the
    // size check at the end.
    libdeflate_result rc = libdeflate_deflate_decompress(tb.inflater.get(), tb.in.data(), e.compressedSize,
                                                         tb.out.data(), static_cast<size_t>(e.size), &produced);
    if (rc == LIBDEFLATE_INSUFFICIENT_SPACE) return why = "larger than declared", false;
    if (rc != LIBDEFLATE_SUCCESS) return why = "read or CRC error", false;
    if (produced > 0 && !emit(tb.out.data(), produced)) return false;
  } else if (e.method == 0) {
    constexpr size_t kIn = 1 << 20;
    tb.in.resize(static_cast<size_t>(std::min<uint64_t>(kIn, std::max<uint64_t>(e.compressedSize, 1))));
    while (left > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, tb.in.size()));
      if (!ReadAt(at, tb.in.data(), n)) return why = "read error", false;
      if (!emit(tb.in.data(), n)) return false;
      at += n;
      left -= n;
    }
  } else {
    constexpr size_t kIn = 256 * 1024, kOut = 1 << 20;
    tb.in.resize(static_cast<size_t>(std::min<uint64_t>(kIn, std::max<uint64_t>(e.compressedSize, 1))));
    tb.out.resize(static_cast<size_t>(std::min<uint64_t>(kOut, std::max<uint64_t>(e.size, 1))));
    z_stream z{};
    // Negative window bits select raw deflate without a zlib header, which is how ZIP stores it.
    if (inflateInit2(&z, -15) != Z_OK) return why = "inflate error", false;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      if (z.avail_in == 0 && left > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, tb.in.size()));
        if (!ReadAt(at, tb.in.data(), n)) {
          why = "read error";
          break;
        }
        at += n;
        left -= n;
        z.next_in = tb.in.data();
        z.avail_in = static_cast<uInt>(n);
      }
      z.next_out = tb.out.data();
      z.avail_out = static_cast<uInt>(tb.out.size());
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        why = "read or CRC error";
        break;
      }
      size_t produced = tb.out.size() - z.avail_out;
      // Failures leave the loop by break, not return, so that inflateEnd below frees the state;
      // emit has set why by then.
      if (produced > 0 && !emit(tb.out.data(), produced)) break;
      if (rc == Z_BUF_ERROR && z.avail_in == 0 && left == 0) {
        why = "read or CRC error";  // data ends before the stream does
        break;
      }
    }
    inflateEnd(&z);
    if (!why.empty()) return false;
  }
  if (written != e.size) return why = "size differs from declared", false;
  if (crc != e.crc) return why = "CRC error", false;
  return true;
}

std::vector<int> ReadZipMembersDirect(const std::string& file, const std::vector<std::string>& names,
                                      std::vector<std::string>& out,
                                      const std::vector<uint64_t>& maxSizes,
                                      std::vector<uint64_t>* declaredSizes) {
  out.assign(names.size(), std::string());
  if (declaredSizes) declaredSizes->assign(names.size(), 0);
  // 0 stays for a name that is not found; an unreadable directory gives -1 for the whole list.
  // Names beyond the end of maxSizes have no limit.
  std::vector<int> result(names.size(), 0);
  TZipMemberReader reader(file);
  std::vector<TZipEntryLocation> entries;
  if (!reader.ReadDirectory(entries)) return std::vector<int>(names.size(), -1);
  std::vector<bool> found(names.size(), false);
  for (auto& e : entries) {
    for (size_t i = 0; i < names.size(); ++i) {
      // The first entry that matches settles the name, even if it then fails, so a later duplicate
      // is not tried.
      if (found[i] || !platform::SameAsciiNoCase(e.name, names[i])) continue;
      found[i] = true;
      if (declaredSizes) (*declaredSizes)[i] = e.size;
      // Refused from the declared size; Stream stops at the declared size.
      if (i < maxSizes.size() && e.size > maxSizes[i]) {
        result[i] = kZipMemberTooLarge;
        continue;
      }
      std::string why;
      bool ok = TZipMemberReader::CanStream(e) &&
                reader.Stream(e, [&](const char* d, size_t n) { return out[i].append(d, n), true; }, why);
      if (!ok) out[i].clear();
      result[i] = ok ? 1 : -1;
    }
  }
  return result;
}

int ReadZipMemberDirect(const std::string& file, const std::string& name, std::string& out,
                        uint64_t maxSize, uint64_t* declaredSize) {
  std::vector<std::string> outs;
  std::vector<uint64_t> sizes;
  // One name gives one result, so index 0 exists. A maxSize of 0 admits just empty members.
  int r = ReadZipMembersDirect(file, {name}, outs, {maxSize}, &sizes)[0];
  out = std::move(outs[0]);
  if (declaredSize) *declaredSize = sizes[0];
  return r;
}

}  // namespace zarn
