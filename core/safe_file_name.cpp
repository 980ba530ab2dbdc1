/*
 * Decides from the text alone, without touching the disk, whether a file name may be used. One
 * check refuses names that could leave the folder they are joined to, the other names with a
 * segment Windows cannot hold. Neither calls the other and each accepts names the other refuses
 * ("a/NUL" and "../a"), so a caller needing both rules runs both.
 */
#include "core/safe_file_name.h"

#include <string>

namespace zarn {

bool IsSafeFileName(std::string_view name) {
  if (name == "." || name == ".." || name == "\\" || name == "/") return false;
  if (name.empty()) return true;
  if (name.front() == '/' || name.front() == '\\') return false;
  if (name.find(':') != std::string_view::npos) return false;
  if (name.find("\\\\") != std::string_view::npos) return false;
  auto isSep = [](char c) { return c == '/' || c == '\\'; };
  // Only a whole segment counts: "a/../b" is refused, while "a..b" and "..." pass.
  for (size_t p = name.find(".."); p != std::string_view::npos; p = name.find("..", p + 1)) {
    bool startsSegment = p == 0 || isSep(name[p - 1]);
    bool endsSegment = p + 2 == name.size() || isSep(name[p + 2]);
    if (startsSegment && endsSegment) return false;
  }
  return true;
}

namespace {

bool IsReservedDevice(std::string_view segment) {
  // Cutting at the first dot, then dropping blanks, reduces "nul .tar.gz" to "nul".
  std::string_view base = segment.substr(0, segment.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper;
  for (char c : base) upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
      upper == "CONOUT$")
    return true;
  return upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
         upper[3] >= '0' && upper[3] <= '9';
}

}  // namespace

bool IsWindowsFileName(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (!segment.empty()) {
      if (segment.back() == '.' && segment != "." && segment != "..") return false;
      if (segment.back() == ' ' || IsReservedDevice(segment)) return false;
      // Without the cast, UTF-8 bytes from 128 up would be negative where char is signed and count
      // as control bytes.
      for (char c : segment)
        if (static_cast<unsigned char>(c) < 32 || std::string_view("<>:\"|?*").find(c) != std::string_view::npos)
          return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace zarn
