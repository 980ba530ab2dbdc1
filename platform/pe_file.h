// Positioned reads of a regular file for the PE reader. Internal to platform/.
#pragma once

#include <memory>
#include <string>

#include "platform/pe_image.h"

namespace zarn::platform::detail {

// The file as a PESource; nullptr when it cannot be opened or is no regular file.
std::shared_ptr<const PESource> OpenPEFile(const std::string& path);

}  // namespace zarn::platform::detail
