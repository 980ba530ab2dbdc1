/*
 * Turns OpenSSL calls and file access into small functions on strings, bools and TDateTime values.
 * EnsureInitialised must run before work that needs the providers; here FetchedSha256 calls it
 * itself, while the plain signing and verifying functions leave it to their callers. A failed
 * signature or check is reported as false with the OpenSSL error queue emptied, so it can't
 * surface later in LastError. Sha256Verifier keeps prepared contexts between checks and falls back
 * to VerifySha256 when they could not be set up. The file functions report failure as
 * EZarnException instead.
 */
#include "crypto/openssl_util.h"

#include "crypto/crypto_internal.h"
#include "platform/clock.h"
#include "platform/atomic_replace.h"
#include "platform/c_runtime.h"
#include "platform/file.h"
#include "platform/process_info.h"

#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>

namespace zarn::ossl {

// call_once makes concurrent first callers wait until both load attempts are over.
void EnsureInitialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    OPENSSL_init_ssl(0, nullptr);
    // Loading one provider turns off the automatic default, so load both.
    static OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
    // Older Windows exports PKCS#12 certificate bags with RC2-40.
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // A provider that fails to load is tolerated: its pointer stays null and its errors are
    // dropped here, so that a later LastError doesn't report them.
    ERR_clear_error();
    // Runs before OpenSSL's own clean-up, which would leave the legacy provider's
    // child context behind.
    std::atexit([] {
      // Exit handlers run in reverse order of registration, and this one is registered after the
      // OpenSSL initialisation above. The null checks cover a provider that didn't load.
      if (legacy) OSSL_PROVIDER_unload(legacy);
      if (base) OSSL_PROVIDER_unload(base);
    });
  });
}

// The BIO points into data without copying it, so data must outlive the BIO and stay unchanged;
// don't pass a temporary that ends before the BIO does.
BioPtr MemBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

BioPtr NewMemBio() { return BioPtr(BIO_new(BIO_s_mem())); }

std::string BioText(BIO* bio) {
  char* p = nullptr;
  // Yields a pointer into the BIO's own buffer, so the text is copied out before the BIO can be
  // freed. Nothing is consumed by reading it this way.
  long n = BIO_get_mem_data(bio, &p);
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::string LastError() {
  // Peeking returns the earliest queued error, usually the root cause; an empty queue gives 0 and
  // thus an empty text.
  unsigned long e = ERR_peek_error();
  std::string text;
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

std::string Base64Encode(const std::string& data) {
  // Every started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock adds a terminating
  // NUL, hence the extra byte. For 5 bytes: 4 * 2 + 1 = 9 allocated, 8 returned, and the resize
  // drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

bool Base64Decode(const std::string& text, std::string& out) {
  // out is emptied before text is read, so the two must be different strings. It stays empty when
  // decoding fails.
  out.clear();
  auto blank = [](char c) { return c == '\r' || c == '\n' || c == ' ' || c == '\t'; };
  std::string clean;
  // Text that is already whole groups without blanks is taken as it is; otherwise blanks are
  // removed and the missing padding is added.
  if (text.size() % 4 == 0 && std::none_of(text.begin(), text.end(), blank)) {
    clean = text;
  } else {
    clean.reserve(text.size() + 3);
    std::copy_if(text.begin(), text.end(), std::back_inserter(clean), [&](char c) { return !blank(c); });
    while (clean.size() % 4 != 0) clean += '=';
  }
  if (clean.empty()) return true;
  std::string buf(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t pad = 0;
  // Example: "TWE" is padded to "TWE=", decodes to n = 3 with one zero byte at the end, and pad =
  // 1 leaves the two bytes "Ma".
  if (clean.size() >= 1 && clean[clean.size() - 1] == '=') ++pad;
  if (clean.size() >= 2 && clean[clean.size() - 2] == '=') ++pad;
  buf.resize(static_cast<size_t>(n) - pad);
  out = std::move(buf);
  return true;
}

// A TDateTime counts days with the time as fraction, and 25569 is the day of the Unix epoch. So
// 43200 seconds gives 25569.5, noon on 1970-01-01.
TDateTime UnixToDateTime(double unixSeconds) { return unixSeconds / 86400.0 + 25569.0; }

double DateTimeToUnix(TDateTime dt) { return (dt - 25569.0) * 86400.0; }

TDateTime NowUtc() {
  return UnixToDateTime(static_cast<double>(platform::CurrentClock().UnixMs()) / 1000.0);
}

TDateTime Asn1ToDateTime(const ASN1_TIME* t) {
  // ASN1_TIME_to_tm takes null to mean the current time, so null has to be caught before the call.
  if (!t) return 0;
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return UnixToDateTime(static_cast<double>(platform::UtcEpoch(tm)));
}

void WriteOwnerOnlyFile(const std::string& path, const std::string& content) {
  // Replaced, never written through a link planted at its name.
  try {
    platform::WriteFileAtomic(path, content, 0600 | platform::kModeAlways, platform::AtLink::kReplace);
  } catch (const std::system_error& e) {
    // Callers then need to handle only EZarnException, with the path in its message.
    throw EZarnException("Unable to write file " + path + ": " + std::strerror(e.code().value()));
  }
}

std::string ReadWholeFile(const std::string& path) {
  platform::File file = platform::File::Open(path, platform::OpenMode::kRead);
  if (!file) throw EZarnException("Unable to read file " + path + ": " + std::strerror(errno));
  std::string out;
  if (!file.ReadToEnd(out)) throw EZarnException("Unable to read file " + path + ": " + std::strerror(errno));
  return out;
}

bool SignSha256(EVP_PKEY* key, const std::string& data, std::string& signature) {
  signature.clear();
  if (!key) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // The first EVP_DigestSign has no output buffer and only reports the largest size needed. The
  // second takes len as the capacity and sets it to the size written, so the last resize trims any
  // surplus. An RSA-2048 key gives 256 bytes.
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    ERR_clear_error();
    return false;
  }
  signature.resize(len);
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    signature.clear();
    ERR_clear_error();
    return false;
  }
  signature.resize(len);
  return true;
}

bool VerifySha256(EVP_PKEY* key, const std::string& data, const std::string& signature) {
  if (!key) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Only a result of 1 counts as valid: a mismatch (0) and an error (negative) both give false.
  // Either may queue errors, which are cleared below.
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(),
                             reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
  ERR_clear_error();
  return ok;
}

namespace {

const EVP_MD* FetchedSha256() {
  EnsureInitialised();
  // Fetched once and kept for the life of the process, after the providers are loaded. It is null
  // if the fetch failed.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

// key_ is a plain pointer without a reference of its own, so the caller must keep the key alive as
// long as the verifier.
Sha256Verifier::Sha256Verifier(EVP_PKEY* key) : key_(key) {
  if (!key || !FetchedSha256()) return;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  MdCtxPtr md(EVP_MD_CTX_new());
  if (ctx && md && EVP_PKEY_verify_init(ctx.get()) == 1 &&
      EVP_PKEY_CTX_set_signature_md(ctx.get(), FetchedSha256()) == 1) {
    // Both members are set together and only after every step succeeded, so a non-null ctx_
    // implies a usable md_ and a fetched SHA-256. Verify relies on that with its single test.
    ctx_ = std::move(ctx);
    md_ = std::move(md);
  }
  ERR_clear_error();
}

bool Sha256Verifier::Verify(const std::string& data, const std::string& signature) {
  if (!ctx_) return VerifySha256(key_, data, signature);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Restarts the shared digest context, so nothing of an earlier check remains, even a failed one.
  // EVP_PKEY_verify expects the finished digest, not the data, and can be repeated on ctx_ without
  // a new init.
  bool ok = EVP_DigestInit_ex2(md_.get(), FetchedSha256(), nullptr) == 1 &&
            EVP_DigestUpdate(md_.get(), data.data(), data.size()) == 1 &&
            EVP_DigestFinal_ex(md_.get(), digest, &len) == 1 &&
            EVP_PKEY_verify(ctx_.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), digest, len) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace zarn::ossl

namespace zarn::crypto_internal {

void WriteFile(const std::string& path, const std::string& content) {
  try {
    // Unlike WriteOwnerOnlyFile, this passes kUmaskMode instead of a fixed 0600, so it isn't meant
    // for key material.
    platform::WriteFileAtomic(path, content, platform::kUmaskMode);
  } catch (const std::system_error& e) {
    throw EZarnException("Unable to write file " + path + ": " + std::strerror(e.code().value()));
  }
}

}  // namespace zarn::crypto_internal
