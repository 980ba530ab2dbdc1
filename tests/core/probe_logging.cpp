// Sets up logging from its command line like zarn-get, then logs numbered lines
// until their texts reach the size given by --bytes= (default 25 MB).
#include <cstdio>
#include <string>

#include "core/jynlogging.h"
#include "core/zarncommon.h"
#include "core/zarnutils.h"
#include "platform/cmdline.h"

int main(int argc, char** argv) {
  zarn::platform::SetCommandLine(argc, argv);
  std::string applied;
  zarn::SetupLoggingFromCmdLine(applied);
  long long target = std::stoll(zarn::GetCmdParam("bytes", "26214400"));
  const std::string filler(90, 'x');
  long long written = 0;
  for (long long n = 0; written < target; ++n) {
    std::string text = "line " + std::to_string(n) + " " + filler;
    zarn::SynLog(zarn::sllInfo, text);
    written += static_cast<long long>(text.size()) + 1;
  }
  zarn::RunEndOfRun();
  return 0;
}
