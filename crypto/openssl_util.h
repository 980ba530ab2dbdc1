// Small OpenSSL helpers shared by the crypto sources: owning handles, memory BIOs,
// base64, time conversion and owner-only file writes.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "crypto/uzarncrypto.h"

namespace zarn::ossl {

struct BioFree { void operator()(BIO* b) const { BIO_free_all(b); } };
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); } };
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Loads the providers once; every first use of OpenSSL goes through it.
void EnsureInitialised();

BioPtr MemBio(const std::string& data);  // read-only view of data
BioPtr NewMemBio();
std::string BioText(BIO* bio);

// Text of the OpenSSL error queue (first error), which is then emptied.
std::string LastError();

std::string Base64Encode(const std::string& data);
// Standard alphabet, padding optional, line breaks ignored; false on bad input.
bool Base64Decode(const std::string& text, std::string& out);

TDateTime UnixToDateTime(double unixSeconds);
double DateTimeToUnix(TDateTime dt);
TDateTime NowUtc();
// ASN1_TIME to TDateTime; 0 when unset or unreadable.
TDateTime Asn1ToDateTime(const ASN1_TIME* t);

// Writes the file with mode 0600 (also when it existed with a wider mode).
void WriteOwnerOnlyFile(const std::string& path, const std::string& content);
// Whole content of a file; raises EZarnException when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// RSASSA-PKCS1-v1_5 with SHA-256.
bool SignSha256(EVP_PKEY* key, const std::string& data, std::string& signature);
bool VerifySha256(EVP_PKEY* key, const std::string& data, const std::string& signature);

// VerifySha256 under one key, its context set up once: a fresh context looks the
// algorithms up again, which costs a third of an RSA-2048 check. One check at a time.
class Sha256Verifier {
 public:
  explicit Sha256Verifier(EVP_PKEY* key);
  bool Verify(const std::string& data, const std::string& signature);

 private:
  EVP_PKEY* key_;
  PkeyCtxPtr ctx_;  // null when the key takes no prepared context: then VerifySha256
  MdCtxPtr md_;
};

}  // namespace zarn::ossl
