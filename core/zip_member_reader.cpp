#include "core/zip_member_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zarn {

namespace {

uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const unsigned char* p) { return U16(p) | (static_cast<uint32_t>(U16(p + 2)) << 16); }
uint64_t U64(const unsigned char* p) { return U32(p) | (static_cast<uint64_t>(U32(p + 4)) << 32); }

constexpr uint32_t kMax32 = 0xFFFFFFFFu;

}  // namespace

TZipMemberReader::TZipMemberReader(const std::string& file, const std::string* bytes) : bytes_(bytes) {
  if (bytes_) {
    size_ = bytes_->size();
    return;
  }
  fd_ = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (fd_ >= 0 && fstat(fd_, &st) == 0) size_ = static_cast<uint64_t>(st.st_size);
}

TZipMemberReader::~TZipMemberReader() {
  if (fd_ >= 0) close(fd_);
}

bool TZipMemberReader::ReadAt(uint64_t offset, void* buf, size_t n) const {
  if (offset > size_ || n > size_ - offset) return false;
  if (bytes_) {
    std::memcpy(buf, bytes_->data() + offset, n);
    return true;
  }
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = pread(fd_, p, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

bool TZipMemberReader::ReadDirectory(std::vector<TZipEntryLocation>& out) {
  out.clear();
  if ((fd_ < 0 && !bytes_) || size_ < 22) return false;
  size_t tailLen = static_cast<size_t>(std::min<uint64_t>(size_, 22 + 0xFFFF));
  std::vector<unsigned char> tail(tailLen);
  uint64_t tailAt = size_ - tailLen;
  if (!ReadAt(tailAt, tail.data(), tailLen)) return false;
  size_t eocd = std::string::npos;
  for (size_t i = tailLen - 22 + 1; i-- > 0;)
    if (U32(&tail[i]) == 0x06054b50 && i + 22 + U16(&tail[i + 20]) == tailLen) {
      eocd = i;
      break;
    }
  if (eocd == std::string::npos) return false;
  uint64_t entries = U16(&tail[eocd + 10]);
  uint64_t cdSize = U32(&tail[eocd + 12]);
  uint64_t cdOffset = U32(&tail[eocd + 16]);
  if (entries == 0xFFFF || cdSize == kMax32 || cdOffset == kMax32) {
    unsigned char loc[20], rec[56];
    if (tailAt + eocd < 20 || !ReadAt(tailAt + eocd - 20, loc, 20) || U32(loc) != 0x07064b50) return false;
    if (!ReadAt(U64(loc + 8), rec, 56) || U32(rec) != 0x06064b50) return false;
    entries = U64(rec + 32);
    cdSize = U64(rec + 40);
    cdOffset = U64(rec + 48);
  }
  if (cdSize > size_ || cdOffset > size_ - cdSize || entries > cdSize / 46) return false;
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
    e.localHeaderOffset = U32(h + 42);
    e.name.assign(reinterpret_cast<const char*>(h + 46), nameLen);
    const unsigned char* x = h + 46 + nameLen;
    for (size_t q = 0; q + 4 <= extraLen;) {
      uint16_t id = U16(x + q), len = U16(x + q + 2);
      if (q + 4 + len > extraLen) break;
      if (id == 0x0001) {
        const unsigned char* f = x + q + 4;
        size_t left = len;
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

bool TZipMemberReader::CanStream(const TZipEntryLocation& entry) {
  return (entry.method == 0 || entry.method == 8) && !(entry.flags & 0x0001);
}

bool TZipMemberReader::Stream(const TZipEntryLocation& e, const std::function<bool(const char*, size_t)>& sink,
                              std::string& why) const {
  unsigned char lh[30];
  if (!ReadAt(e.localHeaderOffset, lh, 30) || U32(lh) != 0x04034b50) {
    why = "read error";
    return false;
  }
  uint64_t at = e.localHeaderOffset + 30 + U16(lh + 26) + U16(lh + 28);
  if (at > size_ || e.compressedSize > size_ - at) {
    why = "read error";
    return false;
  }
  constexpr size_t kIn = 256 * 1024, kOut = 1 << 20;
  std::vector<unsigned char> in(static_cast<size_t>(std::min<uint64_t>(kIn, std::max<uint64_t>(e.compressedSize, 1))));
  uint64_t left = e.compressedSize, written = 0;
  uLong crc = crc32(0, nullptr, 0);
  auto emit = [&](const unsigned char* d, size_t n) {
    written += n;
    if (written > e.size) {
      why = "larger than declared";
      return false;
    }
    crc = crc32(crc, d, static_cast<uInt>(n));
    if (!sink(reinterpret_cast<const char*>(d), n)) {
      why = "write error";
      return false;
    }
    return true;
  };
  if (e.method == 0) {
    while (left > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, in.size()));
      if (!ReadAt(at, in.data(), n)) return why = "read error", false;
      if (!emit(in.data(), n)) return false;
      at += n;
      left -= n;
    }
  } else {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return why = "inflate error", false;
    std::vector<unsigned char> out(static_cast<size_t>(std::min<uint64_t>(kOut, std::max<uint64_t>(e.size, 1))));
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      if (z.avail_in == 0 && left > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, in.size()));
        if (!ReadAt(at, in.data(), n)) {
          why = "read error";
          break;
        }
        at += n;
        left -= n;
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(n);
      }
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        why = "read or CRC error";
        break;
      }
      size_t produced = out.size() - z.avail_out;
      if (produced > 0 && !emit(out.data(), produced)) break;
      if (rc == Z_BUF_ERROR && z.avail_in == 0 && left == 0) {
        why = "read or CRC error";  // data ends before the stream does
        break;
      }
    }
    inflateEnd(&z);
    if (!why.empty()) return false;
  }
  if (written != e.size) return why = "size differs from declared", false;
  if (static_cast<uint32_t>(crc) != e.crc) return why = "CRC error", false;
  return true;
}

}  // namespace zarn
