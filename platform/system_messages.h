// The operating system's own text for a status code (Windows: its message tables).
#pragma once

#include <cstdint>
#include <string>

namespace zarn::platform {

// English first, then the user's language; trailing line ends removed. Empty when the
// system has no text for the code, and always empty off Windows (errno texts are
// another numbering).
std::string SystemMessageText(uint32_t code);

}  // namespace zarn::platform
