#include "crypto/uzarncrypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/zarnutils.h"
#include "crypto/openssl_util.h"
#include "platform/c_runtime.h"
#include "platform/file.h"
#include "platform/plugin_loader.h"

namespace zarn {

namespace {

std::string CFormat1(const std::string& fmt, const std::string& value) {
  std::string out = fmt;
  auto p = out.find("%s");
  if (p != std::string::npos) out.replace(p, 2, value);
  return out;
}

std::string LibraryOf(const char* symbol) {
  return platform::LibraryDefining(symbol);
}

bool EqualsNoCase(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) return false;
  }
  return true;
}

}  // namespace

// ---- OpenSSL start-up ---------------------------------------------------------

std::string OpenSSLLibraryFolder(const std::string& baseDir) {
  const char* env = std::getenv("ZARN_LIBCRYPTO_BASE_DIR");
  if (env && *env) return env;
  return JoinPath({baseDir, "DLLs"});
}

TStringArray LoadOpenSSLLibraries(const std::string& baseDir) {
  // The configuration always comes from the base folder, whatever the library folder.
  platform::SetEnvVar("OPENSSL_CONF", JoinPath({baseDir, "openssl.cnf"}));
  std::string crypto = LibraryOf("OpenSSL_version_num");
  std::string ssl = LibraryOf("SSL_new");
  if (crypto.empty()) crypto = JoinPath({OpenSSLLibraryFolder(baseDir), "libcrypto.so.3"});
  if (ssl.empty()) ssl = JoinPath({OpenSSLLibraryFolder(baseDir), "libssl.so.3"});
  if ((OpenSSL_version_num() >> 28) != 3)
    throw Exception(CFormat1("Unable to load OpenSSL from %s", crypto));
  // The providers load on first use (EnsureInitialised): a command that needs no
  // cryptography starts without them.
  return {crypto, ssl};
}

// ---- PEM container -------------------------------------------------------------

namespace {

const std::string kBeginCert = "-----BEGIN CERTIFICATE-----";
const std::string kEndCert = "-----END CERTIFICATE-----";
const std::string kBeginRsaKey = "-----BEGIN RSA PRIVATE KEY-----";
const std::string kEndRsaKey = "-----END RSA PRIVATE KEY-----";

// Cuts the first begin..end block out of text. The end is searched after the
// begin it closes, so an end line before any begin cannot stall the loop.
bool TakeBlock(std::string& text, const std::string& begin, const std::string& end,
               std::string& block) {
  size_t b = text.find(begin);
  if (b == std::string::npos) return false;
  size_t e = text.find(end, b + begin.size());
  size_t stop = e == std::string::npos ? text.size() : e + end.size();
  block = text.substr(b, stop - b);
  text.erase(b, stop - b);
  return true;
}

bool LooksLikePem(const std::string& text) {
  size_t b = text.find("-----BEGIN");
  return b != std::string::npos && text.find("-----END", b) != std::string::npos;
}

}  // namespace

void TPEMFile::Clear() {
  PrivateKey.clear();
  Certificates.clear();
}

void TPEMFile::LoadFromText(const std::string& text) {
  Clear();
  ParseText(text);
}

void TPEMFile::ParseText(std::string text) {
  // One pass with a cursor: cutting each block out of the text made a bundle of many
  // certificates quadratic. The key is looked for in what the certificates leave.
  std::string rest;
  size_t pos = 0;
  for (;;) {
    size_t b = text.find(kBeginCert, pos);
    if (b == std::string::npos) break;
    size_t e = text.find(kEndCert, b + kBeginCert.size());
    size_t stop = e == std::string::npos ? text.size() : e + kEndCert.size();
    rest.append(text, pos, b - pos);
    Certificates.push_back(text.substr(b, stop - b));
    pos = stop;
  }
  rest.append(text, pos, std::string::npos);
  std::string block;
  if (TakeBlock(rest, kBeginRsaKey, kEndRsaKey, block)) PrivateKey = block;
}

void TPEMFile::LoadFromFile(const std::string& fileName) {
  platform::File file = platform::File::Open(fileName, platform::OpenMode::kRead);
  if (!file) throw EPEMFile("Unable to open file " + fileName + ": " + std::strerror(errno));
  auto tooLarge = [&](int64_t size) {
    return EPEMFile(FormatStr("File too large: % holds % bytes, more than the % a PEM file may hold",
                              fileName, size, kMaxFileSize));
  };
  int64_t size = file.Size();
  if (size < 0 || size > kMaxFileSize) throw tooLarge(size);
  std::string text;
  text.reserve(static_cast<size_t>(size));
  char buf[65536];
  for (;;) {
    int64_t n = file.Read(buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(text.size()) > kMaxFileSize) throw tooLarge(static_cast<int64_t>(text.size()));  // grew while reading
  }
  LoadFromText(text);
}

// ---- Free routines ---------------------------------------------------------------

// A chain (a package's certificate, a signer's) holds at most this many; bundles of
// authorities are read with ChainInitFromPEM, which has no such cap.
constexpr int kMaxChainCertificates = 64;

std::string FirstPemBlock(const std::string& text) {
  size_t begin = text.find("-----BEGIN");
  if (begin == std::string::npos) return "";
  size_t end = text.find("-----END", begin);
  if (end == std::string::npos) return "";
  end = text.find("-----", end + 8);
  if (end == std::string::npos) return "";
  return text.substr(begin, end + 5 - begin) + "\n";
}

TX509CertificatesChain LoadCertificatesFromPEMData(const std::string& pem) {
  if (!LooksLikePem(pem))
    throw EPEMFile("Unable to load certificates from supplied data. Not PEM data.");
  TPEMFile file;
  file.LoadFromText(pem);
  if (file.Count() > kMaxChainCertificates)
    throw EPEMFile(FormatStr("Unable to load certificates from supplied data: % certificates, more "
                             "than the % a chain may hold.",
                             file.Count(), kMaxChainCertificates));
  TX509CertificatesChain result;
  for (const auto& block : file.Certificates)
    result.push_back(TX509Certificate::CreateFromData(block, "", ckCertificate));
  return result;
}

TX509CertificatesChain LoadCertificatesFromPEMFile(const std::string& fileName) {
  TPEMFile file;
  file.LoadFromFile(fileName);
  TX509CertificatesChain result;
  for (const auto& block : file.Certificates) {
    IX509CertificatePtr cert;
    try {
      cert = TX509Certificate::CreateFromData(block, "", ckCertificate);
    } catch (const EZarnException& e) {
      throw EPEMFile(FormatStr("% (certificate % of %)", e.what(), result.size() + 1, fileName));
    }
    cert->SetFileName(fileName);
    result.push_back(cert);
  }
  return result;
}

TX509CertificatesChain LoadCertificatesFromPKCS12(const std::string& data,
                                                  const std::string& password) {
  ossl::EnsureInitialised();
  TX509CertificatesChain result;
  auto bio = ossl::MemBio(data);
  PKCS12* p12 = d2i_PKCS12_bio(bio.get(), nullptr);
  if (!p12) {
    ERR_clear_error();
    return result;
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* cas = nullptr;
  if (PKCS12_parse(p12, password.c_str(), &key, &cert, &cas) == 1) {
    if (cert) result.push_back(TX509Certificate::CreateFromHandle(cert));
    for (int i = 0; cas && i < sk_X509_num(cas); ++i)
      result.push_back(TX509Certificate::CreateFromHandle(sk_X509_value(cas, i)));
  }
  EVP_PKEY_free(key);
  X509_free(cert);
  sk_X509_pop_free(cas, X509_free);
  PKCS12_free(p12);
  ERR_clear_error();
  return result;
}

IX509CertificatePtr LoadCertificateFromFile(const std::string& fileName) {
  return TX509Certificate::CreateFromFile(fileName, "", ckCertificate);
}

bool VerifyRSASignature(const std::string& certPem, const std::string& signatureBase64,
                        const std::string& data) {
  ossl::EnsureInitialised();
  auto bio = ossl::MemBio(certPem);
  ossl::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, const_cast<char*>("")));
  if (!cert) {
    ERR_clear_error();
    throw Exception("Unable to load certificate");
  }
  ossl::PkeyPtr key(X509_get_pubkey(cert.get()));
  if (!key) {
    ERR_clear_error();
    throw Exception("Unable to get pkey rom certificate");
  }
  ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) throw Exception("Unable to create mdctx");
  std::string signature;
  if (!ossl::Base64Decode(signatureBase64, signature)) return false;
  int rc = 0;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestVerifyUpdate(ctx.get(), data.data(), data.size()) == 1)
    rc = EVP_DigestVerifyFinal(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                               signature.size());
  ERR_clear_error();
  return rc > 0;
}

bool IsFalseText(const std::string& text) {
  return text == "0" || EqualsNoCase(text, "false");
}

bool IsTrueText(const std::string& text) {
  return text.empty() || text == "1" || EqualsNoCase(text, "true");
}

TStringArray TextToLines(const std::string& text) {
  TStringArray lines;
  size_t i = 0, n = text.size();
  while (i < n) {
    size_t j = i;
    while (j < n && text[j] != '\r' && text[j] != '\n') ++j;
    if (j == i) break;
    lines.push_back(text.substr(i, j - i));
    if (j < n && text[j] == '\r' && j + 1 < n && text[j + 1] == '\n') ++j;
    i = j + 1;
  }
  return lines;
}

}  // namespace zarn
