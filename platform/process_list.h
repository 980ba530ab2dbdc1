// The running processes of the machine, as a snapshot: each one's executable
// path and its first argument, for look-ups by program name.
#pragma once

#include <string>
#include <vector>

namespace zarn::platform {

struct TProcessImage {
  int pid = 0;
  std::string exePath;  // full path of the executable; "" when not readable
  std::string arg0;     // first argument of its command line (Windows: the image file name); "" when not readable
};

// Every process but the calling one; processes that end while being read are skipped.
std::vector<TProcessImage> ListOtherProcesses();

}  // namespace zarn::platform
