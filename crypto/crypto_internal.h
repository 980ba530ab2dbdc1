// Routines shared by the crypto sources that are not part of the public interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "crypto/uzarncrypto.h"

namespace zarn::crypto_internal {

// One loader for PEM, DER and PKCS#12 data; null when nothing loads.
TCryptObjectPtr LoadCrypt(const std::string& data, int contentKind, const std::string& password);

// Envelope: version 1, 2-byte big-endian length, RSA-OAEP-SHA1 wrap of an AES-128
// key and an HMAC key, IV, AES-128-CTR text, HMAC-SHA256 tag over all before it.
std::string EnvelopeSeal(EVP_PKEY* publicKey, const std::string& data);
bool EnvelopeOpen(EVP_PKEY* privateKey, const std::string& data, std::string& out);
bool RawOaepDecrypt(EVP_PKEY* privateKey, const std::string& data, std::string& out);

// Replaces the file's content (mode from the umask for a new file).
void WriteFile(const std::string& path, const std::string& content);

// A certificate of a bundle as read, not decoded: a store decodes only those a check
// needs (OpenSSL's decoding is most of a bundle's load time).
struct TDerCertificate {
  std::string der;
  std::string subject;  // the subject Name's own DER, tag and length included
};

// The "CERTIFICATE" blocks of a PEM text, each with the outline of an X.509
// certificate. False for any other text (another kind of block, PEM headers, bad
// base64, a block without end, an outline that is not a certificate's): such a text
// is left to OpenSSL's reader, which decides what it yields.
bool SplitCertificateBundle(std::string_view text, std::vector<TDerCertificate>& out);

}  // namespace zarn::crypto_internal
