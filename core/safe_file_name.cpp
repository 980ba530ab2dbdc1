#include "core/safe_file_name.h"

namespace zarn {

bool IsSafeFileName(std::string_view name) {
  if (name == "." || name == ".." || name == "\\" || name == "/") return false;
  if (name.empty()) return true;
  if (name.front() == '/' || name.front() == '\\') return false;
  if (name.find(':') != std::string_view::npos) return false;
  if (name.find("\\\\") != std::string_view::npos) return false;
  auto isSep = [](char c) { return c == '/' || c == '\\'; };
  for (size_t p = name.find(".."); p != std::string_view::npos; p = name.find("..", p + 1)) {
    bool startsSegment = p == 0 || isSep(name[p - 1]);
    bool endsSegment = p + 2 == name.size() || isSep(name[p + 2]);
    if (startsSegment && endsSegment) return false;
  }
  return true;
}

}  // namespace zarn
