// Time-based one-time passwords (RFC 6238: HMAC-SHA1, 30-second steps, 6 digits)
// and the otpauth:// registration URI that authenticator applications read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zarn {

constexpr int kTotpPeriod = 30;
constexpr int kTotpDigits = 6;

// Key bytes of an RFC 4648 base32 text (any letter case; "=" and blanks ignored).
// Raises EConvertError for any other character or an empty key.
std::string Base32Decode(std::string_view text);
// Base32 text of bytes, upper case, without "=" padding.
std::string Base32Encode(std::string_view bytes);

// Step of the current time (Unix seconds / 30).
int64_t TotpCurrentStep();

// The code of a base32 secret at a step (-1: the current step). Raises
// EConvertError for a secret that is not base32 or decodes to no bytes.
int TotpCalculate(std::string_view secret, int64_t step = -1);

// True when `code` is the code of a step within `window` of `step` (negative:
// the current step); false for a negative window or an unusable secret.
bool TotpValidate(std::string_view secret, int code, int window = 1, int64_t step = -1);

// Base32 text of `length` random bytes (20 when below 1).
std::string TotpGenerateSecret(int length = 20);

// "otpauth://totp/<issuer>:<account>?secret=...&issuer=...&digits=6&period=30",
// issuer and account percent-encoded (RFC 3986 unreserved characters kept).
std::string TotpBuildRegisterUrl(std::string_view issuer, std::string_view account,
                                 std::string_view secret);

}  // namespace zarn
