// A folder path with one trailing separator, as the Python engine set-up wants
// its folders ("" stays "", a path ending in "\" or "/" is kept as it is).
#pragma once

#include <filesystem>
#include <string>

namespace zarn {

inline std::string AddTrailingBackslash(const std::string& path) {
  if (path.empty() || path.back() == '\\' || path.back() == '/') return path;
  return path + static_cast<char>(std::filesystem::path::preferred_separator);
}

}  // namespace zarn
