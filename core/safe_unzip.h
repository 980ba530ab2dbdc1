// The one zip extraction of the program. Every member name is checked before
// anything is written: no absolute, drive-letter, "\\", ".." or link members, no
// two names equal but for ASCII case. Only folders and regular files are written,
// never through an entry already there, never outside the target.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/zarn_errors.h"

namespace zarn {

// A member refused before extraction; Member() is its name as stored.
class EUnsafeZipMember : public EZarnException {
 public:
  EUnsafeZipMember(const std::string& member)
      : EZarnException("Unsafe filename " + member + " in zip file"), member_(member) {}
  const char* ClassName() const noexcept override { return "EUnsafeZipMember"; }
  const std::string& Member() const noexcept { return member_; }

 private:
  std::string member_;
};

// A member that could not be written (I/O, CRC, size beyond the declared one, no
// space); Member() is its name, or the archive's when it could not be read at all.
class EZipExtractError : public EZarnException {
 public:
  EZipExtractError(const std::string& member, const std::string& why)
      : EZarnException("Error extracting " + member + ": " + why), member_(member) {}
  const char* ClassName() const noexcept override { return "EZipExtractError"; }
  const std::string& Member() const noexcept { return member_; }

 private:
  std::string member_;
};

// True when `name` may be extracted: IsSafeFileName (core/safe_file_name.h), not
// empty, and no "." segment.
bool IsSafeZipMemberName(const std::string& name);

struct TSafeUnzipOptions {
  // Bytes of an archive held in memory instead of the file (empty: the file).
  const std::string* bytes = nullptr;
  // Members written on this many threads (0: every core).
  unsigned threads = 0;
  // When set, receives per member the lower-case hex SHA-256 of the bytes written
  // (empty for folders), computed while writing.
  std::vector<std::string>* sha256 = nullptr;
  // Set to whether this call created the target folder (then it held nothing else).
  bool* createdFolder = nullptr;
};

// Extracts into `folder` (created when missing). Files in a folder it created are
// written under their names at once; in an existing one each goes to a temp name
// renamed over the entry there. On failure, a folder this call
// created is removed again; an existing folder is left as it is. Raises
// EUnsafeZipMember before writing anything, or EZipExtractError. Answers the
// member names, in archive order.
std::vector<std::string> SafeUnzip(const std::string& zipFile, const std::string& folder,
                                   const TSafeUnzipOptions& options = {});

}  // namespace zarn
