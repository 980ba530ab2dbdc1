// The escaping of stuffed text: no zero byte is stored, and reading gives the text back.
#include <gtest/gtest.h>

#include <string>

#include "crypto/exe_stuffing.h"

namespace zarn {
namespace {

using namespace std::string_literals;

TEST(StuffEscaping, WritesWithoutZeroBytesAndReadsBack) {
  struct Row {
    std::string text, stored;
  };
  const Row rows[] = {{"", ""},
                      {R"({"a":1})", R"({"a":1})"},
                      {"a~b", "a~~b"},
                      {"~0", "~~0"},
                      {"x\0y"s, "x~0y"},
                      {"\0~\0"s, "~0~~~0"}};
  for (const Row& r : rows) {
    EXPECT_EQ(EscapeStuff(r.text), r.stored) << r.stored;
    EXPECT_EQ(UnescapeStuff(r.stored), r.text) << r.stored;
  }
  // Read by the rule alone: "~" and any other character gives that character, a
  // lone "~" at the end stays.
  EXPECT_EQ(UnescapeStuff("~x~~~"), "x~~");
}

}  // namespace
}  // namespace zarn
