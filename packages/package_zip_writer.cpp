// Our own writer of new archives: members are read and compressed on all cores
// and written by one thread in the given order. libzip deflates inside zip_close,
// one member after the other, and cannot take data compressed elsewhere.
#include "packages/package_zip.h"

#include <libdeflate.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/jynstrings.h"
#include "core/zarn_errors.h"
#include "platform/c_runtime.h"
#include "platform/file.h"
#include "platform/file_system.h"

namespace zarn::pkgint {

namespace {

// Also the marker which, in a 32-bit header field, sends the reader to the ZIP64 field for the
// real value.
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
// Deflate can refer back at most 32 KiB, so this much preceding input is all that a piece can make
// use of.
constexpr size_t kDictionary = 32 * 1024;
// Bytes read but not yet written, beyond which workers wait for the writer.
constexpr int64_t kInFlightBudget = 8 * 1024 * 1024;

// The unix type bits of a file and a folder, as zip's external attributes carry them.
constexpr uint32_t kZipRegularFile = 0100000;
constexpr uint32_t kZipFolder = 0040000;

// A short read counts as failure, for instance when the file has shrunk since its size was taken.
bool ReadAt(platform::File& file, unsigned char* buf, size_t n, int64_t offset) {
  return file.ReadAt(buf, n, static_cast<uint64_t>(offset)) == static_cast<int64_t>(n);
}

// Packs local time into the two 16-bit zip fields, with seconds halved. 2024-03-15 14:30:20 gives
// the time (14 << 11) | (30 << 5) | 10 = 29642 and the date (44 << 9) | (3 << 5) | 15 = 22639.
// Years before 1980 can't be expressed and become the earliest date.
void DosTime(time_t t, uint16_t& dosTime, uint16_t& dosDate) {
  tm lt{};
  platform::LocalTime(t, lt);
  if (lt.tm_year < 80) {
    dosTime = 0;
    dosDate = (1 << 5) | 1;  // 1980-01-01
    return;
  }
  dosTime = static_cast<uint16_t>((lt.tm_hour << 11) | (lt.tm_min << 5) | (lt.tm_sec / 2));
  dosDate = static_cast<uint16_t>(((lt.tm_year - 80) << 9) | ((lt.tm_mon + 1) << 5) | lt.tm_mday);
}

// Appends integers low byte first, as zip requires on any machine: u32(0x04034b50) yields the
// bytes 50 4B 03 04.
struct Bytes {
  std::string s;
  void u16(uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  void u32(uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  }
  void u64(uint64_t v) {
    u32(static_cast<uint32_t>(v & kMax32));
    u32(static_cast<uint32_t>(v >> 32));
  }
};

// Buffered sequential output that also hashes what it writes (MD5 of the archive).
class Output {
 public:
  explicit Output(const std::string& path)
      : path_(path), file_(platform::File::Open(path, platform::OpenMode::kCreateTruncate, {.mode = 0644})) {
    if (!file_) throw EZarnException("Unable to create zip " + path);
    md5_ = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md5_, EVP_md5(), nullptr);
    buf_.reserve(kBuffer);
  }
  // Does not flush: without Finish, buffered bytes are lost and the file stays incomplete, as
  // happens on cancel or error.
  ~Output() { EVP_MD_CTX_free(md5_); }
  void Write(const void* data, size_t n) {
    EVP_DigestUpdate(md5_, data, n);
    // Counts bytes still in the buffer too, so Offset is the position in the finished archive,
    // which the headers need.
    offset_ += n;
    if (buf_.size() + n > kBuffer) {
      // The buffer must go out first to keep the order. A block of 1 MiB or more is then written
      // directly instead of being copied into the buffer.
      Flush();
      if (n >= kBuffer) {
        WriteOut(static_cast<const char*>(data), n);
        return;
      }
    }
    buf_.append(static_cast<const char*>(data), n);
  }
  void Write(const std::string& s) { Write(s.data(), s.size()); }
  uint64_t Offset() const { return offset_; }
  // Closes the digest, so it must be called once, after the last Write.
  std::string Finish() {
    Flush();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(md5_, md, &len);
    return HexLower(md, len);
  }

 private:
  static constexpr size_t kBuffer = 1 << 20;
  void Flush() {
    WriteOut(buf_.data(), buf_.size());
    buf_.clear();
  }
  void WriteOut(const char* p, size_t n) {
    if (!file_.WriteAll(std::string_view(p, n)))
      throw EOSError("Unable to write zip " + path_ + ": " + std::strerror(errno));
  }
  std::string path_;
  platform::File file_;
  EVP_MD_CTX* md5_;
  std::string buf_;
  uint64_t offset_ = 0;
};

// The plan for one archive entry, plus what the writer learns about it. The entry owns the tasks
// from firstTask up to firstTask + tasks; a folder has none. zip64 is fixed from the file size in
// advance, because a member in several pieces gets its header before its compressed size is known.
struct Member {
  const ZipWriteItem* item;
  int64_t size = 0;
  time_t mtime = 0;
  uint32_t mode = 0;
  size_t firstTask = 0, tasks = 0;
  bool zip64 = false;  // sizes in a ZIP64 field of the local and central headers
  // Filled by the writer.
  uint64_t offset = 0, compressed = 0;
  uint32_t crc = 0;
  uint16_t version = 20, flags = 0, dosTime = 0, dosDate = 0;
};

// One piece of a file. Tasks are stored in archive order, and a task's index is also the index of
// its result.
struct Task {
  size_t member;
  int64_t offset;
  size_t length;
  bool first, last;
};

// Handed from a worker to the writer under the lock. A read or compression failure travels in
// error, and the writing thread raises it when it reaches that piece.
struct Result {
  std::vector<unsigned char> data;
  uint32_t crc = 0;
  bool ready = false;
  std::string error;
};

// Per-thread compressors: libdeflate for a member in one piece, zlib for the
// pieces of a large member (sync-flushed, so the pieces join into one stream).
class Compressor {
 public:
  Compressor() : whole_(libdeflate_alloc_compressor(6)) {
    if (!whole_) throw std::bad_alloc();
  }
  ~Compressor() {
    libdeflate_free_compressor(whole_);
    if (zInit_) deflateEnd(&z_);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  bool Whole(const unsigned char* in, size_t n, std::vector<unsigned char>& out) {
    out.resize(libdeflate_deflate_compress_bound(whole_, n));
    size_t got = libdeflate_deflate_compress(whole_, in, n, out.data(), out.size());
    if (got == 0) return false;
    out.resize(got);
    return true;
  }
  // Compresses one piece of a large member. A sync flush ends on a byte boundary without marking
  // the end of the stream, and only the last piece uses Z_FINISH, so the outputs placed one after
  // the other form one valid deflate stream.
  bool Piece(const unsigned char* dict, size_t dictLen, const unsigned char* in, size_t n, bool last,
             std::vector<unsigned char>& out) {
    if (!zInit_) {
      std::memset(&z_, 0, sizeof z_);
      // Negative window bits ask for raw deflate, because zip members carry no zlib header or
      // trailer.
      if (deflateInit2(&z_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
      zInit_ = true;
    } else if (deflateReset(&z_) != Z_OK) {
      return false;
    }
    // The input just before this piece primes the window, so matches can reach back across the
    // boundary. The decompressor has the same bytes at that point, having just produced them.
    if (dictLen > 0 && deflateSetDictionary(&z_, dict, static_cast<uInt>(dictLen)) != Z_OK) return false;
    // The extra 16 bytes leave room for the marker that a sync flush adds.
    out.resize(deflateBound(&z_, static_cast<uLong>(n)) + 16);
    z_.next_in = const_cast<unsigned char*>(in);
    z_.avail_in = static_cast<uInt>(n);
    z_.next_out = out.data();
    z_.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z_, last ? Z_FINISH : Z_SYNC_FLUSH);
    // A piece other than the last is complete only if all its input was taken; leftover input
    // would silently be missing from the archive.
    if (last ? rc != Z_STREAM_END : (rc != Z_OK || z_.avail_in != 0)) return false;
    out.resize(out.size() - z_.avail_out);
    return true;
  }

 private:
  libdeflate_compressor* whole_;
  z_stream z_{};
  bool zInit_ = false;
};

// For a member in one piece, crc and compressed must be filled in before this call. For several
// pieces they are written as placeholders, and the real values follow the data.
void LocalHeader(Output& out, Member& m) {
  const std::string& name = m.item->name;
  bool descriptor = m.tasks > 1;
  Bytes b;
  b.u32(0x04034b50);
  b.u16(m.version);
  b.u16(m.flags);
  b.u16(m.item->file.empty() || m.item->stored ? 0 : 8);
  b.u16(m.dosTime);
  b.u16(m.dosDate);
  if (descriptor) {
    b.u32(0);
    b.u32(m.zip64 ? kMax32 : 0);
    b.u32(m.zip64 ? kMax32 : 0);
  } else {
    b.u32(m.crc);
    b.u32(m.zip64 ? kMax32 : static_cast<uint32_t>(m.compressed));
    b.u32(m.zip64 ? kMax32 : static_cast<uint32_t>(m.size));
  }
  b.u16(static_cast<uint32_t>(name.size()));
  b.u16(m.zip64 ? 20 : 0);
  b.s += name;
  if (m.zip64) {
    b.u16(0x0001);
    b.u16(16);
    // The ZIP64 field holds the original size first and then the compressed one, the reverse of
    // the 32-bit fields above.
    b.u64(descriptor ? 0 : static_cast<uint64_t>(m.size));
    b.u64(descriptor ? 0 : m.compressed);
  }
  out.Write(b.s);
}

// The ZIP64 field lists only the values whose 32-bit field holds the marker. A small member
// starting beyond 4 GiB carries just its offset, 8 bytes; a large one there carries both sizes and
// the offset, 24 bytes.
void CentralHeader(Bytes& b, const Member& m) {
  const std::string& name = m.item->name;
  bool offset64 = m.offset >= kMax32;
  Bytes extra;
  if (m.zip64 || offset64) {
    size_t fields = (m.zip64 ? 2 : 0) + (offset64 ? 1 : 0);
    extra.u16(0x0001);
    extra.u16(static_cast<uint32_t>(fields * 8));
    if (m.zip64) {
      extra.u64(static_cast<uint64_t>(m.size));
      extra.u64(m.compressed);
    }
    if (offset64) extra.u64(m.offset);
  }
  b.u32(0x02014b50);
  b.u16((3 << 8) | 63);  // made on Unix
  b.u16(m.version);
  b.u16(m.flags);
  b.u16(m.item->file.empty() || m.item->stored ? 0 : 8);
  b.u16(m.dosTime);
  b.u16(m.dosDate);
  b.u32(m.crc);
  b.u32(m.zip64 ? kMax32 : static_cast<uint32_t>(m.compressed));
  b.u32(m.zip64 ? kMax32 : static_cast<uint32_t>(m.size));
  b.u16(static_cast<uint32_t>(name.size()));
  b.u16(static_cast<uint32_t>(extra.s.size()));
  b.u16(0);  // comment
  b.u16(0);  // disk
  b.u16(0);  // internal attributes
  // The Unix mode sits in the upper half: a file with 0100644 gives 0x81A40000. 0x10 is the DOS
  // folder bit.
  b.u32((m.mode << 16) | (m.item->file.empty() ? 0x10 : 0));
  b.u32(offset64 ? kMax32 : static_cast<uint32_t>(m.offset));
  b.s += name;
  b.s += extra.s;
}

}  // namespace

// Works in three stages: plan members and pieces, let workers read and compress the pieces while
// this thread writes them in order, then write the central directory and end records. Source files
// are checked before the output is opened, so a missing one leaves an existing archive at path
// untouched.
ZipWriteResult WriteZipMembers(const std::string& path, const std::vector<ZipWriteItem>& items,
                               const ZipWriteOptions& options) {
  // A chunk is never smaller than the dictionary, so a later piece always has a full 32 KiB of
  // input before it.
  const size_t chunk = std::max<size_t>(options.chunkSize, kDictionary);
  std::vector<Member> members(items.size());
  std::vector<Task> tasks;
  int64_t total = 0;
  time_t now = time(nullptr);
  for (size_t i = 0; i < items.size(); ++i) {
    Member& m = members[i];
    m.item = &items[i];
    // The name length is a 16-bit field.
    if (items[i].name.size() > 0xFFFF) throw EZarnException("Unable to add " + items[i].name + " to zip: name too long");
    bool ascii = std::all_of(items[i].name.begin(), items[i].name.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Flag 0x0800 declares the name as UTF-8; plain ASCII reads the same without it.
    if (!ascii) m.flags |= 0x0800;
    if (items[i].file.empty()) {
      m.mtime = now;
      m.mode = kZipFolder | 0755;
      DosTime(m.mtime, m.dosTime, m.dosDate);
      continue;
    }
    platform::FileStatus st;
    if (!platform::GetFileStatus(items[i].file, st) || !st.IsRegular())
      throw EZarnException("Unable to add " + items[i].name + " to zip: can not read " + items[i].file);
    m.size = static_cast<int64_t>(st.size);
    m.mtime = static_cast<time_t>(st.modifiedNs / 1000000000);
    m.mode = kZipRegularFile | (st.mode & 0777);
    DosTime(m.mtime, m.dosTime, m.dosDate);
    m.zip64 = static_cast<uint64_t>(m.size) >= options.zip64From;
    // The version needed to extract: 45 for ZIP64, 20 for deflate, 10 for plain storage.
    m.version = m.zip64 ? 45 : items[i].stored ? 10 : 20;
    m.firstTask = tasks.size();
    int64_t off = 0;
    // Runs at least once, so an empty file still gets one task of length 0 that is both first and
    // last. A 600 KiB file in 256 KiB chunks gives pieces of 256, 256 and 88 KiB.
    do {
      size_t len = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk), m.size - off));
      tasks.push_back({i, off, len, off == 0, off + static_cast<int64_t>(len) >= m.size});
      off += static_cast<int64_t>(len);
    } while (off < m.size);
    m.tasks = tasks.size() - m.firstTask;
    if (m.tasks > 1) m.flags |= 0x0008;  // sizes and CRC follow the data
    total += m.size;
  }

  // Sized before the threads start and not resized afterwards, so workers and writer can use their
  // own elements.
  std::vector<Result> results(tasks.size());
  std::mutex lock;
  std::condition_variable workCv, doneCv;
  size_t nextClaim = 0;
  int64_t inFlight = 0;
  bool stop = false;
  // Buffers go back and forth between workers and writer instead of to the heap,
  // which would keep every thread's arena grown.
  std::vector<std::vector<unsigned char>> buffers;

  auto work = [&] {
    std::unique_ptr<Compressor> comp;
    std::vector<unsigned char> in, spare, dict;
    for (;;) {
      size_t k;
      {
        std::unique_lock g(lock);
        workCv.wait(g, [&] {
          // When nothing is in flight, a piece is accepted whatever its length; otherwise one
          // larger than the budget would wait forever.
          return stop || nextClaim >= tasks.size() ||
                 inFlight == 0 || inFlight + static_cast<int64_t>(tasks[nextClaim].length) <= kInFlightBudget;
        });
        if (stop || nextClaim >= tasks.size()) return;
        // Pieces are claimed in archive order, so the one the writer needs next is never left
        // behind later ones.
        k = nextClaim++;
        inFlight += static_cast<int64_t>(tasks[k].length);
        for (auto* b : {&in, &spare})
          if (b->capacity() == 0 && !buffers.empty()) {
            b->swap(buffers.back());
            buffers.pop_back();
          }
      }
      const Task& t = tasks[k];
      const Member& m = members[t.member];
      Result r;
      r.data.swap(spare);
      platform::File fd = platform::File::Open(m.item->file, platform::OpenMode::kRead);
      in.resize(t.length);
      if (!fd || !ReadAt(fd, in.data(), t.length, t.offset)) {
        r.error = "Unable to read " + m.item->file;
      } else {
        // The CRC covers the uncompressed bytes, also for members that are compressed.
        r.crc = static_cast<uint32_t>(libdeflate_crc32(0, in.data(), t.length));
        if (m.item->stored) {
          // The input itself becomes the result without a copy, and the buffer it replaces serves
          // as the next input.
          r.data.swap(in);
        } else {
          try {
            if (!comp) comp = std::make_unique<Compressor>();
            bool ok;
            if (t.first && t.last) {
              ok = comp->Whole(in.data(), t.length, r.data);
            } else {
              // The dictionary is read again from the file, because another worker may have
              // handled the piece before.
              size_t dictLen = t.first ? 0 : static_cast<size_t>(std::min<int64_t>(kDictionary, t.offset));
              dict.resize(dictLen);
              ok = (dictLen == 0 || ReadAt(fd, dict.data(), dictLen, t.offset - static_cast<int64_t>(dictLen))) &&
                   comp->Piece(dict.data(), dictLen, in.data(), t.length, t.last, r.data);
            }
            if (!ok) r.error = "Unable to compress " + m.item->file;
          } catch (const std::exception& e) {
            r.error = "Unable to compress " + m.item->file + ": " + e.what();
          }
        }
      }
      {
        std::lock_guard g(lock);
        results[k] = std::move(r);
        results[k].ready = true;
      }
      doneCv.notify_all();
    }
  };

  // More than 8 made it slower, not faster, on a busy 15-core machine: the writer
  // waits in order, and one descheduled worker then stalls all the others.
  unsigned threads = options.threads ? options.threads
                                     : std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(), 8));
  // More threads than pieces would have nothing to do.
  threads = static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(threads, tasks.size())));
  std::vector<std::thread> pool;
  auto stopPool = [&] {
    {
      std::lock_guard g(lock);
      // Set under the lock so that a worker about to wait can't miss it.
      stop = true;
    }
    workCv.notify_all();
    for (auto& t : pool)
      if (t.joinable()) t.join();
  };
  // Stops and joins the workers on every way out, exceptions included. It is declared after the
  // pool and the shared state and is therefore destroyed before them, while the workers'
  // references are still valid.
  struct Joiner {
    std::function<void()> fn;
    ~Joiner() { fn(); }
  } joiner{stopPool};
  if (!tasks.empty())
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back(work);

  ZipWriteResult result;
  Output out(path);
  int64_t done = 0;
  for (Member& m : members) {
    m.offset = out.Offset();
    if (m.item->file.empty()) {
      LocalHeader(out, m);
      continue;
    }
    for (size_t k = m.firstTask; k < m.firstTask + m.tasks; ++k) {
      Result r;
      {
        std::unique_lock g(lock);
        // Takes results in archive order, whatever order the workers finish in.
        doneCv.wait(g, [&] { return results[k].ready; });
        r = std::move(results[k]);
        results[k].data.clear();
        // Returns the uncompressed length that the worker reserved when it claimed the piece.
        inFlight -= static_cast<int64_t>(tasks[k].length);
      }
      workCv.notify_all();
      if (!r.error.empty()) throw EZarnException(r.error);
      if (m.tasks == 1) {
        m.crc = r.crc;
        m.compressed = r.data.size();
        LocalHeader(out, m);
      } else {
        if (k == m.firstTask) LocalHeader(out, m);
        // Joins the CRC so far with that of this piece, using only the piece's uncompressed
        // length, so no data is read again.
        m.crc = k == m.firstTask ? r.crc
                                 : static_cast<uint32_t>(crc32_combine(m.crc, r.crc, static_cast<z_off_t>(tasks[k].length)));
        m.compressed += r.data.size();
      }
      out.Write(r.data.data(), r.data.size());
      {
        std::lock_guard g(lock);
        // Limits how many buffers are kept, 20 with 8 threads; beyond that the memory is released.
        if (buffers.size() < 2 * static_cast<size_t>(threads) + 4) buffers.push_back(std::move(r.data));
      }
      done += static_cast<int64_t>(tasks[k].length);
      // On cancel, md5 and size keep their defaults. Folders are not reported.
      if (options.progress && !options.progress(done, total)) {
        result.canceled = true;
        return result;
      }
    }
    if (m.tasks > 1) {
      Bytes d;
      d.u32(0x08074b50);
      d.u32(m.crc);
      // The width of the sizes must follow the zip64 choice made in the local header, or readers
      // would misplace the next member.
      if (m.zip64) {
        d.u64(m.compressed);
        d.u64(static_cast<uint64_t>(m.size));
      } else {
        d.u32(static_cast<uint32_t>(m.compressed));
        d.u32(static_cast<uint32_t>(m.size));
      }
      out.Write(d.s);
    }
    // Checked after the data because the compressed size is only known then. The default zip64From
    // lies about 16 MiB below the 32-bit limit, leaving room for data that grows when compressed.
    if (!m.zip64 && (m.compressed >= kMax32 || static_cast<uint64_t>(m.size) >= kMax32))
      throw EZarnException("Unable to add " + m.item->name + " to zip: member too large");
  }

  uint64_t cdOffset = out.Offset();
  Bytes cd;
  for (const Member& m : members) {
    CentralHeader(cd, m);
    // Written out in portions of about 1 MiB, so a long member list needn't be held as one block.
    if (cd.s.size() >= (1 << 20)) {
      out.Write(cd.s);
      cd.s.clear();
    }
  }
  out.Write(cd.s);
  uint64_t cdSize = out.Offset() - cdOffset;
  uint64_t count = members.size();
  Bytes end;
  if (options.zip64End || count >= 0xFFFF || cdOffset >= kMax32 || cdSize >= kMax32) {
    uint64_t zip64End = out.Offset();
    end.u32(0x06064b50);
    // The bytes of this record after the length field: 2 + 2 + 4 + 4 and four times 8.
    end.u64(44);
    end.u16((3 << 8) | 63);
    end.u16(45);
    end.u32(0);
    end.u32(0);
    end.u64(count);
    end.u64(count);
    end.u64(cdSize);
    end.u64(cdOffset);
    // The locator, which leads readers from the end of the file to the ZIP64 record.
    end.u32(0x07064b50);
    end.u32(0);
    end.u64(zip64End);
    end.u32(1);
  }
  end.u32(0x06054b50);
  end.u16(0);
  end.u16(0);
  // Values that don't fit are capped at the marker: 70000 members give 65535 here, and the ZIP64
  // record holds the true count.
  end.u16(static_cast<uint32_t>(std::min<uint64_t>(count, 0xFFFF)));
  end.u16(static_cast<uint32_t>(std::min<uint64_t>(count, 0xFFFF)));
  end.u32(static_cast<uint32_t>(std::min<uint64_t>(cdSize, kMax32)));
  end.u32(static_cast<uint32_t>(std::min<uint64_t>(cdOffset, kMax32)));
  end.u16(0);
  out.Write(end.s);
  result.md5 = out.Finish();
  result.size = static_cast<int64_t>(out.Offset());
  return result;
}

}  // namespace zarn::pkgint
