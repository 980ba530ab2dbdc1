// A small program the process tests start: "exit N" ends with the system's status
// for the code N, "echo" copies its input to its output, "sleep" waits for ever
// (until killed), "spawn-sleeper" starts one more of itself that sleeps and then
// sleeps too, so that killing a tree has a grandchild to end.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/cmdline.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "exit" && argc > 2) return zarn::platform::ProcessExitStatus(std::atoi(argv[2]));
  if (what == "echo") {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, stdin)) std::fwrite(buf, 1, n, stdout);
    return 0;
  }
  if (what == "spawn-sleeper") {
    zarn::platform::PipedChild child;
    std::string stage;
    if (zarn::platform::SpawnPiped({argv[0], "sleep"}, "", child, stage) != 0) return 3;
    std::fputs("started", stdout);
    std::fflush(stdout);
  }
  if (what == "sleep" || what == "spawn-sleeper") {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  return 2;
}
