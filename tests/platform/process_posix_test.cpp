// The 8-bit process status of POSIX.
#include <gtest/gtest.h>

#include "platform/process.h"

namespace zarn::platform {
namespace {

TEST(ProcessExitStatus, EightBitsOnPosix) {
  struct Row { int code, status; } rows[] = {
      {0, 0}, {1, 1}, {255, 255}, {1000, 200}, {1024, 224}, {1055, 255}, {1056, 1}, {256, 1}, {-1, 1},
  };
  for (const auto& r : rows) EXPECT_EQ(ProcessExitStatus(r.code), r.status) << r.code;
}

}  // namespace
}  // namespace zarn::platform
