// zarnself: records the command line and runs the self-service program.
#include "platform/cmdline.h"
#include "selfservice/zarnself_main.h"

int main(int argc, char** argv) {
  zarn::platform::SetCommandLine(argc, argv);
  return zarn::ZarnSelfMain(argc, argv);
}

// Fontconfig keeps a cache for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
