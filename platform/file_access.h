// Whether the running process may change a folder's entries (create, rename or
// delete files in it), judged for its effective user as the system would.
#pragma once

#include <string>

namespace zarn::platform {

// True when the folder exists and the effective user may write and search it.
bool IsFolderWritable(const std::string& folder);

}  // namespace zarn::platform
