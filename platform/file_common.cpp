// The parts of the file handle that need no system call: both systems share them.
#include "platform/file.h"

namespace zarn::platform {

bool File::ReadToEnd(std::string& out) {
  char buf[65536];
  for (;;) {
    int64_t got = Read(buf, sizeof buf);
    if (got < 0) return false;
    if (got == 0) return true;
    out.append(buf, static_cast<size_t>(got));
  }
}

}  // namespace zarn::platform
