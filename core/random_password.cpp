/*
 * Builds passwords in layers: RandomPassword draws candidates from RandomText, which maps the
 * output of RandomBytes to characters. A generator failure leaves all three as an exception, so no
 * partly random text is returned.
 */
#include "core/random_password.h"

#include <openssl/rand.h>

#include "core/zarn_errors.h"

namespace zarn {

std::string RandomBytes(size_t count) {
  std::string out(count, '\0');
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    throw EZarnException("Random generator failure");
  return out;
}

std::string RandomText(size_t length, std::string_view alphabet) {
  std::string out;
  // A single byte can select among 256 characters at most; an unusable alphabet gives an empty
  // text, not an exception.
  if (alphabet.empty() || alphabet.size() > 256) return out;
  out.reserve(length);
  // Bytes at or above the largest multiple of the alphabet size are rejected,
  // so every character is equally likely.
  const unsigned limit = 256 - 256 % alphabet.size();
  while (out.size() < length) {
    // The 16 spare bytes make up for rejected ones, so a second round is seldom needed for short
    // texts.
    std::string chunk = RandomBytes(length - out.size() + 16);
    for (unsigned char c : chunk) {
      // With RandomPassword's 70 characters the limit is 210. Without the rejection, the first 46
      // characters would come from four byte values each and the rest from three.
      if (c >= limit) continue;
      out.push_back(alphabet[c % alphabet.size()]);
      if (out.size() == length) break;
    }
  }
  return out;
}

namespace {
constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kSymbols = "!*+-.@_~";

bool HasClass(const std::string& text, std::string_view cls) {
  return text.find_first_of(cls) != std::string::npos;
}
}  // namespace

std::string RandomPassword(int length) {
  if (length <= 0) return {};
  std::string alphabet;
  alphabet.append(kUpper).append(kLower).append(kDigits).append(kSymbols);
  for (;;) {
    std::string pw = RandomText(static_cast<size_t>(length), alphabet);
    // Fewer than four characters cannot cover four classes, so the loop would never end for them.
    if (length < 4 || (HasClass(pw, kUpper) && HasClass(pw, kLower) && HasClass(pw, kDigits) &&
                       HasClass(pw, kSymbols)))
      return pw;
  }
}

}  // namespace zarn
