// PEM text: the container split, a chain and a bundle of authorities.
#include "crypto/uzarncrypto.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarn;
  std::string text = fuzz::Text(data, size);
  return fuzz::Guarded([&] {
    TPEMFile pem;
    pem.LoadFromText(text);
    ChainInitFromPEM(text);
    LoadCertificatesFromPEMData(text);
  });
}
