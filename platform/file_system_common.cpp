// The parts of the file-system facility that need no system call: both systems share them.
#include <cerrno>
#include <random>

#include "platform/file_system.h"
#include "platform/file_system_internal.h"

namespace zarn::platform {

namespace {
std::string RandomTag() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string s;
  // sizeof counts the closing zero byte, hence the - 1: indexes run from 0 to 35.
  for (int i = 0; i < 10; ++i) s.push_back(kChars[rd() % (sizeof kChars - 1)]);
  return s;
}
}  // namespace

std::string detail::FolderOf(const std::string& path) {
  auto slash = path.find_last_of(kPathSeparators);
  if (slash == std::string::npos) return ".";
  // A leading separator is kept, or the root would become an empty name: "/a" gives "/", "a/b/c"
  // gives "a/b".
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// Uniqueness rests on kCreateNew, which fails on a taken name in the same step that creates; the
// random tag only makes clashes rare. path is set on success alone.
File CreateUniqueFile(const std::string& folder, const std::string& prefix,
                      const std::string& suffix, std::string& path, unsigned mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = detail::JoinInFolder(folder, prefix + RandomTag() + suffix);
    File f = File::Open(name, OpenMode::kCreateNew, {.mode = mode, .noFollow = true});
    if (f) {
      path = name;
      return f;
    }
    // Only a taken name is worth another tag; a missing folder or lacking rights would fail each
    // time.
    if (errno != EEXIST) return {};
  }
  errno = EEXIST;
  return {};
}

// Relies on CreateFolder failing with EEXIST for a taken name.
bool CreateUniqueFolder(const std::string& parent, const std::string& prefix, std::string& path,
                        unsigned mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = detail::JoinInFolder(parent, prefix + RandomTag());
    if (CreateFolder(name, mode)) {
      path = name;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

}  // namespace zarn::platform
