// New RSA keys and certificates, self-signed or signed by a CA, and the files
// the create-keycert command writes.
#include "crypto/uzarncrypto.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cmath>
#include <filesystem>

#include "core/format_str.h"
#include "core/log_family.h"
#include "core/zarnutils.h"
#include "crypto/crypto_internal.h"
#include "crypto/openssl_util.h"
#include "platform/socket.h"

namespace zarn {

namespace {

// Shared by the whole process and read by each CreateNew call; atomic so that threads can read and
// set it at the same time.
std::atomic<int> gRsaKeySize{2048};

// Replaces the first "%s" by plain text substitution, so percent signs inside the value have no
// effect. A format without "%s" comes back unchanged.
std::string CFormat1(const char* fmt, const std::string& value) {
  std::string out = fmt;
  auto p = out.find("%s");
  if (p != std::string::npos) out.replace(p, 2, value);
  return out;
}

std::string TrimBlanks(const std::string& s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// "a.example, 10.0.0.1, x@y, URI:u" → "DNS:a.example,IP:10.0.0.1,email:x@y,URI:u"
std::string AltNamesConf(const std::string& names) {
  // Entries that are blank after trimming add nothing: "a.example, ,b.example" gives
  // "DNS:a.example,DNS:b.example". An empty result makes CreateNew leave the extension out.
  std::string conf;
  for (const auto& raw : StrSplit(names, ",")) {
    std::string name = TrimBlanks(raw);
    if (name.empty()) continue;
    // A name that says its kind is taken as it stands.
    if (name.rfind("DNS:", 0) == 0 || name.rfind("IP:", 0) == 0 || name.rfind("email:", 0) == 0 ||
        name.rfind("URI:", 0) == 0) {
      conf += (conf.empty() ? "" : ",") + name;
      continue;
    }
    // The address test comes first, then the "@" test; whatever matches neither is taken as a DNS
    // name.
    std::string kind = platform::IsIpAddress(name)
                           ? "IP:"
                           : name.find('@') != std::string::npos ? "email:" : "DNS:";
    if (!conf.empty()) conf += ',';
    conf += kind + name;
  }
  return conf;
}

// The context supplies the issuer and subject certificates from which the key identifier
// extensions are derived. X509_add_ext stores a copy, so ext is freed here whether or not adding
// it worked, and before the throw.
void AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  bool ok = ext && X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  if (!ok) throw EZarnException("Unable to create certificate extension " + value + ": " + ossl::LastError());
}

void AddNameEntry(X509_NAME* name, const char* field, const std::string& value) {
  // An empty value leaves the field out of the name. The others are appended, so the order of the
  // calls in CreateNew is the order of the fields in the subject.
  if (value.empty()) return;
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1)
    throw EZarnException(FormatStr("Invalid certificate name %=%", field, value));
}

}  // namespace

void SetDefaultRsaKeySize(int bits) {
  // Any other size is ignored without an error and the previous one stays in force.
  if (bits == 2048 || bits == 3072 || bits == 4096 || bits == 7680 || bits == 8192) gRsaKeySize = bits;
}

int DefaultRsaKeySize() { return gRsaKeySize; }

TX509CertificatePtr TX509Certificate::CreateNew(const std::string& commonName,
                                                const std::string& subjectAltNames,
                                                int validityDays, unsigned baseUsages,
                                                bool tlsServer, const IX509CertificatePtr& issuer,
                                                bool tlsClient, bool codeSigning, bool ca,
                                                const std::string& email, const std::string& ou,
                                                const std::string& country,
                                                const std::string& locality,
                                                const std::string& organisation) {
  ossl::EnsureInitialised();
  // The boolean arguments only add bits; they do not clear one that baseUsages already has.
  unsigned usages = baseUsages;
  if (ca) usages |= kuCA | kuCrlSign;
  if (codeSigning) usages |= kuCodeSigning;
  if (tlsClient) usages |= kuTlsClient;
  if (tlsServer) usages |= kuTlsServer;

  EVP_PKEY* issuerKey = nullptr;
  X509* issuerCert = nullptr;
  if (issuer) {
    TCryptObjectPtr ic = issuer->GetCryptObject();
    // Signing for an issuer needs both parts: the certificate for its name and key identifier, the
    // key for the signature. The two pointers taken below are borrowed, so the issuer's object has
    // to stay alive until X509_sign is done.
    if (!ic || !ic->cert || !ic->key) throw EZarnException("The issuer certificate has no private key");
    issuerKey = ic->key;
    issuerCert = ic->cert;
  }

  auto crypt = std::make_shared<TCryptObject>();
  crypt->key = EVP_RSA_gen(static_cast<unsigned>(DefaultRsaKeySize()));
  crypt->cert = X509_new();
  if (!crypt->key || !crypt->cert) throw EZarnException("Unable to create key: " + ossl::LastError());
  X509* x = crypt->cert;
  // 2 encodes X.509 v3, which the extensions below require.
  X509_set_version(x, 2);

  // 16 random bytes, top bit cleared so the serial stays positive.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) throw EZarnException("Unable to create serial number");
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);

  time_t now = static_cast<time_t>(std::floor(ossl::DateTimeToUnix(ossl::NowUtc())));
  ASN1_TIME_set(X509_getm_notBefore(x), now);
  // The days are widened before the multiplication: 30000 days are 2,592,000,000 seconds, more
  // than a 32-bit int can hold.
  ASN1_TIME_set(X509_getm_notAfter(x), now + static_cast<time_t>(validityDays) * 86400);

  X509_NAME* name = X509_get_subject_name(x);
  AddNameEntry(name, "C", country);
  AddNameEntry(name, "L", locality);
  AddNameEntry(name, "O", organisation);
  AddNameEntry(name, "OU", ou);
  AddNameEntry(name, "CN", commonName);
  AddNameEntry(name, "emailAddress", email);
  // Without an issuer the certificate names itself, which together with signing by its own key
  // makes it self-signed.
  X509_set_issuer_name(x, issuerCert ? X509_get_subject_name(issuerCert) : name);
  // Has to come before the subject key identifier is added, since that is a hash of this public
  // key.
  X509_set_pubkey(x, crypt->key);

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuerCert ? issuerCert : x, x, nullptr, nullptr, 0);
  // Tests the combined bits and not the ca argument, so kuCA passed in baseUsages has the same
  // effect.
  AddExtension(x, &ctx, NID_basic_constraints, (usages & kuCA) ? "critical,CA:TRUE" : "critical,CA:FALSE");
  std::string ku;
  const std::pair<unsigned, const char*> kuNames[] = {
      {kuDigitalSignature, "digitalSignature"}, {kuNonRepudiation, "nonRepudiation"},
      {kuKeyEncipherment, "keyEncipherment"},   {kuDataEncipherment, "dataEncipherment"},
      {kuKeyAgreement, "keyAgreement"},         {kuKeyCertSign, "keyCertSign"},
      {kuCrlSign, "cRLSign"}};
  for (const auto& [bit, text] : kuNames)
    if (usages & bit) ku += std::string(ku.empty() ? "" : ",") + text;
  // The names are joined in table order: with just the digital signature and certificate signing
  // bits, the value is "critical,digitalSignature,keyCertSign". With no bits set the extension is
  // omitted.
  if (!ku.empty()) AddExtension(x, &ctx, NID_key_usage, "critical," + ku);
  std::string eku;
  const std::pair<unsigned, const char*> ekuNames[] = {
      {kuCodeSigning, "codeSigning"}, {kuTlsClient, "clientAuth"}, {kuTlsServer, "serverAuth"}};
  for (const auto& [bit, text] : ekuNames)
    if (usages & bit) eku += std::string(eku.empty() ? "" : ",") + text;
  if (!eku.empty()) AddExtension(x, &ctx, NID_ext_key_usage, eku);
  std::string alt = AltNamesConf(subjectAltNames);
  if (!alt.empty()) AddExtension(x, &ctx, NID_subject_alt_name, alt);
  // Comes before the authority key identifier, which for a self-signed certificate is taken from
  // this very extension.
  AddExtension(x, &ctx, NID_subject_key_identifier, "hash");
  // Lets the key-identifier chain walk and the self-signed test work on new certificates.
  AddExtension(x, &ctx, NID_authority_key_identifier, "keyid:always");

  // Last step, because the signature covers everything set above; a later change to the
  // certificate would invalidate it.
  if (X509_sign(x, issuerKey ? issuerKey : crypt->key, EVP_sha256()) <= 0)
    throw EZarnException("Unable to sign certificate: " + ossl::LastError());
  return CreateFromCrypt(crypt);
}

TX509CertificatePtr CreateSignedKeyCert(const TKeyCertRequest& r) {
  namespace fs = std::filesystem;
  TX509CertificatePtr caCert;
  // This sets the process-wide default, so the size also applies to certificates created
  // afterwards.
  if (r.keySize > 0) SetDefaultRsaKeySize(r.keySize);
  if (!r.caCertFile.empty()) {
    if (!fs::exists(r.caCertFile)) throw Exception(CFormat1("CA Certificate %s does not exist", r.caCertFile));
    caCert = TX509Certificate::CreateFromFile(r.caCertFile, "", ckCertificate);
    if (!caCert->IsCA())
      throw Exception(FormatStr("The certificate % is not flagged for Certificate Authority usage.", r.caCertFile));
    if (!r.caKeyFile.empty()) {
      if (!fs::exists(r.caKeyFile)) throw Exception(CFormat1("CA private key %s does not exist", r.caKeyFile));
      auto caKey = TRSAPrivateKey::CreateFromFile(r.caKeyFile, r.caKeyPassword, ckPrivateKey);
      EVP_PKEY* k = caKey->GetPKey();  // EZarnBadKeyPassword on a wrong password
      TCryptObjectPtr crypt = caCert->GetCryptObject();
      // The extra reference is taken before the old key is freed, so the key survives even if both
      // pointers are the same. The CA object then holds a reference of its own and does not depend
      // on caKey, which goes away at the end of this block.
      EVP_PKEY_up_ref(k);
      EVP_PKEY_free(crypt->key);
      crypt->key = k;
    }
    // Checked here so that a missing key is reported before the slow RSA generation and before any
    // file is written.
    if (!caCert->GetCryptObject()->key)
      throw Exception(CFormat1("Missing CA private key for certificate %s", r.caCertFile));
    SynLog(sllInfo, FormatStr("CA Certificate CN: %", caCert->GetSubjectCN()));
  }

  fs::path keyArg(r.keyFile);
  // A bare name such as "web" that matches no existing file becomes web.pem in destFolder. A name
  // with a folder or an extension, or one that already exists, is used exactly as given.
  std::string keyPath = fs::exists(keyArg) || keyArg.has_parent_path() || keyArg.has_extension()
                            ? r.keyFile
                            : JoinPath({r.destFolder, r.keyFile + ".pem"});
  // The stem drops folder and extension: "keys/web.pem" leads to web.crt and web.p12 in
  // destFolder, while the key itself goes to keys/web.pem.
  std::string base = r.certBaseName.empty() ? keyArg.stem().string() : r.certBaseName;
  std::string certPath = JoinPath({r.destFolder, base + ".crt"});
  // Covers destFolder only; a folder named in keyFile is not created here.
  if (!r.destFolder.empty()) fs::create_directories(r.destFolder);

  const unsigned baseUsages = TX509Certificate::kuDigitalSignature | TX509Certificate::kuNonRepudiation |
                              TX509Certificate::kuDataEncipherment | TX509Certificate::kuKeyCertSign;
  auto cert = TX509Certificate::CreateNew(r.commonName, r.subjects, r.validityDays, baseUsages,
                                          r.tlsServer, caCert, r.tlsClient, r.codeSigning, r.ca,
                                          r.email, r.ou, r.country, r.locality, r.organisation);
  TCryptObjectPtr crypt = cert->GetCryptObject();
  std::string certText = cert->AsPem();
  // The new certificate goes first and its CA after it, the order in which a TLS server presents a
  // chain.
  if (caCert) certText += caCert->AsPem();
  crypto_internal::WriteFile(certPath, certText);
  cert->SetFileName(certPath);
  TRSAPrivateKey::CreateFromPKey(crypt->key)->SaveToFile(keyPath, r.keyPassword);

  if (r.writePkcs12) {
    STACK_OF(X509)* cas = sk_X509_new_null();
    if (caCert) sk_X509_push(cas, caCert->GetX509());
    // 3DES and a SHA-1 MAC as older Windows readers expect; the MAC keeps the
    // library's iteration count so password guesses stay expensive.
    PKCS12* p12 = PKCS12_create(r.keyPassword.c_str(), r.commonName.c_str(), crypt->key, crypt->cert,
                                cas, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 0, -1, 0);
    // Frees the stack but not its element, which still belongs to caCert; sk_X509_pop_free would
    // release the certificate under it.
    sk_X509_free(cas);
    // The MAC count of -1 given to PKCS12_create leaves the MAC out, so this call can add one with
    // SHA-1 instead of the library's default digest.
    bool ok = p12 && PKCS12_set_mac(p12, r.keyPassword.c_str(), -1, nullptr, 0, PKCS12_DEFAULT_ITER,
                                    EVP_sha1()) == 1;
    std::string der;
    if (ok) {
      unsigned char* buf = nullptr;
      int n = i2d_PKCS12(p12, &buf);
      ok = n > 0;
      if (ok) der.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
      OPENSSL_free(buf);
    }
    PKCS12_free(p12);
    // Failures are carried in ok up to this point so that p12 and the buffer are released before
    // the exception.
    if (!ok) throw EZarnException("Unable to create PKCS#12 file: " + ossl::LastError());
    // Restricted to the owner because the file contains the private key. The .crt and key files
    // are already on disk by now and remain if this step fails.
    ossl::WriteOwnerOnlyFile(JoinPath({r.destFolder, base + ".p12"}), der);
  }
  return cert;
}

}  // namespace zarn
