/*
 * Checks random texts by their properties, since the characters differ on each run: length,
 * permitted alphabet, presence of each character class, and no repeats.
 */
#include "core/random_password.h"

#include <gtest/gtest.h>

#include <set>

namespace zarn {
namespace {

TEST(RandomPassword, LengthAlphabetAndClasses) {
  const std::string allowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!*+-.@_~";
  // Four is the shortest length that can hold one character of each of the four classes.
  for (int len : {4, 5, 24, 64}) {
    std::string pw = RandomPassword(len);
    ASSERT_EQ(pw.size(), static_cast<size_t>(len));
    EXPECT_EQ(pw.find_first_not_of(allowed), std::string::npos) << pw;
    EXPECT_NE(pw.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << pw;
    EXPECT_NE(pw.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << pw;
    EXPECT_NE(pw.find_first_of("0123456789"), std::string::npos) << pw;
    EXPECT_NE(pw.find_first_of("!*+-.@_~"), std::string::npos) << pw;
  }
}

// Zero and negative lengths give an empty text. Below four only the length is checked, as the
// classes cannot all fit.
TEST(RandomPassword, ShortAndEmpty) {
  EXPECT_EQ(RandomPassword(0), "");
  EXPECT_EQ(RandomPassword(-3), "");
  EXPECT_EQ(RandomPassword(1).size(), 1u);
  EXPECT_EQ(RandomPassword(3).size(), 3u);
}

TEST(RandomPassword, DrawsDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) seen.insert(RandomPassword(24));
  EXPECT_EQ(seen.size(), 50u);
}

TEST(RandomText, EveryLetterOfSmallAlphabetAppears) {
  // With 2000 draws from three letters, the chance that one is missing is negligible.
  std::string t = RandomText(2000, "ab0");
  EXPECT_EQ(t.size(), 2000u);
  for (char c : std::string("ab0")) EXPECT_NE(t.find(c), std::string::npos);
  EXPECT_EQ(t.find_first_not_of("ab0"), std::string::npos);
}

}  // namespace
}  // namespace zarn
