// libzip access shared by the package sources.
#pragma once

#include <zip.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "packages/package_limits.h"

namespace zarn::pkgint {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// Opens an archive file, or the bytes when path is empty; raises EZarnException
// "Unable to open zip %s" on failure. checkCons: ZIP_CHECKCONS for outside archives.
ZipPtr OpenZipRead(const std::string& path, const std::string* bytes = nullptr,
                   bool checkCons = false);
// Member by name, letter case ignored; a member past its MemberSizeLimit
// (packages/package_limits.h) raises before it is read. `where` names the archive.
bool ZipReadMember(zip_t* za, const std::string& name, std::string& out,
                   const std::string& where = "zip");
bool ZipHasMember(zip_t* za, const std::string& name);
// Member of an archive file by name, letter case ignored: read with our own
// reader (no libzip open, which converts every entry's date), libzip when that
// reader cannot.
bool ZipFileReadMember(const std::string& path, const std::string& name, std::string& out);
// Streams a member through fn(data, size); false on a read or CRC error.
bool ZipStreamMember(zip_t* za, zip_uint64_t index,
                     const std::function<void(const char*, size_t)>& fn);
std::vector<std::string> ZipMemberNames(zip_t* za);
// Writes `za` out (zip_close); raises on failure.
void ZipCommit(zip_t* za, const std::string& what);
bool IsStoredExtension(const std::string& name);

// One member of a new archive: a file, or a folder when `file` is empty (name ends with "/").
struct ZipWriteItem {
  std::string name;
  std::string file;
  bool stored = false;  // no compression, else deflate level 6
};
struct ZipWriteOptions {
  unsigned threads = 0;          // 0: all cores (at most 8)
  size_t chunkSize = 256 << 10;  // larger files are read and compressed in pieces of this size
  uint64_t zip64From = 0xFF000000;  // members of this size and more carry ZIP64 sizes
  bool zip64End = false;         // ZIP64 end records even when not needed
  // Bytes done / total after each piece written; false stops the write.
  std::function<bool(int64_t done, int64_t total)> progress;
};
struct ZipWriteResult {
  bool canceled = false;  // the file is then incomplete
  std::string md5;        // lower-case hex MD5 of the archive written
  int64_t size = 0;
};
// Writes a new archive at path holding the items in their order: files read and
// compressed on all cores, written by the calling thread; member time = file time
// (folders: now). Raises EZarnException / EOSError on read or write errors.
ZipWriteResult WriteZipMembers(const std::string& path, const std::vector<ZipWriteItem>& items,
                               const ZipWriteOptions& options = {});

}  // namespace zarn::pkgint
