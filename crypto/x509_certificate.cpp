// Certificate objects: loading from PEM, DER and PKCS#12, the getters in their
// fixed text forms, signature checks and the RSA envelope.
#include "crypto/uzarncrypto.h"

#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cmath>
#include <cstring>

#include "core/format_str.h"
#include "core/jynstrings.h"
#include "core/log_family.h"
#include "crypto/crypto_internal.h"
#include "crypto/openssl_util.h"

namespace zarn {

// The object owns one reference to everything it holds, so whoever stores a borrowed X509 here
// must raise its count first. The OpenSSL free functions accept null, so a partly filled object is
// fine.
TCryptObject::~TCryptObject() {
  X509_free(cert);
  EVP_PKEY_free(key);
  for (X509* x : cas) X509_free(x);
}

namespace {

// Passing a callback at all keeps OpenSSL from prompting on the terminal for a password. A missing
// or empty password, or one longer than the buffer, gives length 0 and is never cut short.
int PemPassword(char* buf, int size, int /*rwflag*/, void* u) {
  const auto* pw = static_cast<const std::string*>(u);
  if (!pw || pw->empty() || pw->size() > static_cast<size_t>(size)) return 0;
  std::memcpy(buf, pw->data(), pw->size());
  return static_cast<int>(pw->size());
}

// The end marker must follow the begin marker. The answer decides between the PEM and the binary
// readers, and also which error LoadFromData raises.
bool IsPemText(const std::string& text) {
  size_t b = text.find("-----BEGIN");
  return b != std::string::npos && text.find("-----END", b) != std::string::npos;
}

bool LoadPkcs12(const std::string& data, const std::string& password, TCryptObject& out) {
  auto bio = ossl::MemBio(data);
  PKCS12* p12 = d2i_PKCS12_bio(bio.get(), nullptr);
  if (!p12) return false;
  STACK_OF(X509)* cas = nullptr;
  bool ok = PKCS12_parse(p12, password.c_str(), &out.key, &out.cert, &cas) == 1;
  for (int i = 0; cas && i < sk_X509_num(cas); ++i) {
    X509* x = sk_X509_value(cas, i);
    // The stack is freed with its certificates below, so each one kept needs a reference of its
    // own.
    X509_up_ref(x);
    out.cas.push_back(x);
  }
  sk_X509_pop_free(cas, X509_free);
  PKCS12_free(p12);
  // A container with only a key or only a certificate is accepted here; LoadCrypt then insists on
  // the part its caller asked for.
  return ok && (out.cert || out.key);
}

X509* ReadCert(const std::string& data, bool pem) {
  auto bio = ossl::MemBio(data);
  if (pem) return PEM_read_bio_X509(bio.get(), nullptr, PemPassword, nullptr);
  return d2i_X509_bio(bio.get(), nullptr);
}

EVP_PKEY* ReadKey(const std::string& data, bool pem, const std::string& password) {
  // OpenSSL takes the user data as a plain void pointer; PemPassword only reads the string.
  auto* u = const_cast<std::string*>(&password);
  if (pem) {
    auto bio = ossl::MemBio(data);
    return PEM_read_bio_PrivateKey(bio.get(), nullptr, PemPassword, u);
  }
  {
    // Binary keys are tried as encrypted PKCS#8 first, then as an unencrypted key. Each try gets a
    // fresh BIO, because a failed parse may already have consumed bytes.
    auto bio = ossl::MemBio(data);
    if (EVP_PKEY* k = d2i_PKCS8PrivateKey_bio(bio.get(), nullptr, PemPassword, u)) return k;
  }
  auto bio = ossl::MemBio(data);
  return d2i_PrivateKey_bio(bio.get(), nullptr);
}

}  // namespace

namespace crypto_internal {

// Returns null when the wanted part cannot be read. For binary data the plain form is tried before
// PKCS#12 where both are possible; PEM text is never tried as PKCS#12. Any kind other than the two
// certificate ones is read as a key.
TCryptObjectPtr LoadCrypt(const std::string& data, int kind, const std::string& password) {
  ossl::EnsureInitialised();
  auto out = std::make_shared<TCryptObject>();
  bool pem = IsPemText(data);
  bool ok = false;
  switch (kind) {
    case ckCertificate:
      out->cert = ReadCert(data, pem);
      ok = out->cert != nullptr;
      if (!ok && !pem) {
        ok = LoadPkcs12(data, password, *out) && out->cert;
        // Only the certificate was asked for, so a private key that came along in the container is
        // dropped at once. The pointer must be cleared too, or the destructor would free it again.
        EVP_PKEY_free(out->key);
        out->key = nullptr;
      }
      break;
    case ckCertificateWithKey:
      if (!pem) {
        ok = LoadPkcs12(data, password, *out) && out->cert;
      } else {
        out->cert = ReadCert(data, true);
        if (out->cert) {
          out->key = ReadKey(data, true, password);
          // The certificate alone decides success here: a PEM text without a readable key still
          // loads, with key left null.
          ok = true;
        }
      }
      break;
    default:
      out->key = ReadKey(data, pem, password);
      ok = out->key != nullptr;
      if (!ok && !pem) ok = LoadPkcs12(data, password, *out) && out->key;
      break;
  }
  // Failed attempts leave entries in the thread's OpenSSL error queue, where a later, unrelated
  // call could take them for its own.
  ERR_clear_error();
  return ok ? out : nullptr;
}

}  // namespace crypto_internal

// ---- TCertificateWrapper -----------------------------------------------------------

void TCertificateWrapper::Clear() {
  crypt_.reset();
  fileName_.clear();
  sha256_.clear();
}

std::string TCertificateWrapper::AsJsonForDebug() {
  if (!crypt_ || !crypt_->cert) return "null";
  auto cert = TX509Certificate::CreateFromHandle(crypt_->cert);
  Json j = Json::object();
  j["subject"] = cert->GetSubjectCN();
  j["issuer"] = cert->GetIssuerName();
  j["fingerprint"] = cert->GetFingerprint(hkSha256);
  return j.dump();
}

void TCertificateWrapper::LoadFromData(const std::string& data, int contentKind,
                                       const std::string& password) {
  // The old content goes first, so a failed load leaves the object empty and not with its previous
  // certificate. This also clears the file name, which is why CreateFromFile sets it after
  // loading.
  Clear();
  if (data.empty()) throw EZarnException("Unable to read certificate/key data. PEM data is empty");
  TCryptObjectPtr crypt = crypto_internal::LoadCrypt(data, contentKind, password);
  // The exception depends on the input: data without PEM markers, a certificate block that does
  // not parse, or otherwise a key problem, which has its own type so that callers can ask for
  // another password.
  if (!crypt) {
    if (!IsPemText(data))
      throw EZarnException("Unable to read certificate/key data. This is not a PEM encoded data");
    // A damaged certificate block is no matter of passwords.
    if (contentKind == ckCertificate && data.find("PRIVATE KEY") == std::string::npos)
      throw EZarnException(
          "Unable to read certificate data: the CERTIFICATE block is not a valid certificate");
    throw EZarnBadKeyPassword(
        "Unable to read key data. Either supplied password is wrong or not proper key data "
        "(must be PKCS#8 or PKCS#12)");
  }
  SetCrypt(std::move(crypt));
}

namespace {

// Hashes the DER form of the whole certificate and returns lower-case hex, or "" on failure: 64
// characters for SHA-256.
std::string DigestHex(X509* x, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!x || !md || X509_digest(x, md, digest, &len) != 1) {
    ERR_clear_error();
    return "";
  }
  return HexLower(digest, len);
}

}  // namespace

// The SHA-256 fingerprint is computed once here, and GetFingerprint returns the stored text. Code
// that replaces crypt_ must therefore go through this method or Clear, or the two would disagree.
void TCertificateWrapper::SetCrypt(TCryptObjectPtr crypt) {
  crypt_ = std::move(crypt);
  sha256_ = crypt_ && crypt_->cert ? DigestHex(crypt_->cert, EVP_sha256()) : "";
}

// ---- TX509Certificate --------------------------------------------------------------

TX509CertificatePtr TX509Certificate::CreateFromFile(const std::string& fileName,
                                                     const std::string& password,
                                                     int contentKind) {
  auto cert = std::make_shared<TX509Certificate>();
  cert->LoadFromData(ossl::ReadWholeFile(fileName), contentKind, password);
  cert->fileName_ = fileName;
  return cert;
}

TX509CertificatePtr TX509Certificate::CreateFromData(const std::string& data,
                                                     const std::string& password,
                                                     int contentKind) {
  auto cert = std::make_shared<TX509Certificate>();
  cert->LoadFromData(data, contentKind, password);
  return cert;
}

// Takes a reference of its own, so the caller keeps and still releases its handle. A null handle
// gives an empty object whose text getters return "" and whose dates are 0.
TX509CertificatePtr TX509Certificate::CreateFromHandle(X509* x509) {
  auto cert = std::make_shared<TX509Certificate>();
  if (x509) {
    auto crypt = std::make_shared<TCryptObject>();
    X509_up_ref(x509);
    crypt->cert = x509;
    cert->SetCrypt(std::move(crypt));
  }
  return cert;
}

// Shares the given object and copies nothing, so wrappers made from the same one also share its
// cached verifier.
TX509CertificatePtr TX509Certificate::CreateFromCrypt(TCryptObjectPtr crypt) {
  auto cert = std::make_shared<TX509Certificate>();
  cert->SetCrypt(std::move(crypt));
  return cert;
}

X509* TX509Certificate::GetX509() { return crypt_ ? crypt_->cert : nullptr; }

// The key is borrowed from the certificate: it must not be freed, and is valid only while the
// certificate lives.
EVP_PKEY* TX509Certificate::GetPKey() {
  X509* x = GetX509();
  return x ? X509_get0_pubkey(x) : nullptr;
}

std::string TX509Certificate::AsPem() {
  X509* x = GetX509();
  if (!x) return "";
  auto bio = ossl::NewMemBio();
  PEM_write_bio_X509(bio.get(), x);
  return ossl::BioText(bio.get());
}

// An empty name means the file the certificate was loaded from or last saved to. The name used
// becomes the default for the next save.
void TX509Certificate::SaveToFile(const std::string& fileName) {
  std::string name = fileName.empty() ? fileName_ : fileName;
  crypto_internal::WriteFile(name, AsPem());
  fileName_ = name;
}

namespace {

constexpr size_t kEnvAesKey = 16, kEnvMacKey = 32, kEnvIv = 16, kEnvTag = 32;

// OpenSSL is called twice: first without a buffer, for an upper bound of the output size, then
// with one, which sets the true length. On decryption the bound is usually larger than the result,
// hence the second resize.
bool RsaOaep(EVP_PKEY* key, bool encrypt, const std::string& in, std::string& out) {
  out.clear();
  if (!key) return false;
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t len = 0;
  auto* src = reinterpret_cast<const unsigned char*>(in.data());
  bool ok = ctx && (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
            (encrypt ? EVP_PKEY_encrypt(ctx.get(), nullptr, &len, src, in.size())
                     : EVP_PKEY_decrypt(ctx.get(), nullptr, &len, src, in.size())) == 1;
  if (ok) {
    out.resize(len);
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    ok = (encrypt ? EVP_PKEY_encrypt(ctx.get(), dst, &len, src, in.size())
                  : EVP_PKEY_decrypt(ctx.get(), dst, &len, src, in.size())) == 1;
    out.resize(ok ? len : 0);
  }
  ERR_clear_error();
  return ok;
}

// Counter mode XORs the data with a key stream, so the same call encrypts and decrypts and the
// output is as long as the input. A key and IV pair must not be used for two different texts.
bool AesCtr(const std::string& key, const std::string& iv, const std::string& in,
            std::string& out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  out.assign(in.size(), '\0');
  int len = 0, fin = 0;
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
            EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                              reinterpret_cast<const unsigned char*>(in.data()),
                              static_cast<int>(in.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

std::string HmacSha256(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

}  // namespace

namespace crypto_internal {

// Builds version byte 1, the wrapped key length in two bytes, the wrapped keys, the IV, the
// encrypted text and an HMAC tag. RSA covers only 48 fresh random bytes, 16 for AES and 32 for the
// HMAC, so the data may be longer than an RSA block. With a 2048-bit key the wrapped part is 256
// bytes, and n bytes of data give 3 + 256 + 16 + n + 32 = 307 + n.
std::string EnvelopeSeal(EVP_PKEY* publicKey, const std::string& data) {
  std::string keys(kEnvAesKey + kEnvMacKey, '\0'), iv(kEnvIv, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(keys.data()), static_cast<int>(keys.size())) != 1 ||
      RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), static_cast<int>(iv.size())) != 1)
    throw EZarnException("Unable to encrypt data: no random numbers");
  std::string wrapped, text;
  // The length has to fit the two-byte field that is written below.
  bool ok = RsaOaep(publicKey, true, keys, wrapped) && wrapped.size() <= 0xffff &&
            AesCtr(keys.substr(0, kEnvAesKey), iv, data, text);
  std::string macKey = keys.substr(kEnvAesKey);
  OPENSSL_cleanse(keys.data(), keys.size());
  if (!ok) {
    OPENSSL_cleanse(macKey.data(), macKey.size());
    throw EZarnException("Unable to encrypt data");
  }
  std::string out;
  out += '\x01';
  // High byte first, as EnvelopeOpen reads it: 256 is written as 01 00.
  out += static_cast<char>(wrapped.size() >> 8);
  out += static_cast<char>(wrapped.size() & 0xff);
  out += wrapped + iv + text;
  // The tag is computed over everything written so far, header and wrapped keys included, and then
  // appended.
  out += HmacSha256(macKey, out);
  OPENSSL_cleanse(macKey.data(), macKey.size());
  return out;
}

bool EnvelopeOpen(EVP_PKEY* privateKey, const std::string& data, std::string& out) {
  out.clear();
  // The smallest size, 3 + 16 + 32 = 51 bytes, covers the header read next. The second test adds
  // the wrapped length, so that none of the offsets below can run past the data or go negative.
  if (data.size() < 3 + kEnvIv + kEnvTag || data[0] != '\x01') return false;
  size_t wrappedLen = (static_cast<unsigned char>(data[1]) << 8) | static_cast<unsigned char>(data[2]);
  if (data.size() < 3 + wrappedLen + kEnvIv + kEnvTag) return false;
  std::string keys;
  if (!RsaOaep(privateKey, false, data.substr(3, wrappedLen), keys) ||
      keys.size() != kEnvAesKey + kEnvMacKey) {
    OPENSSL_cleanse(keys.data(), keys.size());
    return false;
  }
  size_t tagAt = data.size() - kEnvTag;
  std::string macKey = keys.substr(kEnvAesKey);
  std::string tag = HmacSha256(macKey, data.substr(0, tagAt));
  OPENSSL_cleanse(macKey.data(), macKey.size());
  // The tag is compared before anything is decrypted, and in constant time, so the duration does
  // not show how many bytes matched.
  bool ok = CRYPTO_memcmp(tag.data(), data.data() + tagAt, kEnvTag) == 0;
  if (ok) {
    size_t textAt = 3 + wrappedLen + kEnvIv;
    // The text lies between the IV and the tag. It may be empty, which still counts as success.
    ok = AesCtr(keys.substr(0, kEnvAesKey), data.substr(3 + wrappedLen, kEnvIv),
                data.substr(textAt, tagAt - textAt), out);
  }
  OPENSSL_cleanse(keys.data(), keys.size());
  if (!ok) out.clear();
  return ok;
}

bool RawOaepDecrypt(EVP_PKEY* privateKey, const std::string& data, std::string& out) {
  return RsaOaep(privateKey, false, data, out);
}

}  // namespace crypto_internal

// The raw form puts the data straight into one RSA-OAEP block, so it works only for short input,
// at most 214 bytes with a 2048-bit key. The default envelope is the form that EnvelopeOpen reads.
std::string TX509Certificate::Encrypt(const std::string& data, bool rawRsa) {
  EVP_PKEY* key = GetPKey();
  if (!key) throw EZarnException("Unable to encrypt data: no certificate");
  if (!rawRsa) return crypto_internal::EnvelopeSeal(key, data);
  std::string out;
  if (!RsaOaep(key, true, data, out)) throw EZarnException("Unable to encrypt data");
  return out;
}

bool TX509Certificate::IsValidNow() {
  if (!GetX509()) return false;
  TDateTime now = ossl::NowUtc(), before = GetNotBefore(), after = GetNotAfter();
  // A date of 0 or less counts as no limit on that side. Both comparisons are strict.
  return (after <= 0 || after > now) && (before <= 0 || before < now);
}

bool TX509Certificate::IsCA() {
  X509* x = GetX509();
  if (!x) return false;
  uint32_t flags = X509_get_extension_flags(x);
  // Both flags are needed: the basic constraints extension must be present and must say CA.
  return (flags & EXFLAG_BCONS) && (flags & EXFLAG_CA);
}

namespace {

bool HasEku(X509* x, uint32_t bit) {
  // Without the extension OpenSSL reports every usage bit as set, so its presence has to be tested
  // first. A certificate that lists no extended usage thus counts as having none.
  if (!x || !(X509_get_extension_flags(x) & EXFLAG_XKUSAGE)) return false;
  return (X509_get_extended_key_usage(x) & bit) != 0;
}

std::string NameText(const X509_NAME* name, unsigned long flags) {
  if (!name) return "";
  auto bio = ossl::NewMemBio();
  X509_NAME_print_ex(bio.get(), name, 0, flags);
  return ossl::BioText(bio.get());
}

std::string NameEntry(const X509_NAME* name, int nid) {
  if (!name) return "";
  // The search starts after index -1, at the beginning, so the first entry wins when a name has
  // several of this kind.
  int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) {
    ERR_clear_error();
    return "";
  }
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  // The converted copy was allocated by OpenSSL and is ours to free; the entry itself still
  // belongs to the certificate.
  OPENSSL_free(utf8);
  return out;
}

std::string OneLine(const X509_NAME* name) {
  if (!name) return "";
  // With a null buffer OpenSSL allocates the text, which must be given back with OPENSSL_free.
  char* p = X509_NAME_oneline(name, nullptr, 0);
  if (!p) return "";
  std::string out(p);
  OPENSSL_free(p);
  return out;
}

std::string ExtensionText(X509* x, int nid) {
  if (!x) return "";
  int i = X509_get_ext_by_NID(x, nid, -1);
  if (i < 0) return "";
  auto bio = ossl::NewMemBio();
  if (X509V3_EXT_print(bio.get(), X509_get_ext(x, i), 0, 0) != 1) {
    ERR_clear_error();
    return "";
  }
  return ossl::BioText(bio.get());
}

// RFC 2253 form, with the last name component first. Without the DER flag, values of unknown
// string types are dumped as their content bytes only, with no type and length in front.
constexpr unsigned long kDnFlags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_DUMP_DER;
// Also leaves bytes above 127 as they are, so "ü" stays readable UTF-8 where kDnFlags writes
// \C3\BC.
constexpr unsigned long kDnUtf8Flags = kDnFlags & ~ASN1_STRFLGS_ESC_MSB;

}  // namespace

bool TX509Certificate::IsCodeSigning() { return HasEku(GetX509(), XKU_CODE_SIGN); }
bool TX509Certificate::IsTlsServer() { return HasEku(GetX509(), XKU_SSL_SERVER); }
bool TX509Certificate::IsTlsClient() { return HasEku(GetX509(), XKU_SSL_CLIENT); }

bool TX509Certificate::IsSelfSigned() {
  if (!GetX509()) return false;
  std::string aki = GetAuthorityKeyId();
  // Two absent identifiers prove nothing: then the names decide.
  if (!aki.empty()) return aki == GetSubjectKeyId();
  return GetSubjectDN() == GetIssuerDN();
}

std::string TX509Certificate::GetSerialNumber() {
  X509* x = GetX509();
  if (!x) return "";
  auto bio = ossl::NewMemBio();
  i2a_ASN1_INTEGER(bio.get(), X509_get0_serialNumber(x));
  return ossl::BioText(bio.get());
}

std::string TX509Certificate::GetSubjectAltNames() {
  return ExtensionText(GetX509(), NID_subject_alt_name);
}

// 0 stands for no certificate, and the validity checks read it as no limit.
TDateTime TX509Certificate::GetNotBefore() {
  X509* x = GetX509();
  return x ? ossl::Asn1ToDateTime(X509_get0_notBefore(x)) : 0;
}

TDateTime TX509Certificate::GetNotAfter() {
  X509* x = GetX509();
  return x ? ossl::Asn1ToDateTime(X509_get0_notAfter(x)) : 0;
}

std::string TX509Certificate::GetSubjectCN() {
  X509* x = GetX509();
  return x ? NameEntry(X509_get_subject_name(x), NID_commonName) : "";
}

std::string TX509Certificate::GetSubjectO() {
  X509* x = GetX509();
  return x ? NameEntry(X509_get_subject_name(x), NID_organizationName) : "";
}

std::string TX509Certificate::GetIssuerCN() {
  X509* x = GetX509();
  return x ? NameEntry(X509_get_issuer_name(x), NID_commonName) : "";
}

std::string TX509Certificate::GetSubjectDN() {
  X509* x = GetX509();
  return x ? NameText(X509_get_subject_name(x), kDnFlags) : "";
}

std::string TX509Certificate::GetIssuerDN() {
  X509* x = GetX509();
  return x ? NameText(X509_get_issuer_name(x), kDnFlags) : "";
}

std::string TX509Certificate::GetIssuerName() {
  X509* x = GetX509();
  return x ? NameText(X509_get_issuer_name(x), kDnUtf8Flags) : "";
}

std::string TX509Certificate::GetSubjectOneLine() {
  X509* x = GetX509();
  return x ? OneLine(X509_get_subject_name(x)) : "";
}

std::string TX509Certificate::GetIssuerOneLine() {
  X509* x = GetX509();
  return x ? OneLine(X509_get_issuer_name(x)) : "";
}

std::string TX509Certificate::GetFingerprint(int hashKind) {
  X509* x = GetX509();
  if (!x) return "";
  switch (hashKind) {
    case hkMd5: return DigestHex(x, EVP_md5());
    case hkSha1: return DigestHex(x, EVP_sha1());
    // Stored by SetCrypt, as this is the hash the signer and checker code asks for.
    case hkSha256: return sha256_;
    case hkSha384: return DigestHex(x, EVP_sha384());
    case hkSha512: return DigestHex(x, EVP_sha512());
    default: return "";
  }
}

std::string TX509Certificate::GetSubjectKeyId() {
  std::string t = ExtensionText(GetX509(), NID_subject_key_identifier);
  // Keeps the first line only; without a line break find returns npos and the whole text is kept.
  return t.substr(0, t.find('\n'));
}

std::string TX509Certificate::GetAuthorityKeyId() {
  std::string t = ExtensionText(GetX509(), NID_authority_key_identifier);
  // This extension can also name the issuer and a serial number on further lines, which would
  // spoil the comparison in IsSelfSigned.
  return t.substr(0, t.find('\n'));
}

// Needs a loaded certificate, since crypt_ is used without a test; VerifySignature makes sure of
// that first. The verifier is built on first use and kept. The lock is held through the check
// itself, so wrappers sharing one crypt_ verify one at a time.
bool TX509Certificate::VerifySha256(const std::string& data, const std::string& signature) {
  std::lock_guard<std::mutex> guard(crypt_->verifierLock);
  if (!crypt_->verifier) crypt_->verifier = std::make_unique<ossl::Sha256Verifier>(GetPKey());
  return crypt_->verifier->Verify(data, signature);
}

// Tests run from cheap to costly and stop at the first refusal: certificate, input, key usage,
// dates, then the signature. Only a refusal writes reason, so on success the caller's text is left
// alone.
bool TX509Certificate::VerifySignature(const std::string& data, const std::string& signature,
                                       bool ignoreExpiry, bool acceptSelfSigned,
                                       std::string& reason, TDateTime checkTime) {
  const char* outcome = nullptr;
  const char* words = "";  // after the code, which callers and logs match on
  X509* x = GetX509();
  if (!x) {
    outcome = "cvUnknownAuthority";
    words = "no certificate to check with";
  } else if (data.empty() || signature.empty()) {
    outcome = "cvBadParameter";
    words = "no data or no signature to check";
  } else if ((X509_get_extension_flags(x) & EXFLAG_KUSAGE) &&
             !(X509_get_key_usage(x) & KU_DIGITAL_SIGNATURE)) {
    outcome = "cvWrongUsage";
    words = "the certificate is not for digital signatures";
  } else {
    // A signature is judged at the time it was made when the caller knows it, so one made before
    // the certificate expired still passes afterwards.
    TDateTime when = checkTime > 0 ? checkTime : ossl::NowUtc();
    TDateTime before = GetNotBefore(), after = GetNotAfter();
    // In whole seconds: a date read from text and one from the certificate differ in
    // their last bits, so a signature made in the certificate's first second failed.
    auto secs = [](TDateTime t) { return std::llround(t * 86400.0); };
    // Both ends are inclusive: a check time equal to either date, to the second, is accepted. A
    // date of 0 sets no limit.
    if (!ignoreExpiry && ((before > 0 && secs(when) < secs(before)) || (after > 0 && secs(when) > secs(after)))) {
      outcome = "cvDeprecatedAuthority";
      words = "the check time is outside the certificate's validity dates";
    } else if (!VerifySha256(data, signature)) {
      outcome = "cvInvalidSignature";
      words = "the signature does not match the data for this certificate's key";
    } else {
      // Only a refusal needs the self-signed test, which prints two extensions.
      if (acceptSelfSigned || !IsSelfSigned()) return true;
      outcome = "cvValidSelfSigned";
      words = "the certificate is self-signed";
    }
  }
  reason = std::string("Error ") + outcome + " (" + words + ")";
  return false;
}

// ---- Chains -------------------------------------------------------------------------

TX509CertificatesChain ChainInitFromPEM(const std::string& pem) {
  TX509CertificatesChain chain;
  if (pem.empty()) return chain;
  ossl::EnsureInitialised();
  auto bio = ossl::MemBio(pem);
  // One pass over the text; reading block by block is markedly slower on OpenSSL 3.0.
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, PemPassword, nullptr);
  // An entry may hold a key or a CRL and no certificate, and is then skipped. CreateFromHandle
  // takes its own reference, so the list can be freed right after.
  for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i)
    if (X509* x = sk_X509_INFO_value(infos, i)->x509) chain.push_back(TX509Certificate::CreateFromHandle(x));
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  if (!infos) {
    // Another block it cannot read (a damaged key, say) fails the whole pass:
    // then take the certificates one by one.
    ERR_clear_error();
    bio = ossl::MemBio(pem);
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, PemPassword, nullptr)) {
      chain.push_back(TX509Certificate::CreateFromHandle(x));
      // Here the reader handed over a reference of its own, which must be released once the chain
      // has taken another.
      X509_free(x);
    }
  }
  ERR_clear_error();
  SynLog(sllTrace, FormatStr("% loaded certificates from pemdata", chain.size()));
  return chain;
}

TX509CertificatesChain ChainLoadFromFile(const std::string& fileName) {
  TX509CertificatesChain chain = ChainInitFromPEM(ossl::ReadWholeFile(fileName));
  // The certificates were parsed from text and know no file, so the name is set on each of them
  // afterwards.
  for (auto& c : chain) c->SetFileName(fileName);
  return chain;
}

void AddToChain(TX509CertificatesChain& chain, const IX509CertificatePtr& cert) {
  chain.push_back(cert);
}

// Keeps the chain's order, which matters because the signer and the checker take the first
// certificate as the signing one. Null entries are skipped.
std::string ChainAsPem(const TX509CertificatesChain& chain) {
  std::string out;
  for (const auto& c : chain)
    if (c) out += c->AsPem();
  return out;
}

}  // namespace zarn
