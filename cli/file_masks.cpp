// File arguments with "*" masks, shared by the commands that take many files.
#include "cli/zarnget.h"

#include <algorithm>
#include <filesystem>

#include "core/zarnutils.h"

namespace zarn {

TStringArray PZarnGet::ExpandFileMasks(const TStringArray& masks) {
  TStringArray files;
  for (const std::string& mask : masks) {
    if (mask.find('*') == std::string::npos) {
      files.push_back(mask);
      continue;
    }
    std::filesystem::path p(mask);
    // Sorted by name: the folder's own order differs from run to run.
    TStringArray found = FindFiles(p.parent_path().string(), p.filename().string(), true, faAnyFile & ~faDirectory);
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
  }
  return files;
}

}  // namespace zarn
