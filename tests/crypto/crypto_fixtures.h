// Keys and certificates made once per test run with the openssl command, and a
// shell runner for cross-checks.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <sys/wait.h>

#include "crypto/uzarncrypto.h"
#include "tests/support/test_support.h"

namespace zarn::test {

struct ShellResult {
  int status = -1;
  std::string out;  // stdout and stderr
};

inline ShellResult Sh(const std::string& cmd) {
  ShellResult r;
  FILE* p = popen(("(unset OPENSSL_CONF; " + cmd + ") 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
  return r;
}

inline std::string MustSh(const std::string& cmd) {
  ShellResult r = Sh(cmd);
  if (r.status != 0) ADD_FAILURE() << cmd << "\n" << r.out;
  return r.out;
}

inline std::string Q(const std::string& s) { return "'" + s + "'"; }

// A CA, a leaf it signed (TLS server and client, SAN), a code-signing leaf, an
// unrelated self-signed certificate, keys plain and encrypted, and a PKCS#12.
class Pki {
 public:
  static Pki& Get() {
    static Pki pki;
    return pki;
  }
  std::string Path(const std::string& name) const { return dir_ / name; }
  std::string Text(const std::string& name) const { return ReadFile(Path(name)); }

  // Signs a CSR of a new key with the test CA; extensions as an openssl ext text.
  void MakeLeaf(const std::string& name, const std::string& subject, const std::string& ext,
                const std::string& caName = "ca", const std::string& dates = "-days 30") {
    std::string d = Q(dir_.path());
    WriteFile(Path(name + ".ext"), ext);
    MustSh("cd " + d + " && openssl req -new -newkey rsa:2048 -nodes -keyout " + name +
           ".key -out " + name + ".csr -utf8 -subj " + Q(subject) + " && openssl x509 -req -in " + name +
           ".csr -CA " + caName + ".crt -CAkey " + caName + ".key -set_serial 0x" + Serial() +
           " " + dates + " -extfile " + name + ".ext -out " + name + ".crt");
  }

 private:
  Pki() {
    std::string d = Q(dir_.path());
    WriteFile(Path("ca.ext"),
              "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign,"
              "digitalSignature\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
    MustSh("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt"
           " -subj '/C=FR/O=Test Org/CN=Test CA' -days 365 -set_serial 1"
           " -addext basicConstraints=critical,CA:TRUE"
           " -addext keyUsage=critical,keyCertSign,cRLSign,digitalSignature");
    MakeLeaf("leaf", "/C=FR/O=Test Org/CN=leaf.example",
             "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
             "extendedKeyUsage=serverAuth,clientAuth\nsubjectAltName=DNS:leaf.example,"
             "DNS:*.leaf.example,IP:127.0.0.1\nsubjectKeyIdentifier=hash\n"
             "authorityKeyIdentifier=keyid\n");
    MakeLeaf("code", "/CN=Code Signer/O=Caf\xC3\xA9 Org",
             "keyUsage=digitalSignature\nextendedKeyUsage=codeSigning\n"
             "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
    MakeLeaf("enc", "/CN=No Signature Use",
             "keyUsage=keyEncipherment\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
    MustSh("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out "
           "other.crt -subj '/CN=Other Root' -days 30");
    MustSh("cd " + d + " && openssl pkcs8 -topk8 -in leaf.key -out leaf_enc.pem -passout "
           "pass:secret -v2 aes-256-cbc");
    MustSh("cd " + d + " && openssl pkcs12 -export -in leaf.crt -inkey leaf.key -certfile ca.crt "
           "-passout pass:pw -out leaf.p12");
  }
  std::string Serial() {
    static int n = 0x1000;
    return std::to_string(++n);
  }
  TempDir dir_;
};

}  // namespace zarn::test
