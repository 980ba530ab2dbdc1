// The built zarn-get run in a folder of its own: <dir>/B the base (with a Python home),
// <dir>/H the home and working folder, <dir>/root the platform root; a scrubbed environment.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace zarn::test {

inline ProcessResult RunZarnGetIn(const std::string& dir, const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& extraEnv = {}) {
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                            {"HOME", dir + "/H"},
                                            {"ZARNBASEDIR", dir + "/B"},
                                            {"TMPDIR", dir + "/H"},
                                            {"ZARN_PLATFORM_ROOT", dir + "/root"}};
  for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(k)) env[k] = v;
  for (const auto& [k, v] : extraEnv) env[k] = v;
  std::vector<std::string> argv = {std::filesystem::canonical(BinaryDir() + "/zarn-get").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, env, "", dir + "/H");
}

}  // namespace zarn::test
