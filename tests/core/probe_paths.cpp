// Prints the base directory and the paths derived from it, one per line,
// so tests can run it from folders of their choice.
#include <cstdio>
#include <cstring>

#include "core/zarncommon.h"
#include "platform/cmdline.h"

int main(int argc, char** argv) {
  zarn::platform::SetCommandLine(argc, argv);
  std::printf("%s\n", zarn::ZarnBaseDir().c_str());
  if (argc > 1 && std::strcmp(argv[1], "--all") == 0) {
    std::printf("%s\n", zarn::ZarnIniFilename().c_str());
    std::printf("%s\n", zarn::AppIniFilename().c_str());
  }
  return 0;
}
