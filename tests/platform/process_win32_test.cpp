// Windows only: the full 32-bit exit code and the end of a whole process tree.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/process.h"
#include "platform/process_info.h"

namespace zarn::platform {
namespace {

std::string Helper() { return ExecutableDir() + "/" + ZARN_PLATFORM_HELPER; }

TEST(ProcessExitStatus, FullCodeOnWindows) {
  for (int code : {0, 255, 1024, 1055, 70000}) EXPECT_EQ(ProcessExitStatus(code), code);
}

TEST(SpawnPiped, ReadsBackTheReportedCode) {
  PipedChild child;
  std::string stage;
  ASSERT_EQ(SpawnPiped({Helper(), "exit", "1024"}, "", child, stage), 0) << stage;
  int code = 0;
  ASSERT_TRUE(WaitChild(child, 60000, code));
  EXPECT_EQ(code, 1024);
  ReleaseChild(child);
}

// The child has started a grandchild of its own when it is killed (through its job).
TEST(SpawnPiped, KillEndsAChildThatStartedOthers) {
  PipedChild child;
  std::string stage;
  ASSERT_EQ(SpawnPiped({Helper(), "spawn-sleeper"}, "", child, stage), 0) << stage;
  StopSignal stop;
  std::mutex lock;
  std::condition_variable seen;
  std::string out;
  std::thread reader([&] {
    PumpFromPipe(child.stdoutFd, [&](const char* p, size_t n) {
      std::lock_guard guard(lock);
      out.append(p, n);
      seen.notify_all();
    }, stop);
  });
  {
    // "started" comes once the grandchild runs.
    std::unique_lock guard(lock);
    EXPECT_TRUE(seen.wait_for(guard, std::chrono::seconds(60), [&] { return out == "started"; }));
  }
  KillChild(child);
  int code = 0;
  EXPECT_TRUE(WaitChild(child, 60000, code));
  EXPECT_EQ(code, 137);
  reader.join();
  EXPECT_EQ(out, "started");
  ReleaseChild(child);
}

}  // namespace
}  // namespace zarn::platform
