// File masks of the commands that take file names: a "*" in the last path part
// expands to the matching entries of that folder, sorted by name so that the
// console lines and result keys come out the same every run.
#include "cli/zarnget.h"

#include "core/zarnutils.h"

namespace zarn {

TStringArray PZarnGet::ExpandFileMasks(const TStringArray& masks) {
  TStringArray files;
  for (const std::string& mask : masks) {
    const size_t slash = mask.rfind('/');
    const std::string name = slash == std::string::npos ? mask : mask.substr(slash + 1);
    if (name.find('*') == std::string::npos) {
      files.push_back(mask);
      continue;
    }
    std::string folder = slash == std::string::npos ? "" : mask.substr(0, slash);
    if (slash == 0) folder = "/";
    for (std::string& f : FindFiles(folder, name)) files.push_back(std::move(f));
  }
  return files;
}

}  // namespace zarn
