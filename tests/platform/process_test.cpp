#include "platform/process.h"

#include <gtest/gtest.h>

namespace zarn::platform {
namespace {

TEST(SplitCommandLine, WindowsRules) {
  using V = std::vector<std::string>;
  struct Case { const char* line; V args; } cases[] = {
      {"prog a b", V{"prog", "a", "b"}},
      {"  prog   a\tb  ", V{"prog", "a", "b"}},
      {"\"C:\\Program Files\\x.exe\" -q", V{"C:\\Program Files\\x.exe", "-q"}},
      {"p \"a b\" c", V{"p", "a b", "c"}},
      {"p a\\\\b", V{"p", "a\\\\b"}},
      {"p a\\\"b", V{"p", "a\"b"}},
      {"p a\\\\\"b c\"", V{"p", "a\\b c"}},
      {"p \"a\"\"b\"", V{"p", "a\"b"}},
      {"p \"\"", V{"p", ""}},
      {"p a;b|c$(d)", V{"p", "a;b|c$(d)"}},
      {"", V{}},
      {"p \"unterminated arg", V{"p", "unterminated arg"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

}  // namespace
}  // namespace zarn::platform
