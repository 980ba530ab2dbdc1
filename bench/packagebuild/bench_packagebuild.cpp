// Driver of the package benchmark: one step per run, so `time -v` sees each alone.
//   sign-build <sources> <outdir> <cert.pem> <key.pem> [threads]
//   check <archive> <target> <ca.pem>
//   manifest <sources>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "core/names_dates.h"
#include "crypto/openssl_util.h"
#include "packages/uzarnpackage.h"

using namespace zarn;

namespace {

// Stand-in for the signed-content form of the crypto layer: listed members, names sorted.
std::string SignedContent(const Json& doc, const TStringArray* attrs) {
  TStringArray names = *attrs;
  std::sort(names.begin(), names.end());
  Json o = Json::object();
  for (const auto& n : names)
    if (doc.contains(n) && n != "signature") o[n] = doc[n];
  return o.dump();
}

std::string Slurp(const std::string& f) {
  std::ifstream in(f, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string Sign(EVP_PKEY* key, const std::string& data) {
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

class BenchSigner : public IZarnSigner {
 public:
  BenchSigner(const std::string& cert, const std::string& key) : pem_(Slurp(cert)) {
    FILE* f = fopen(key.c_str(), "r");
    key_ = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    cert_ = LoadCertificatesFromPEMData(pem_).at(0);
  }
  IPrivateKeyPtr GetSignerKey() override { return nullptr; }
  std::string Description() override { return cert_->GetSubjectCN(); }
  bool CanSignCode() override { return cert_->IsCodeSigning(); }
  std::string CertificatesAsPem() override { return pem_; }
  std::string SignData(const std::string& d) override { return Sign(key_, d); }
  void SignJson(Json& doc, const TStringArray* attrs, bool, TDateTime date, bool) override {
    doc["signature_date"] = DateTimeToIsoStr(date, false, false, true);
    doc["signer"] = cert_->GetSubjectCN();
    doc["signer_fingerprint"] = cert_->GetFingerprint(hkSha256);
    doc["signed_attributes"] = StrJoin(",", *attrs);
    doc["signature"] = ossl::Base64Encode(Sign(key_, SignedContent(doc, attrs)));
  }

 private:
  std::string pem_;
  EVP_PKEY* key_ = nullptr;
  IX509CertificatePtr cert_;
};

class BenchChecker : public IZarnSignatureChecker {
 public:
  explicit BenchChecker(const std::string& ca) : ca_(LoadCertificatesFromPEMData(Slurp(ca)).at(0)) {}
  bool IsTrustedAuthority(const std::string& text, const IX509CertificatePtr& cert, const std::string& sig,
                          TDateTime, std::string& reason, bool) override {
    if (X509_verify(cert->GetX509(), X509_get0_pubkey(ca_->GetX509())) != 1) return reason = "untrusted", false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(cert->GetX509()));
    int ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                              reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EVP_MD_CTX_free(ctx);
    if (ok != 1) reason = "bad signature";
    return ok == 1;
  }
  bool VerifyJson(const Json&, std::string&, int64_t, const TStringArray*, bool) override { return true; }

 private:
  IX509CertificatePtr ca_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  auto t0 = std::chrono::steady_clock::now();
  try {
    if (mode == "sign-build" && argc >= 6) {
      auto p = TZarnPackage::CreateFromPath(argv[2]);
      BenchSigner signer(argv[4], argv[5]);
      p->SignPackage(signer);
      p->BuildPackage(argv[3]);
      std::cout << p->GetLocalPath() << "\n";
    } else if (mode == "check" && argc >= 5) {
      auto p = TZarnPackage::CreateFromPath(argv[2]);
      BenchChecker checker(argv[4]);
      p->UnzipPackage(argv[3], &checker);
    } else if (mode == "manifest") {
      auto p = TZarnPackage::Create("bench", "1", "base");
      p->SetSourcesPath(argv[2]);
      Json m = Json::array();
      p->BuildManifest(m, nullptr, {}, {});
      std::cout << m.size() << " entries\n";
    } else {
      return 2;
    }
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  std::cerr << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() << "\n";
  return 0;
}
