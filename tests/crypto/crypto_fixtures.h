// Keys and certificates made once per test run with the openssl command, and a
// shell runner for cross-checks.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <vector>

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

inline std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// A CA, a leaf it signed (TLS server and client, SAN), a code-signing leaf, an
// unrelated self-signed certificate, keys plain and encrypted, and a PKCS#12.
class Pki {
 public:
  static Pki& Get() {
    static Pki pki;
    return pki;
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string Text(const std::string& name) const { return ReadFile(Path(name)); }

  // In folder dir, a new key <name>.key and <name>.crt signed by the test CA;
  // extensions as an openssl extension file text.
  void MakeLeaf(const std::string& dir, const std::string& name, const std::string& subject,
                const std::string& ext, const std::string& dates = "-days 30") {
    std::string d = Q(dir);
    WriteFile(dir + "/" + name + ".ext", ext);
    MustSh("cd " + d + " && openssl req -new -newkey rsa:2048 -nodes -keyout " + name +
           ".key -out " + name + ".csr -utf8 -subj " + Q(subject) + " && openssl x509 -req -in " +
           name + ".csr -CA " + Q(Path("ca.crt")) + " -CAkey " + Q(Path("ca.key")) +
           " -set_serial 0x" + Serial() + " " + dates + " -extfile " + name + ".ext -out " + name +
           ".crt");
  }

 private:
  // Made once a day per build folder and shared by the test processes: whoever
  // finishes first renames its folder into place.
  Pki() {
    time_t now = time(nullptr);
    char day[16];
    strftime(day, sizeof day, "%Y%m%d", gmtime(&now));
    dir_ = BinaryDir() + "/tests/crypto-pki-" + day;
    if (FileExists(dir_ + "/done")) return;
    std::string tmpl = BinaryDir() + "/tests/crypto-pki-tmp-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    std::string final = dir_;
    dir_ = buf.data();
    Generate();
    WriteFile(Path("done"), "");
    if (rename(dir_.c_str(), final.c_str()) != 0) Sh("rm -rf " + Q(dir_));
    dir_ = final;
  }
  void Generate() {
    std::string d = Q(dir_);
    MustSh("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt"
           " -subj '/C=FR/O=Test Org/CN=Test CA' -days 365 -set_serial 1"
           " -addext basicConstraints=critical,CA:TRUE"
           " -addext keyUsage=critical,keyCertSign,cRLSign,digitalSignature");
    MakeLeaf(dir_, "leaf", "/C=FR/O=Test Org/CN=leaf.example",
             "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
             "extendedKeyUsage=serverAuth,clientAuth\nsubjectAltName=DNS:leaf.example,"
             "DNS:*.leaf.example,IP:127.0.0.1\nsubjectKeyIdentifier=hash\n"
             "authorityKeyIdentifier=keyid\n");
    MakeLeaf(dir_, "code", "/CN=Code Signer/O=Caf\xC3\xA9 Org",
             "keyUsage=digitalSignature\nextendedKeyUsage=codeSigning\n"
             "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
    MakeLeaf(dir_, "enc", "/CN=No Signature Use",
             "keyUsage=keyEncipherment\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
    MustSh("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out "
           "other.crt -subj '/CN=Other Root' -days 30");
    MustSh("cd " + d + " && openssl pkcs8 -topk8 -in leaf.key -out leaf_enc.pem -passout "
           "pass:secret -v2 aes-256-cbc");
    MustSh("cd " + d + " && openssl pkcs12 -export -in leaf.crt -inkey leaf.key -certfile ca.crt "
           "-passout pass:pw -out leaf.p12");
  }
  std::string Serial() {
    static int n = 0x1000 + static_cast<int>(getpid() % 4096) * 64;
    return std::to_string(++n);
  }
  std::string dir_;
};

}  // namespace zarn::test
