// Fixtures shared by the platform tests of both systems.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/host_names.h"
#include "tests/support/test_support.h"

namespace zarn::platform {

using test::EnvVar;

// A fresh platform root, where the POSIX stand-ins keep their files.
class PlatformRootTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  EnvVar root{"ZARN_PLATFORM_ROOT", dir.path().c_str()};
};

}  // namespace zarn::platform
