// Helpers shared by the package sources only.
#pragma once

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

}  // namespace zarn::pkgint
