/*
 * Keeps the state that connections share in one session: the user name, the cookies and a map of
 * secrets. Secrets are encrypted with AES-256-GCM on their way into the map and decrypted only
 * when read, with a key that is made on first use and lives in this process only. Sealed values
 * are therefore of no use to another process or after a restart. A recursive lock guards the
 * members, and buffers that held secrets are overwritten before they are released.
 */
#include "connections/server_session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <array>

#include "core/json_utils.h"
#include "core/zarncommon.h"

namespace zarn {

namespace {

constexpr size_t kNonceSize = 12, kTagSize = 16, kKeySize = 32;

// HKDF of ProcessSecret and 32 random bytes, drawn once: the salt makes the key
// differ from anything derived from ProcessSecret elsewhere.
const std::array<unsigned char, kKeySize>& SessionKey() {
  static std::array<unsigned char, kKeySize> key{};
  static std::once_flag once;
  // If the function throws, call_once does not count it as done, and the next caller tries again
  // with a new salt.
  std::call_once(once, [] {
    unsigned char salt[32];
    if (RAND_bytes(salt, sizeof salt) != 1) throw Exception("No random bytes for the session store");
    const std::string& secret = ProcessSecret();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    size_t len = key.size();
    // The chain stops at the first step that fails, including a null context. The cleanup below
    // runs in both cases, before the exception.
    bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
              EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt, sizeof salt) > 0 &&
              EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const unsigned char*>(secret.data()),
                                         static_cast<int>(secret.size())) > 0 &&
              EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>("zarn session store"),
                                          18) > 0 &&
              EVP_PKEY_derive(ctx, key.data(), &len) > 0;
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_cleanse(salt, sizeof salt);
    if (!ok) throw Exception("Unable to derive the session store key");
  });
  return key;
}

// The result is the nonce, the encrypted text and the tag in one string: 5 bytes of text give 12 +
// 5 + 16 = 33, and an empty text gives 28.
std::string Seal(const std::string& clear) {
  std::string out(kNonceSize + clear.size() + kTagSize, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  // A new nonce is drawn for each call, because GCM loses its protection when a nonce is used
  // twice with the same key.
  if (RAND_bytes(p, kNonceSize) != 1) throw Exception("No random bytes for the session store");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, SessionKey().data(), p) == 1 &&
            EVP_EncryptUpdate(ctx, p + kNonceSize, &n, reinterpret_cast<const unsigned char*>(clear.data()),
                              static_cast<int>(clear.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, p + kNonceSize + n, &m) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, p + kNonceSize + clear.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw Exception("Unable to encrypt a session secret");
  return out;
}

// Reverses Seal: 33 bytes give a text of 5, and less than 28 cannot be a sealed value.
bool Open(const std::string& sealed, std::string& clear) {
  if (sealed.size() < kNonceSize + kTagSize) return false;
  size_t len = sealed.size() - kNonceSize - kTagSize;
  clear.assign(len, '\0');
  const auto* p = reinterpret_cast<const unsigned char*>(sealed.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  unsigned char tag[kTagSize];
  std::copy(p + kNonceSize + len, p + sealed.size(), tag);
  bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, SessionKey().data(), p) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(clear.data()), &n, p + kNonceSize,
                              static_cast<int>(len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(clear.data()) + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // Decryption writes the text before the final step compares the tag, so after a mismatch the
  // output must be wiped and not handed on.
  if (!ok) WipeString(clear);
  return ok;
}

}  // namespace

void WipeString(std::string& text) {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
  // again.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

TZarnServerSession::~TZarnServerSession() {
  for (auto& [key, value] : secrets_) WipeString(value);
}

TZarnCookieManager& TZarnServerSession::CookieManager() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Created on first use. Clear empties this object but does not replace it, so references handed
  // out stay valid as long as the session.
  if (!cookies_) cookies_ = std::make_unique<TZarnCookieManager>();
  return *cookies_;
}

void TZarnServerSession::Clear() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (cookies_) cookies_->Clear();
  for (auto& [key, value] : secrets_) WipeString(value);
  secrets_.clear();
  sessionUser_.clear();
}

void TZarnServerSession::RemovePassword(const std::string& key) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = secrets_.find(key);
  if (it == secrets_.end()) return;
  WipeString(it->second);
  secrets_.erase(it);
}

std::string TZarnServerSession::GetSessionUser() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return sessionUser_;
}

void TZarnServerSession::SetSessionUser(const std::string& user) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (sessionUser_ != user) sessionUser_ = user;
}

void TZarnServerSession::SetPassword(const std::string& key, const std::string& value) {
  // Sealed before the map is touched: if encryption throws, the old value is still there.
  std::string sealed = Seal(value);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::string& slot = secrets_[key];
  WipeString(slot);
  slot = std::move(sealed);
}

bool TZarnServerSession::GetPassword(const std::string& key, std::string& value) {
  // Wiped first, so value is empty whenever the result is false.
  WipeString(value);
  if (key.empty()) return false;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = secrets_.find(key);
  return it != secrets_.end() && Open(it->second, value);
}

bool TZarnServerSession::HasPassword(const std::string& key) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return secrets_.count(key) != 0;
}

int TZarnServerSession::PasswordsCount() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return static_cast<int>(secrets_.size());
}

// Gives only the number of secrets, not their keys or values. Each part takes the lock for itself,
// so a change from another thread can fall between them.
Json TZarnServerSession::AsJson() {
  Json doc = Json::object();
  doc["SessionUser"] = GetSessionUser();
  doc["CookieManager"] = ParseJson(CookieManager().AsJson());
  doc["PasswordsCount"] = PasswordsCount();
  return doc;
}

// Returns the bytes as stored, still encrypted, or an empty string for an unknown key. GetPassword
// is the way to the clear text.
std::string TZarnServerSession::SealedValue(const std::string& key) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = secrets_.find(key);
  return it == secrets_.end() ? "" : it->second;
}

}  // namespace zarn
