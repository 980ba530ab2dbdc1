// PEM text: the container split, a chain and a bundle of authorities (read at once,
// and kept as read by a store that then decodes them).
#include "crypto/crypto_internal.h"
#include "crypto/uzarncrypto.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarn;
  std::string text = fuzz::Text(data, size);
  return fuzz::Guarded([&] {
    TPEMFile pem;
    pem.LoadFromText(text);
    TX509CertificatesChain chain = ChainInitFromPEM(text);
    std::vector<crypto_internal::TDerCertificate> certs;
    crypto_internal::SplitCertificateBundle(text, certs);
    auto trusting = TX509Store::Create(), store = TX509Store::Create();
    trusting->AddPem(text, false, true);
    std::string reason;
    IX509CertificatePtr at;
    if (!chain.empty()) trusting->IsTrustedCertificate({chain.back()}, reason, at);
    store->AddPem(text, true, false);
    store->GetCertificates();
    LoadCertificatesFromPEMData(text);
  });
}
