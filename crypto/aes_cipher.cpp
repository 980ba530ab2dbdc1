/*
 * Encrypts and decrypts strings with AES, either padded CBC under a key stretched from a password
 * or length-preserving CBC under the caller's raw key. A call settles the vector first (given,
 * drawn, or split off the input), and then one OpenSSL pass in RunInto does the work. The helpers
 * report an OpenSSL refusal as false; their callers turn it into an exception once the partial
 * output is wiped. Calls share no state, and contexts and derived keys are released by scope.
 */
#include "crypto/aes_cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "core/format_str.h"
#include "core/random_password.h"
#include "core/zarn_errors.h"
#include "crypto/crypto_internal.h"
#include "crypto/openssl_util.h"

namespace zarn {

namespace {

// AES block size and vector length; padding adds at most this much.
constexpr size_t kBlock = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

// Wipes the derived key however the routine ends.
struct TKey {
  unsigned char bytes[32];
  size_t size = 0;
  // OPENSSL_cleanse, because the optimiser may drop a plain memset on a dying object.
  ~TKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A longer iv is cut to its first 16 bytes, so a 20-byte one works like its own prefix. iv must
// not be null.
std::string CheckedIv(const std::string* iv) {
  if (iv->size() < kBlock) throw Exception("iv must hold at least 16 bytes");
  return iv->substr(0, kBlock);
}

// The vector and the payload of a decryption input.
void SplitInput(std::string_view data, const std::string* iv, std::string& vector, std::string_view& body) {
  // body is a view into data on both paths, so data must outlive it.
  if (iv) {
    vector = CheckedIv(iv);
    body = data;
    return;
  }
  // Exactly 16 bytes pass and leave an empty body: the padded mode refuses that later, the
  // stealing mode answers an empty string.
  if (data.size() < kBlock) throw Exception("Data too short for the 16-byte iv");
  vector = std::string(data.substr(0, kBlock));
  body = data.substr(kBlock);
}

// Runs one cipher pass into o, which holds in.size() + kBlock bytes, or exactly
// in.size() when `exact` (ciphertext stealing and CFB write as much as they read);
// false when OpenSSL refuses (bad padding, bad length).
bool RunInto(const EVP_CIPHER* cipher, bool encrypt, const unsigned char* key, const std::string& iv,
             std::string_view in, bool padding, unsigned char* o, size_t& written, bool exact,
             const char* ctsMode = nullptr) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  // Both slots start as terminators, so the list stays ended once the first is replaced.
  OSSL_PARAM params[2] = {OSSL_PARAM_END, OSSL_PARAM_END};
  if (ctsMode)
    params[0] = OSSL_PARAM_construct_utf8_string(OSSL_CIPHER_PARAM_CTS_MODE, const_cast<char*>(ctsMode), 0);
  // No vector length is passed: OpenSSL simply reads 16 bytes here, hence the check in CheckedIv.
  if (EVP_CipherInit_ex2(ctx.get(), cipher, key, U(iv), encrypt ? 1 : 0, ctsMode ? params : nullptr) != 1)
    return false;
  EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
  int n1 = 0, n2 = 0;
  // Ciphertext stealing needs the whole text in one update.
  if (!in.empty() && EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(in.data()),
                                      static_cast<int>(in.size())) != 1)
    return false;
  // An exact-size buffer has no room for the final step, so that step writes here, and the test
  // below rejects any byte it yields.
  unsigned char tail[2 * kBlock];
  if (EVP_CipherFinal_ex(ctx.get(), exact ? tail : o + n1, &n2) != 1) return false;
  if (exact && (n2 != 0 || static_cast<size_t>(n1) != in.size())) return false;
  written = static_cast<size_t>(n1 + n2);
  return true;
}

bool Run(const EVP_CIPHER* cipher, bool encrypt, const unsigned char* key, const std::string& iv,
         std::string_view in, bool padding, std::string& out, const char* ctsMode = nullptr) {
  // The spare block leaves room for padding: 20 bytes in get a 36-byte buffer and encrypt to 32.
  out.assign(in.size() + kBlock, '\0');
  size_t written = 0;
  if (!RunInto(cipher, encrypt, key, iv, in, padding, reinterpret_cast<unsigned char*>(out.data()), written, false,
               ctsMode)) {
    // Blocks decrypted before the padding failed may hold plaintext.
    OPENSSL_cleanse(out.data(), out.size());
    return false;
  }
  out.resize(written);
  return true;
}

// The same password, salt and rounds give the same key, so decryption must repeat the values used
// to encrypt.
void DeriveKey(const std::string& password, const std::string& salt, int rounds, TKey& key) {
  if (rounds < 1) throw Exception("round must be at least 1");
  ossl::EnsureInitialised();
  key.size = 32;
  crypto_internal::Pbkdf2HmacSha256(password, salt, rounds, key.bytes, key.size);
}

// EVP lengths are int; the two blocks held back keep input plus padding within range.
void CheckSize(size_t size) {
  if (size > static_cast<size_t>(INT32_MAX) - 2 * kBlock) throw Exception("Data too large for AES");
}

// Doubles as the key size check. The ciphers returned are OpenSSL's own constants and must not be
// freed.
const EVP_CIPHER* CfbCipher(size_t keySize) {
  switch (keySize) {
    case 16: return EVP_aes_128_cfb128();
    case 24: return EVP_aes_192_cfb128();
    case 32: return EVP_aes_256_cfb128();
  }
  throw Exception(FormatStr("Invalid AES key size %", keySize));
}

// Any size but 16 or 24 selects AES-256, so CfbCipher must have checked the size before.
std::unique_ptr<EVP_CIPHER, CipherFree> CtsCipher(size_t keySize) {
  const char* name = keySize == 16 ? "AES-128-CBC-CTS" : keySize == 24 ? "AES-192-CBC-CTS" : "AES-256-CBC-CTS";
  std::unique_ptr<EVP_CIPHER, CipherFree> c(EVP_CIPHER_fetch(nullptr, name, nullptr));
  if (!c) throw Exception(FormatStr("Unable to fetch %: %", name, ossl::LastError()));
  return c;
}

// Writes exactly body.size() bytes to out.
void CtsPassInto(bool encrypt, const std::string& key, const std::string& vector, std::string_view body,
                 unsigned char* out) {
  const EVP_CIPHER* cfb = CfbCipher(key.size());  // checks the size
  CheckSize(body.size());
  if (body.empty()) return;
  bool ok;
  size_t written = 0;
  // Stealing needs one full block, so a 5-byte body takes the CFB path and gives 5 bytes.
  if (body.size() < kBlock) {
    ok = RunInto(cfb, encrypt, U(key), vector, body, false, out, written, true);
  } else {
    auto cts = CtsCipher(key.size());
    // Both directions must name the same variant; with CS1, whole-block input gives the same bytes
    // as plain CBC.
    ok = RunInto(cts.get(), encrypt, U(key), vector, body, false, out, written, true, "CS1");
  }
  if (!ok) {
    OPENSSL_cleanse(out, body.size());
    throw Exception("AES-CBC failed: " + ossl::LastError());
  }
}

std::string CtsPass(bool encrypt, const std::string& key, const std::string& vector, std::string_view body) {
  std::string out(body.size(), '\0');
  CtsPassInto(encrypt, key, vector, body, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

}  // namespace

std::string AesPkcs7Encrypt(const std::string& data, const std::string& password, const std::string* iv,
                            const std::string& salt, int rounds) {
  std::string vector = iv ? CheckedIv(iv) : RandomBytes(kBlock);
  CheckSize(data.size());
  TKey key;
  DeriveKey(password, salt, rounds, key);
  std::string out;
  if (!Run(EVP_aes_256_cbc(), true, key.bytes, vector, data, true, out))
    throw Exception("AES-CBC failed: " + ossl::LastError());
  // A caller's iv is not stored and must be given again to decrypt. With a drawn one, 20 bytes
  // become 16 + 32 = 48.
  return iv ? out : vector + out;
}

std::string AesPkcs7Decrypt(const std::string& data, const std::string& password, const std::string* iv,
                            const std::string& salt, int rounds) {
  std::string vector;
  std::string_view body;
  SplitInput(data, iv, vector, body);
  CheckSize(body.size());
  TKey key;
  DeriveKey(password, salt, rounds, key);
  std::string out;
  // Padded ciphertext is whole blocks and at least one, so other lengths fail without a cipher
  // pass.
  if (body.empty() || body.size() % kBlock != 0 ||
      !Run(EVP_aes_256_cbc(), false, key.bytes, vector, body, true, out)) {
    ossl::LastError();  // empties the queue
    throw Exception("Unable to decrypt: bad padding or wrong key");
  }
  return out;
}

std::string AesCbcCtsEncrypt(std::string_view data, const std::string& key, const std::string* iv) {
  std::string out(AesCbcCtsEncryptedSize(data.size(), iv != nullptr), '\0');
  AesCbcCtsEncryptInto(data, key, iv, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// 100 bytes need 100 with an iv given and 116 without.
size_t AesCbcCtsEncryptedSize(size_t dataSize, bool ivGiven) { return ivGiven ? dataSize : kBlock + dataSize; }

void AesCbcCtsEncryptInto(std::string_view data, const std::string& key, const std::string* iv, unsigned char* out) {
  std::string vector = iv ? CheckedIv(iv) : RandomBytes(kBlock);
  if (!iv) {
    // SplitInput expects the vector in front, so the ciphertext starts at offset 16.
    std::memcpy(out, vector.data(), kBlock);
    out += kBlock;
  }
  CtsPassInto(true, key, vector, data, out);
}

std::string AesCbcCtsDecrypt(std::string_view data, const std::string& key, const std::string* iv) {
  // Called for its check alone, so a wrong key size is reported before a short input.
  CfbCipher(key.size());
  std::string vector;
  std::string_view body;
  SplitInput(data, iv, vector, body);
  return CtsPass(false, key, vector, body);
}

}  // namespace zarn
