// Signed JSON documents: TZarnSigner adds signature_date, signer, signer_fingerprint,
// signer_certificate, signed_attributes and signature to a document with a key and
// its certificate chain; TZarnSignatureChecker verifies them against a trust store.
// Both build the signed text with GetSignedJsonContent (crypto/uzarncrypto.h).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "crypto/uzarncrypto.h"

namespace zarn {

class TZarnSigner : public IZarnSigner {
 public:
  // With an empty chain, the certificate held by the key object (PKCS#12) is used.
  static std::shared_ptr<TZarnSigner> Create(IPrivateKeyPtr key, TX509CertificatesChain chain = {});
  TZarnSigner(IPrivateKeyPtr key, TX509CertificatesChain chain)
      : key_(std::move(key)), chain_(std::move(chain)) {}

  IPrivateKeyPtr GetSignerKey() override { return key_; }
  std::string Description() override;
  bool CanSignCode() override;
  std::string CertificatesAsPem() override { return ChainAsPem(chain_); }
  std::string SignData(const std::string& data) override;
  void SignJson(Json& doc, const TStringArray* attributes = nullptr, bool attributesAsText = false,
                TDateTime date = 0, bool withCertificate = false) override;

 private:
  IPrivateKeyPtr key_;
  TX509CertificatesChain chain_;
};

class TZarnSignatureChecker : public IZarnSignatureChecker {
 public:
  static std::shared_ptr<TZarnSignatureChecker> Create(IX509StorePtr store = nullptr) {
    return std::make_shared<TZarnSignatureChecker>(std::move(store));
  }
  // Trusts only the first certificate of the text.
  static std::shared_ptr<TZarnSignatureChecker> CreateFromPEM(const std::string& pem);
  explicit TZarnSignatureChecker(IX509StorePtr store) : store_(std::move(store)) {}

  IX509StorePtr Store();
  bool IsTrustedAuthority(const std::string& signedText, const IX509CertificatePtr& signerCert,
                          const std::string& signature, TDateTime signatureDate,
                          std::string& reason, bool ignoreValidityDates = false) override;
  bool VerifyJson(const Json& doc, std::string& reason, int64_t maxAgeSeconds = 0,
                  const TStringArray* requiredAttributes = nullptr,
                  bool ignoreValidityDates = false) override;

 private:
  // IsTrustedAuthority without a signer certificate, for the signer named `signer`
  // (a CN): its trusted certificates first, the one that verified last before them.
  bool IsTrustedAuthorityOf(const std::string& signer, const std::string& signedText,
                            const std::string& signature, TDateTime signatureDate, std::string& reason,
                            bool ignoreValidityDates);

  std::mutex storeLock_;  // the store is made on first use, by any thread
  IX509StorePtr store_;
  struct Authority {
    IX509CertificatePtr cert;
    std::string reason;
  };
  std::mutex authoritiesLock_;
  std::map<std::string, Authority> authorities_;  // by signer
};

// signature_date text: "YYYY-MM-DDTHH:MM:SS.000000" of a UTC TDateTime.
std::string SignatureDateText(TDateTime date);
// Reads an ISO date-time as UTC; 0 when unreadable.
TDateTime ParseSignatureDate(const std::string& text);

}  // namespace zarn
