// Shared by the two systems' file-system facilities.
#pragma once

#include <string>

namespace zarn::platform::detail {

// name inside folder, with this system's separator.
std::string JoinInFolder(const std::string& folder, const std::string& name);

}  // namespace zarn::platform::detail
