/*
 * Checks one-time codes against the published RFC 6238 values and against oathtool, then the
 * validation window, secret generation and the registration URL. Codes are computed for a step
 * number, which is the Unix time divided by 30. Calls without a step take it from the platform
 * clock, which the last test replaces with a fake one.
 */
#include "core/totp.h"

#include <gtest/gtest.h>

#include "core/zarn_errors.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

// RFC 6238 key "12345678901234567890" in base32.
constexpr const char* kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// The RFC lists eight digits, so the modulo keeps the last six. Codes are integers and lose
// leading zeros: 89005924 becomes 5924, which stands for 005924.
TEST(Totp, Rfc6238Sha1Vectors) {
  struct Case { int64_t unixTime; int code; } cases[] = {
      {59, 94287082 % 1000000},         {1111111109, 7081804 % 1000000},
      {1111111111, 14050471 % 1000000}, {1234567890, 89005924 % 1000000},
      {2000000000, 69279037 % 1000000}, {20000000000, 65353130 % 1000000},
  };
  for (const auto& c : cases) EXPECT_EQ(TotpCalculate(kRfcSecret, c.unixTime / 30), c.code);
  // Lower case and padding are accepted.
  EXPECT_EQ(TotpCalculate("gezdgnbvgy3tqojq gezdgnbvgy3tqojq====", 1234567890 / 30), 5924);
}

TEST(Totp, AgreesWithOathtool) {
  auto r = test::RunProgram({"/usr/bin/oathtool", "--totp", "-b", "--now=2009-02-13 23:31:30 UTC",
                             kRfcSecret},
                            {{"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "005924\n");
  EXPECT_EQ(TotpCalculate(kRfcSecret, 1234567890 / 30), 5924);
}

// Calculation throws for a secret that is malformed or has no content, while validation answers
// false instead of passing the exception on.
TEST(Totp, BadSecretsRaiseAndNeverValidate) {
  for (const char* bad : {"GEZ!", "", "====", "GEZ1", "  "}) {
    EXPECT_THROW(TotpCalculate(bad, 1), EConvertError) << bad;
    EXPECT_FALSE(TotpValidate(bad, 0, 100, 1)) << bad;
  }
}

TEST(Totp, ValidateWindow) {
  const int64_t step = 1000;
  int prev = TotpCalculate(kRfcSecret, step - 1), cur = TotpCalculate(kRfcSecret, step),
      next = TotpCalculate(kRfcSecret, step + 1), far = TotpCalculate(kRfcSecret, step + 2);
  EXPECT_TRUE(TotpValidate(kRfcSecret, prev, 1, step));
  EXPECT_TRUE(TotpValidate(kRfcSecret, cur, 1, step));
  EXPECT_TRUE(TotpValidate(kRfcSecret, next, 1, step));
  // Different steps can share a six-digit code, so the rejection is checked only if this one
  // differs from the three accepted codes.
  if (far != prev && far != cur && far != next) {
    EXPECT_FALSE(TotpValidate(kRfcSecret, far, 1, step));
  }
  EXPECT_FALSE(TotpValidate(kRfcSecret, next, 0, step));
  // A negative window accepts nothing, not even the current code.
  EXPECT_FALSE(TotpValidate(kRfcSecret, cur, -1, step));
  // Both calls read the clock, and a window of 1 still matches if a new step begins between them.
  EXPECT_TRUE(TotpValidate(kRfcSecret, TotpCalculate(kRfcSecret), 1));
}

TEST(Totp, GenerateSecretRoundTrips) {
  // Zero and negative sizes fall back to 20 bytes: 160 bits at 5 per character make 32 characters.
  EXPECT_EQ(TotpGenerateSecret(0).size(), 32u);
  EXPECT_EQ(TotpGenerateSecret(-5).size(), 32u);
  EXPECT_EQ(TotpGenerateSecret(10).size(), 16u);
  // 7 bytes are 56 bits, not a multiple of 5, so this covers a secret whose last character is only
  // partly used.
  std::string s = TotpGenerateSecret(7);
  EXPECT_EQ(Base32Decode(s).size(), 7u);
  EXPECT_NE(TotpGenerateSecret(), TotpGenerateSecret());
  EXPECT_EQ(Base32Encode("12345678901234567890"), kRfcSecret);
}

// The colon between issuer and account stays literal as the separator, while reserved characters
// inside either part are escaped. Non-ASCII letters are escaped byte by byte in UTF-8.
TEST(Totp, RegisterUrl) {
  EXPECT_EQ(TotpBuildRegisterUrl("My Co", "jo@x.org", "ABC"),
            "otpauth://totp/My%20Co:jo%40x.org?secret=ABC&issuer=My%20Co&digits=6&period=30");
  EXPECT_EQ(TotpBuildRegisterUrl("a&b=c/é", "u", "S"),
            "otpauth://totp/a%26b%3Dc%2F%C3%A9:u?secret=S&issuer=a%26b%3Dc%2F%C3%A9&digits=6&period=30");
}

}  // namespace
}  // namespace zarn

#include "platform/clock.h"

namespace zarn {
namespace {

TEST(Totp, CurrentStepComesFromTheClock) {
  // The fake clock counts milliseconds. 1234567890 is an exact multiple of 30, so the test starts
  // at the beginning of a step and 31 seconds later is in the next one.
  platform::FakeClock clock(1234567890LL * 1000);
  platform::SetClock(&clock);
  EXPECT_EQ(TotpCurrentStep(), 1234567890 / 30);
  EXPECT_EQ(TotpCalculate(kRfcSecret), 5924);
  EXPECT_TRUE(TotpValidate(kRfcSecret, 5924, 0));
  clock.Advance(31000);
  EXPECT_FALSE(TotpValidate(kRfcSecret, 5924, 0));
  EXPECT_TRUE(TotpValidate(kRfcSecret, 5924, 1));
  // Detaches the clock before the local object is destroyed, or later calls would use a dangling
  // pointer.
  platform::SetClock(nullptr);
}

}  // namespace
}  // namespace zarn
