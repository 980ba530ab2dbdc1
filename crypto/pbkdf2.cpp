// PBKDF2-HMAC-SHA256 on SHA-256 states prepared once: OpenSSL 3's PKCS5_PBKDF2_HMAC
// copies its digest contexts (an allocation each) twice per round, about three times
// the hashing itself. The low-level SHA-256 calls are deprecated in OpenSSL 3 but kept
// in all of 3.x; they are confined to this file.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstring>

#include "crypto/crypto_internal.h"

namespace zarn::crypto_internal {

void Pbkdf2HmacSha256(std::string_view password, std::string_view salt, int rounds, unsigned char* out,
                      size_t size) {
  unsigned char key[SHA256_CBLOCK] = {0};
  if (password.size() > sizeof key)
    SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), key);
  else
    std::memcpy(key, password.data(), password.size());
  unsigned char pad[SHA256_CBLOCK];
  SHA256_CTX inner, outer, c;
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] = key[i] ^ 0x36;
  SHA256_Init(&inner);
  SHA256_Update(&inner, pad, sizeof pad);
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] = key[i] ^ 0x5c;
  SHA256_Init(&outer);
  SHA256_Update(&outer, pad, sizeof pad);
  unsigned char u[SHA256_DIGEST_LENGTH], t[SHA256_DIGEST_LENGTH];
  for (uint32_t block = 1; size > 0; ++block) {
    const unsigned char index[4] = {static_cast<unsigned char>(block >> 24), static_cast<unsigned char>(block >> 16),
                                    static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(block)};
    c = inner;
    SHA256_Update(&c, salt.data(), salt.size());
    SHA256_Update(&c, index, sizeof index);
    SHA256_Final(u, &c);
    c = outer;
    SHA256_Update(&c, u, sizeof u);
    SHA256_Final(u, &c);
    std::memcpy(t, u, sizeof t);
    for (int r = 1; r < rounds; ++r) {
      c = inner;
      SHA256_Update(&c, u, sizeof u);
      SHA256_Final(u, &c);
      c = outer;
      SHA256_Update(&c, u, sizeof u);
      SHA256_Final(u, &c);
      for (size_t i = 0; i < sizeof t; ++i) t[i] ^= u[i];
    }
    size_t n = size < sizeof t ? size : sizeof t;
    std::memcpy(out, t, n);
    out += n;
    size -= n;
  }
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(u, sizeof u);
  OPENSSL_cleanse(t, sizeof t);
  OPENSSL_cleanse(&inner, sizeof inner);
  OPENSSL_cleanse(&outer, sizeof outer);
  OPENSSL_cleanse(&c, sizeof c);
}

}  // namespace zarn::crypto_internal
