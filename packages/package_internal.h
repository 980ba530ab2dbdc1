// Helpers shared by the package sources only.
#pragma once

#include <filesystem>

#include <initializer_list>
#include <string>
#include <string_view>

namespace zarn::pkgint {

// Fills "%s" and "%d" placeholders in order; a placeholder without a value stays.
inline std::string SFmt(std::string_view fmt, std::initializer_list<std::string_view> args) {
  std::string out;
  auto it = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '%' && i + 1 < fmt.size() && (fmt[i + 1] == 's' || fmt[i + 1] == 'd') &&
        it != args.end()) {
      out += *it++;
      ++i;
    } else {
      out += fmt[i];
    }
  }
  return out;
}

// A manifest path that stays inside the package folder.
bool ManifestPathIsSafe(const std::string& path);

// File-system tests that answer false (never raise) for a missing or bad path.
inline bool IsDir(const std::string& p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::is_directory(p, ec);
}
inline bool IsFile(const std::string& p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::is_regular_file(p, ec);
}
// Absolute, normalised form; the path itself when it cannot be made absolute.
inline std::string FullPath(const std::string& p) {
  std::error_code ec;
  auto a = std::filesystem::absolute(p, ec);
  return ec ? p : a.lexically_normal().string();
}

}  // namespace zarn::pkgint
