// Shared by the two systems' file-system facilities.
#pragma once

#include <string>

namespace zarn::platform::detail {

// name inside folder, with this system's separator.
std::string JoinInFolder(const std::string& folder, const std::string& name);

// The characters that end a folder name in a path on this system.
extern const char kPathSeparators[];

// The folder part of path: "." when it has none.
std::string FolderOf(const std::string& path);

}  // namespace zarn::platform::detail
