/*
 * Has CreateSignedKeyCert write keys and certificates into temporary folders, then checks them by
 * reading the files back through the library and by asking the openssl command. A self-signed CA
 * comes first, and its ca.crt and ca.pem then act as the signing pair for another request in the
 * same folder. The default RSA key size is process-wide, so the test that changes it puts 2048
 * back. Requests with a bad CA must raise before the destination folder appears.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "crypto/uzarncrypto.h"
#include "tests/crypto/crypto_fixtures.h"

namespace zarn {
namespace {

using test::MustSh;
using test::Pki;
using test::Q;

TKeyCertRequest CaRequest(const std::string& dir) {
  TKeyCertRequest r;
  r.keyFile = "ca";
  r.destFolder = dir;
  r.commonName = "Generated CA";
  r.organisation = "Org";
  r.country = "FR";
  r.ca = true;
  r.keyPassword = "capw";
  r.validityDays = 30;
  return r;
}

TEST(KeyGeneration, CaSignedCertificateWithUsagesAndPkcs12) {
  test::TempDir d;
  auto ca = CreateSignedKeyCert(CaRequest(d.path()));
  EXPECT_TRUE(ca->IsCA());
  EXPECT_TRUE(ca->IsSelfSigned());
  EXPECT_EQ(ca->GetFileName(), d / "ca.crt");

  TKeyCertRequest r;
  r.keyFile = "new";
  r.destFolder = d.path();
  r.commonName = "new.example";
  r.subjects = "new.example, 10.1.2.3";
  r.email = "admin@example.org";
  r.caCertFile = d / "ca.crt";
  r.caKeyFile = d / "ca.pem";
  r.caKeyPassword = "capw";
  r.tlsServer = r.codeSigning = true;
  r.keyPassword = "pw";
  r.writePkcs12 = true;
  auto cert = CreateSignedKeyCert(r);
  EXPECT_EQ(cert->GetIssuerCN(), "Generated CA");
  EXPECT_FALSE(cert->IsSelfSigned());

  std::string dir = Q(d.path());
  EXPECT_EQ(MustSh("cd " + dir + " && openssl verify -CAfile ca.crt new.crt"), "new.crt: OK\n");
  std::string ext = MustSh("cd " + dir + " && openssl x509 -in new.crt -noout -ext "
                           "keyUsage,extendedKeyUsage,basicConstraints,subjectAltName,"
                           "authorityKeyIdentifier");
  for (std::string want :
       {"X509v3 Key Usage: critical", "Digital Signature, Non Repudiation, Data Encipherment, Certificate Sign",
        "Code Signing, TLS Web Server Authentication", "X509v3 Basic Constraints: critical",
        "CA:FALSE", "DNS:new.example, IP Address:10.1.2.3", "X509v3 Authority Key Identifier"})
    EXPECT_NE(ext.find(want), std::string::npos) << want << "\n" << ext;
  EXPECT_EQ(cert->GetAuthorityKeyId(), ca->GetSubjectKeyId());
  std::string caExt = MustSh("cd " + dir + " && openssl x509 -in ca.crt -noout -ext keyUsage,basicConstraints");
  // The text runs from the header to the line end, so an additional usage would fail here, whereas
  // the loop above accepts a line that merely contains the wanted words.
  EXPECT_NE(caExt.find("X509v3 Key Usage: critical\n    Digital Signature, Non Repudiation, Data "
                       "Encipherment, Certificate Sign, CRL Sign\n"), std::string::npos) << caExt;
  EXPECT_NE(caExt.find("X509v3 Basic Constraints: critical\n    CA:TRUE\n"), std::string::npos) << caExt;

  // The -info text goes to stderr; MustSh still returns it because Sh joins both streams.
  std::string info = MustSh("cd " + dir + " && openssl pkcs12 -in new.p12 -info -noout -passin pass:pw");
  EXPECT_NE(info.find("pbeWithSHA1And3-KeyTripleDES-CBC"), std::string::npos) << info;
  EXPECT_NE(info.find("MAC: sha1, Iteration 2048"), std::string::npos) << info;
  // stat prints one line per file in argument order, so the key and the PKCS#12 must both be
  // readable and writable by the owner alone.
  EXPECT_EQ(MustSh("cd " + dir + " && stat -c %a new.pem new.p12"), "600\n600\n");
  EXPECT_EQ(LoadCertificatesFromPKCS12(test::ReadFile(d / "new.p12"), "pw").size(), 2u);

  // The certificate file holds the new certificate, then the CA's.
  auto chain = LoadCertificatesFromPEMFile(d / "new.crt");
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0]->GetFingerprint(), cert->GetFingerprint());
  EXPECT_EQ(chain[1]->GetFingerprint(), ca->GetFingerprint());
  // The encrypted key opens with its password and matches.
  auto key = TRSAPrivateKey::CreateFromFile(d / "new.pem", "pw");
  EXPECT_TRUE(key->MatchesCertificate(cert));
  // 40 characters are "serial=" (7), 32 hexadecimal digits and the newline, which makes a serial
  // number of 16 bytes.
  EXPECT_EQ(MustSh("openssl x509 -in " + Q(d / "new.crt") + " -noout -serial").size(), 40u);

  // The key-identifier walk of the store finds the generated CA.
  auto store = TX509Store::Create();
  // One call brings in both certificates because new.crt holds the chain; the lookup then has to
  // return the leaf and its issuer.
  store->AddPemFromFile(d / "new.crt", false, false);
  EXPECT_EQ(store->GetCertificatesChainFromFingerprint(cert->GetFingerprint()).size(), 2u);
}

TEST(KeyGeneration, KeyFileNamesAndSizes) {
  test::TempDir d;
  TKeyCertRequest r;
  r.keyFile = "bare";
  // This folder does not exist yet; the call has to create it.
  r.destFolder = d / "out";
  r.commonName = "Bare";
  r.keySize = 1024;  // not an accepted size: the default stays
  CreateSignedKeyCert(r);
  EXPECT_TRUE(test::FileExists(d / "out/bare.pem"));
  EXPECT_TRUE(test::FileExists(d / "out/bare.crt"));
  EXPECT_NE(MustSh("openssl rsa -in " + Q(d / "out/bare.pem") + " -noout -text").find("2048 bit"),
            std::string::npos);
  EXPECT_EQ(DefaultRsaKeySize(), 2048);

  // A keyFile with a path is used as it stands, extension included, while the certificate still
  // goes to destFolder under certBaseName.
  r.keyFile = d / "keys/given.key";
  std::filesystem::create_directories(d / "keys");
  r.certBaseName = "named";
  CreateSignedKeyCert(r);
  EXPECT_TRUE(test::FileExists(d / "keys/given.key"));
  EXPECT_TRUE(test::FileExists(d / "out/named.crt"));
  EXPECT_FALSE(test::FileExists(d / "out/named.p12"));

  SetDefaultRsaKeySize(3072);
  EXPECT_EQ(DefaultRsaKeySize(), 3072);
  // A refused size keeps the value set last, here 3072, and does not fall back to the initial
  // 2048.
  SetDefaultRsaKeySize(1000);
  EXPECT_EQ(DefaultRsaKeySize(), 3072);
  // The setting outlives the test, and the expectation of 2048 above would fail if the test ran
  // again in this process.
  SetDefaultRsaKeySize(2048);
}

TEST(KeyGeneration, CaChecksRaiseBeforeWriting) {
  test::TempDir d;
  CreateSignedKeyCert(CaRequest(d.path()));
  // badPassword tells whether the exception must be an EZarnBadKeyPassword; the other rows must
  // raise an EZarnException that is not of that type.
  struct Row {
    std::string caCert, caKey, caPassword, message;
    bool badPassword;
  } rows[] = {
      {d / "none.crt", "", "", "CA Certificate " + d / "none.crt" + " does not exist", false},
      {Pki::Get().Path("leaf.crt"), Pki::Get().Path("leaf.key"), "",
       "The certificate " + Pki::Get().Path("leaf.crt") + " is not flagged for Certificate Authority usage.",
       false},
      {d / "ca.crt", d / "none.pem", "", "CA private key " + d / "none.pem" + " does not exist", false},
      {d / "ca.crt", "", "", "Missing CA private key for certificate " + d / "ca.crt", false},
      {d / "ca.crt", d / "ca.pem", "wrong", "Can't decrypt private key with given password", true},
  };
  for (const auto& row : rows) {
    TKeyCertRequest r;
    r.keyFile = "x";
    r.destFolder = d / "x";
    r.commonName = "X";
    r.caCertFile = row.caCert;
    r.caKeyFile = row.caKey;
    r.caKeyPassword = row.caPassword;
    try {
      CreateSignedKeyCert(r);
      // ADD_FAILURE does not leave the function, so the remaining rows still run.
      ADD_FAILURE() << row.message;
    } catch (const EZarnException& e) {
      EXPECT_EQ(e.what(), row.message);
      EXPECT_EQ(dynamic_cast<const EZarnBadKeyPassword*>(&e) != nullptr, row.badPassword);
    }
    // The destination folder was never made beforehand, so its absence shows that the CA was
    // checked before anything was written.
    EXPECT_FALSE(std::filesystem::exists(d / "x"));
  }
}

}  // namespace
}  // namespace zarn
