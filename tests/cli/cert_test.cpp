// Key, certificate, signed-JSON and executable commands, run as the built zarn-get
// in a scrubbed environment with a temporary base folder. openssl, osslsigncode and
// curl judge what the program wrote; fixtures are made at test time.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/zarn_json.h"
#include "tests/crypto/authenticode_fixtures.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// The binary of this build, not one installed on the machine.
std::string ZarnGet() { return test::BinaryDir() + "/zarn-get"; }

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Strips the end only, which is where command output carries its newline; leading blanks stay.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The file comes through stdin, so the text is the digest followed by "-". It serves to compare
// two states of a file, not as a bare digest.
std::string Sha256(const std::string& file) { return Trim(test::Shell("sha256sum < " + Quote(file))); }

// The last stdout line that is a JSON object (the result document of --json runs).
Json DocOf(const test::ProcessResult& r) {
  Words lines = test::Lines(r.out);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    // With exceptions off, a line that is not JSON gives a discarded value, which is no object,
    // and the search goes on upwards.
    Json doc = Json::parse(*it, nullptr, false);
    if (doc.is_object()) return doc;
  }
  return Json();
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A CA (CA:TRUE) and a certificate without CA:TRUE, with their password-less keys.
const std::string& CaDir() {
  // Made once and shared. Tests run in this folder so that short names like ca.crt resolve, and
  // they must leave its files as they are.
  static test::TempDir dir;
  static bool made = [] {
    const std::string d = Quote(dir.path());
    // ca-enc.key is the same key as ca.key, encrypted with a password that the refusal test
    // withholds.
    test::Shell("(cd " + d +
                " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -subj /CN=TestCA"
                " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign"
                " && openssl req -x509 -newkey rsa:2048 -nodes -keyout notca.key -out notca.crt -subj /CN=NotCA"
                " -addext basicConstraints=critical,CA:FALSE"
                " && openssl pkey -in ca.key -aes256 -passout pass:capass -out ca-enc.key)");
    return true;
  }();
  (void)made;
  return dir.path();
}

// Each test starts with a new base folder and an empty P, the default working directory, where
// keys, certificates and documents are made. base is HOME and ZARNBASEDIR, so files the program
// writes outside P, such as logs, can be searched too.
class CertCli : public ::testing::Test {
 protected:
  void SetUp() override {
    P = base / "P";
    fs::create_directories(P);
    fs::create_directories(base / "p");
  }

  std::map<std::string, std::string> Env() const {
    std::map<std::string, std::string> env = {{"HOME", base.path()}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C"},
                                              {"ZARNBASEDIR", base.path()}, {"ZARN_PLATFORM_ROOT", base / "p"}};
    // Nothing else of the caller's environment gets through; these two keep sanitizer settings for
    // instrumented builds.
    for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = std::getenv(k)) env[k] = v;
    return env;
  }

  test::ProcessResult Run(Words args, const std::string& cwd = "") const {
    args.insert(args.begin(), ZarnGet());
    return test::RunProgram(args, Env(), "", cwd.empty() ? P : cwd);
  }

  // A program under bash (for ulimit or /usr/bin/time): "$Z" is zarn-get.
  test::ProcessResult RunShell(const std::string& script) const {
    // After "-c script", bash takes the next argument as $0. The path thus reaches Z as an
    // argument and needs no quoting inside the script.
    return test::RunProgram({"/bin/bash", "-c", "Z=\"$0\"; " + script, ZarnGet()}, Env(), "", P);
  }

  // dev.crt / dev.pem in P: code signing, password-less key.
  void MakeDev() const {
    // The assertion leaves only this helper; the failure is recorded, but the calling test runs
    // on.
    auto r = Run({"--json", "create-keycert", "--common_name=dev", "--base_dir=" + P, "--no_private_key_password"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // dev.crt lies in P and P is also the folder of trusted certificates, so what dev signs is
  // accepted without a CA.
  Words K() const {
    return {"--personal_certificate_path=" + P + "/dev.crt", "--public_certs_dir=" + P, "--not-interactive"};
  }
  // The first list is taken by value, so the caller's words can be used again for another run.
  Words With(Words args, const Words& more) const {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  std::string Openssl(const std::string& args) const { return Trim(test::Shell("cd " + Quote(P) + " && openssl " + args)); }

  test::TempDir base;
  std::string P;
};

// ---- create-keycert ------------------------------------------------------------------

TEST_F(CertCli, SelfSignedKeyAndCertificateAsOpensslReadsThem) {
  MakeDev();
  std::string ext = Openssl("x509 -in dev.crt -noout -ext keyUsage,extendedKeyUsage");
  for (const char* usage : {"Digital Signature", "Non Repudiation", "Data Encipherment", "Certificate Sign",
                            "Code Signing", "TLS Web Client Authentication"})
    EXPECT_TRUE(Has(ext, usage)) << usage << " in " << ext;
  // Server authentication is not among the default usages; the CA test asks for it explicitly.
  EXPECT_FALSE(Has(ext, "TLS Web Server Authentication"));
  // The empty password keeps openssl from prompting; an encrypted key would fail here instead of
  // printing ok.
  EXPECT_EQ(test::Shell("openssl pkey -in " + Quote(P + "/dev.pem") + " -passin pass: -noout && echo ok"), "ok\n");
  // Compared over all permission bits: exactly read and write for the owner, nothing for group or
  // others.
  EXPECT_EQ((fs::status(P + "/dev.pem").permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);

  auto r = Run({"--json", "show-cert", P + "/dev.crt"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Json doc = DocOf(r);
  ASSERT_TRUE(doc["result"].is_array() && doc["result"].size() == 1) << r.out;
  const Json& c = doc["result"][0];
  // openssl prints "name=value"; the part after the first '=' is kept, so "serial=0A" gives "0A".
  auto opensslValue = [&](const std::string& opt) {
    std::string v = Openssl("x509 -in dev.crt -noout " + opt);
    return v.substr(v.find('=') + 1);
  };
  std::string fp = opensslValue("-fingerprint -sha256");
  std::string want;
  // Brings openssl's form to that of the program: "AB:0C" becomes "ab0c".
  for (char ch : fp)
    if (ch != ':') want += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(c["filename"], P + "/dev.crt");
  EXPECT_EQ(c["cn"], "dev");
  EXPECT_EQ(c["fingerprint"], want);
  EXPECT_EQ(c["subject_hash"], Openssl("x509 -in dev.crt -noout -subject_hash"));
  EXPECT_EQ(c["issuer_subject_hash"], Openssl("x509 -in dev.crt -noout -issuer_hash"));
  EXPECT_EQ(c["serial_number"], opensslValue("-serial"));
  // date turns openssl's "Jan  2 03:04:05 2030 GMT" into "2030-01-02T03:04:05", in UTC and without
  // a zone mark.
  EXPECT_EQ(c["not_after"], Trim(test::Shell("date -u -d \"" + opensslValue("-enddate") + "\" +%FT%T")));
  EXPECT_EQ(c["is_self_signed"], true);
  EXPECT_EQ(c["is_code_signing"], true);
  EXPECT_EQ(c["is_server_auth"], false);
  EXPECT_EQ(c["altnames"], Json::array());
}

TEST_F(CertCli, GeneratedPasswordIsNeverLoggedAndForceMakesANewOne) {
  // The debug level makes the log as talkative as this test can ask for, which gives a leaked
  // password a chance to show.
  Words gen = {"-l", "debug", "--json", "create-keycert", "--common_name=gen", "--base_dir=" + P, "--not-interactive"};
  auto r = Run(gen);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string kp = DocOf(r)["result"].value("key_password", "");
  // The generated password is reported in the JSON result; its length of 12 is checked before it
  // is used to open the key.
  ASSERT_EQ(kp.size(), 12u) << r.out;
  EXPECT_EQ(test::Shell("openssl pkey -in " + Quote(P + "/gen.pem") + " -passin pass:" + Quote(kp) + " -noout && echo ok"),
            "ok\n");
  // Only stdout carries it: no file under the base folder (logs included) holds it.
  EXPECT_EQ(test::Shell("grep -rlF -- " + Quote(kp) + " " + Quote(base.path())), "");

  // Both digests are taken before the second run: a refusal must leave certificate and key
  // untouched, since replacing just one would break the pair.
  const std::string crt = Sha256(P + "/gen.crt"), pem = Sha256(P + "/gen.pem");
  r = Run(gen);
  EXPECT_EQ(r.status, 224);
  EXPECT_TRUE(Has(r.out + r.err, "Certificate " + P + "/gen.crt already exists")) << r.out << r.err;
  EXPECT_EQ(Sha256(P + "/gen.crt"), crt);
  EXPECT_EQ(Sha256(P + "/gen.pem"), pem);

  r = Run(With(gen, {"--force"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string kp2 = DocOf(r)["result"].value("key_password", "");
  ASSERT_EQ(kp2.size(), 12u);
  // --force must create a new password along with the new key, not reuse the reported one.
  EXPECT_NE(kp2, kp);
  EXPECT_EQ(test::Shell("openssl pkey -in " + Quote(P + "/gen.pem") + " -passin pass:" + Quote(kp2) + " -noout && echo ok"),
            "ok\n");
  // The new key must still be encrypted: an empty password may not open it. openssl's error text
  // joins the output, so anything but a plain ok passes.
  EXPECT_NE(test::Shell("(openssl pkey -in " + Quote(P + "/gen.pem") + " -passin pass: -noout 2>&1) && echo ok"), "ok\n");
}

TEST_F(CertCli, CaSignedServerCertificateServesTlsToCurl) {
  const std::string ca = CaDir();
  // Key and certificate of the CA are given by bare names, which resolve because the run starts in
  // the CA folder.
  auto r = Run({"create-keycert", "--common_name=srv", "--base_dir=" + P, "--ca_key_filename=ca.key",
                "--ca_cert_filename=ca.crt", "--no_ca_key_password", "--server_auth=1", "--code_signing=0",
                "--subjects=127.0.0.1,srv.test", "--no_private_key_password"},
               ca);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "Signed by: ca.crt")) << r.out;
  EXPECT_EQ(test::Shell("openssl verify -CAfile " + Quote(ca + "/ca.crt") + " " + Quote(P + "/srv.crt")),
            P + "/srv.crt: OK\n");
  // srv.crt holds the new certificate followed by that of its CA, so a server can send the chain
  // from one file.
  EXPECT_EQ(Trim(test::Shell("grep -c 'BEGIN CERTIFICATE' " + Quote(P + "/srv.crt"))), "2");
  // The server says its port once it listens; it ends after one connection.
  test::WriteFile(base / "tls.sh",
      "cd " + Quote(P) + " && coproc S { exec timeout 30 openssl s_server -accept 127.0.0.1:0 -cert srv.crt"
      " -key srv.pem -www -naccept 1 2>&1; }; port=; while read -r line <&${S[0]}; do"
      " case $line in ACCEPT*) port=${line##*:}; break;; esac; done;"
      " curl -s --max-time 20 --cacert " + Quote(ca + "/ca.crt") + " -o /dev/null -w '%{http_code}' https://127.0.0.1:$port/;"
      " wait\n");
  EXPECT_EQ(test::Shell("bash " + Quote(base / "tls.sh")), "200");

  auto show = Run({"--json", "show-cert", P + "/srv.crt"});
  Json certs = DocOf(show)["result"];
  ASSERT_EQ(certs.size(), 2u) << show.out;
  // The --subjects list is sorted by kind: an address becomes an IP entry, a host name a DNS
  // entry, in the order given.
  EXPECT_EQ(certs[0]["altnames"], Json::parse(R"(["IP Address:127.0.0.1","DNS:srv.test"])"));
  EXPECT_EQ(certs[0]["is_server_auth"], true);
  EXPECT_EQ(certs[0]["issuer_cn"], "TestCA");
  EXPECT_EQ(certs[1]["cn"], "TestCA");
  // Both entries come from the same file, so the CA entry reports the path of srv.crt as well.
  EXPECT_EQ(certs[1]["filename"], P + "/srv.crt");

  // The certificate was made with --code_signing=0, so it is refused for its usage even though its
  // key lies beside it.
  r = Run({"check-valid-codesigning-cert", "--personal_certificate_path=" + P + "/srv.crt", "--not-interactive"});
  EXPECT_EQ(r.status, 216);
  EXPECT_TRUE(Has(r.out, "ERROR CheckPersonalCertificateIsCodeSigning: ERROR Personal Certificate is not a code "
                         "signing certificate: " + P + "/srv.crt")) << r.out;
  MakeDev();
  // P now holds two keys, srv.pem and dev.pem; the answer must name the one that belongs to
  // dev.crt.
  r = Run({"check-valid-codesigning-cert", "--personal_certificate_path=" + P + "/dev.crt", "--not-interactive"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "OK cert is codeSigning and found a matching private key path: " + P + "/dev.pem")) << r.out;
}

// One refused call of create-keycert. The rows share P, which works because none of them may write
// there.
struct RefusedRow {
  const char* name;
  Words args;        // after create-keycert --base_dir=P, run in the CA folder
  const char* text;  // stdout must hold it
};

TEST_F(CertCli, RefusedCreationWritesNoFile) {
  // Each row breaks one thing and keeps the rest usable. 3000000 days are about 8200 years, which
  // puts the end of validity past year 9999, the last one a certificate date can express.
  const RefusedRow rows[] = {
      {"malformed base64 name, input ended", {"--common_name_64=***"}, "No common name for certificate"},
      {"validity not a number", {"--common_name=x", "--validity_days=abc"}, "\"abc\" is an invalid integer"},
      {"validity zero", {"--common_name=x", "--validity_days=0"}, "Invalid validity_days 0"},
      {"validity past 9999", {"--common_name=x", "--validity_days=3000000"}, "Invalid validity_days 3000000"},
      {"key size not a number", {"--common_name=x", "--key_size=big"}, "\"big\" is an invalid integer"},
      {"CA without CA usage",
       {"--common_name=x", "--ca_cert_filename=notca.crt", "--ca_key_filename=notca.key", "--no_ca_key_password"},
       "The certificate notca.crt is not flagged for Certificate Authority usage."},
      {"CA key without its certificate",
       {"--common_name=x", "--ca_key_filename=ca.key", "--ca_cert_filename=missing.crt", "--no_ca_key_password"},
       "CA Certificate missing.crt does not exist"},
      {"encrypted CA key, no password",
       {"--common_name=x", "--ca_key_filename=ca-enc.key", "--ca_cert_filename=ca.crt", "--not-interactive"},
       "EZarnBadKeyPassword"},
  };
  for (const RefusedRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Without a password for the new key, nothing but the fault of the row can stop the run.
    Words args = {"create-keycert", "--base_dir=" + P, "--no_private_key_password"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    auto r = Run(args, CaDir());
    EXPECT_EQ(r.status, 224) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, row.text)) << r.out;
    // Checked after each row, so a key written before the refusal would show up under the row's
    // name.
    EXPECT_TRUE(fs::is_empty(P)) << "files were written";
  }
}

TEST_F(CertCli, EnrolmentAndDefaultPersonalCertificate) {
  // The trusted folder does not exist yet; the command has to create it before it can enrol the
  // certificate.
  auto r = Run({"create-keycert", "--common_name=me", "--base_dir=" + P, "--no_private_key_password",
                "--public_certs_dir=" + base / "trusted", "--enroll_newcert", "--set_as_default_personal_cert",
                "--export_pkcs12=1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(test::ReadFile(base / "trusted/me.crt"), test::ReadFile(P + "/me.crt"));
  EXPECT_TRUE(Has(r.out, "Enrolled in: " + base / "trusted/me.crt")) << r.out;
  // The key has no password, so the output must not announce one.
  EXPECT_FALSE(Has(r.out, "New private key password")) << r.out;
  EXPECT_TRUE(Has(r.out, "Personal Certificate config filename: ")) << r.out;
  // 38 is the length of the label searched for, so the text starts at the path, which the next
  // step cuts at the end of its line.
  std::string iniPath = r.out.substr(r.out.find("Personal Certificate config filename: ") + 38);
  iniPath = iniPath.substr(0, iniPath.find('\n'));
  EXPECT_TRUE(Has(test::ReadFile(iniPath), "personal_certificate_path=" + P + "/me.crt")) << iniPath;
  // An unprotected key gives a PKCS#12 file that opens with an empty password. openssl's own
  // output is discarded; only ok remains.
  EXPECT_EQ(test::Shell("openssl pkcs12 -in " + Quote(P + "/me.p12") + " -info -noout -passin pass: >/dev/null 2>&1"
                        " && echo ok"), "ok\n");
}

// ---- check-exe -------------------------------------------------------------------------

TEST_F(CertCli, CheckExeAgreesWithOsslsigncode) {
  ASSERT_FALSE(std::string(ZARN_MINGW_GCC).empty()) << "mingw-w64 is not installed";
  const auto& F = test::AuthenticodeFixtures::Get();
  fs::create_directories(base / "p/certstore");
  // The signer's root goes into the certificate store below the platform root, so the program
  // trusts the test signer without touching the machine's store.
  fs::copy_file(F / "root.pem", base / "p/certstore/ROOT.pem");
  const std::string exe = base / "exe";
  fs::create_directories(exe);
  for (const char* f : {"s.exe", "u64.exe", "t.exe"}) fs::copy_file(F / f, exe + "/" + f);
  test::WriteFile(exe + "/readme.txt", "not a program\n");

  // error is the text expected in the report; null stands for a file whose signature must be
  // accepted.
  struct Row {
    const char* file;
    const char* error;  // nullptr: signed
  };
  const Row rows[] = {{"s.exe", nullptr},
                      {"t.exe", "$80096010 (TRUST_E_BAD_DIGEST)"},
                      {"u64.exe", "$800B0100 (TRUST_E_NOSIGNATURE)"},
                      {"readme.txt", "$800B0003 (TRUST_E_SUBJECT_FORM_UNKNOWN)"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const std::string file = exe + "/" + row.file;
    auto r = Run({"--json", "check-exe", file});
    Json got = DocOf(r)["result"][file];
    auto oracle = test::RunProgram({ZARN_OSSLSIGNCODE, "verify", "-CAfile", F / "root.pem", "-in", file},
                                   test::ToolEnv());
    // The independent tool must give the same verdict as the row, which guards against a wrong
    // expectation in the table.
    EXPECT_EQ(oracle.status == 0, row.error == nullptr) << "osslsigncode disagrees";
    if (!row.error) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(got["code"], 0);
      EXPECT_EQ(got["signed_by"], "Zarn Test Signer");
      std::string sha1 = Trim(test::Shell("openssl x509 -in " + Quote(F / "leaf.pem") + " -noout -fingerprint -sha1"));
      std::string want;
      for (char ch : sha1.substr(sha1.find('=') + 1))
        if (ch != ':') want += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(got["signed_by_sha1"], want);
    } else {
      // The exit status is the same for each kind of refusal; the error text tells a changed file
      // from an unsigned one and from one that is no program.
      EXPECT_EQ(r.status, 232) << r.out;
      EXPECT_EQ(got["error"], row.error) << r.out;
      EXPECT_NE(got["code"], 0);
    }
  }
  auto r = Run({"--json", "check-exe", exe + "/*.exe"});
  EXPECT_EQ(r.status, 232);
  Json keys = Json::array();
  const Json result = DocOf(r)["result"];
  for (auto& [k, v] : result.items()) keys.push_back(k);
  // The pattern leaves out readme.txt, and the files are reported in name order. One bad file is
  // enough for status 232.
  EXPECT_EQ(keys, Json::array({exe + "/s.exe", exe + "/t.exe", exe + "/u64.exe"})) << r.out;
  EXPECT_EQ(Run({"check-exe"}).status, 220);
}

// ---- sign-json, check-json ---------------------------------------------------------------

TEST_F(CertCli, SignedJsonRoundTripAndChangedMember) {
  MakeDev();
  test::WriteFile(P + "/o.json", R"({"name": "host action", "value": 3, "text": "caf\u00e9"})");
  auto r = Run(With({"sign-json", "o.json"}, K()));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "Signed by:dev on:")) << r.out;
  std::string saved = test::ReadFile(P + "/o.json");
  // Saving indents by two spaces and keeps name as a member with its text unchanged; the file also
  // ends with a newline.
  EXPECT_TRUE(Has(saved, "\n  \"name\": \"host action\",\n")) << saved;
  EXPECT_TRUE(Has(saved, "café")) << saved;
  EXPECT_EQ(saved.back(), '\n');
  r = Run(With({"check-json", "o.json", "--output=" + base / "out.json", "--json"}, K()));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  Json out = Json::parse(test::ReadFile(base / "out.json"));
  // The outer result belongs to the output document, the inner one is the verdict on the
  // signature.
  EXPECT_EQ(out["result"]["result"], true);
  EXPECT_TRUE(Has(r.out, "OK: Signed properly.")) << r.out;

  // Only value changes, from 3 to 4, while the signature stays. Python also rewrites the layout,
  // but the changed member alone has to make the check fail.
  test::Shell("cd " + Quote(P) + " && python3 -c \"import json; d=json.load(open('o.json')); d['value']=4;"
              " json.dump(d, open('o.json','w'))\"");
  r = Run(With({"check-json", "o.json"}, K()));
  EXPECT_EQ(r.status, 211) << r.out;
}

TEST_F(CertCli, ArrayWithAFailedElementIsSavedAndReported) {
  MakeDev();
  // The middle element is a number, so there is no object to carry a signature. The elements
  // around it must still be signed.
  test::WriteFile(P + "/a.json", R"([{"id": 0}, 5, {"id": 2}])");
  auto r = Run(With({"sign-json", "a.json"}, K()));
  EXPECT_EQ(r.status, 231) << r.out;
  EXPECT_TRUE(Has(r.out, "Item 0: OK: Signed by:dev on:")) << r.out;
  EXPECT_TRUE(Has(r.out, "Item 1: ERROR: ")) << r.out;
  Json saved = Json::parse(test::ReadFile(P + "/a.json"));
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_TRUE(saved[0].contains("signature"));
  // The failed element is saved as it was, so the array keeps its length and positions.
  EXPECT_EQ(saved[1], 5);
  EXPECT_TRUE(saved[2].contains("signature"));

  r = Run(With({"check-json", "a.json", "--json", "--output=" + base / "out.json"}, K()));
  EXPECT_EQ(r.status, 211) << r.out;
  Json items = Json::parse(test::ReadFile(base / "out.json"))["result"];
  ASSERT_EQ(items.size(), 3u) << items.dump();
  EXPECT_EQ(items[0]["result"], true);
  EXPECT_EQ(items[1]["result"], false);
  // item is the position in the array, so a report can be matched to its element even when others
  // fail.
  EXPECT_EQ(items[2]["item"], 2);
  EXPECT_EQ(items[2]["result"], true);
}

TEST_F(CertCli, HostileDocumentsAndMissingTrust) {
  MakeDev();
  test::WriteFile(P + "/bad.json", "{");
  // Well-formed JSON, but 100000 levels deep. It must be refused like a broken file instead of
  // exhausting the stack.
  test::Shell("cd " + Quote(P) + " && python3 -c 'print(\"[\"*100000 + \"]\"*100000)' > deep.json");
  // Refused at its end: none of the elements before reaches the report.
  test::WriteFile(P + "/tail.json", R"([{"id": 0}, {"id": 1}, {)");
  for (const char* file : {"bad.json", "deep.json", "tail.json"}) {
    // Taken before both commands: a refused file may not be rewritten, neither by signing nor by
    // checking.
    const std::string before = Sha256(P + "/" + file);
    for (const char* word : {"sign-json", "check-json"}) {
      SCOPED_TRACE(std::string(word) + " " + file);
      auto r = Run(With({word, file}, K()));
      EXPECT_EQ(r.status, 212) << r.out << r.err;
      EXPECT_TRUE(Has(r.out, std::string("ERROR: ") + file + " is not a proper json file")) << r.out;
      // The document is judged as a whole before its elements are reported, so tail.json shows no
      // result for its two good ones.
      EXPECT_FALSE(Has(r.out, "Item 0")) << r.out;
      EXPECT_EQ(Sha256(P + "/" + file), before);
    }
  }
  test::WriteFile(P + "/o.json", "{}");
  // A missing folder of trusted certificates is an error of its own with status 224, not a failed
  // signature, which gives 211.
  auto r = Run({"check-json", "o.json", "--public_certs_dir=" + P + "/missing", "--not-interactive"});
  EXPECT_EQ(r.status, 224);
  EXPECT_TRUE(Has(r.out, "Public certs dir " + P + "/missing does not exist")) << r.out;
  r = Run(With({"sign-json", "none.json"}, K()));
  EXPECT_EQ(r.status, 224);
  EXPECT_TRUE(Has(r.out, "File none.json does not exists")) << r.out;
  EXPECT_EQ(Run({"sign-json"}).status, 205);
}

TEST_F(CertCli, SignJsonSaveSurvivesAFileSizeLimit) {
  MakeDev();
  // 4000 members of some 50 bytes each make about 200 kB, far more than the limit set below lets
  // the program write.
  test::Shell("cd " + Quote(P) + " && python3 -c \"import json; json.dump({'k%d' % i: 'v' * 40 for i in range(4000)},"
              " open('big.json', 'w'))\"");
  const std::string before = Sha256(P + "/big.json");
  std::string k;
  // The words become part of a shell script here, unlike in Run, so each one is quoted.
  for (const auto& w : K()) k += " " + Quote(w);
  // bash counts this limit in units of 1024 bytes, so no file may grow past 8 KiB and the save
  // breaks off midway.
  auto r = RunShell("ulimit -f 8; exec \"$Z\" sign-json big.json" + k);
  // The exact status is left open: the system may end the process by a signal, or the program may
  // report the failed write.
  EXPECT_NE(r.status, 0);
  // The original must survive whole, which rules out writing over it directly.
  EXPECT_EQ(Sha256(P + "/big.json"), before);
  EXPECT_EQ(test::Shell("python3 -m json.tool " + Quote(P + "/big.json") + " >/dev/null && echo ok"), "ok\n");
}

// ---- show-cert -------------------------------------------------------------------------

TEST_F(CertCli, ShowCertReadsPackagesWithinTheLimit) {
  MakeDev();
  // A package whose certificate member inflates to 200 MiB of zeros.
  test::Shell("cd " + Quote(P) + " && python3 -c \"import zipfile; z = zipfile.ZipFile('bomb.zarn', 'w',"
              " zipfile.ZIP_DEFLATED); w = z.open('ZARN/certificate.crt', 'w', force_zip64=True)\n"
              "for _ in range(200): w.write(bytes(1 << 20))\nw.close(); z.close()\"");
  test::Shell("cd " + Quote(P) + " && python3 -c \"import zipfile; z = zipfile.ZipFile('good.zarn', 'w');"
              " z.write('dev.crt', 'ZARN/certificate.crt'); z.writestr('ZARN/control', 'package: x'); z.close()\"");
  // Peak resident size beside a run that reads nothing: the sanitizers' own share
  // would hide what the package costs.
  auto peakKb = [&](const std::string& args, test::ProcessResult& r) {
    // time adds its line to stderr after whatever the program wrote, so the last "rss " is the
    // right one. The number behind it is in kB.
    r = RunShell("/usr/bin/time -f 'rss %M' \"$Z\" show-cert " + args);
    return std::stol(r.err.substr(r.err.rfind("rss ") + 4));
  };
  test::ProcessResult r, idle;
  // Hides the fixture's folder of the same name until the end of the test; paths below use P.
  const long base = peakKb("missing.crt", idle);
  // The oversized package comes first, so the run also shows that its failure does not stop the
  // next file.
  const long bomb = peakKb("bomb.zarn good.zarn", r);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, " ERROR loading cert bomb.zarn: File too large\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "\"cn\":\"dev\"")) << "the next file follows";
  // Inflating the whole member would take about 200 MiB; staying below 32 MiB more than the idle
  // run shows that reading stopped early.
  EXPECT_LT(bomb - base, 32 * 1024) << "kB of peak resident size for the package";

  r = Run({"--json", "show-cert", "good.zarn"});
  Json certs = DocOf(r)["result"];
  ASSERT_EQ(certs.size(), 1u) << r.out;
  EXPECT_EQ(certs[0]["cn"], "dev");

  test::WriteFile(P + "/none.crt", "no certificate here\n");
  r = Run({"show-cert", "none.crt", "missing.crt"});
  // Files that cannot be read are reported one by one and do not change the status; only a call
  // without files fails, with 223.
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Has(r.out, "No certificate in none.crt")) << r.out;
  EXPECT_TRUE(Has(r.out, " ERROR loading cert missing.crt: ")) << r.out;
  r = Run({"show-cert"});
  EXPECT_EQ(r.status, 223);
  EXPECT_TRUE(Has(r.out, "Usage: zarn-get show-cert <path to filename.crt> or <path to zarn package.zarn>")) << r.out;
}

}  // namespace
}  // namespace zarn
