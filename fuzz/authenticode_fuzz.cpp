// Windows executables: the Authenticode check of the input as a file.
#include <fstream>

#include "crypto/authenticode.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarn;
  std::string path = fuzz::ScratchFolder() + "/fuzz.exe";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  return fuzz::Guarded([&] {
    std::string signer, thumbprint;
    CheckExeSigningCertificate(path, signer, thumbprint);
  });
}
