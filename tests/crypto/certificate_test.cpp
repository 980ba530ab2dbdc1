#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "crypto/uzarncrypto.h"
#include "tests/crypto/crypto_fixtures.h"

namespace zarn {
namespace {

using test::MustSh;
using test::Pki;
using test::Q;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Text after "key=" of an `openssl x509 -noout -<opt>` line.
std::string X509Field(const std::string& file, const std::string& opts) {
  std::string out = Trim(MustSh("openssl x509 -in " + Q(file) + " -noout " + opts));
  auto eq = out.find('=');
  return eq == std::string::npos ? out : out.substr(eq + 1);
}

TEST(OpenSSLLoading, SetsConfigFromBaseFolderAndAnswersRealLibraries) {
  test::TempDir base, libs;
  setenv("ZARN_LIBCRYPTO_BASE_DIR", libs.path().c_str(), 1);
  TStringArray paths = LoadOpenSSLLibraries(base.path());
  EXPECT_EQ(std::getenv("OPENSSL_CONF"), base / "openssl.cnf");
  EXPECT_EQ(OpenSSLLibraryFolder(base.path()), libs.path());
  unsetenv("ZARN_LIBCRYPTO_BASE_DIR");
  EXPECT_EQ(OpenSSLLibraryFolder(base.path()), base / "DLLs");
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_NE(paths[0].find("libcrypto.so.3"), std::string::npos) << paths[0];
  EXPECT_NE(paths[1].find("libssl.so.3"), std::string::npos) << paths[1];
  EXPECT_TRUE(std::filesystem::exists(paths[0]));
}

TEST(VerifyCertText, ReadsTrueFalseAndBundleNames) {
  struct Row {
    std::string text;
    bool isTrue, isFalse;
  } rows[] = {{"", true, false},      {"1", true, false},     {"TRUE", true, false},
              {"true", true, false},  {"0", false, true},     {"False", false, true},
              {"yes", false, false},  {"/etc/ca.pem", false, false}, {" 1", false, false}};
  for (const auto& r : rows) {
    EXPECT_EQ(IsTrueText(r.text), r.isTrue) << r.text;
    EXPECT_EQ(IsFalseText(r.text), r.isFalse) << r.text;
  }
}

TEST(TextToLines, StopsAtFirstEmptyLine) {
  EXPECT_EQ(TextToLines("a\r\nb\r\n\r\nc"), (TStringArray{"a", "b"}));
  EXPECT_EQ(TextToLines("a\nb\rc\n"), (TStringArray{"a", "b", "c"}));
  EXPECT_TRUE(TextToLines("").empty());
}

TEST(PEMFile, SplitsCertificatesAndRsaKeyIgnoringOtherBlocks) {
  std::string cert = Trim(Pki::Get().Text("leaf.crt"));
  std::string rsa = "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----";
  std::string pkcs8 = "-----BEGIN PRIVATE KEY-----\nBBBB\n-----END PRIVATE KEY-----";
  TPEMFile pem;
  pem.LoadFromText(cert + "\n" + pkcs8 + "\n" + rsa + "\n" + cert + "\n");
  EXPECT_EQ(pem.Count(), 2);
  EXPECT_EQ(pem.Certificate(0), cert);
  EXPECT_EQ(pem.PrivateKey, rsa);

  // A block without its end takes the rest of the text.
  pem.LoadFromText("x\n-----BEGIN CERTIFICATE-----\nAAAA\n");
  ASSERT_EQ(pem.Count(), 1);
  EXPECT_EQ(pem.Certificate(0), "-----BEGIN CERTIFICATE-----\nAAAA\n");
}

TEST(PEMFile, EndLineBeforeBeginStillEnds) {
  test::TempDir dir;
  std::string odd = dir / "odd.pem";
  MustSh("{ echo '-----END CERTIFICATE-----'; cat " + Q(Pki::Get().Path("leaf.crt")) + "; } > " +
         Q(odd));
  auto start = std::chrono::steady_clock::now();
  auto certs = LoadCertificatesFromPEMFile(odd);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(certs[0]->GetSubjectCN(), "leaf.example");
  EXPECT_EQ(certs[0]->GetFileName(), odd);
}

TEST(PEMFile, RefusesFilesAboveSixteenMebibytes) {
  test::TempDir dir;
  std::string big = dir / "big.pem";
  MustSh("cp " + Q(Pki::Get().Path("leaf.crt")) + " " + Q(big) + " && truncate -s 16777216 " +
         Q(big));
  TPEMFile pem;
  pem.LoadFromFile(big);
  EXPECT_EQ(pem.Count(), 1);
  MustSh("truncate -s 16777217 " + Q(big));
  try {
    pem.LoadFromFile(big);
    FAIL();
  } catch (const EPEMFile& e) {
    EXPECT_EQ(e.what(), "File too large: " + big +
                            " holds 16777217 bytes, more than the 16777216 a PEM file may hold");
  }
}

TEST(PEMFile, BundleOfManyCertificatesIsReadInLinearTime) {
  std::string cert = Pki::Get().Text("leaf.crt");
  std::string bundle;
  for (int i = 0; i < 10000; ++i) bundle += cert;
  bundle += "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n";
  TPEMFile pem;
  pem.LoadFromText(bundle);
  EXPECT_EQ(pem.Count(), 10000);
  EXPECT_EQ(pem.PrivateKey, "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----");
  // A chain holds at most 64: past it, no certificate is decoded.
  try {
    LoadCertificatesFromPEMData(bundle);
    ADD_FAILURE();
  } catch (const EPEMFile& e) {
    EXPECT_STREQ(e.what(),
                 "Unable to load certificates from supplied data: 10000 certificates, more than "
                 "the 64 a chain may hold.");
  }
  std::string chain;
  for (int i = 0; i < 64; ++i) chain += cert;
  EXPECT_EQ(LoadCertificatesFromPEMData(chain).size(), 64u);
}

TEST(PEMFile, DamagedCertificateBlockNamesTheFileNotAPassword) {
  test::TempDir dir;
  std::string bad = dir / "bad.pem";
  test::WriteFile(bad, Pki::Get().Text("leaf.crt") +
                           "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  try {
    LoadCertificatesFromPEMFile(bad);
    ADD_FAILURE();
  } catch (const EPEMFile& e) {
    EXPECT_EQ(e.what(),
              "Unable to read certificate data: the CERTIFICATE block is not a valid certificate "
              "(certificate 2 of " + bad + ")");
  }
}

TEST(LoadCertificatesFromPEMData, RequiresPemText) {
  EXPECT_THROW(
      {
        try {
          LoadCertificatesFromPEMData("hello");
        } catch (const EPEMFile& e) {
          EXPECT_STREQ(e.what(), "Unable to load certificates from supplied data. Not PEM data.");
          throw;
        }
      },
      EPEMFile);
  EXPECT_TRUE(LoadCertificatesFromPEMData("-----BEGIN X-----\n-----END X-----\n").empty());
  auto certs = LoadCertificatesFromPEMData(Pki::Get().Text("leaf.crt") + Pki::Get().Text("ca.crt"));
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(certs[1]->GetSubjectCN(), "Test CA");
}

TEST(X509Certificate, GettersAgreeWithOpensslX509) {
  for (std::string name : {"leaf", "ca", "code"}) {
    SCOPED_TRACE(name);
    std::string file = Pki::Get().Path(name + ".crt");
    auto cert = TX509Certificate::CreateFromFile(file);
    EXPECT_EQ(cert->GetFileName(), file);
    EXPECT_EQ(cert->GetSerialNumber(), X509Field(file, "-serial"));
    std::string fp = X509Field(file, "-fingerprint -sha256"), fp1 = X509Field(file, "-fingerprint -sha1");
    auto plain = [](std::string s) {
      std::string o;
      for (char c : s)
        if (c != ':') o += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return o;
    };
    EXPECT_EQ(cert->GetFingerprint(hkSha256), plain(fp));
    EXPECT_EQ(cert->GetFingerprint(hkSha1), plain(fp1));
    EXPECT_EQ(cert->GetFingerprint(hkSha256).size(), 64u);
    EXPECT_EQ(cert->GetSubjectDN(), X509Field(file, "-subject -nameopt RFC2253"));
    EXPECT_EQ(cert->GetIssuerDN(), X509Field(file, "-issuer -nameopt RFC2253"));
    EXPECT_EQ(cert->GetIssuerName(),
              X509Field(file, "-issuer -nameopt RFC2253,-esc_msb"));
    std::string ski = Trim(MustSh("openssl x509 -in " + Q(file) +
                                  " -noout -ext subjectKeyIdentifier | sed -n 2p"));
    EXPECT_EQ(cert->GetSubjectKeyId(), ski.substr(ski.find_first_not_of(' ')));
    auto unixOf = [&](const std::string& opt) {
      return std::stod(Trim(MustSh("date -u -d \"$(openssl x509 -in " + Q(file) + " -noout " +
                                   opt + " | cut -d= -f2)\" +%s")));
    };
    EXPECT_NEAR((cert->GetNotAfter() - 25569.0) * 86400.0, unixOf("-enddate"), 0.5);
    EXPECT_NEAR((cert->GetNotBefore() - 25569.0) * 86400.0, unixOf("-startdate"), 0.5);
    EXPECT_TRUE(cert->IsValidNow());
  }
  auto leaf = TX509Certificate::CreateFromFile(Pki::Get().Path("leaf.crt"));
  EXPECT_EQ(leaf->GetSubjectAltNames(), "DNS:leaf.example, DNS:*.leaf.example, IP Address:127.0.0.1");
  EXPECT_EQ(leaf->GetSubjectOneLine(), "/C=FR/O=Test Org/CN=leaf.example");
  EXPECT_EQ(leaf->GetIssuerOneLine(), "/C=FR/O=Test Org/CN=Test CA");
  EXPECT_EQ(leaf->GetIssuerCN(), "Test CA");
  EXPECT_EQ(leaf->GetSubjectO(), "Test Org");
  EXPECT_EQ(leaf->GetSubject(), leaf->GetSubjectDN());
  auto ca = TX509Certificate::CreateFromFile(Pki::Get().Path("ca.crt"));
  EXPECT_EQ(leaf->GetAuthorityKeyId(), ca->GetSubjectKeyId());
  // UTF-8 kept by GetIssuerName, escaped by the DN form.
  auto code = TX509Certificate::CreateFromFile(Pki::Get().Path("code.crt"));
  EXPECT_EQ(code->GetSubjectO(), "Caf\xC3\xA9 Org");
  EXPECT_NE(code->GetSubjectDN().find("Caf\\C3\\A9 Org"), std::string::npos) << code->GetSubjectDN();
}

TEST(X509Certificate, UsagesAndSelfSigned) {
  struct Row {
    std::string name;
    bool ca, code, server, client, self;
  } rows[] = {{"ca", true, false, false, false, true},
              {"leaf", false, false, true, true, false},
              {"code", false, true, false, false, false},
              {"other", true, false, false, false, true}};
  for (const auto& r : rows) {
    auto c = TX509Certificate::CreateFromFile(Pki::Get().Path(r.name + ".crt"));
    EXPECT_EQ(c->IsCA(), r.ca) << r.name;
    EXPECT_EQ(c->IsCodeSigning(), r.code) << r.name;
    EXPECT_EQ(c->IsTlsServer(), r.server) << r.name;
    EXPECT_EQ(c->IsTlsClient(), r.client) << r.name;
    EXPECT_EQ(c->IsSelfSigned(), r.self) << r.name;
  }
}

TEST(X509Certificate, SelfSignedWithoutKeyIdentifiersComparesNames) {
  test::TempDir d;
  std::string dir = Q(d.path());
  // Version 1 certificates carry no extensions at all.
  MustSh("cd " + dir + " && openssl req -new -newkey rsa:2048 -nodes -keyout v1.key -subj /CN=V1 "
         "-out v1.csr && openssl x509 -req -in v1.csr -signkey v1.key -days 2 -out v1.crt && "
         "openssl req -new -newkey rsa:2048 -nodes -keyout c.key -subj /CN=Child -out c.csr && "
         "openssl x509 -req -in c.csr -CA v1.crt -CAkey v1.key -set_serial 7 -days 2 -out c.crt");
  auto v1 = TX509Certificate::CreateFromFile(d / "v1.crt");
  auto child = TX509Certificate::CreateFromFile(d / "c.crt");
  ASSERT_TRUE(v1->GetAuthorityKeyId().empty());
  EXPECT_TRUE(v1->IsSelfSigned());
  EXPECT_FALSE(child->IsSelfSigned());
  EXPECT_FALSE(child->IsCodeSigning());
  std::string sig, reason;
  auto key = TRSAPrivateKey::CreateFromFile(d / "c.key");
  ASSERT_TRUE(key->Sign("data", sig));
  // No key usage extension: signatures are accepted.
  EXPECT_TRUE(child->VerifySignature("data", sig, false, false, reason)) << reason;
}

TEST(X509Certificate, LoadingErrors) {
  struct Row {
    std::string data, password;
    int kind;
    std::string message;
    bool badPassword;
  } rows[] = {
      {"", "", ckCertificate, "Unable to read certificate/key data. PEM data is empty", false},
      {"hello", "", ckCertificate,
       "Unable to read certificate/key data. This is not a PEM encoded data", false},
      {Pki::Get().Text("leaf_enc.pem"), "wrong", ckPrivateKey,
       "Unable to read key data. Either supplied password is wrong or not proper key data (must "
       "be PKCS#8 or PKCS#12)",
       true},
  };
  for (const auto& r : rows) {
    try {
      TX509Certificate::CreateFromData(r.data, r.password, r.kind);
      ADD_FAILURE() << r.message;
    } catch (const EZarnException& e) {
      EXPECT_EQ(e.what(), r.message);
      EXPECT_EQ(dynamic_cast<const EZarnBadKeyPassword*>(&e) != nullptr, r.badPassword);
    }
  }
  EXPECT_EQ(TX509Certificate().AsJsonForDebug(), "null");
}

TEST(X509Certificate, LoadsDerAndPkcs12) {
  test::TempDir d;
  MustSh("openssl x509 -in " + Q(Pki::Get().Path("leaf.crt")) + " -outform DER -out " +
         Q(d / "leaf.der"));
  auto der = TX509Certificate::CreateFromFile(d / "leaf.der");
  auto pem = TX509Certificate::CreateFromFile(Pki::Get().Path("leaf.crt"));
  EXPECT_EQ(der->GetFingerprint(), pem->GetFingerprint());
  auto p12 = TX509Certificate::CreateFromFile(Pki::Get().Path("leaf.p12"), "pw", ckCertificateWithKey);
  EXPECT_EQ(p12->GetFingerprint(), pem->GetFingerprint());
  ASSERT_TRUE(p12->GetCryptObject()->key);
  EXPECT_EQ(p12->AsJsonForDebug(),
            "{\"subject\":\"leaf.example\",\"issuer\":\"CN=Test CA,O=Test Org,C=FR\","
            "\"fingerprint\":\"" + pem->GetFingerprint() + "\"}");
}

TEST(CertificateChain, ReadsEveryCertificateBesideOtherBlocks) {
  std::string leaf = Pki::Get().Text("leaf.crt"), ca = Pki::Get().Text("ca.crt");
  std::string damagedKey = "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n";
  for (const std::string& text : {leaf + ca, leaf + Pki::Get().Text("leaf.key") + ca,
                                   leaf + Pki::Get().Text("leaf_enc.pem") + ca, leaf + damagedKey + ca}) {
    auto chain = ChainInitFromPEM(text);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0]->GetSubjectCN(), "leaf.example");
    EXPECT_EQ(chain[1]->GetSubjectCN(), "Test CA");
  }
  EXPECT_TRUE(ChainInitFromPEM("").empty());
  EXPECT_EQ(ChainAsPem(ChainInitFromPEM(leaf + ca)), leaf + ca);
}

TEST(LoadCertificatesFromPKCS12, CertificateThenCasAndEmptyOnFailure) {
  std::string data = Pki::Get().Text("leaf.p12");
  auto certs = LoadCertificatesFromPKCS12(data, "pw");
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(certs[0]->GetSubjectCN(), "leaf.example");
  EXPECT_EQ(certs[1]->GetSubjectCN(), "Test CA");
  EXPECT_TRUE(LoadCertificatesFromPKCS12(data, "bad").empty());
  EXPECT_TRUE(LoadCertificatesFromPKCS12(data.substr(0, data.size() / 2), "pw").empty());
  EXPECT_TRUE(LoadCertificatesFromPKCS12("", "pw").empty());
}

TEST(LoadCertificatesFromPKCS12, ReadsLegacyRc2Bundles) {
  test::TempDir d;
  MustSh("openssl pkcs12 -export -legacy -in " + Q(Pki::Get().Path("leaf.crt")) + " -inkey " +
         Q(Pki::Get().Path("leaf.key")) + " -passout pass:pw -out " + Q(d / "old.p12"));
  std::string data = test::ReadFile(d / "old.p12");
  auto certs = LoadCertificatesFromPKCS12(data, "pw");
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(certs[0]->GetSubjectCN(), "leaf.example");
  EXPECT_TRUE(LoadCertificatesFromPKCS12(data, "bad").empty());
}

TEST(VerifyRSASignature, ChecksOpensslSignatures) {
  test::TempDir d;
  test::WriteFile(d / "data.txt", "signed content\n");
  std::string sig = Trim(MustSh("openssl dgst -sha256 -sign " + Q(Pki::Get().Path("leaf.key")) +
                                " " + Q(d / "data.txt") + " | base64 -w0"));
  std::string pem = Pki::Get().Text("leaf.crt");
  EXPECT_TRUE(VerifyRSASignature(pem, sig, "signed content\n"));
  EXPECT_FALSE(VerifyRSASignature(pem, sig, "signed content"));
  EXPECT_FALSE(VerifyRSASignature(Pki::Get().Text("ca.crt"), sig, "signed content\n"));
  try {
    VerifyRSASignature("nope", sig, "x");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unable to load certificate");
  }
}

TEST(X509Certificate, VerifySignatureOutcomes) {
  auto leafKey = TRSAPrivateKey::CreateFromFile(Pki::Get().Path("leaf.key"));
  auto encKey = TRSAPrivateKey::CreateFromFile(Pki::Get().Path("enc.key"));
  auto caKey = TRSAPrivateKey::CreateFromFile(Pki::Get().Path("ca.key"));
  std::string leafSig, encSig, caSig;
  ASSERT_TRUE(leafKey->Sign("data", leafSig));
  ASSERT_TRUE(encKey->Sign("data", encSig));
  ASSERT_TRUE(caKey->Sign("data", caSig));
  auto leaf = TX509Certificate::CreateFromFile(Pki::Get().Path("leaf.crt"));
  auto enc = TX509Certificate::CreateFromFile(Pki::Get().Path("enc.crt"));
  auto ca = TX509Certificate::CreateFromFile(Pki::Get().Path("ca.crt"));
  TDateTime later = leaf->GetNotAfter() + 1;
  // A signature date read from text lands a hair off the certificate's own bound.
  const TDateTime firstSecond = leaf->GetNotBefore() - 1e-9, secondBefore = leaf->GetNotBefore() - 1.0 / 86400;
  struct Row {
    IX509CertificatePtr cert;
    std::string data, sig;
    bool ignoreExpiry, acceptSelf;
    TDateTime when;
    bool ok;
    std::string reason;
  } rows[] = {
      {leaf, "data", leafSig, false, false, 0, true, ""},
      {leaf, "data", leafSig, false, false, later, false,
       "cvDeprecatedAuthority (the check time is outside the certificate's validity dates)"},
      {leaf, "data", leafSig, true, false, later, true, ""},
      {leaf, "data", leafSig, false, false, firstSecond, true, ""},
      {leaf, "data", leafSig, false, false, secondBefore, false,
       "cvDeprecatedAuthority (the check time is outside the certificate's validity dates)"},
      {leaf, "datA", leafSig, false, false, 0, false,
       "cvInvalidSignature (the signature does not match the data for this certificate's key)"},
      {leaf, "", leafSig, false, false, 0, false, "cvBadParameter (no data or no signature to check)"},
      {enc, "data", encSig, false, false, 0, false,
       "cvWrongUsage (the certificate is not for digital signatures)"},
      {ca, "data", caSig, false, false, 0, false, "cvValidSelfSigned (the certificate is self-signed)"},
      {ca, "data", caSig, false, true, 0, true, ""},
      {std::make_shared<TX509Certificate>(), "data", caSig, false, true, 0, false,
       "cvUnknownAuthority (no certificate to check with)"},
  };
  for (const auto& r : rows) {
    std::string reason;
    EXPECT_EQ(r.cert->VerifySignature(r.data, r.sig, r.ignoreExpiry, r.acceptSelf, reason, r.when),
              r.ok)
        << r.reason;
    if (!r.ok) {
      EXPECT_EQ(reason, "Error " + r.reason);
    }
  }
}

TEST(X509Certificate, EncryptForKeyHolder) {
  auto cert = TX509Certificate::CreateFromFile(Pki::Get().Path("leaf.crt"));
  auto key = TRSAPrivateKey::CreateFromFile(Pki::Get().Path("leaf.key"));
  std::string text(5000, 'x');
  text += "end";
  std::string sealed = cert->Encrypt(text, false);
  EXPECT_EQ(key->Decrypt(sealed), text);
  EXPECT_EQ(key->Decrypt(cert->Encrypt("short", true)), "short");
  EXPECT_EQ(key->Decrypt(cert->Encrypt("", false)), "");
  std::string tampered = sealed;
  tampered[tampered.size() / 2] ^= 1;
  EXPECT_THROW(key->Decrypt(tampered), EZarnException);
  auto other = TRSAPrivateKey::CreateFromFile(Pki::Get().Path("other.key"));
  EXPECT_THROW(other->Decrypt(sealed), EZarnException);
  // openssl reads the raw form.
  test::TempDir d;
  test::WriteFile(d / "raw.bin", cert->Encrypt("for openssl", true));
  EXPECT_EQ(MustSh("openssl pkeyutl -decrypt -inkey " + Q(Pki::Get().Path("leaf.key")) +
                   " -pkeyopt rsa_padding_mode:oaep -in " + Q(d / "raw.bin")),
            "for openssl");
}

}  // namespace
}  // namespace zarn
