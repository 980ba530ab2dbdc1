// The parts of the console facility that need no system call: both systems share them.
#include "platform/console.h"

namespace zarn::platform {

namespace {
// Windows console colour order (blue bit 1, green 2, red 4, intensity 8) in ANSI.
constexpr const char* kAnsi[16] = {
    "\x1b[30m", "\x1b[34m", "\x1b[32m", "\x1b[36m", "\x1b[31m", "\x1b[35m", "\x1b[33m", "\x1b[37m",
    "\x1b[90m", "\x1b[94m", "\x1b[92m", "\x1b[96m", "\x1b[91m", "\x1b[95m", "\x1b[93m", "\x1b[97m",
};
}  // namespace

const char* AnsiColorSequence(int color) {
  return color >= 0 && color < 16 ? kAnsi[color] : "";
}

}  // namespace zarn::platform
