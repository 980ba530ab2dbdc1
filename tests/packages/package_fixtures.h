// Test CA, signers and checker for the package tests, all made with the openssl
// command and plain OpenSSL calls, so they do not lean on the code under test.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>

#include "crypto/openssl_util.h"
#include "crypto/uzarncrypto.h"
#include "core/names_dates.h"
#include "tests/support/test_support.h"

namespace zarn::pkgtest {

// Stand-in for the signed-content form of the crypto layer: listed members, names sorted.
inline std::string SignedContent(const Json& doc, const TStringArray* attrs) {
  TStringArray names = *attrs;
  std::sort(names.begin(), names.end());
  Json o = Json::object();
  for (const auto& n : names)
    if (doc.contains(n) && n != "signature") o[n] = doc[n];
  return o.dump();
}

inline test::ProcessResult Sh(const std::string& script, const std::string& cwd = "") {
  return test::RunProgram({"/bin/sh", "-c", script}, {{"PATH", "/usr/bin:/bin"}}, "", cwd);
}

// ca.crt/ca.key, cs.crt/cs.key (code signing), plain.crt/plain.key (no code signing).
struct Pki {
  test::TempDir dir;
  Pki() {
    auto r = Sh(
        "set -e; "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -subj /CN=TestCA -days 30 "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign 2>/dev/null; "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout cs.key -out cs.crt -subj /CN=CodeSigner -days 30 "
        "-CA ca.crt -CAkey ca.key -addext extendedKeyUsage=codeSigning 2>/dev/null; "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout plain.key -out plain.crt -subj /CN=Plain -days 30 "
        "-CA ca.crt -CAkey ca.key -addext extendedKeyUsage=clientAuth 2>/dev/null",
        dir.path());
    if (r.status != 0) throw std::runtime_error("openssl: " + r.err);
  }
  std::string operator/(const std::string& f) const { return dir / f; }
};

inline EVP_PKEY* ReadKey(const std::string& file) {
  FILE* f = fopen(file.c_str(), "r");
  EVP_PKEY* k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  return k;
}

inline std::string SignSha256(EVP_PKEY* key, const std::string& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return sig;
}

inline bool VerifySha256(EVP_PKEY* key, const std::string& data, const std::string& sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  int ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(ctx);
  return ok == 1;
}

class TestSigner : public IZarnSigner {
 public:
  TestSigner(const std::string& certFile, const std::string& keyFile)
      : pem_(test::ReadFile(certFile)), key_(ReadKey(keyFile)) {
    cert_ = LoadCertificatesFromPEMData(pem_).at(0);
  }
  ~TestSigner() override { EVP_PKEY_free(key_); }
  IPrivateKeyPtr GetSignerKey() override { return nullptr; }
  std::string Description() override { return cert_->GetSubjectCN(); }
  bool CanSignCode() override { return cert_->IsCodeSigning(); }
  std::string CertificatesAsPem() override { return pem_; }
  std::string SignData(const std::string& data) override { return SignSha256(key_, data); }
  void SignJson(Json& doc, const TStringArray* attributes, bool attributesAsText, TDateTime date,
                bool) override {
    doc["signature_date"] = DateTimeToIsoStr(date, false, false, true);
    doc["signer"] = cert_->GetSubjectCN();
    doc["signer_fingerprint"] = cert_->GetFingerprint(hkSha256);
    doc["signed_attributes"] = StrJoin(",", *attributes);
    (void)attributesAsText;
    doc["signature"] = ossl::Base64Encode(SignSha256(key_, SignedContent(doc, attributes)));
  }

 private:
  std::string pem_;
  EVP_PKEY* key_;
  IX509CertificatePtr cert_;
};

// Trusts certificates issued by one CA; control signatures by known signers.
class TestChecker : public IZarnSignatureChecker {
 public:
  TestChecker(const std::string& caFile, TX509CertificatesChain signers)
      : ca_(LoadCertificatesFromPEMData(test::ReadFile(caFile)).at(0)), signers_(std::move(signers)) {}
  bool IsTrustedAuthority(const std::string& text, const IX509CertificatePtr& cert, const std::string& sig,
                          TDateTime, std::string& reason, bool) override {
    if (X509_verify(cert->GetX509(), X509_get0_pubkey(ca_->GetX509())) != 1) {
      reason = "not issued by the test CA";
      return false;
    }
    if (!VerifySha256(X509_get0_pubkey(cert->GetX509()), text, sig)) {
      reason = "bad signature";
      return false;
    }
    return true;
  }
  bool VerifyJson(const Json& doc, std::string& reason, int64_t, const TStringArray*, bool) override {
    std::string fp = doc.value("signer_fingerprint", "");
    for (auto& c : signers_) {
      if (c->GetFingerprint(hkSha256) != fp) continue;
      TStringArray attrs = StrSplit(doc.value("signed_attributes", ""), ",");
      std::string sig;
      ossl::Base64Decode(doc.value("signature", ""), sig);
      if (VerifySha256(X509_get0_pubkey(c->GetX509()), SignedContent(doc, &attrs), sig)) return true;
      reason = "bad control signature";
      return false;
    }
    reason = "unknown signer";
    return false;
  }

 private:
  IX509CertificatePtr ca_;
  TX509CertificatesChain signers_;
};

}  // namespace zarn::pkgtest
