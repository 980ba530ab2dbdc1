// zarn-get: records the command line, connects the layers above the command
// library, and runs the one command of the process.
#include "cli/zarnget.h"
#include "platform/cmdline.h"

int main(int argc, char** argv) {
  zarn::platform::SetCommandLine(argc, argv);
  return zarn::ZarnGetMain();
}
