// Symmetric ciphers of the Python helpers and the local-service token: AES-256-CBC
// with PKCS#7 under a PBKDF2-HMAC-SHA256 key, and AES-CBC with ciphertext stealing
// under a raw key. Without an iv, a fresh random one is written before the output
// and read back from the front of the input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zarn {

inline constexpr const char* kAesDefaultSalt = "qelo";
inline constexpr int kAesDefaultRounds = 10000;

// Iv null: drawn (encrypt) or read from data (decrypt). An iv shorter than 16 bytes
// raises "iv must hold at least 16 bytes"; rounds < 1 "round must be at least 1";
// a bad length or padding "Unable to decrypt: bad padding or wrong key".
std::string AesPkcs7Encrypt(const std::string& data, const std::string& password, const std::string* iv,
                            const std::string& salt = kAesDefaultSalt, int rounds = kAesDefaultRounds);
std::string AesPkcs7Decrypt(const std::string& data, const std::string& password, const std::string* iv,
                            const std::string& salt = kAesDefaultSalt, int rounds = kAesDefaultRounds);

// NIST SP 800-38A CBC-CS1 for 16 bytes or more; below, one CFB-128 step. The key
// holds 16, 24 or 32 bytes ("Invalid AES key size %").
std::string AesCbcCtsEncrypt(std::string_view data, const std::string& key, const std::string* iv);
std::string AesCbcCtsDecrypt(std::string_view data, const std::string& key, const std::string* iv);
// The same encryption into a buffer of AesCbcCtsEncryptedSize bytes, so that bulk
// data is neither copied nor returned by value.
size_t AesCbcCtsEncryptedSize(size_t dataSize, bool ivGiven);
void AesCbcCtsEncryptInto(std::string_view data, const std::string& key, const std::string* iv, unsigned char* out);

}  // namespace zarn
