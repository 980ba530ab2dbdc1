// Certificates, private keys and trust stores over OpenSSL 3.
//
// Every certificate the system reads, shows, compares or trusts is an
// IX509Certificate; every signing key an IPrivateKey; every set of trusted
// certificates an IX509Store. All are shared through std::shared_ptr.
// LoadOpenSSLLibraries must run at program start, before any other use of OpenSSL.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/jynstrings.h"
#include "core/zarn_errors.h"
#include "core/zarn_json.h"

namespace zarn {

using TDateTime = double;  // days since 1899-12-30, UTC unless said otherwise

ZARN_DECLARE_EXCEPTION(EPEMFile, EZarnException);
ZARN_DECLARE_EXCEPTION(EZarnBadKeyPassword, EZarnException);

// ---- OpenSSL start-up ---------------------------------------------------------

// Sets OPENSSL_CONF to <baseDir>/openssl.cnf, initialises OpenSSL with the default
// and legacy providers and answers the paths of the libcrypto and libssl in use.
// Raises "Unable to load OpenSSL from %s" when the run-time library is not 3.x.
// The library folder (ZARN_LIBCRYPTO_BASE_DIR, else <baseDir>/DLLs) is where a
// private copy is shipped; the dynamic loader finds it through the run path.
TStringArray LoadOpenSSLLibraries(const std::string& baseDir);

// Folder of a shipped private OpenSSL copy, by the rule above.
std::string OpenSSLLibraryFolder(const std::string& baseDir);

// ---- PEM container -------------------------------------------------------------

class TPEMFile {
 public:
  static constexpr int64_t kMaxFileSize = 16777216;

  std::string PrivateKey;          // one "RSA PRIVATE KEY" block, or empty
  TStringArray Certificates;       // "CERTIFICATE" blocks in the order found

  void Clear();
  void LoadFromText(const std::string& text);
  void LoadFromFile(const std::string& fileName);  // EPEMFile "File too large"
  void ParseText(std::string text);
  int Count() const { return static_cast<int>(Certificates.size()); }
  const std::string& Certificate(int index) const { return Certificates.at(index); }
};

// ---- Interfaces ----------------------------------------------------------------

namespace ossl {
class Sha256Verifier;
}

// What a certificate or key object wraps: the OpenSSL certificate and/or private
// key, plus the CA certificates that came with it (PKCS#12).
struct TCryptObject {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  std::vector<X509*> cas;
  // Checks under cert's public key, set up on first use (under verifierLock).
  std::mutex verifierLock;
  std::unique_ptr<ossl::Sha256Verifier> verifier;
  TCryptObject() = default;
  TCryptObject(const TCryptObject&) = delete;
  TCryptObject& operator=(const TCryptObject&) = delete;
  ~TCryptObject();
};
using TCryptObjectPtr = std::shared_ptr<TCryptObject>;

// Content kinds for loading and saving.
enum : int { ckCertificate = 0, ckCertificateWithKey = 1, ckPrivateKey = 2 };
// Hash kinds of fingerprints.
enum : int { hkMd5 = 0, hkSha1 = 1, hkSha256 = 2, hkSha384 = 3, hkSha512 = 4 };

class IJsonForDebug {
 public:
  virtual ~IJsonForDebug() = default;
  virtual std::string AsJsonForDebug() = 0;
};

class IPKey : public IJsonForDebug {
 public:
  // Borrowed: owned by the object.
  virtual EVP_PKEY* GetPKey() = 0;
};

class IPublicKey : public IPKey {
 public:
  // checkTime 0 means now. The reason is set when the answer is false.
  virtual bool VerifySignature(const std::string& data, const std::string& signature,
                               bool ignoreExpiry, bool acceptSelfSigned, std::string& reason,
                               TDateTime checkTime = 0) = 0;
};

class IX509Certificate : public IPublicKey {
 public:
  virtual std::string GetFileName() = 0;
  virtual void SetFileName(const std::string& name) = 0;
  virtual X509* GetX509() = 0;  // borrowed
  virtual TCryptObjectPtr GetCryptObject() = 0;
  virtual std::string AsPem() = 0;
  virtual void SaveToFile(const std::string& fileName) = 0;
  virtual std::string Encrypt(const std::string& data, bool rawRsa) = 0;
  virtual bool IsValidNow() = 0;
  virtual bool IsCA() = 0;
  virtual bool IsCodeSigning() = 0;
  virtual bool IsTlsServer() = 0;
  virtual bool IsTlsClient() = 0;
  virtual bool IsSelfSigned() = 0;
  virtual std::string GetSerialNumber() = 0;
  virtual std::string GetSubjectAltNames() = 0;
  virtual TDateTime GetNotBefore() = 0;
  virtual TDateTime GetNotAfter() = 0;
  virtual std::string GetSubjectCN() = 0;
  virtual std::string GetSubjectO() = 0;
  virtual std::string GetSubjectDN() = 0;
  virtual std::string GetIssuerCN() = 0;
  virtual std::string GetIssuerDN() = 0;
  virtual std::string GetSubject() = 0;
  virtual std::string GetSubjectOneLine() = 0;
  virtual std::string GetIssuerName() = 0;
  virtual std::string GetIssuerOneLine() = 0;
  virtual std::string GetFingerprint(int hashKind = hkSha256) = 0;
  virtual std::string GetSubjectKeyId() = 0;
  virtual std::string GetAuthorityKeyId() = 0;
};
using IX509CertificatePtr = std::shared_ptr<IX509Certificate>;
using TX509CertificatesChain = std::vector<IX509CertificatePtr>;  // leaf first

// Given the key's file name, fills the password; true when one was supplied.
using TPasswordCallback = std::function<bool(const std::string& fileName, std::string& password)>;

// The process-wide key-password callback, asked when a key has none of its own.
void SetPrivateKeyPasswordCallback(TPasswordCallback callback);

class IPrivateKey : public IJsonForDebug {
 public:
  virtual EVP_PKEY* GetPKey() = 0;  // borrowed; decrypts first
  virtual std::string GetFileName() = 0;
  virtual void SetFileName(const std::string& name) = 0;
  virtual TCryptObjectPtr GetCryptObject() = 0;
  virtual bool Sign(const std::string& data, std::string& signature) = 0;
  virtual bool MatchesCertificate(const IX509CertificatePtr& cert) = 0;
  virtual void SetPasswordCallback(TPasswordCallback callback) = 0;
  virtual void SetPassword(const std::string& password) = 0;
  virtual std::string AsPem(const std::string& password = "") = 0;
  virtual void SaveToFile(const std::string& fileName, const std::string& password = "") = 0;
  virtual void GetPublicKey() = 0;  // always raises
  virtual std::string Decrypt(const std::string& data) = 0;
};
using IPrivateKeyPtr = std::shared_ptr<IPrivateKey>;

// ---- Certificate and key objects ---------------------------------------------

class TCertificateWrapper {
 public:
  virtual ~TCertificateWrapper() = default;
  virtual TCryptObjectPtr GetCryptObject() { return crypt_; }
  virtual void Clear();
  virtual int GetContentKind() { return ckCertificate; }
  virtual std::string AsJsonForDebug();
  // Replaces the content from PEM, DER or PKCS#12 data.
  void LoadFromData(const std::string& data, int contentKind, const std::string& password);

 protected:
  // Sets the content; the SHA-256 fingerprint is computed here once, so that
  // shared objects are never written to by readers.
  void SetCrypt(TCryptObjectPtr crypt);

  TCryptObjectPtr crypt_;
  std::string fileName_;
  std::string sha256_;  // fingerprint of crypt_->cert
};

class TX509Certificate : public TCertificateWrapper, public IX509Certificate {
 public:
  TX509Certificate() = default;
  static std::shared_ptr<TX509Certificate> CreateFromFile(const std::string& fileName,
                                                          const std::string& password = "",
                                                          int contentKind = ckCertificate);
  static std::shared_ptr<TX509Certificate> CreateFromData(const std::string& data,
                                                          const std::string& password = "",
                                                          int contentKind = ckCertificate);
  // Takes its own reference on the handle.
  static std::shared_ptr<TX509Certificate> CreateFromHandle(X509* x509);
  // Wraps an existing crypt object (certificate with or without key).
  static std::shared_ptr<TX509Certificate> CreateFromCrypt(TCryptObjectPtr crypt);

  std::string AsJsonForDebug() override { return TCertificateWrapper::AsJsonForDebug(); }
  EVP_PKEY* GetPKey() override;
  bool VerifySignature(const std::string& data, const std::string& signature, bool ignoreExpiry,
                       bool acceptSelfSigned, std::string& reason, TDateTime checkTime = 0) override;
  std::string GetFileName() override { return fileName_; }
  void SetFileName(const std::string& name) override { fileName_ = name; }
  X509* GetX509() override;
  TCryptObjectPtr GetCryptObject() override { return crypt_; }
  std::string AsPem() override;
  void SaveToFile(const std::string& fileName) override;
  std::string Encrypt(const std::string& data, bool rawRsa) override;
  bool IsValidNow() override;
  bool IsCA() override;
  bool IsCodeSigning() override;
  bool IsTlsServer() override;
  bool IsTlsClient() override;
  bool IsSelfSigned() override;
  std::string GetSerialNumber() override;
  std::string GetSubjectAltNames() override;
  TDateTime GetNotBefore() override;
  TDateTime GetNotAfter() override;
  std::string GetSubjectCN() override;
  std::string GetSubjectO() override;
  std::string GetSubjectDN() override;
  std::string GetIssuerCN() override;
  std::string GetIssuerDN() override;
  std::string GetSubject() override { return GetSubjectDN(); }
  std::string GetSubjectOneLine() override;
  std::string GetIssuerName() override;
  std::string GetIssuerOneLine() override;
  std::string GetFingerprint(int hashKind = hkSha256) override;
  std::string GetSubjectKeyId() override;
  std::string GetAuthorityKeyId() override;

  // Usages of new certificates.
  enum Usage : unsigned {
    kuDigitalSignature = 1u << 0,
    kuNonRepudiation = 1u << 1,
    kuKeyEncipherment = 1u << 2,
    kuDataEncipherment = 1u << 3,
    kuKeyAgreement = 1u << 4,
    kuKeyCertSign = 1u << 5,
    kuCrlSign = 1u << 6,
    kuCA = 1u << 7,
    kuCodeSigning = 1u << 8,
    kuTlsClient = 1u << 9,
    kuTlsServer = 1u << 10,
  };
  // A new RSA key (default size) and certificate, signed by the issuer's key when an
  // issuer with a private key is given, else self-signed.
  static std::shared_ptr<TX509Certificate> CreateNew(
      const std::string& commonName, const std::string& subjectAltNames, int validityDays,
      unsigned baseUsages, bool tlsServer, const IX509CertificatePtr& issuer, bool tlsClient,
      bool codeSigning, bool ca, const std::string& email = "", const std::string& ou = "",
      const std::string& country = "", const std::string& locality = "",
      const std::string& organisation = "");

 private:
  // Through the content's prepared verifier; needs a certificate.
  bool VerifySha256(const std::string& data, const std::string& signature);
};
using TX509CertificatePtr = std::shared_ptr<TX509Certificate>;

class TRSAPrivateKey : public TCertificateWrapper, public IPrivateKey {
 public:
  // Decrypts at once unless the PEM is encrypted and no password is given.
  static std::shared_ptr<TRSAPrivateKey> Create(const std::string& pem,
                                                const std::string& password = "",
                                                int contentKind = ckPrivateKey);
  // Nothing is read until first use.
  static std::shared_ptr<TRSAPrivateKey> CreateFromFile(const std::string& fileName,
                                                        const std::string& password = "",
                                                        int contentKind = ckPrivateKey);
  // Wraps a decrypted key (takes a reference).
  static std::shared_ptr<TRSAPrivateKey> CreateFromPKey(EVP_PKEY* key);
  ~TRSAPrivateKey() override;

  std::string AsJsonForDebug() override { return TCertificateWrapper::AsJsonForDebug(); }
  EVP_PKEY* GetPKey() override;
  std::string GetFileName() override { return fileName_; }
  void SetFileName(const std::string& name) override { fileName_ = name; }
  TCryptObjectPtr GetCryptObject() override;
  bool Sign(const std::string& data, std::string& signature) override;
  bool MatchesCertificate(const IX509CertificatePtr& cert) override;
  void SetPasswordCallback(TPasswordCallback callback) override;
  void SetPassword(const std::string& password) override;
  std::string AsPem(const std::string& password = "") override;
  void SaveToFile(const std::string& fileName, const std::string& password = "") override;
  void GetPublicKey() override;
  std::string Decrypt(const std::string& data) override;
  void Clear() override;
  int GetContentKind() override { return ckPrivateKey; }

 private:
  void WipePassword();
  std::string pem_;
  int kind_ = ckPrivateKey;
  std::string password_;
  TPasswordCallback callback_;
};
using TRSAPrivateKeyPtr = std::shared_ptr<TRSAPrivateKey>;

// ---- Chains ---------------------------------------------------------------------

TX509CertificatesChain ChainInitFromPEM(const std::string& pem);
TX509CertificatesChain ChainLoadFromFile(const std::string& fileName);
void AddToChain(TX509CertificatesChain& chain, const IX509CertificatePtr& cert);
std::string ChainAsPem(const TX509CertificatesChain& chain);

// ---- Free routines ----------------------------------------------------------------

// The first "-----BEGIN ... -----END ...-----" block of a text, with a line end; "" without one.
std::string FirstPemBlock(const std::string& text);
TX509CertificatesChain LoadCertificatesFromPEMData(const std::string& pem);
TX509CertificatesChain LoadCertificatesFromPEMFile(const std::string& fileName);
// Empty on any failure.
TX509CertificatesChain LoadCertificatesFromPKCS12(const std::string& data,
                                                  const std::string& password);
IX509CertificatePtr LoadCertificateFromFile(const std::string& fileName);
bool VerifyRSASignature(const std::string& certPem, const std::string& signatureBase64,
                        const std::string& data);
// Readings of a verify_cert value; any other text names a CA bundle file.
bool IsFalseText(const std::string& text);
bool IsTrueText(const std::string& text);
// The lines of a text up to the first empty one.
TStringArray TextToLines(const std::string& text);

// Finds the key file of a certificate: the file itself (PKCS#12), "<name>.pem", then
// the other "*.pem" files of its folder.
bool FindPrivateKeyFile(const std::string& certFile, const std::string& password,
                        std::string& keyFile);

// ---- Password rules ---------------------------------------------------------------

struct TSynValidatePassWord {
  static constexpr int kUnlimited = 1 << 30;
  int MinLength = 5, MaxLength = 20;
  int MinAlphaCount = 1, MinDigitCount = 1, MinPunctCount = 1;
  int MinLowerCount = 1, MinUpperCount = 1, MinSpaceCount = 0;
  int MaxAlphaCount = kUnlimited, MaxDigitCount = kUnlimited, MaxPunctCount = kUnlimited;
  int MaxLowerCount = kUnlimited, MaxUpperCount = kUnlimited, MaxSpaceCount = 0;
  // True when the text follows the rule; otherwise the reason says which count fails.
  bool Process(const std::string& text, std::string& reason) const;
};
void SetPasswordComplexity(TSynValidatePassWord& validator, bool complex);

// ---- Stores -----------------------------------------------------------------------

struct TCertVerifyResult {
  bool trusted = false;
  std::string reason;
  IX509CertificatePtr certificate;
};

class IX509Store : public IJsonForDebug {
 public:
  virtual TStringArray GetTrustedSubjects() = 0;
  virtual X509_STORE* GetX509Store() = 0;  // borrowed: valid until the next Add or ResetCaches
  virtual TX509CertificatesChain GetCertificatesChainFromFingerprint(const std::string& fp) = 0;
  virtual bool IsTrustedCertificate(const TX509CertificatesChain& chain, std::string& reason,
                                    IX509CertificatePtr& certificate,
                                    bool ignoreValidityDates = false) = 0;
  virtual TStringArray GetTrustedFingerprints() = 0;
  virtual TX509CertificatesChain GetCertificates() = 0;
  virtual TX509CertificatesChain GetTrustedCertificates() = 0;
  virtual IX509CertificatePtr GetCertificateByFingerprint(const std::string& fp) = 0;
  virtual IX509CertificatePtr GetCertificateBySubjectKeyId(const std::string& keyId) = 0;
  virtual bool AddCertificate(const IX509CertificatePtr& cert, bool trusted) = 0;
  virtual bool AddX509(X509* x509, bool trusted) = 0;
  virtual bool AddPemCertificate(const std::string& data, bool trusted) = 0;
  virtual int AddX509Array(const std::vector<X509*>& certs, bool firstTrusted, bool allTrusted) = 0;
  virtual int AddCertificates(const TX509CertificatesChain& certs, bool firstTrusted,
                              bool allTrusted) = 0;
  virtual int AddPem(const std::string& pem, bool firstTrusted, bool allTrusted) = 0;
  virtual int AddPemFromFile(const std::string& fileName, bool firstTrusted, bool allTrusted) = 0;
  virtual int AddPemFromFileMask(const std::string& folderMask, bool firstTrusted,
                                 bool allTrusted) = 0;
  virtual int AddPemFromDirectory(const std::string& folder, bool firstTrusted,
                                  bool allTrusted) = 0;
  virtual void ResetCaches() = 0;
};
using IX509StorePtr = std::shared_ptr<IX509Store>;

class TX509Store : public IX509Store {
 public:
  static constexpr double kVerifyCacheSeconds = 600;

  TX509Store();
  ~TX509Store() override;
  static std::shared_ptr<TX509Store> Create() { return std::make_shared<TX509Store>(); }
  static std::shared_ptr<TX509Store> CreateFromDirectory(const std::string& folder);

  std::string AsJsonForDebug() override;
  TStringArray GetTrustedSubjects() override;
  X509_STORE* GetX509Store() override;
  TX509CertificatesChain GetCertificatesChainFromFingerprint(const std::string& fp) override;
  bool IsTrustedCertificate(const TX509CertificatesChain& chain, std::string& reason,
                            IX509CertificatePtr& certificate,
                            bool ignoreValidityDates = false) override;
  TStringArray GetTrustedFingerprints() override;
  TX509CertificatesChain GetCertificates() override;
  TX509CertificatesChain GetTrustedCertificates() override;
  IX509CertificatePtr GetCertificateByFingerprint(const std::string& fp) override;
  IX509CertificatePtr GetCertificateBySubjectKeyId(const std::string& keyId) override;
  bool AddCertificate(const IX509CertificatePtr& cert, bool trusted) override;
  bool AddX509(X509* x509, bool trusted) override;
  bool AddPemCertificate(const std::string& data, bool trusted) override;
  int AddX509Array(const std::vector<X509*>& certs, bool firstTrusted, bool allTrusted) override;
  int AddCertificates(const TX509CertificatesChain& certs, bool firstTrusted,
                      bool allTrusted) override;
  // A text of certificate blocks alone is kept as read, each certificate decoded when a
  // check or a caller first needs it; any other text is read at once, as before.
  int AddPem(const std::string& pem, bool firstTrusted, bool allTrusted) override;
  int AddPemFromFile(const std::string& fileName, bool firstTrusted, bool allTrusted) override;
  int AddPemFromFileMask(const std::string& folderMask, bool firstTrusted,
                         bool allTrusted) override;
  int AddPemFromDirectory(const std::string& folder, bool firstTrusted, bool allTrusted) override;
  void ResetCaches() override;

 private:
  struct CacheEntry {
    TCertVerifyResult result;
    TDateTime expires = 0;
  };
  // False when the text is not a plain bundle of certificates (see AddPem).
  bool AddBundle(const std::string& text, const std::string& fileName, bool firstTrusted,
                 bool allTrusted, int& count);
  bool IsTrustedFingerprint(const std::string& fp);
  // Decodes the pending certificates (all, the untrusted ones, those of a subject).
  void DecodeAllPending();
  void DecodeUntrustedPending();
  X509* DecodeTrustedPendingBySubject(const X509_NAME* name);
  IX509CertificatePtr DecodePending(const std::string& fp);
  // The self-service program and the poll threads share stores: every member
  // goes under this lock (re-entrant, as the Add and Get members call each other).
  mutable std::recursive_mutex lock_;
  // Certificates of PEM bundles kept as read until a check or a caller needs them
  // (null when there are none): their fingerprints are in neither map below.
  struct PendingCertificates;
  std::unique_ptr<PendingCertificates> pending_;
  std::map<std::string, IX509CertificatePtr> trusted_;
  std::map<std::string, IX509CertificatePtr> all_;
  X509_STORE* store_ = nullptr;
  std::unique_ptr<std::map<std::string, IX509CertificatePtr>> keyIndex_;
  std::map<std::pair<std::string, bool>, CacheEntry> verifyCache_;
};
using TX509StorePtr = std::shared_ptr<TX509Store>;

// ---- Key and certificate generation ---------------------------------------------

// Process-wide RSA key size; only 2048, 3072, 4096, 7680 and 8192 change it.
void SetDefaultRsaKeySize(int bits);
int DefaultRsaKeySize();

struct TKeyCertRequest {
  std::string keyFile;          // bare name: <destFolder>/<keyFile>.pem
  std::string certBaseName;     // empty: the key file's name
  std::string destFolder;
  std::string subjects;         // subject alternative names, "," between them
  int keySize = 0;              // 0: the current default
  int validityDays = 3650;
  bool writePkcs12 = false;
  std::string caKeyPassword, caKeyFile, caCertFile;
  bool tlsClient = false, tlsServer = false, ca = false, codeSigning = false;
  std::string keyPassword;
  std::string email, commonName, ou, organisation, locality, country;
};
// Writes <base>.crt (then the CA's certificate), the key file and optionally
// <base>.p12; key and bundle files are owner-only. Answers the new certificate.
TX509CertificatePtr CreateSignedKeyCert(const TKeyCertRequest& request);

// ---- Signed JSON documents ---------------------------------------------------------

class IZarnSigner {
 public:
  virtual ~IZarnSigner() = default;
  virtual IPrivateKeyPtr GetSignerKey() = 0;
  virtual std::string Description() = 0;
  virtual bool CanSignCode() = 0;
  virtual std::string CertificatesAsPem() = 0;
  virtual std::string SignData(const std::string& data) = 0;
  // attributes null: every member but "signature". date 0: now. Once a first call
  // returned, several threads may sign their own documents at once.
  virtual void SignJson(Json& doc, const TStringArray* attributes = nullptr,
                        bool attributesAsText = false, TDateTime date = 0,
                        bool withCertificate = false) = 0;
};
using IZarnSignerPtr = std::shared_ptr<IZarnSigner>;

class IZarnSignatureChecker {
 public:
  virtual ~IZarnSignatureChecker() = default;
  virtual bool IsTrustedAuthority(const std::string& signedText,
                                  const IX509CertificatePtr& signerCert,
                                  const std::string& signature, TDateTime signatureDate,
                                  std::string& reason, bool ignoreValidityDates = false) = 0;
  // ignoreValidityDates reaches the signature checks and the chain check of VerifyJson;
  // a given signer certificate is trusted by the store only within its dates.
  // maxAgeSeconds 0: no age check.
  virtual bool VerifyJson(const Json& doc, std::string& reason, int64_t maxAgeSeconds = 0,
                          const TStringArray* requiredAttributes = nullptr,
                          bool ignoreValidityDates = false) = 0;
};
using IZarnSignatureCheckerPtr = std::shared_ptr<IZarnSignatureChecker>;

// The text a signature covers: the listed (else all) top-level members but
// "signature", names sorted bytewise, compact, pure ASCII. Raises EZarnException on
// invalid UTF-8 text.
std::string GetSignedJsonContent(const Json& doc, const TStringArray* attributes = nullptr);

}  // namespace zarn
