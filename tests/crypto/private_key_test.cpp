/*
 * Checks RSA private keys from loading to use: when a password is asked for, whether openssl
 * accepts the signatures and saved files, how the key of a certificate is found, and which
 * passwords the complexity rules accept. An encrypted key created without a password stays closed
 * until an operation needs it, and a callback then supplies the password. A callback can belong to
 * one key or to the whole process; the latter is shared state, so the test that sets it also
 * clears it. Source keys come from the shared Pki folder and are copied before a test alters
 * anything.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "crypto/uzarncrypto.h"
#include "tests/crypto/crypto_fixtures.h"

namespace zarn {
namespace {

using test::MustSh;
using test::Pki;
using test::Q;

// The mask drops the file type bits, so a regular file with mode 0100600 gives 0600. A file that
// can't be examined gives -1, which equals no real mode.
int Mode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

TEST(RSAPrivateKey, PlainPemDecryptsAtOnceAndSignsForOpenssl) {
  auto key = TRSAPrivateKey::Create(Pki::Get().Text("leaf.key"));
  ASSERT_TRUE(key->GetCryptObject());
  std::string sig;
  ASSERT_TRUE(key->Sign("payload", sig));
  test::TempDir d;
  test::WriteFile(d / "data", "payload");
  test::WriteFile(d / "sig", sig);
  // The public key is taken from the certificate and not from the private key, so the check also
  // ties the signature to leaf.crt.
  MustSh("openssl x509 -in " + Q(Pki::Get().Path("leaf.crt")) + " -pubkey -noout > " + Q(d / "pub"));
  EXPECT_EQ(MustSh("openssl dgst -sha256 -verify " + Q(d / "pub") + " -signature " + Q(d / "sig") +
                   " " + Q(d / "data")),
            "Verified OK\n");
  EXPECT_TRUE(key->MatchesCertificate(TX509Certificate::CreateFromFile(Pki::Get().Path("leaf.crt"))));
  EXPECT_FALSE(key->MatchesCertificate(TX509Certificate::CreateFromFile(Pki::Get().Path("ca.crt"))));
}

TEST(RSAPrivateKey, EncryptedKeyAsksCallbackOnceAndWipesPassword) {
  std::string pem = Pki::Get().Text("leaf_enc.pem");
  // Both callbacks below count in this one variable, so 2 at the end means one question per
  // attempt.
  int asked = 0;
  auto key = TRSAPrivateKey::Create(pem);  // no password: nothing decrypted yet
  key->SetFileName("leaf_enc.pem");
  key->SetPasswordCallback([&](const std::string& file, std::string& pw) {
    ++asked;
    EXPECT_EQ(file, "leaf_enc.pem");
    pw = "wrong";
    return true;
  });
  EXPECT_EQ(asked, 0);
  // Returning true only means that an answer was given. The wrong one raises after a single
  // question, with no second try inside the call.
  EXPECT_THROW(key->GetCryptObject(), EZarnBadKeyPassword);
  EXPECT_EQ(asked, 1);
  // A second attempt asks again; now with the right answer.
  key->SetPasswordCallback([&](const std::string&, std::string& pw) {
    ++asked;
    pw = "secret";
    return true;
  });
  std::string sig;
  EXPECT_TRUE(key->Sign("x", sig));
  EXPECT_EQ(asked, 2);

  // A password handed to Create is tried at once, so the exception comes from Create itself and
  // not from a later use of the key.
  try {
    TRSAPrivateKey::Create(pem, "bad");
    FAIL();
  } catch (const EZarnBadKeyPassword& e) {
    EXPECT_STREQ(e.what(), "Can't decrypt private key with given password");
  }
  EXPECT_TRUE(TRSAPrivateKey::Create(pem, "secret")->GetCryptObject()->key);
}

TEST(RSAPrivateKey, ProcessWideCallbackServesKeysWithoutTheirOwn) {
  std::string asked;
  SetPrivateKeyPasswordCallback([&](const std::string& file, std::string& pw) {
    asked = file;
    pw = "secret";
    return true;
  });
  auto key = TRSAPrivateKey::CreateFromFile(Pki::Get().Path("leaf_enc.pem"));
  EXPECT_TRUE(key->GetPKey());
  // CreateFromFile records the path as the key's file name, which is what the callback receives.
  EXPECT_EQ(asked, Pki::Get().Path("leaf_enc.pem"));
  // The callback holds a reference to the local variable asked, so it must not stay installed
  // after this test returns. Without it, the encrypted key has no source for a password.
  SetPrivateKeyPasswordCallback(nullptr);
  EXPECT_THROW(TRSAPrivateKey::CreateFromFile(Pki::Get().Path("leaf_enc.pem"))->GetPKey(),
               EZarnBadKeyPassword);
  EXPECT_THROW(TRSAPrivateKey::CreateFromFile("/nonexistent/key.pem")->GetPKey(),
               EZarnBadKeyPassword);
}

TEST(RSAPrivateKey, SavesOwnerOnlyPkcs8ThatOpensslReads) {
  test::TempDir d;
  auto key = TRSAPrivateKey::CreateFromFile(Pki::Get().Path("leaf.key"));
  key->SaveToFile(d / "enc.pem", "pw123");
  key->SaveToFile(d / "plain.pem");
  // Saving also changes the file name the key reports: the last file written wins.
  EXPECT_EQ(key->GetFileName(), d / "plain.pem");
  EXPECT_EQ(Mode(d / "enc.pem"), 0600);
  EXPECT_EQ(Mode(d / "plain.pem"), 0600);
  EXPECT_NE(test::ReadFile(d / "enc.pem").find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);
  std::string info = MustSh("openssl asn1parse -in " + Q(d / "enc.pem"));
  EXPECT_NE(info.find("PBES2"), std::string::npos);
  EXPECT_NE(info.find("aes-256-cbc"), std::string::npos);
  EXPECT_NE(info.find("hmacWithSHA256"), std::string::npos);
  // Equal moduli show that the saved files still hold the same RSA key, whatever their encoding or
  // encryption.
  std::string mod = MustSh("openssl rsa -in " + Q(Pki::Get().Path("leaf.key")) + " -noout -modulus");
  EXPECT_EQ(MustSh("openssl rsa -in " + Q(d / "enc.pem") + " -passin pass:pw123 -noout -modulus"), mod);
  EXPECT_EQ(MustSh("openssl rsa -in " + Q(d / "plain.pem") + " -noout -modulus"), mod);
  EXPECT_THROW(key->GetPublicKey(), EZarnException);
}

TEST(FindPrivateKeyFile, Pkcs12IsItsOwnKeyFile) {
  std::string keyFile;
  EXPECT_TRUE(FindPrivateKeyFile(Pki::Get().Path("leaf.p12"), "pw", keyFile));
  EXPECT_EQ(keyFile, Pki::Get().Path("leaf.p12"));
}

TEST(FindPrivateKeyFile, TriesSameNameFirstThenFolderInNameOrder) {
  test::TempDir d;
  MustSh("cp " + Q(Pki::Get().Path("leaf.crt")) + " " + Q(d / "cert.crt"));
  // A wrong key named like the certificate, the right one later in the folder.
  MustSh("cp " + Q(Pki::Get().Path("ca.key")) + " " + Q(d / "cert.pem"));
  MustSh("cp " + Q(Pki::Get().Path("other.key")) + " " + Q(d / "A.pem"));
  MustSh("cp " + Q(Pki::Get().Path("leaf_enc.pem")) + " " + Q(d / "b.PEM"));
  // A search that finds no match has to get past this file without raising.
  test::WriteFile(d / "c.pem", "not a key");
  std::string keyFile;
  EXPECT_TRUE(FindPrivateKeyFile(d / "cert.crt", "secret", keyFile));
  EXPECT_EQ(keyFile, d / "b.PEM");
  // With the wrong password b.PEM can't be opened, so nothing matches. The result must be emptied
  // and not keep the path found by the previous call.
  EXPECT_FALSE(FindPrivateKeyFile(d / "cert.crt", "wrong", keyFile));
  EXPECT_EQ(keyFile, "");
  // This replaces the CA key with the right key in plain form. It needs no password, so even
  // "wrong" finds it, under the certificate's own base name.
  MustSh("cp " + Q(Pki::Get().Path("leaf.key")) + " " + Q(d / "cert.pem"));
  EXPECT_TRUE(FindPrivateKeyFile(d / "cert.crt", "wrong", keyFile));
  EXPECT_EQ(keyFile, d / "cert.pem");
}

// The accepted complex password has 16 letters, 3 digits and 1 punctuation mark, 20 characters in
// all. The simple rule accepts 10 characters and counts characters, not bytes: four times
// "\xC3\xA9t" is 12 bytes but 8 characters, and "ab" brings it to 10.
TEST(PasswordRules, ComplexAndSimple) {
  TSynValidatePassWord complex, simple;
  SetPasswordComplexity(complex, true);
  SetPasswordComplexity(simple, false);
  struct Row {
    const TSynValidatePassWord* rule;
    std::string password;
    bool ok;
  } rows[] = {
      {&complex, "Abcdefghijklmnop12!", false},   // 19 characters
      {&complex, "Abcdefghijklmnop123!", true},
      {&complex, "abcdefghijklmnop123!", false},  // no upper case
      {&complex, "Abcdefghijklmnopq123", false},  // no punctuation
      {&complex, "Abcdefghijklmnop 123!", false}, // no blanks allowed
      {&simple, "abcdefghij", true},
      {&simple, "0123456789", false},             // lower case still required
      {&simple, "abcdefghi", false},
      {&simple, "\xC3\xA9t\xC3\xA9t\xC3\xA9t\xC3\xA9t", false},  // 8 characters, not 12 bytes
      {&simple, "\xC3\xA9t\xC3\xA9t\xC3\xA9t\xC3\xA9tab", true},
      {&simple, std::string(201, 'a'), false},
  };
  for (const auto& r : rows) {
    std::string reason;
    EXPECT_EQ(r.rule->Process(r.password, reason), r.ok) << r.password << ": " << reason;
    // A reason must be given exactly when the password is refused.
    EXPECT_EQ(reason.empty(), r.ok);
  }
}

}  // namespace
}  // namespace zarn
