// Test CA (made with the openssl command), and the project's signer and checker over it.
#pragma once

#include <string>

#include "crypto/uzarncrypto.h"
#include "crypto/uzarnsigner.h"
#include "tests/support/test_support.h"

namespace zarn::pkgtest {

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

// The project's signer over a PEM key and certificate.
class TestSigner : public TZarnSigner {
 public:
  TestSigner(const std::string& certFile, const std::string& keyFile)
      : TZarnSigner(TRSAPrivateKey::CreateFromFile(keyFile), LoadCertificatesFromPEMData(test::ReadFile(certFile))) {}
};

// The project's checker: trusts one CA; the signers' certificates are known (untrusted),
// so control signatures find their chain by fingerprint.
class TestChecker : public TZarnSignatureChecker {
 public:
  TestChecker(const std::string& caFile, const TX509CertificatesChain& signers)
      : TZarnSignatureChecker(TX509Store::Create()) {
    Store()->AddPemFromFile(caFile, true, true);
    for (const auto& c : signers) Store()->AddCertificate(c, false);
  }
};

}  // namespace zarn::pkgtest
