#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "crypto/crypto_internal.h"

namespace zarn {
namespace {

// The same bytes as OpenSSL's PBKDF2 for keys shorter, as long as and longer than a
// SHA-256 block, an empty password and salt, one round and many, outputs of part of a
// block and of several blocks.
TEST(Pbkdf2HmacSha256, GivesOpenSslsBytes) {
  struct Case {
    std::string password, salt;
    int rounds;
    size_t size;
  } cases[] = {
      {"pw", "qelo", 10000, 32}, {"", "", 1, 32},   {std::string(64, 'k'), "s", 2, 32},
      {std::string(65, 'k'), std::string(100, 's'), 3, 70}, {std::string("p\0w", 3), "qelo", 5, 33},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> ours(c.size), theirs(c.size);
    crypto_internal::Pbkdf2HmacSha256(c.password, c.salt, c.rounds, ours.data(), c.size);
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(c.password.data(), static_cast<int>(c.password.size()),
                                reinterpret_cast<const unsigned char*>(c.salt.data()), static_cast<int>(c.salt.size()),
                                c.rounds, EVP_sha256(), static_cast<int>(c.size), theirs.data()),
              1);
    EXPECT_EQ(ours, theirs) << c.password.size() << " " << c.salt.size() << " " << c.rounds << " " << c.size;
  }
}

}  // namespace
}  // namespace zarn
