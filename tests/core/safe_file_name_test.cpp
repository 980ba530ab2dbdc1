/*
 * Tables names against the verdict of IsSafeFileName, which refuses absolute paths, drive prefixes
 * and ".." as a whole path component with either slash.
 */
#include "core/safe_file_name.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

// Dots inside a longer component, as in "a..b" or "..a", are harmless, and an empty name passes.
TEST(SafeFileName, RefusesNamesThatClimbOut) {
  struct {
    const char* name;
    bool safe;
  } rows[] = {
      {"", true},          {"setup.py", true},     {"a/b.txt", true},   {"a..b", true},
      {"..a", true},       {".", false},           {"..", false},       {"/", false},
      {"\\", false},       {"/etc/passwd", false}, {"\\x", false},      {"C:evil", false},
      {"a\\\\b", false},   {"../evil", false},     {"a/../b", false},   {"a\\..\\b", false},
      {"a/..", false},     {"..\\x", false},
  };
  for (const auto& r : rows) EXPECT_EQ(IsSafeFileName(r.name), r.safe) << r.name;
}

}  // namespace
}  // namespace zarn
