/*
 * Turns a base32 secret into key bytes, hashes a time step with them and cuts a number below one
 * million out of the digest. Calculation and validation share CodeFor and differ in how they treat
 * a bad secret: the first lets the exception through, the second answers false. Secrets made here
 * are random bytes passed through the encoder, so they decode again to the same key.
 */
#include "core/names_dates.h"
#include "core/totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>


#include "core/random_password.h"
#include "core/zarn_errors.h"
#include "platform/clock.h"

namespace zarn {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// The digits follow the letters: "A" is 0, "Z" is 25, "2" is 26 and "7" is 31.
int Base32Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}


int CodeFor(const std::string& key, int64_t step) {
  unsigned char msg[8];
  uint64_t s = static_cast<uint64_t>(step);
  // Filled from the last byte backwards, which gives the big-endian counter the HMAC input needs;
  // step 1 becomes seven zero bytes and a 1.
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(s & 0xff);
    s >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac, &macLen) ||
      macLen < 20)
    throw EZarnException("HMAC-SHA1 failure");
  // The low four bits give an offset of 0 to 15, so the last byte read is at most number 18; the
  // length test above guarantees 20.
  int offset = mac[macLen - 1] & 0x0f;
  // Masking the top bit keeps the value within 31 bits. A value of 1000000042 gives code 42, so
  // text output needs leading zeros added.
  uint32_t bin = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) |
                 (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                 (static_cast<uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  return static_cast<int>(bin % 1000000);
}
}  // namespace

std::string Base32Decode(std::string_view text) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=' || c == ' ' || c == '\t') continue;
    int v = Base32Value(c);
    if (v < 0) throw EConvertError("Invalid base32 secret");
    // Old bits may fall off the top; only the lowest `bits` bits still count. "MY" is 12 and 24,
    // giving 408 with 10 bits; 408 >> 2 is 102, the byte "f", and the 2 left over are dropped.
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  // The codes of an empty key can be guessed by anyone.
  if (out.empty()) throw EConvertError("Invalid base32 secret");
  return out;
}

std::string Base32Encode(std::string_view bytes) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> bits) & 31]);
    }
  }
  // Leftover bits are filled with zeros on the right: after "f" three bits remain, and 102 << 2,
  // masked to five bits, is 24, "Y".
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

int64_t TotpCurrentStep() {
  int64_t ms = platform::CurrentClock().UnixMs();
  // Rounds to the nearest second before dividing: 29500 ms counts as second 30 and so as step 1.
  return ((ms + 500) / 1000) / kTotpPeriod;
}

int TotpCalculate(std::string_view secret, int64_t step) {
  std::string key = Base32Decode(secret);
  // Only -1 stands for now here, whereas TotpValidate takes any negative step that way.
  if (step == -1) step = TotpCurrentStep();
  return CodeFor(key, step);
}

bool TotpValidate(std::string_view secret, int code, int window, int64_t step) {
  if (window < 0) return false;
  std::string key;
  try {
    key = Base32Decode(secret);
  } catch (const EConvertError&) {
    return false;
  }
  if (step < 0) step = TotpCurrentStep();
  bool match = false;
  // Every step is computed, so the time taken does not tell which one matched.
  for (int64_t s = step - window; s <= step + window; ++s)
    if (s >= 0 && CodeFor(key, s) == code) match = true;
  return match;
}

std::string TotpGenerateSecret(int length) {
  // Twenty bytes are 160 bits, exactly 32 base32 characters with no leftover.
  if (length < 1) length = 20;
  return Base32Encode(RandomBytes(static_cast<size_t>(length)));
}

std::string TotpBuildRegisterUrl(std::string_view issuer, std::string_view account,
                                 std::string_view secret) {
  // The secret goes in unencoded, so it must already be base32 text.
  std::string iss = PercentEncode(issuer);
  return "otpauth://totp/" + iss + ":" + PercentEncode(account) + "?secret=" + std::string(secret) +
         "&issuer=" + iss + "&digits=" + std::to_string(kTotpDigits) +
         "&period=" + std::to_string(kTotpPeriod);
}

}  // namespace zarn
