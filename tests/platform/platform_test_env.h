// Fixtures shared by the platform tests of both systems.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/host_names.h"
#include "tests/support/test_support.h"

namespace zarn::platform {

// Sets an environment variable for the scope of a test.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    std::string old = EnvValue(name);
    if (!old.empty()) old_ = old;
    SetEnvValue(name, value);
  }
  ~EnvVar() { SetEnvValue(name_.c_str(), old_ ? old_->c_str() : nullptr); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh platform root, where the POSIX stand-ins keep their files.
class PlatformRootTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  EnvVar root{"ZARN_PLATFORM_ROOT", dir.path().c_str()};
};

}  // namespace zarn::platform
