// libzip access shared by the package sources.
#pragma once

#include <zip.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zarn::pkgint {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// Opens an archive file, or the bytes when path is empty; raises EZarnException
// "Unable to open zip %s" on failure. checkCons: ZIP_CHECKCONS for outside archives.
ZipPtr OpenZipRead(const std::string& path, const std::string* bytes = nullptr,
                   bool checkCons = false);
// Member by name, letter case ignored.
bool ZipReadMember(zip_t* za, const std::string& name, std::string& out);
bool ZipHasMember(zip_t* za, const std::string& name);
// Streams a member through fn(data, size); false on a read or CRC error.
bool ZipStreamMember(zip_t* za, zip_uint64_t index,
                     const std::function<void(const char*, size_t)>& fn);
std::vector<std::string> ZipMemberNames(zip_t* za);
// Writes `za` out (zip_close); raises on failure.
void ZipCommit(zip_t* za, const std::string& what);
bool IsStoredExtension(const std::string& name);

}  // namespace zarn::pkgint
