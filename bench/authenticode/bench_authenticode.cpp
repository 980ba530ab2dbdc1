// Checks the Authenticode signature of each file named on the command line and
// prints the code, the signer and the thumbprint; exit status 0 when all verify.
#include <cstdio>
#include <string>

#include "crypto/authenticode.h"

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::string name, thumbprint;
    uint64_t code = zarn::CheckExeSigningCertificate(argv[i], name, thumbprint);
    std::printf("%s: %s %s %s\n", argv[i], code ? zarn::WinErrorCodeText(code).c_str() : "OK", name.c_str(),
                thumbprint.c_str());
    if (code) status = 1;
  }
  return status;
}
