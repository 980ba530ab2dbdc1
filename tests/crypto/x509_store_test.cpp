/*
 * Exercises the certificate store against a shared set of fixture certificates: what adding
 * reports, which certificates end up trusted, how chains and lookups follow key identifiers, and
 * how trust checks answer and are cached. Cases that need a past validity window build one on the
 * spot with the openssl command line. The bundle tests cover the splitter alone first, then
 * compare a store fed raw PEM text with one fed decoded certificates. The last test runs checks
 * and additions on one store from several threads, so its result depends on the store's own
 * locking.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

#include <openssl/x509.h>

#include "crypto/crypto_internal.h"
#include "crypto/uzarncrypto.h"
#include "platform/clock.h"
#include "tests/crypto/crypto_fixtures.h"

namespace zarn {
namespace {

using test::MustSh;
using test::Pki;
using test::Q;

// Loads a fixture by its bare name: Cert("leaf") reads leaf.crt from the Pki folder.
IX509CertificatePtr Cert(const std::string& name) {
  return TX509Certificate::CreateFromFile(Pki::Get().Path(name + ".crt"));
}

TEST(X509Store, AddingTwiceAndThenAsTrusted) {
  auto store = TX509Store::Create();
  EXPECT_TRUE(store->AddCertificate(Cert("leaf"), false));
  EXPECT_FALSE(store->AddCertificate(Cert("leaf"), false));
  EXPECT_TRUE(store->GetTrustedCertificates().empty());
  // A known certificate added again as trusted is a change, so the result is true. Only a repeat
  // that changes nothing, like the lines before and after, gives false.
  EXPECT_TRUE(store->AddCertificate(Cert("leaf"), true));
  EXPECT_FALSE(store->AddCertificate(Cert("leaf"), true));
  EXPECT_EQ(store->GetTrustedFingerprints(), TStringArray{Cert("leaf")->GetFingerprint()});
  EXPECT_EQ(store->GetTrustedSubjects(), TStringArray{"CN=leaf.example,O=Test Org,C=FR"});
  // A default-constructed certificate has nothing loaded into it and is refused even when offered
  // as trusted.
  EXPECT_FALSE(store->AddCertificate(std::make_shared<TX509Certificate>(), true));
  // Each label is the subject's CN with the first 8 characters of the fingerprint. The leaf shows
  // up in both lists because trusting a certificate does not take it out of the full list.
  EXPECT_EQ(store->AsJsonForDebug(),
            "{\"trusted\":[\"leaf.example (" + Cert("leaf")->GetFingerprint().substr(0, 8) +
                ")\"],\"certificates\":[\"leaf.example (" +
                Cert("leaf")->GetFingerprint().substr(0, 8) + ")\"]}");
}

TEST(X509Store, FolderTrustsFirstCertificateOfEachFile) {
  test::TempDir d;
  // The upper-case extension checks that file names match without regard to case. ca.crt comes
  // second in this file, so it must be stored without being trusted.
  test::WriteFile(d / "chain.CRT", Pki::Get().Text("leaf.crt") + Pki::Get().Text("ca.crt"));
  test::WriteFile(d / "other.pem", Pki::Get().Text("other.crt"));
  test::WriteFile(d / "ignored.txt", Pki::Get().Text("code.crt"));
  auto store = TX509Store::CreateFromDirectory(d.path());
  // Two from chain.CRT and one from other.pem. Reading ignored.txt as well would bring in code.crt
  // and make four.
  EXPECT_EQ(store->GetCertificates().size(), 3u);
  auto trusted = store->GetTrustedFingerprints();
  ASSERT_EQ(trusted.size(), 2u);
  EXPECT_TRUE(store->GetCertificateByFingerprint(Cert("ca")->GetFingerprint()));
  EXPECT_EQ(store->GetCertificateByFingerprint(Cert("leaf")->GetFingerprint())->GetFileName(),
            d / "chain.CRT");
  for (const auto& fp : trusted) EXPECT_NE(fp, Cert("ca")->GetFingerprint());
  // A folder that does not exist counts as nothing added instead of raising an error.
  EXPECT_EQ(store->AddPemFromDirectory(d / "missing", true, true), 0);
}

TEST(X509Store, ChainsFollowKeyIdentifiers) {
  auto store = TX509Store::Create();
  // code.crt sits in the same store but must stay out of the leaf's chain, which shows that the
  // chain is built from issuer links and not from the order of the text.
  store->AddPem(Pki::Get().Text("leaf.crt") + Pki::Get().Text("ca.crt") + Pki::Get().Text("code.crt"),
                false, false);
  auto chain = store->GetCertificatesChainFromFingerprint(Cert("leaf")->GetFingerprint());
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0]->GetSubjectCN(), "leaf.example");
  EXPECT_EQ(chain[1]->GetSubjectCN(), "Test CA");
  EXPECT_EQ(store->GetCertificateBySubjectKeyId(Cert("ca")->GetSubjectKeyId())->GetSubjectCN(),
            "Test CA");
  EXPECT_TRUE(store->GetCertificatesChainFromFingerprint("00").empty());
  auto alone = TX509Store::Create();
  alone->AddCertificate(Cert("leaf"), false);
  // With the issuer absent the chain stops at the leaf itself; it does not come back empty as it
  // does for an unknown fingerprint.
  EXPECT_EQ(alone->GetCertificatesChainFromFingerprint(Cert("leaf")->GetFingerprint()).size(), 1u);
}

TEST(X509Store, KeyIndexPrefersValidCertificate) {
  test::TempDir d;
  // Two certificates of one key: the same subject key identifier.
  std::string dir = Q(d.path());
  // openssl ca is used because its -startdate and -enddate can place the validity in the past. The
  // certificate is signed with other.key, and subjectKeyIdentifier=hash derives the identifier
  // from the public key, so it comes out equal to the one in other.crt. The doubled backslashes
  // reach the shell as \n, which printf turns into line breaks.
  MustSh("cd " + dir + " && mkdir -p db && touch db/index && echo 01 > db/serial && "
         "printf '[ca]\\ndefault_ca=c\\n[c]\\ndatabase=db/index\\nserial=db/serial\\nnew_certs_dir=db\\n"
         "default_md=sha256\\npolicy=p\\ncopy_extensions=none\\nx509_extensions=e\\n[p]\\ncommonName=supplied\\n"
         "[e]\\nsubjectKeyIdentifier=hash\\n' > ca.cnf && "
         "openssl req -new -key " + Q(Pki::Get().Path("other.key")) + " -subj /CN=Old -out old.csr && "
         "openssl ca -batch -config ca.cnf -selfsign -keyfile " + Q(Pki::Get().Path("other.key")) +
         " -in old.csr -startdate 20200101000000Z -enddate 20200102000000Z -out old.crt");
  auto old = TX509Certificate::CreateFromFile(d / "old.crt");
  auto current = Cert("other");
  // Both conditions must hold or the lookup below would prove nothing: the identifiers have to
  // collide, and the old certificate has to be outside its dates.
  ASSERT_EQ(old->GetSubjectKeyId(), current->GetSubjectKeyId());
  ASSERT_FALSE(old->IsValidNow());
  auto store = TX509Store::Create();
  // The expired certificate goes in first, so an index that simply kept the first arrival would
  // return "Old".
  store->AddCertificate(old, false);
  store->AddCertificate(current, false);
  EXPECT_EQ(store->GetCertificateBySubjectKeyId(current->GetSubjectKeyId())->GetSubjectCN(),
            "Other Root");
}

// Expects text with bare LF endings: "a\n" becomes "a\r\n", while text already in CRLF form would
// get a second CR.
std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

TEST(CertificateBundle, SplitsPlainBundlesOnly) {
  std::string leaf = Pki::Get().Text("leaf.crt"), ca = Pki::Get().Text("ca.crt");
  std::vector<crypto_internal::TDerCertificate> certs;
  // The second text puts comment lines between the blocks and mixes CRLF with LF; both must split
  // into the same two certificates.
  for (const std::string& text : {leaf + ca, "# Issuer: leaf\n" + WithCrLf(leaf) + "\n# Issuer: ca\n" + ca}) {
    ASSERT_TRUE(crypto_internal::SplitCertificateBundle(text, certs));
    // The vector is reused from one text to the next, so a count of two each time also shows that
    // the splitter replaces earlier contents.
    ASSERT_EQ(certs.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      IX509CertificatePtr cert = Cert(i == 0 ? "leaf" : "ca");
      unsigned char* der = nullptr;
      // With a null output pointer OpenSSL allocates the buffer itself, which is why it is freed
      // below. The comparison holds the splitter's subject to the exact DER bytes of the name.
      int n = i2d_X509_NAME(X509_get_subject_name(cert->GetX509()), &der);
      EXPECT_EQ(certs[i].subject, std::string(reinterpret_cast<char*>(der), n));
      OPENSSL_free(der);
    }
  }
  // Text without a block is a success with zero certificates, unlike the malformed texts below,
  // which return false.
  EXPECT_TRUE(crypto_internal::SplitCertificateBundle("no block here\n", certs));
  EXPECT_TRUE(certs.empty());
  // Reduces the leaf to its base64 lines by dropping the BEGIN line and cutting at the END marker,
  // so that the cases below can wrap the same body in broken framing.
  std::string body = leaf.substr(leaf.find('\n') + 1);
  body = body.substr(0, body.find("-----END"));
  const std::string begin = "-----BEGIN CERTIFICATE-----\n", end = "-----END CERTIFICATE-----\n";
  for (const std::string& text : {
           leaf + Pki::Get().Text("leaf.key"),                                  // another kind of block
           begin + "Proc-Type: 4,ENCRYPTED\n" + body + end,                     // headers
           begin + body.substr(0, 10) + "*" + body.substr(10) + end,            // not base64
           begin + "AAAA=B\n" + end,                                            // text after the padding
           begin + body.substr(0, body.size() / 2) + "\n" + end,                // cut short
           begin + "\n" + body + end,                                           // blank line
           begin + "MAA=\n" + end,                                              // an empty SEQUENCE
           leaf + begin + body,                                                 // no end
           "-----BEGIN TRUSTED CERTIFICATE-----\n" + body + "-----END TRUSTED CERTIFICATE-----\n"}) {
    EXPECT_FALSE(crypto_internal::SplitCertificateBundle(text, certs)) << text;
  }
}

// A store reading a bundle as it is (decoding later) answers as one decoding at once,
// and texts that are not plain bundles still take OpenSSL's reader.
TEST(X509Store, BundleKeptAsReadAnswersAsDecodedAtOnce) {
  std::string leaf = Pki::Get().Text("leaf.crt"), ca = Pki::Get().Text("ca.crt"),
              other = Pki::Get().Text("other.crt");
  // Well framed but holding no certificate; the splitter test above expects the same block to be
  // refused.
  std::string bad = "-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n";
  std::string reason, eagerReason;
  IX509CertificatePtr at;
  // The texts vary the position of the CA, repeat a certificate, include the leaf itself, and mix
  // in a key or a bad block. Whatever the text, both stores must agree, even where nothing can be
  // loaded.
  for (const std::string& text : {ca + other, WithCrLf(other + ca + other), other + ca + leaf,
                                  other + Pki::Get().Text("leaf.key") + ca, other + bad + ca, bad}) {
    for (bool allTrusted : {true, false}) {
      auto lazy = TX509Store::Create(), eager = TX509Store::Create();
      int count = lazy->AddPem(text, true, allTrusted);
      EXPECT_EQ(count, eager->AddCertificates(ChainInitFromPEM(text), true, allTrusted)) << text;
      // The check first: it decodes only what the chain needs.
      EXPECT_EQ(lazy->IsTrustedCertificate({Cert("leaf")}, reason, at),
                eager->IsTrustedCertificate({Cert("leaf")}, eagerReason, at)) << text;
      EXPECT_EQ(reason, eagerReason);
      EXPECT_EQ(lazy->GetTrustedFingerprints(), eager->GetTrustedFingerprints());
      EXPECT_EQ(lazy->GetCertificates().size(), eager->GetCertificates().size());
      // Loading the same text again changes nothing, so the count is 0 even for certificates that
      // the first call kept undecoded.
      EXPECT_EQ(lazy->AddPem(text, true, allTrusted), 0);
    }
  }
  // Known certificates count again only when they become trusted, whichever way they came.
  auto store = TX509Store::Create();
  EXPECT_EQ(store->AddPem(other + ca, false, false), 2);
  EXPECT_FALSE(store->IsTrustedCertificate({Cert("leaf")}, reason, at));
  // The CA came in through a bundle, yet adding it as an object must still recognise it as known.
  EXPECT_FALSE(store->AddCertificate(Cert("ca"), false));
  // Already stored but untrusted until now, so the promotion counts as 1 and lets the leaf verify
  // on the next line.
  EXPECT_EQ(store->AddPem(ca, true, false), 1);
  EXPECT_TRUE(store->IsTrustedCertificate({Cert("leaf")}, reason, at));
  EXPECT_EQ(reason, "Trusted cert: \"leaf.example\"");
  EXPECT_EQ(store->AddPem(leaf, false, false), 1);
  EXPECT_TRUE(store->AddCertificate(Cert("leaf"), true));
  // The leaf became trusted through AddCertificate just above, so asking for trust through PEM
  // text has nothing left to change.
  EXPECT_EQ(store->AddPem(leaf, false, true), 0);
  // The CA and the leaf. "other" was loaded without trust and stays merely findable.
  EXPECT_EQ(store->GetTrustedFingerprints().size(), 2u);
  EXPECT_EQ(store->GetCertificateByFingerprint(Cert("other")->GetFingerprint())->GetSubjectCN(), "Other Root");
}

// Installs a fake wall clock for the test's life.
struct ClockScope {
  // time() gives seconds and the fake clock counts milliseconds, hence the factor of 1000.
  platform::FakeClock clock{static_cast<int64_t>(time(nullptr)) * 1000};
  ClockScope() { platform::SetClock(&clock); }
  // Runs before the clock member is destroyed, so the platform layer is not left pointing at a
  // dead clock.
  ~ClockScope() { platform::SetClock(nullptr); }
};

TEST(X509Store, TrustAndReasons) {
  auto store = TX509Store::Create();
  store->AddCertificate(Cert("ca"), true);
  std::string reason;
  IX509CertificatePtr at;
  EXPECT_TRUE(store->IsTrustedCertificate({Cert("leaf")}, reason, at));
  EXPECT_EQ(reason, "Trusted cert: \"leaf.example\"");
  EXPECT_FALSE(store->IsTrustedCertificate({Cert("other")}, reason, at));
  EXPECT_EQ(reason, "self-signed certificate \"Other Root\" is not a trusted certificate.");
  // A trusted leaf alone is enough (partial chains).
  auto leafOnly = TX509Store::Create();
  leafOnly->AddCertificate(Cert("leaf"), true);
  EXPECT_TRUE(leafOnly->IsTrustedCertificate({Cert("leaf")}, reason, at));
  // Missing issuer.
  auto empty = TX509Store::Create();
  // An unrelated trusted root, so the refusal comes from the leaf's missing issuer and not from a
  // store without any trust.
  empty->AddCertificate(Cert("other"), true);
  EXPECT_FALSE(empty->IsTrustedCertificate({Cert("leaf")}, reason, at));
  EXPECT_EQ(reason, "unable to get local issuer certificate \"leaf.example\" is not a trusted "
                    "certificate.");
}

TEST(X509Store, VerifyCacheLifetimeFlagsAndResets) {
  // Declared before the store and therefore destroyed after it, so the store lives entirely under
  // the fake clock.
  ClockScope clock;
  auto store = TX509Store::Create();
  store->AddCertificate(Cert("other"), true);
  std::string reason;
  IX509CertificatePtr at;
  ASSERT_FALSE(store->IsTrustedCertificate({Cert("leaf")}, reason, at));
  // A chain that would verify still gets the cached answer for the same leaf...
  auto ca = Cert("ca");
  TX509CertificatesChain chain{Cert("leaf"), ca};
  EXPECT_FALSE(store->IsTrustedCertificate(chain, reason, at));
  // ...until the entry ages out.
  clock.clock.Advance(599'000);
  EXPECT_FALSE(store->IsTrustedCertificate(chain, reason, at));
  clock.clock.Advance(2'000);
  EXPECT_FALSE(store->IsTrustedCertificate(chain, reason, at));  // ca is not trusted
  // Any store change drops the cache.
  EXPECT_TRUE(store->AddCertificate(ca, true));
  // The clock has not moved since the CA was added, so this answer cannot come from ageing; the
  // earlier refusal must have been dropped by the addition itself.
  EXPECT_TRUE(store->IsTrustedCertificate({Cert("leaf")}, reason, at));
}

TEST(X509Store, DateFlagIsPartOfTheCacheKey) {
  test::TempDir d;
  auto store = TX509Store::Create();
  store->AddCertificate(Cert("ca"), true);
  // An expired signer from openssl ca.
  std::string dir = Q(d.path());
  // A new key signed by the trusted test CA with a one-day validity in 2020, so the dates are the
  // only reason to refuse it.
  MustSh("cd " + dir + " && mkdir db && touch db/index && echo 01 > db/serial && "
         "printf '[ca]\\ndefault_ca=c\\n[c]\\ndatabase=db/index\\nserial=db/serial\\nnew_certs_dir=db\\n"
         "default_md=sha256\\npolicy=p\\n[p]\\ncommonName=supplied\\n' > ca.cnf && "
         "openssl req -new -newkey rsa:2048 -nodes -keyout x.key -subj /CN=Gone -out x.csr && "
         "openssl ca -batch -config ca.cnf -cert " + Q(Pki::Get().Path("ca.crt")) + " -keyfile " +
         Q(Pki::Get().Path("ca.key")) +
         " -in x.csr -startdate 20200101000000Z -enddate 20200102000000Z -out x.crt");
  auto gone = TX509Certificate::CreateFromFile(d / "x.crt");
  std::string reason;
  IX509CertificatePtr at;
  // The same leaf is checked with the flag true, false and true again. A cache keyed on the leaf
  // alone would hand the first answer to the second call.
  EXPECT_TRUE(store->IsTrustedCertificate({gone}, reason, at, true));
  EXPECT_FALSE(store->IsTrustedCertificate({gone}, reason, at, false));
  EXPECT_NE(reason.find("certificate has expired"), std::string::npos) << reason;
  EXPECT_TRUE(store->IsTrustedCertificate({gone}, reason, at, true));
}

// Verifying threads and adding threads share one store: no torn maps, no
// X509_STORE freed under a verification (ASan and TSan see any).
TEST(X509Store, SharedByThreads) {
  auto store = TX509Store::Create();
  store->AddCertificate(Cert("ca"), true);
  auto leaf = Cert("leaf");
  std::atomic<int> trusted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        std::string reason;
        IX509CertificatePtr at;
        if (store->IsTrustedCertificate({leaf}, reason, at)) ++trusted;
        store->GetCertificateBySubjectKeyId(leaf->GetAuthorityKeyId());
      }
    });
  for (const char* name : {"other", "code"})
    threads.emplace_back([&store, name] {
      auto cert = Cert(name);
      for (int i = 0; i < 200; ++i) {
        // Even rounds add without trust and odd rounds with it, so the second round promotes the
        // certificate. Later rounds change nothing in the store, and ResetCaches keeps the
        // invalidation going.
        store->AddCertificate(cert, i % 2 == 1);
        store->ResetCaches();
        store->GetCertificates();
      }
    });
  for (auto& t : threads) t.join();
  // Two threads with 200 checks each. The CA stays trusted throughout, so a single refusal means a
  // check saw the store in a broken state.
  EXPECT_EQ(trusted.load(), 400);
}

}  // namespace
}  // namespace zarn
