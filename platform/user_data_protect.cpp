/*
 * Turns a value into printable text and back with authenticated encryption. Both directions call
 * UserKey, which reads the key file on each call and creates it when missing. ProtectUserData lays
 * out the bytes and UnprotectUserData cuts them apart at the same fixed sizes, so the two must
 * change together. The purpose has to be identical in both calls. If the key file is lost, values
 * protected earlier can no longer be read.
 */
#include "platform/user_data_protect.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "platform/special_folders.h"

namespace zarn::platform {

namespace {

// Nonce and tag add 28 bytes: a plain text of 5 bytes gives 33, which Base64 turns into 44
// characters.
constexpr size_t kKeySize = 32, kNonceSize = 12, kTagSize = 16;

std::string KeyFileName() {
  std::string base = GetSpecialFolderPath(CSIDL_APPDATA);
  if (base.empty()) throw std::runtime_error("No per-user configuration folder for the data key");
  std::string folder = base + "zarn";
  // EEXIST is the normal case after the first call.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("Unable to create " + folder + ": " + std::strerror(errno));
  return folder + "/user-data.key";
}

// The user's key, made on first use; a key file others could read is refused.
std::string UserKey() {
  // The lock orders the threads of this process; between processes O_EXCL below decides who
  // creates the file.
  static std::mutex m;
  std::lock_guard g(m);
  std::string path = KeyFileName();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    unsigned char key[kKeySize];
    if (RAND_bytes(key, sizeof key) != 1) throw std::runtime_error("No random bytes for the data key");
    // If another process was faster this open fails, and the open further down turns to that file
    // instead of replacing its key.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      bool ok = ::write(fd, key, sizeof key) == static_cast<ssize_t>(sizeof key) && ::fsync(fd) == 0;
      ::close(fd);
      // A partly written key is removed, or every later call would find the file and reject it.
      if (!ok) {
        ::unlink(path.c_str());
        throw std::runtime_error("Unable to write " + path);
      }
    }
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) throw std::runtime_error("Unable to read " + path + ": " + std::strerror(errno));
  struct stat st {};
  std::string key(kKeySize, '\0');
  // fstat looks at the open descriptor, so the checks and the read concern the same file. Mode
  // 0640 leaves 040 under the mask and is refused, 0600 leaves 0. A file shorter than the key
  // fails too.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 077) == 0 && ::read(fd, key.data(), kKeySize) == static_cast<ssize_t>(kKeySize);
  ::close(fd);
  if (!ok) throw std::runtime_error("Unusable data key file " + path);
  return key;
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(const std::string& in) {
  std::string out;
  size_t i = 0;
  // Written as i + 2 because size() - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kB64[(v >> s) & 63]);
  }
  // One or two bytes remain. "Ma" gives the indexes 19, 22 and 4, hence "TWE="; a single byte
  // gives two characters and two "=".
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool Unbase64(const std::string& in, std::string& out) {
  out.clear();
  unsigned v = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : in) {
    if (c == '=') {
      ++pad;
      continue;
    }
    // strchr also finds the terminating null of kB64, so a null character in the input is excluded
    // first.
    const char* p = c ? std::strchr(kB64, c) : nullptr;
    if (!p || pad) return false;
    // bits counts the bits not yet output. For "TWE=" it reaches 12 after W, gives M and leaves 4,
    // then reaches 10 after E, gives a and leaves 2, which are dropped. Older bits shifted out of
    // v are no longer needed.
    v = (v << 6) | static_cast<unsigned>(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((v >> bits) & 0xFF));
    }
  }
  return pad <= 2;
}

// Frees the context on every way out, including the throws. Creation can fail, so ctx is tested
// before use.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

std::string ProtectUserData(const std::string& plain, const std::string& purpose) {
  if (plain.empty()) return "";
  std::string key = UserKey();
  unsigned char nonce[kNonceSize];
  // Each call needs a new nonce, because GCM loses its protection when one repeats under the same
  // key. Equal inputs therefore give different texts.
  if (RAND_bytes(nonce, sizeof nonce) != 1) throw std::runtime_error("No random bytes");
  CipherCtx c;
  std::string out(reinterpret_cast<char*>(nonce), kNonceSize);
  std::string cipher(plain.size(), '\0');
  int len = 0, fin = 0;
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  unsigned char tag[kTagSize];
  // The order is fixed: key and nonce, then the purpose with a null output, which marks it as
  // authenticated only, then the data. The tag exists only after the final step. GCM does not pad,
  // so cipher has the length of plain.
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, k, nonce) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(purpose.data()),
                        static_cast<int>(purpose.size())) != 1 ||
      EVP_EncryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(cipher.data()), &len,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(cipher.data()) + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1)
    throw std::runtime_error("Encryption failed");
  out += cipher;
  out.append(reinterpret_cast<char*>(tag), kTagSize);
  return Base64(out);
}

std::string UnprotectUserData(const std::string& protectedText, const std::string& purpose) {
  if (protectedText.empty()) return "";
  std::string raw;
  // The length check also keeps the subtraction for n from wrapping; exactly 28 bytes give n = 0.
  if (!Unbase64(protectedText, raw) || raw.size() < kNonceSize + kTagSize)
    throw std::runtime_error("Not a protected value");
  std::string key = UserKey();
  auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  size_t n = raw.size() - kNonceSize - kTagSize;
  std::string plain(n, '\0');
  unsigned char tag[kTagSize];
  std::memcpy(tag, bytes + kNonceSize + n, kTagSize);
  CipherCtx c;
  int len = 0, fin = 0;
  // The tag must be set before the final step, which compares it. Until that succeeds plain is
  // unverified, so it is returned only afterwards. A wrong key, another purpose or a changed byte
  // all end in the same exception.
  if (!c.ctx ||
      EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         bytes) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(purpose.data()),
                        static_cast<int>(purpose.size())) != 1 ||
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, bytes + kNonceSize,
                        static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) != 1)
    throw std::runtime_error("The protected value was not made for this user");
  return plain;
}

}  // namespace zarn::platform
