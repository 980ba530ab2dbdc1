/*
 * Checks the signing of JSON documents from the canonical text up to the decision on trust.
 * SignJson adds the signature members to a document, GetSignedJsonContent rebuilds the text that
 * was signed, and VerifyJson judges that text with a checker's certificates and explains a refusal
 * in a reason string. Most tests sign with the leaf key and check against the test CA, so the leaf
 * certificate has to travel in the document or be known to the checker. The openssl command signs
 * or verifies the same canonical text, which shows that both sides agree on its bytes.
 */
#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "crypto/canonical_json.h"
#include "crypto/openssl_util.h"
#include "crypto/uzarnsigner.h"
#include "tests/crypto/crypto_fixtures.h"

namespace zarn {
namespace {

using test::MustSh;
using test::Pki;
using test::Q;

const char* kFixture = R"({
  "text": "caf)" "\xC3\xA9" R"(",
  "escaped": "caf\u00e9",
  "emoji": ")" "\xF0\x9F\x98\x80" R"(",
  "ctl": "\u0001\b\t\n\f\r\u001f)" "\x7f" R"(\/\"\\",
  "ab": 2, "a": 1, "B": 0,
  "nested": {"z": 1, "a": [true, false, null], "m": {"y": ")" "\xC3\xBC" R"(", "b": {}}},
  "numbers": [1, 1.0, 1.50, 1E3, 100e-2, 1e15, 0.00001, -0, -0.0, 18446744073709551616,
              -12345678901234, true, false, null]
})";

// leaf.crt holds the leaf alone, so the signer carries no CA certificate and a checker has to
// bring its own.
std::shared_ptr<TZarnSigner> LeafSigner() {
  auto key = TRSAPrivateKey::CreateFromFile(Pki::Get().Path("leaf.key"));
  return TZarnSigner::Create(key, LoadCertificatesFromPEMFile(Pki::Get().Path("leaf.crt")));
}

IZarnSignatureCheckerPtr CaChecker() {
  return TZarnSignatureChecker::CreateFromPEM(Pki::Get().Text("ca.crt"));
}

// The last argument makes SignJson store signer_certificate, which Verify needs because its
// checker is given the CA and not the leaf. Date 0 must yield a signature date inside the
// certificates' validity, since Verify judges dates by default. With no list of names the
// document's own members are still covered.
Json Signed(const std::string& text, const TStringArray* names = nullptr, bool asText = false) {
  Json doc = ParseJson(text);
  LeafSigner()->SignJson(doc, names, asText, 0, true);
  return doc;
}

// maxAge is in seconds, and 0 sets no age limit. The reason is copied out on success as well, so a
// caller never reads one left from an earlier check.
bool Verify(const Json& doc, std::string* reasonOut = nullptr, int64_t maxAge = 0,
            bool ignoreDates = false) {
  std::string reason;
  bool ok = CaChecker()->VerifyJson(doc, reason, maxAge, nullptr, ignoreDates);
  if (reasonOut) *reasonOut = reason;
  return ok;
}

// Integers stay integers, and a point or exponent makes a double: 1 gives 1, but 1E3 gives 1000.0.
// The rows pin where exponent form starts: 0.0001 is written out and 0.00001 becomes 1e-05,
// 123456789012345.0 is written out and 1e15 becomes 1e+15. An integer one past the unsigned 64-bit
// maximum turns into the double 1.8446744073709552e+19.
TEST(CanonicalJson, NumberRows) {
  struct Row {
    std::string in, out;
  } rows[] = {{"1", "1"},
              {"1.0", "1.0"},
              {"1.50", "1.5"},
              {"1E3", "1000.0"},
              {"100e-2", "1.0"},
              {"1e15", "1e+15"},
              {"123456789012345.0", "123456789012345.0"},
              {"0.0001", "0.0001"},
              {"0.00001", "1e-05"},
              {"-0", "0"},
              {"-0.0", "-0.0"},
              {"18446744073709551615", "18446744073709551615"},
              {"18446744073709551616", "1.8446744073709552e+19"},
              {"-9223372036854775808", "-9223372036854775808"},
              {"1.7976931348623157e308", "1.7976931348623157e+308"},
              {"true", "true"},
              {"false", "false"},
              {"null", "null"}};
  for (const auto& r : rows) {
    std::string out;
    AppendCanonicalJson(ParseJson(r.in), out);
    EXPECT_EQ(out, r.out) << r.in;
  }
}

// A character above U+FFFF becomes a surrogate pair. For U+1F600, subtracting 0x10000 leaves
// 0xF600; its upper bits 0x3D give d83d and its lower ten bits 0x200 give de00. Byte 0x7f and the
// slash stay as they are.
TEST(CanonicalJson, StringsAreAsciiWithLowerCaseEscapes) {
  struct Row {
    std::string in, out;
  } rows[] = {{"caf\xC3\xA9", "\"caf\\u00e9\""},
              {"\xF0\x9F\x98\x80", "\"\\ud83d\\ude00\""},
              {"\xEF\xBF\xBF", "\"\\uffff\""},
              {std::string("a\0b", 3), "\"a\\u0000b\""},
              {"\x7f/", "\"\x7f/\""},
              {"\x1b\x08", "\"\\u001b\\b\""}};
  for (const auto& r : rows) {
    std::string out;
    AppendCanonicalString(r.in, out);
    EXPECT_EQ(out, r.out);
  }
  // In order: a lead byte with nothing after it, an overlong form of "/", the surrogate U+D800, a
  // value above U+10FFFF, a continuation byte without a lead, and a three-byte sequence cut short.
  for (std::string bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\x80", "\xE2\x82"}) {
    std::string out;
    EXPECT_THROW(AppendCanonicalString(bad, out), EZarnException) << bad;
  }
}

TEST(SignedJson, GoldenTextVerifiesWithOpenssl) {
  Json doc = ParseJson(kFixture);
  TStringArray names = {"text", "escaped", "emoji", "ctl", "ab", "a", "B", "nested", "numbers"};
  // A fixed date keeps the canonical text the same on each run, which the comparison with the
  // stored golden file depends on.
  TDateTime date = ParseSignatureDate("2026-01-02T03:04:05");
  // The certificate is left out here. It is generated with the test keys, so its text would differ
  // between sets of keys and the golden comparison could not hold.
  LeafSigner()->SignJson(doc, &names, false, date);
  EXPECT_EQ(doc["signature_date"], "2026-01-02T03:04:05.000000");
  EXPECT_FALSE(doc.contains("signer_fingerprint"));
  EXPECT_FALSE(doc.contains("signer_certificate"));

  test::TempDir d;
  std::string canon = GetSignedJsonContent(doc);
  std::string sig;
  ASSERT_TRUE(ossl::Base64Decode(doc["signature"].get<std::string>(), sig));
  test::WriteFile(d / "canon.txt", canon);
  test::WriteFile(d / "sig.bin", sig);
  MustSh("openssl x509 -in " + Q(Pki::Get().Path("leaf.crt")) + " -pubkey -noout > " + Q(d / "pub.pem"));
  EXPECT_EQ(MustSh("openssl dgst -sha256 -verify " + Q(d / "pub.pem") + " -signature " +
                   Q(d / "sig.bin") + " " + Q(d / "canon.txt")),
            "Verified OK\n");
  std::string golden = test::SourceDir() + "/tests/crypto/golden/canon.txt";
  // cmp prints nothing when the files are equal; on a difference it also exits with a non-zero
  // status, which MustSh reports.
  EXPECT_EQ(MustSh("cmp " + Q(d / "canon.txt") + " " + Q(golden)), "");

  // The fixed date lies outside the test certificates' validity.
  std::string reason;
  // The document carries no certificate, so this checker trusts the leaf directly in place of the
  // CA.
  auto checker = TZarnSignatureChecker::CreateFromPEM(Pki::Get().Text("leaf.crt"));
  EXPECT_TRUE(checker->VerifyJson(doc, reason, 0, nullptr, true)) << reason;
  EXPECT_EQ(reason, "OK: Signed properly. Signed on:2026-01-02T03:04:05 (UTC) ");
  EXPECT_FALSE(checker->VerifyJson(doc, reason, 0, nullptr, false));
}

TEST(SignedJson, OpensslSignatureVerifiesHere) {
  // The test certificates first: made by this process, they must not be younger
  // than the signature date taken below.
  const std::string leafCertificate = Pki::Get().Text("leaf.crt");
  Json doc = ParseJson(R"({"action":"install","package":"tis-firefox"})");
  // These are the members that SignJson would otherwise add, written by hand so that openssl alone
  // makes the signature.
  doc["signer"] = "leaf.example";
  doc["signature_date"] = SignatureDateText(ossl::NowUtc());
  // The list names itself, so it can't be altered later. It leaves out signature, which can't
  // cover itself, and signer_certificate, which can therefore be added after signing.
  doc["signed_attributes"] = "action,package,signer,signature_date,signed_attributes";
  test::TempDir d;
  test::WriteFile(d / "canon.txt", GetSignedJsonContent(doc));
  // base64 -w0 keeps the signature on one line, as a JSON string value needs no wrapping.
  doc["signature"] = test::Trim(MustSh("openssl dgst -sha256 -sign " + Q(Pki::Get().Path("leaf.key")) +
                                       " " + Q(d / "canon.txt") + " | base64 -w0"));
  doc["signer_certificate"] = leafCertificate;
  std::string reason;
  EXPECT_TRUE(Verify(doc, &reason)) << reason;
}

TEST(SignedJson, TextAndArrayListsAndEscapedFormsAgree) {
  TStringArray names = {"a", "b"};
  Json asArray = Signed(R"({"a":"caf\u00e9","b":[1,{"y":2,"x":1}]})", &names);
  Json asText = Signed("{\"b\":[1,{\"y\":2,\"x\":1}],\"a\":\"caf\xC3\xA9\"}", &names, true);
  // The names asked for come first, and SignJson appends its own members after them.
  EXPECT_EQ(asText["signed_attributes"], "a,b,signer_certificate,signer,signature_date,signed_attributes");
  EXPECT_TRUE(asArray["signed_attributes"].is_array());
  EXPECT_TRUE(Verify(asArray));
  EXPECT_TRUE(Verify(asText));
  // Copying the list and the date removes the differences that signing itself made. What remains
  // is the escaped or raw letter and the order of a and b, and neither may show in the canonical
  // text.
  asText["signed_attributes"] = asArray["signed_attributes"];
  asText["signature_date"] = asArray["signature_date"];
  EXPECT_EQ(GetSignedJsonContent(asText), GetSignedJsonContent(asArray));
}

TEST(SignedJson, TamperingRows) {
  // "missing" is named for signing although the document has no such member. Adding it afterwards
  // must break the signature.
  TStringArray names = {"a", "missing", "nested"};
  Json base = Signed(R"({"a":1,"nested":{"p":1,"q":2},"free":"x"})", &names);
  ASSERT_TRUE(Verify(base));
  // Each change is made to a signed document, and ok tells whether the signature must survive it.
  // Values are compared by their canonical text, so turning 1 into 1.0 counts as tampering
  // although the numbers are equal.
  struct Row {
    std::string what;
    std::function<void(Json&)> change;
    bool ok;
  } rows[] = {
      {"unsigned member changed", [](Json& j) { j["free"] = "y"; }, true},
      {"top-level order", [](Json& j) {
         // This rebuilds the document back to front. The order of top-level members must not
         // matter, whereas the nested row below shows that the order inside a member is part of
         // what was signed.
         Json r = Json::object();
         for (auto it = j.rbegin(); it != j.rend(); ++it) r[it.key()] = it.value();
         j = r;
       }, true},
      {"listed missing member added", [](Json& j) { j["missing"] = 0; }, false},
      {"signed member changed", [](Json& j) { j["a"] = 2; }, false},
      {"name case changed", [](Json& j) { j["A"] = j["a"]; j.erase("a"); }, false},
      {"nested order", [](Json& j) { j["nested"] = ParseJson(R"({"q":2,"p":1})"); }, false},
      {"1 becomes 1.0", [](Json& j) { j["a"] = 1.0; }, false},
      {"signature removed", [](Json& j) { j.erase("signature"); }, false},
  };
  for (const auto& r : rows) {
    // A fresh copy for each row keeps one change from spoiling the next.
    Json doc = base;
    r.change(doc);
    std::string reason;
    EXPECT_EQ(Verify(doc, &reason), r.ok) << r.what << ": " << reason;
  }
}

TEST(SignedJson, DuplicateMemberKeepsLastValueAndFails) {
  Json doc = Signed(R"({"a":1,"b":2})");
  std::string text = doc.dump();
  // This shows that dumping and parsing alone keep the signature valid, so the failure below comes
  // from the added member.
  ASSERT_TRUE(Verify(ParseJson(text)));
  // Inserting before the closing brace gives {"a":1,...,"a":3}. The parser keeps 3, which is not
  // the signed value.
  text.insert(text.size() - 1, ",\"a\":3");
  std::string reason;
  EXPECT_FALSE(Verify(ParseJson(text), &reason));
  EXPECT_NE(reason.find("ERROR: Signature can not be checked"), std::string::npos);
}

TEST(SignedJson, FailureReasons) {
  Json good = Signed(R"({"a":1})");
  Json noList = good;
  noList.erase("signed_attributes");
  std::string reason;
  EXPECT_FALSE(Verify(noList, &reason));
  EXPECT_EQ(reason, "Missing signed_attributes information.");

  TStringArray onlyA = {"a"};
  Json doc = ParseJson(R"({"a":1,"b":2})");
  LeafSigner()->SignJson(doc, &onlyA, false, 0, true);
  // b is in the document but not in the signed list, so a valid signature is not enough: the
  // caller's required names are checked too.
  TStringArray required = {"b", "signature"};
  EXPECT_FALSE(CaChecker()->VerifyJson(doc, reason, 0, &required));
  EXPECT_EQ(reason, "Attribute b must be signed");

  // Dated next year: fine without an age limit, refused with one.
  Json future = ParseJson(R"({"a":1})");
  // A TDateTime counts days, so this lies a year ahead. The leaf certificate is made for 30 days,
  // which is why the checks on this document ignore certificate dates.
  TDateTime next = ossl::NowUtc() + 366;
  LeafSigner()->SignJson(future, nullptr, false, next, true);
  EXPECT_TRUE(Verify(future, &reason, 0, true)) << reason;
  EXPECT_FALSE(Verify(future, &reason, 1, true));
  EXPECT_EQ(reason, "Signature in the future " + CanonicalDouble(ParseSignatureDate(future["signature_date"])));

  Json old = ParseJson(R"({"a":1})");
  // One day is 86400 seconds: inside the limit of 90000 and beyond the limit of 3600. The
  // signature may predate the test certificates, so their dates are ignored here too.
  LeafSigner()->SignJson(old, nullptr, false, ossl::NowUtc() - 1, true);
  EXPECT_TRUE(Verify(old, &reason, 90000, true)) << reason;
  EXPECT_FALSE(Verify(old, &reason, 3600, true));
  EXPECT_EQ(reason, "Signature is too old: " + CanonicalDouble(ParseSignatureDate(old["signature_date"])) +
                        ". TTL is 3600s");

  // Signed by a key that the checker does not trust.
  auto otherKey = TRSAPrivateKey::CreateFromFile(Pki::Get().Path("other.key"));
  auto other = TZarnSigner::Create(otherKey, LoadCertificatesFromPEMFile(Pki::Get().Path("other.crt")));
  Json foreign = ParseJson(R"({"a":1})");
  other->SignJson(foreign, nullptr, false, 0, true);
  EXPECT_FALSE(Verify(foreign, &reason));
  // rfind with position 0 tests for a prefix. The fingerprint that follows changes with the
  // generated certificate, so the message is checked in two parts.
  EXPECT_EQ(reason.rfind("ERROR: Signer Other Root (sha256 ", 0), 0u) << reason;
  EXPECT_NE(reason.find("is not trusted. Reason: self-signed certificate"), std::string::npos) << reason;
}

TEST(SignedJson, CheckerFromPemTrustsOnlyFirstCertificate) {
  // The CA that issued the leaf stands second in the text. If it were trusted as well, the
  // document below would pass.
  auto checker = TZarnSignatureChecker::CreateFromPEM(Pki::Get().Text("other.crt") +
                                                      Pki::Get().Text("ca.crt"));
  Json doc = Signed(R"({"a":1})");
  doc["signer_certificate"] = Pki::Get().Text("leaf.crt");
  std::string reason;
  EXPECT_FALSE(checker->VerifyJson(doc, reason));
  EXPECT_EQ(checker->Store()->GetTrustedCertificates().size(), 1u);
}

TEST(SignedJson, WithoutChainTheTrustedCertificatesAreTried) {
  auto checker = TZarnSignatureChecker::CreateFromPEM(Pki::Get().Text("leaf.crt"));
  Json doc = ParseJson(R"({"a":1})");
  // Signed without the certificate, so the document says who signed but brings nothing to check
  // the signature with; the checker has to try the certificates it trusts.
  LeafSigner()->SignJson(doc);
  ASSERT_FALSE(doc.contains("signer_certificate"));
  std::string reason;
  EXPECT_TRUE(checker->VerifyJson(doc, reason)) << reason;
  EXPECT_NE(reason.find("Signed on:"), std::string::npos);

  auto wrong = TZarnSignatureChecker::CreateFromPEM(Pki::Get().Text("other.crt"));
  EXPECT_FALSE(wrong->VerifyJson(doc, reason));
  // The reason names the certificate that was tried and why it failed, and ends with its own line
  // break.
  EXPECT_EQ(reason, "ERROR: Signature can not be checked with supplied trusted certificates. "
                    "Reason: Other Root: Error cvInvalidSignature (the signature does not match the data for "
                    "this certificate's key)\r\n");
}

// Several trusted certificates and no chain: each signer's own certificate answers,
// also after another signer's, and a bad signature is still judged by every one.
TEST(SignedJson, WithoutChainEachSignerFindsItsCertificate) {
  auto store = TX509Store::Create();
  for (const char* name : {"other.crt", "code.crt", "leaf.crt"}) store->AddPem(Pki::Get().Text(name), true, true);
  auto checker = TZarnSignatureChecker::Create(store);
  auto code = TZarnSigner::Create(TRSAPrivateKey::CreateFromFile(Pki::Get().Path("code.key")),
                                  LoadCertificatesFromPEMFile(Pki::Get().Path("code.crt")));
  // Takes the fingerprint from the first certificate in the file, which is the signer's own.
  const auto fp = [](const char* name) { return LoadCertificatesFromPEMFile(Pki::Get().Path(name))[0]->GetFingerprint(); };
  struct Row {
    std::shared_ptr<TZarnSigner> signer;
    std::string cn, fingerprint;
  };
  // The leaf comes both before and after the code signer, so an answer kept from the previous row
  // would be caught in either direction.
  const Row rows[] = {{LeafSigner(), "leaf.example", fp("leaf.crt")},
                      {code, "Code Signer", fp("code.crt")},
                      {LeafSigner(), "leaf.example", fp("leaf.crt")}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cn);
    Json doc = ParseJson(R"({"a":1})");
    row.signer->SignJson(doc);
    std::string reason;
    EXPECT_TRUE(checker->VerifyJson(doc, reason)) << reason;
    std::string signature;
    ASSERT_TRUE(ossl::Base64Decode(doc["signature"].get<std::string>(), signature));
    // This call takes the canonical text and the decoded signature directly, and its reason names
    // the certificate that matched, so the test can tell which one answered.
    EXPECT_TRUE(checker->IsTrustedAuthority(GetSignedJsonContent(doc), nullptr, signature, 0, reason));
    EXPECT_EQ(reason, "Trusted authority: " + row.cn + " (" + row.fingerprint + ")");

    // The changed value alters the canonical text, so no certificate can match. Both signers must
    // then appear in the reason, not just the one that really signed.
    doc["a"] = 2;
    EXPECT_FALSE(checker->VerifyJson(doc, reason));
    for (const char* cn : {"leaf.example", "Code Signer"})
      EXPECT_NE(reason.find(std::string(cn) + ": Error cvInvalidSignature"), std::string::npos) << reason;
  }
}

TEST(SignedJson, ResigningDropsPreviousSignerFields) {
  // Naming signer_fingerprint in the list is what makes SignJson write that member.
  TStringArray withFp = {"a", "signer_fingerprint"};
  Json doc = ParseJson(R"({"a":1})");
  auto otherKey = TRSAPrivateKey::CreateFromFile(Pki::Get().Path("other.key"));
  TZarnSigner::Create(otherKey, LoadCertificatesFromPEMFile(Pki::Get().Path("other.crt")))
      ->SignJson(doc, &withFp, false, 0, true);
  ASSERT_TRUE(doc.contains("signer_certificate"));
  ASSERT_TRUE(doc.contains("signer_fingerprint"));
  TStringArray onlyA = {"a"};
  // The second signer writes neither a certificate nor a fingerprint. Members left from the first
  // would describe the wrong signer, so they have to go.
  LeafSigner()->SignJson(doc, &onlyA);
  EXPECT_FALSE(doc.contains("signer_certificate"));
  EXPECT_FALSE(doc.contains("signer_fingerprint"));
  auto checker = TZarnSignatureChecker::CreateFromPEM(Pki::Get().Text("leaf.crt"));
  std::string reason;
  EXPECT_TRUE(checker->VerifyJson(doc, reason)) << reason;
}

TEST(SignedJson, FingerprintFindsChainInStore) {
  auto store = TX509Store::Create();
  store->AddCertificate(TX509Certificate::CreateFromFile(Pki::Get().Path("ca.crt")), true);
  store->AddCertificate(TX509Certificate::CreateFromFile(Pki::Get().Path("leaf.crt")), false);
  TStringArray names = {"a", "signer_fingerprint"};
  Json doc = Signed(R"({"a":1})", &names);
  // The fingerprint must be that of the leaf that signed, not of the CA above it in the store.
  EXPECT_EQ(doc["signer_fingerprint"],
            TX509Certificate::CreateFromFile(Pki::Get().Path("leaf.crt"))->GetFingerprint());
  std::string reason;
  EXPECT_TRUE(TZarnSignatureChecker::Create(store)->VerifyJson(doc, reason)) << reason;
}

TEST(SignedJson, BadTextRaisesOnSignAndFailsOnVerify) {
  Json doc = Json::object();
  // A lone lead byte is not valid UTF-8, so no canonical text exists for this document.
  doc["a"] = "\xC3";
  Json before = doc;
  EXPECT_THROW(LeafSigner()->SignJson(doc), EZarnException);
  // A refused signing must leave the document as it was, with no signature members half added. The
  // replace handler is needed because a plain dump would itself throw on the invalid byte.
  EXPECT_EQ(doc.dump(-1, ' ', false, Json::error_handler_t::replace),
            before.dump(-1, ' ', false, Json::error_handler_t::replace));
  Json good = Signed(R"({"a":"x"})");
  good["a"] = "\xED\xA0\x80";  // a lone surrogate
  std::string reason;
  // Verification reports the bad text through its result and reason, where signing raises.
  EXPECT_FALSE(Verify(good, &reason));
  EXPECT_NE(reason.find("Invalid UTF-8"), std::string::npos) << reason;
}

TEST(SignedJson, SignerDescriptionAndCertificateless) {
  auto signer = LeafSigner();
  // The issuer's name parts appear in reverse: the CA was created as /C=FR/O=Test Org/CN=Test CA.
  EXPECT_EQ(signer->Description(), "leaf.example issued by CN=Test CA,O=Test Org,C=FR");
  // The leaf's extended key usages are serverAuth and clientAuth; the certificate named code has
  // codeSigning.
  EXPECT_FALSE(signer->CanSignCode());
  auto code = TZarnSigner::Create(TRSAPrivateKey::CreateFromFile(Pki::Get().Path("code.key")),
                                  LoadCertificatesFromPEMFile(Pki::Get().Path("code.crt")));
  EXPECT_TRUE(code->CanSignCode());
  auto bare = TZarnSigner::Create(TRSAPrivateKey::CreateFromFile(Pki::Get().Path("leaf.key")));
  EXPECT_EQ(bare->Description(), "Unassigned");
  Json doc = ParseJson(R"({"a":1})");
  try {
    bare->SignJson(doc);
    FAIL();
  } catch (const EZarnException& e) {
    EXPECT_STREQ(e.what(), "Unable to sign JSON: the signer has no certificate");
  }
  // The check for a certificate comes before any change to the document.
  EXPECT_EQ(doc.dump(), R"({"a":1})");
  // A PKCS#12 key brings its certificate.
  auto p12 = TRSAPrivateKey::CreateFromFile(Pki::Get().Path("leaf.p12"), "pw", ckCertificateWithKey);
  // No certificates are passed to Create, so an equal description shows that they came from the
  // PKCS#12 file.
  EXPECT_EQ(TZarnSigner::Create(p12)->Description(), signer->Description());
}

TEST(SignedJson, ExpiredSignerChainPassesWithDatesIgnoredButNotItsOwnTrust) {
  test::TempDir d;
  std::string dir = Q(d.path());
  // The openssl ca command accepts explicit start and end dates, so it can issue a certificate
  // whose single day of validity is already past. It needs a database, a serial file and a
  // configuration, all built in the temporary folder. The doubled backslashes leave the line
  // breaks for printf to make.
  MustSh("cd " + dir + " && mkdir db && touch db/index && echo 01 > db/serial && "
         "printf '[ca]\\ndefault_ca=c\\n[c]\\ndatabase=db/index\\nserial=db/serial\\nnew_certs_dir=db\\n"
         "default_md=sha256\\npolicy=p\\n[p]\\ncommonName=supplied\\n' > ca.cnf && "
         "openssl req -new -newkey rsa:2048 -nodes -keyout x.key -subj /CN=Expired -out x.csr && "
         "openssl ca -batch -config ca.cnf -cert " + Q(Pki::Get().Path("ca.crt")) + " -keyfile " +
         Q(Pki::Get().Path("ca.key")) +
         " -in x.csr -startdate 20200101000000Z -enddate 20200102000000Z -out x.crt");
  auto signer = TZarnSigner::Create(TRSAPrivateKey::CreateFromFile(d / "x.key"),
                                    LoadCertificatesFromPEMFile(d / "x.crt"));
  Json doc = ParseJson(R"({"a":1})");
  signer->SignJson(doc, nullptr, false, 0, true);
  // One checker serves all the calls below, unlike Verify, which makes a new one each time;
  // otherwise nothing could carry over from one call to the next.
  auto checker = CaChecker();
  std::string reason;
  // Dates ignored: the chain check passes, the signature verifies, but the
  // signer's own trust is judged on its dates.
  EXPECT_FALSE(checker->VerifyJson(doc, reason, 600, nullptr, true));
  EXPECT_EQ(reason.rfind("ERROR: Signature can not be checked with supplied trusted certificates.", 0), 0u)
      << reason;
  EXPECT_NE(reason.find("certificate has expired"), std::string::npos) << reason;
  EXPECT_FALSE(checker->VerifyJson(doc, reason, 600, nullptr, false));
  // "Expired" is the certificate's common name here. With dates judged, the refusal comes from the
  // chain check and names the signer, so its message starts differently from the one above.
  EXPECT_EQ(reason.rfind("ERROR: Signer Expired", 0), 0u) << reason;
  EXPECT_NE(reason.find("certificate has expired"), std::string::npos) << reason;
  // The chain check with dates ignored does not reuse the strict answer, nor the reverse.
  EXPECT_FALSE(checker->VerifyJson(doc, reason, 600, nullptr, true));
  EXPECT_EQ(reason.rfind("ERROR: Signature can not be checked", 0), 0u) << reason;
}

}  // namespace
}  // namespace zarn
