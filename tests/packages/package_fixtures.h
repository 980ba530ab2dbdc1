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
// Valid from yesterday: the checker compares the signing time with the start of
// validity, and a package signed in the second the certificates were made would
// fail on rounding.
struct Pki {
  test::TempDir dir;
  Pki() {
    auto r = Sh(
        "set -e; mkdir db; : > db/index.txt; echo 01 > db/serial; "
        "printf '[ca]\\ndefault_ca = c\\n[c]\\ndatabase = db/index.txt\\nserial = db/serial\\n"
        "new_certs_dir = db\\ndefault_md = sha256\\npolicy = p\\ncopy_extensions = copy\\n"
        "unique_subject = no\\n[p]\\ncommonName = supplied\\n' > ca.cnf; "
        "from=$(date -u -d '-1 day' +%y%m%d%H%M%SZ); to=$(date -u -d '+30 days' +%y%m%d%H%M%SZ); "
        "sign() { openssl ca -batch -notext -config ca.cnf -startdate $from -enddate $to \"$@\" 2>/dev/null; }; "
        "openssl req -new -newkey rsa:2048 -nodes -keyout ca.key -out ca.csr -subj /CN=TestCA "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign 2>/dev/null; "
        "sign -selfsign -keyfile ca.key -in ca.csr -out ca.crt; "
        "for c in 'cs CodeSigner codeSigning' 'plain Plain clientAuth'; do set -- $c; "
        "openssl req -new -newkey rsa:2048 -nodes -keyout $1.key -out $1.csr -subj /CN=$2 "
        "-addext extendedKeyUsage=$3 2>/dev/null; "
        "sign -cert ca.crt -keyfile ca.key -in $1.csr -out $1.crt; done",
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
