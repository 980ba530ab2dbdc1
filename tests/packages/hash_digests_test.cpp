// Several digests of a file from one read, against openssl dgst on the same file.
#include <gtest/gtest.h>

#include <random>

#include "packages/uzarnpackage.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

std::string Dgst(const std::string& algorithm, const std::string& path) {
  std::string out = test::Shell("openssl dgst -" + algorithm + " -r '" + path + "'");
  return out.substr(0, out.find(' '));
}

TEST(HashFileDigests, OneReadGivesEveryDigest) {
  test::TempDir dir;
  // More chunks than the ring has slots, and a short last one.
  std::string body(5 * 4194304 + 7, '\0');
  std::mt19937 random(7);
  for (char& c : body) c = static_cast<char>(random());
  const std::string path = dir / "big.bin";
  test::WriteFile(path, body);
  const std::vector<std::string> want = {Dgst("sha256", path), Dgst("md5", path), Dgst("sha1", path)};
  ASSERT_EQ(want[0].size(), 64u);
  EXPECT_EQ(HashFileDigests(path, {hfSha256, hfMd5, hfSha1}), want);
  EXPECT_EQ(HashFile(path, hfSha1), want[2]);

  test::WriteFile(dir / "empty", "");
  EXPECT_EQ(HashFileDigests(dir / "empty", {hfMd5, hfSha1}),
            (std::vector<std::string>{"d41d8cd98f00b204e9800998ecf8427e",
                                      "da39a3ee5e6b4b0d3255bfef95601890afd80709"}));
  EXPECT_EQ(HashFileDigests(dir / "missing", {hfMd5, hfSha1, hfSha256}),
            (std::vector<std::string>{"", "", ""}));
}

}  // namespace
}  // namespace zarn
