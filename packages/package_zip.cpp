/*
 * Reads zip members through libzip, or through a direct reader first when one member of an archive
 * file is wanted, and completes archives being written. Members with a size limit are checked
 * against their declared size and, when libzip reads them, against the bytes that really come out.
 * ZipPtr discards its handle, whereas ZipCommit ends the life of the one it is given, so a handle
 * passed there must no longer belong to a ZipPtr.
 */
#include "packages/package_zip.h"

#include <functional>

#include "core/jynstrings.h"
#include "core/zarn_errors.h"
#include "core/zip_member_reader.h"
#include "packages/uzarnpackage.h"

namespace zarn::pkgint {

// A non-empty path takes precedence over bytes. The bytes are not copied, so they must outlive the
// returned archive.
ZipPtr OpenZipRead(const std::string& path, const std::string* bytes, bool checkCons) {
  int flags = ZIP_RDONLY | (checkCons ? ZIP_CHECKCONS : 0);
  zip_t* za = nullptr;
  if (!path.empty()) {
    int err = 0;
    za = zip_open(path.c_str(), flags, &err);
  } else if (bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(bytes->data(), bytes->size(), 0, &error);
    if (src) {
      za = zip_open_from_source(src, flags, &error);
      // libzip takes over the source only when the open succeeds; on failure it must be freed
      // here.
      if (!za) zip_source_free(src);
    }
    zip_error_fini(&error);
  }
  if (!za) throw EZarnException("Unable to open zip " + (path.empty() ? std::string("content") : path));
  return ZipPtr(za);
}

bool ZipHasMember(zip_t* za, const std::string& name) {
  return zip_name_locate(za, name.c_str(), ZIP_FL_NOCASE) >= 0;
}

// The data passed to fn is valid during that call only. A false result can come after fn has
// received data, so the caller must then discard it.
bool ZipStreamMember(zip_t* za, zip_uint64_t index,
                     const std::function<void(const char*, size_t)>& fn) {
  zip_file_t* zf = zip_fopen_index(za, index, 0);
  if (!zf) return false;
  std::vector<char> buf(1 << 20);
  bool ok = true;
  for (;;) {
    zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    fn(buf.data(), static_cast<size_t>(n));
  }
  if (zip_fclose(zf) != 0) ok = false;
  return ok;
}

uint64_t MemberSizeLimit(std::string_view member) {
  std::string key = LowerCase(member);
  // Lookups ignore letter case, so the limit must too: "ZARN\Control" gets the limit of
  // "zarn/control". Unlisted members are unlimited.
  for (char& c : key)
    if (c == '\\') c = '/';
  if (key == "zarn/control") return kMaxControlBytes;
  if (key == "zarn/manifest.sha256") return kMaxManifestBytes;
  if (key == "zarn/signature.sha256") return kMaxSignatureBytes;
  if (key == "zarn/certificate.crt") return kMaxCertificateBytes;
  return UINT64_MAX;
}

void CheckMemberSize(const std::string& where, const std::string& member, uint64_t size) {
  uint64_t limit = MemberSizeLimit(member);
  if (size > limit)
    throw EZarnCorruptedFiles(where + ": member " + member + " is too large (" + std::to_string(size) +
                              " bytes, more than the " + std::to_string(limit) + " allowed)");
}

bool ZipReadMember(zip_t* za, const std::string& name, std::string& out, const std::string& where) {
  out.clear();
  zip_int64_t idx = zip_name_locate(za, name.c_str(), ZIP_FL_NOCASE);
  if (idx < 0) return false;
  zip_stat_t st;
  zip_stat_init(&st);
  // Refuses on the declared size before anything is decompressed.
  if (zip_stat_index(za, static_cast<zip_uint64_t>(idx), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
    CheckMemberSize(where, name, st.size);
  uint64_t limit = MemberSizeLimit(name);
  bool tooLarge = false;
  if (!ZipStreamMember(za, static_cast<zip_uint64_t>(idx), [&](const char* d, size_t n) {
        // Counts the real bytes as well, since the declared size may be absent or wrong. Later
        // blocks are still drained but not stored, so out never exceeds the limit.
        if (tooLarge || out.size() + n > limit) {
          tooLarge = true;
          return;
        }
        out.append(d, n);
      }))
    throw EZarnException("Unable to read " + name + " from zip");
  // The full size is unknown here; limit + 1 is the smallest value that raises.
  if (tooLarge) CheckMemberSize(where, name, limit + 1);
  return true;
}

bool ZipFileReadMember(const std::string& path, const std::string& name, std::string& out) {
  uint64_t declared = 0;
  int direct = ReadZipMemberDirect(path, name, out, MemberSizeLimit(name), &declared);
  if (direct == kZipMemberTooLarge) CheckMemberSize(path, name, declared);
  // 1 means read and other non-negative values mean not found; negative ones fall through to
  // libzip.
  if (direct >= 0) return direct == 1;
  auto za = OpenZipRead(path);
  return ZipReadMember(za.get(), name, out, path);
}

std::vector<std::string> ZipMemberNames(zip_t* za) {
  std::vector<std::string> names;
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* n = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    // An unreadable name becomes an empty string so that positions still match libzip's indexes.
    names.push_back(n ? n : "");
  }
  return names;
}

void ZipCommit(zip_t* za, const std::string& what) {
  if (zip_close(za) != 0) {
    std::string msg = zip_strerror(za);
    zip_discard(za);
    throw EZarnException("Unable to write zip " + what + ": " + msg);
  }
}

bool IsStoredExtension(const std::string& name) {
  size_t slash = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  // A dot in a folder name is no extension: "lib.d/readme" has none.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string ext = LowerCase(name.substr(dot));
  for (const auto& e : kStoredExtensions)
    if (e == ext) return true;
  return false;
}

}  // namespace zarn::pkgint
