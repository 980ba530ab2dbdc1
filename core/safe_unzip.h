// The one zip extraction of the program. Every member name is checked before
// anything is written: no absolute, drive-letter, "\\", ".." or link members, no
// two names equal but for ASCII case. Only folders and regular files are written,
// never through an entry already there, never outside the target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/zarn_errors.h"

namespace zarn {

// A member refused before extraction; Member() is its name as stored. The text
// keeps "Unsafe filename <member> in zip file", then names the archive and why.
class EUnsafeZipMember : public EZarnException {
 public:
  EUnsafeZipMember(const std::string& member, const std::string& archive = "",
                   const std::string& why = "")
      : EZarnException("Unsafe filename " + ShownName(member) + " in zip file" +
                       (archive.empty() ? "" : " " + archive) + (why.empty() ? "" : ": " + why)),
        member_(member) {}
  const char* ClassName() const noexcept override { return "EUnsafeZipMember"; }
  const std::string& Member() const noexcept { return member_; }
  // The name with control bytes as \xNN and an empty one as "(empty name)".
  static std::string ShownName(const std::string& name);

 private:
  std::string member_;
};

// A member that could not be written (I/O, CRC, size beyond the declared one, no
// space); Member() is its name, or the archive's when it could not be read at all.
// The text is "Error extracting <member>: <why>", then the archive and destination.
class EZipExtractError : public EZarnException {
 public:
  EZipExtractError(const std::string& member, const std::string& why, const std::string& archive = "",
                   const std::string& destination = "")
      : EZarnException(Text(member, why, archive, destination)), member_(member) {}
  const char* ClassName() const noexcept override { return "EZipExtractError"; }
  const std::string& Member() const noexcept { return member_; }
  static std::string Text(const std::string& member, const std::string& why,
                          const std::string& archive, const std::string& destination);

 private:
  std::string member_;
};

// True when `name` may be extracted: IsSafeFileName and IsWindowsFileName
// (core/safe_file_name.h), not empty, and no "." segment.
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
  // Called with the folder holding every member (and the member names in archive
  // order), before an existing target is touched; what it raises fails the call and
  // the target stays as it was.
  std::function<void(const std::string& folder, const std::vector<std::string>& names)> check;
  // Reads and checks every member as the extraction would (names, headers, sizes,
  // CRCs, collisions, SHA-256 when asked) but writes nothing: the folder is not
  // touched and `check` gets an empty folder.
  bool writeNothing = false;
  // With writeNothing: the bytes of each member for which keep(name, declared size)
  // is true go to (*kept)[index].
  std::function<bool(const std::string& name, uint64_t size)> keep;
  std::vector<std::string>* kept = nullptr;
};

// Extracts into `folder` (created when missing). Files in a folder it created are
// written under their names at once; for an existing one everything is written to
// a scratch folder beside it (no member name can meet a name of ours), checked, and
// only then renamed over the entries there. On failure, a folder this call created
// is removed again and an existing folder is left as it was. Names that collide
// after case folding (Unicode letters included) are refused. Raises
// EUnsafeZipMember before writing anything, or EZipExtractError. Answers the
// member names, in archive order.
std::vector<std::string> SafeUnzip(const std::string& zipFile, const std::string& folder,
                                   const TSafeUnzipOptions& options = {});

}  // namespace zarn
