// The JSON agent configuration words run as separate zarn-get processes against a
// static HTTP server (in this process): a configuration is applied or installed
// only when its SHA-256 matches, and every refused input leaves the ini file and
// conf.d as they were.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "core/jyninifiles.h"
#include "tests/cli/cli_rows.h"
#include "tests/fakes/fake_http_server.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using test::CliRow;
using test::Words;

// The hash covers these exact bytes, so even a changed space gives another digest. The test for
// the dynamic configuration also relies on both values.
const char* const kOffice = R"({"global": {"repo_url": "https://repo.example/zarn", "zarn_server": "https://srv.example"}})";
// Its repo_url differs from the one in kOffice, so an applied configuration and an untouched file
// can be told apart.
const char* const kIni = "[global]\nrepo_url=https://old.example\n";

// Gets the digest from the system's sha256sum, so the expected value does not depend on the
// program under test. The tool prints the digest, then the file name; the first 64 characters are
// the digest.
std::string Sha256(const std::string& text) {
  test::TempDir dir;
  test::WriteFile(dir / "f", text);
  return test::Shell("sha256sum '" + (dir / "f") + "'").substr(0, 64);
}

std::string Upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Every file under a folder with its content, for a before/after comparison.
std::string Snapshot(const std::string& folder) {
  std::string out;
  std::error_code ec;
  // With an error_code, a folder that cannot be opened gives an empty snapshot instead of an
  // exception. Only regular files count, so a new empty folder would not show. Full paths are
  // included, so only snapshots of the same base folder can be compared.
  for (const auto& e : fs::recursive_directory_iterator(folder, ec))
    if (e.is_regular_file(ec)) out += e.path().string() + "\n" + test::ReadFile(e.path().string()) + "\n";
  return out;
}

class ConfigWords : public ::testing::Test {
 protected:
  // The same content is served under three names: without a hash, with the right hash, and with a
  // hash-length part that is not hex. The digest must be computed before the second name can be
  // built.
  void SetUp() override {
    test::WriteFile(web / "office.json", kOffice);
    hash = Sha256(kOffice);
    test::WriteFile(web / ("office_" + hash + ".json"), kOffice);
    test::WriteFile(web / noHex, kOffice);
    server.ServeFolder(web.path());
  }
  std::string Url(const std::string& path) const { return server.Url(path); }

  // Members are destroyed in reverse order, so the server goes away before the folder it was told
  // to serve.
  test::TempDir web;
  fakes::FakeHttpServer server;
  std::string hash;
  // 64 characters, the length of a SHA-256 in hex, but "z" is no hex digit: the length alone must
  // not make it a hash.
  const std::string noHex = "office_" + std::string(64, 'z') + ".json";
};

// Runs one row in a folder the caller keeps, so later steps see what earlier ones left behind.
// CheckCliRow, in contrast, makes a new folder for each row.
void Step(const test::TempDir& base, const CliRow& row) {
  SCOPED_TRACE(row.name);
  test::CheckCliResult(row, test::RunCliRow(row, base), base.path());
}

// Each row starts from the same old ini file and conf.d. The row then says whether the
// configuration must arrive and how many requests it may cost; a refusal must also leave every
// file as it was.
TEST_F(ConfigWords, ApplyOnlyWhatTheHashProves) {
  struct Row {
    CliRow cli;
    bool applied;
    // Tells refusals before and after the download apart: 0 for a missing hash or an unsafe name,
    // 1 where the fetched content had to be hashed first.
    int requests;  // at the static server
  };
  const std::string named = Url("/office_" + hash + ".json");
  const std::string bare = Url("/office.json");
  // Changes only the first digit, to "1" if it was "0" and to "0" otherwise, so the result is
  // still valid hex and is sure to differ.
  const std::string wrong = (hash[0] == '0' ? "1" : "0") + hash.substr(1);
  // Its base64 form is "WzEsMl0=". The row passes the correct digest of this text, so the hash
  // check succeeds and the refusal comes from the document not being an object.
  const std::string list = "[1,2]";
  // The actual digest is printed in full, which proves that the content was read and hashed before
  // it was refused. The malformed base64 row shows the digest of empty text in that place.
  const std::string badHash = "Bad hash for Config file. Expected hash is " + wrong + ". Actual config hash is " + hash;
  const std::vector<Row> rows = {
      {{.name = "hash in the name", .args = {"reset-config-from-url", named},
        .lines = {"Initial config installed to $B/zarn-get.ini", ""}}, true, 1},
      {{.name = "query and fragment are not the name", .args = {"set-config-from-url", named + "?v=2#top"},
        .lines = {"Initial config installed to $B/zarn-get.ini", ""}}, true, 1},
      {{.name = "no hash anywhere: nothing fetched", .args = {"reset-config-from-url", bare}, .status = 207,
        .lines = {"Missing sha256 hex hash to check Json Config file. Put it either or command line or in setup filename",
                  "", "1007 : Missing json hash"}}, false, 0},
      {{.name = "hash in capitals", .args = {"reset-config-from-url", bare, Upper(hash)},
        .lines = {"Initial config installed to $B/zarn-get.ini", ""}}, true, 1},
      {{.name = "one digit changed", .args = {"reset-config-from-url", bare, wrong}, .status = 230,
        .outHas = {badHash}}, false, 1},
      {{.name = "file with a wrong hash", .args = {"set-config-from-file", "$B/office.json", wrong},
        .files = {{"office.json", kOffice}}, .status = 208, .outHas = {badHash}}, false, 0},
      {{.name = "file named by its hash", .args = {"set-config-from-file", "$B/office_" + hash + ".json"},
        .files = {{"office_" + hash + ".json", kOffice}}, .lines = {"Initial config installed to $B/zarn-get.ini", ""}},
       true, 0},
      {{.name = "refused download", .args = {"add-config-from-url", Url("/nothere_" + hash + ".json")}, .status = 227,
        .outHas = {"ERROR: Not Found"}}, false, 1},
      {{.name = "malformed base64", .args = {"set-config-from-base64", "%%%", hash}, .status = 208,
        .outHas = {"Bad hash for Config data. Expected hash is " + hash + ". Actual config hash is " + Sha256("")}},
       false, 0},
      {{.name = "base64 without hash", .args = {"reset-config-from-base64", "e30="}, .status = 208,
        .outHas = {"Bad hash for Config data. Expected hash is . Actual config hash is "}}, false, 0},
      {{.name = "not an object", .args = {"set-config-from-base64", "WzEsMl0=", Sha256(list)}, .status = 212,
        .lines = {"ERROR: Config data is not a JSON object", "", "1012 : Invalid json file"}}, false, 0},
      {{.name = "unsafe install name", .args = {"add-config-from-url", named, "--json-config-name=../evil"},
        .status = 224, .outHas = {"Unsafe config name ../evil"}}, false, 0},
      {{.name = "a name whose hash part is no hex", .args = {"set-config-from-url", Url("/" + noHex)},
        .status = 230, .outHas = {"Bad hash for Config file. Expected hash is . Actual config hash is "}}, false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cli.name);
    test::TempDir base;
    test::WriteFile(base / "zarn-get.ini", kIni);
    fs::create_directories(base / "conf.d");
    test::WriteFile(base / "conf.d/keep.json", "{}");
    // Taken after the starting files are written and before the run, so any difference later comes
    // from the row.
    const std::string before = Snapshot(base.path());
    // The server is shared by all rows; without clearing, the count would include requests of
    // earlier rows.
    server.ClearLog();
    test::ProcessResult r = test::RunCliRow(row.cli, base);
    test::CheckCliResult(row.cli, r, base.path());
    EXPECT_EQ(static_cast<int>(server.Log().size()), row.requests);
    const std::string ini = test::ReadFile(base / "zarn-get.ini");
    if (row.applied) {
      // Only the two delivered keys are looked for, so the rest of the rewritten ini file is left
      // open.
      EXPECT_NE(ini.find("repo_url=https://repo.example/zarn"), std::string::npos) << ini;
      EXPECT_NE(ini.find("zarn_server=https://srv.example"), std::string::npos) << ini;
    } else {
      EXPECT_EQ(ini, kIni);
      // RunCliRow writes the row's input files after the snapshot was taken. They must go before
      // the comparison, or the row with a wrong hash for a local file would seem to have changed
      // the folder.
      for (const auto& [file, content] : row.cli.files) fs::remove(base / file);
      EXPECT_EQ(Snapshot(base.path()), before);
    }
    // An install goes to conf.d under its name plus ".json", so "../evil" would land directly in
    // the base folder, which this search covers.
    EXPECT_EQ(test::Shell("find '" + base.path() + "' -name '*evil*'"), "");
  }
}

TEST_F(ConfigWords, InstallAndRemoveADynamicConfiguration) {
  test::TempDir base;
  test::WriteFile(base / "zarn-get.ini", kIni);
  const std::string url = Url("/office_" + hash + ".json");
  Step(base, {.name = "install",
              .args = {"add-config-from-url", url, "--json-config-name=office", "--json-config-priority=5"},
              .lines = {"New config installed as $B/conf.d/office.json", ""}});
  std::optional<Json> doc = TryParseJson(test::ReadFile(base / "conf.d/office.json"));
  // Stops the test before an empty optional or a non-object is used below.
  ASSERT_TRUE(doc && doc->is_object());
  // The priority was given as text on the command line and must be stored as a JSON number.
  EXPECT_EQ((*doc)["priority"], 5);
  EXPECT_EQ((*doc)["global"]["repo_url"], "https://repo.example/zarn");
  // An added configuration lives in conf.d only; the ini file keeps its old repo_url.
  EXPECT_EQ(test::ReadFile(base / "zarn-get.ini"), kIni);

  // The hash in the URL is right, so the refusal is due to the priority alone: trailing characters
  // make "5x" no integer.
  Step(base, {.name = "bad priority", .args = {"add-config-from-url", url, "--json-config-priority=5x"},
              .status = 224, .outHas = {"\"5x\" is an invalid integer"}});
  EXPECT_TRUE(fs::exists(base / "conf.d/office.json"));
  Step(base, {.name = "remove", .args = {"remove-config", "office"}});
  EXPECT_FALSE(fs::exists(base / "conf.d/office.json"));
  // The refused step gave no configuration name, so this also makes sure that it left no file
  // under a default one.
  EXPECT_FALSE(fs::exists(base / "conf.d/default.json"));
}

TEST(GetJsonConfig, BuildsTheDocumentFromTheConsoleFile) {
  test::TempDir base;
  const std::string pem = "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----";
  // The text around the PEM block must not reach the document: the export holds just the block and
  // one line break.
  test::WriteFile(base / "ca.pem", "issuer notes\n" + pem + "\ntrailing text\n");
  // These three files test the folder scan: the extension matches in either case, ".pem" is
  // skipped, and names sort without regard to case. Plain byte order would put "B" before "a".
  test::WriteFile(base / "certs/B.crt", pem + "\n");
  test::WriteFile(base / "certs/a.CRT", "before\n" + pem + "\n");
  test::WriteFile(base / "certs/skip.pem", pem);
  test::WriteFile(base / "console.ini", "[global]\nrepo_url=https://repo.example/zarn\nzarn_server=https://srv.example\n"
                                        "verify_cert=" + base / "ca.pem" + "\npublic_certs_dir=" + base / "certs" +
                                        "\nuse_kerberos=1\nallow_remote_reboot=0\n");
  test::ProcessResult r =
      test::RunCliRow({.name = "run", .args = {"--json", "-c", "$B/console.ini", "get-json-config", "--maturities=PROD",
                                "--json-config-name=x", "--json-config-priority=5"}},
                      base);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Standard output must begin with the JSON document; at(0) throws, and so fails the test, if
  // there is no line.
  std::optional<Json> doc = TryParseJson(test::Lines(r.out).at(0));
  ASSERT_TRUE(doc && (*doc)["result"].is_object()) << r.out;
  const Json& result = (*doc)["result"];
  EXPECT_EQ(result["name"], "x");
  EXPECT_EQ(result["priority"], 5);
  // The content is itself a string holding JSON, so it needs a second parse.
  std::optional<Json> content = TryParseJson(result["content"].get<std::string>());
  ASSERT_TRUE(content && content->is_object());
  Words keys, certs;
  for (const auto& [k, v] : content->items()) keys.push_back(k);
  for (const auto& [k, v] : (*content)["certificates"].items()) certs.push_back(k);
  EXPECT_EQ(keys, (Words{"global", "server_certificates", "certificates"}));
  EXPECT_EQ(certs, (Words{"a", "B"}));
  const Json& global = (*content)["global"];
  // The comparison covers key order too. The path in verify_cert becomes "ca", the key of its PEM
  // text in server_certificates; "1" becomes true; allow_remote_reboot=0 is left out; maturities
  // comes from the command line.
  EXPECT_EQ(global.dump(), R"({"repo_url":"https://repo.example/zarn","zarn_server":"https://srv.example",)"
                           R"("verify_cert":"ca","use_kerberos":true,"maturities":"PROD"})");
  EXPECT_EQ((*content)["server_certificates"]["ca"], pem + "\n");
  EXPECT_EQ((*content)["certificates"]["a"], pem + "\n");

  // Without the console's certificate file and trust folder: only what the file holds.
  test::WriteFile(base / "plain.ini", "[global]\nverify_cert=" + base / "none.pem" + "\nmaturities=DEV\n");
  // The folder named here is not created, so there are no certificates to export and the document
  // has no section for them.
  r = test::RunCliRow({.name = "run", .args = {"--json", "-c", "$B/plain.ini", "get-json-config", "--public_certs_dir=$B/empty"}},
                      base);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  doc = TryParseJson(test::Lines(r.out).at(0));
  ASSERT_TRUE(doc);
  // Without the two options, the name is that of the ini file without its extension, and the
  // priority is -1.
  EXPECT_EQ((*doc)["result"]["name"], "plain");
  EXPECT_EQ((*doc)["result"]["priority"], -1);
  // Absent addresses stay as empty strings, while the missing certificate file turns verify_cert
  // into "0".
  EXPECT_EQ((*doc)["result"]["content"],
            R"({"global":{"repo_url":"","zarn_server":"","verify_cert":"0","maturities":"DEV"}})");
}

TEST(EnableCheckCertificate, PinsWhatTheServerPresentsIntoTheDefaultSection) {
  // Static, so the key pair is made once per process even when the test is repeated. The folder is
  // declared first and therefore outlives the object that uses it.
  static test::TempDir pkiDir;
  static fakes::TestPki pki = fakes::TestPki::Create(pkiDir / "pki");
  fakes::FakeTlsOptions tls{pki.selfSignedCert, pki.selfSignedKey, ""};
  auto server = std::make_unique<fakes::FakeHttpServer>(&tls);
  const std::string url = server->Url("");
  test::TempDir base;
  // Both sections exist beforehand, so the test can show which one receives the pin and that the
  // other keeps its value.
  const std::string ini = "[global]\nrepo_url=https://repo.example\n\n[default_global]\nuse_kerberos=0\n";
  test::WriteFile(base / "zarn-get.ini", ini);
  test::ProcessResult r = test::RunCliRow({.name = "run", .args = {"enable-check-certificate", "--server_url=" + url}}, base);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Words files;
  for (const auto& e : fs::directory_iterator(base / "ssl/server"))
    if (e.path().extension() == ".crt") files.push_back(e.path().string());
  // Exactly one certificate is expected, and the checks below index the first entry.
  ASSERT_EQ(files.size(), 1u) << r.out;
  // Compares the binary form, so differences in PEM layout or surrounding text do not matter.
  auto der = [](const std::string& f) { return test::Shell("openssl x509 -in '" + f + "' -outform der | sha256sum"); };
  EXPECT_EQ(der(files[0]), der(pki.selfSignedCert));
  std::string fp = test::Shell("openssl x509 -in '" + pki.selfSignedCert + "' -noout -fingerprint -sha256");
  std::string want;
  // Turns openssl's "...=AB:0C" into "ab0c". Skipping past "=" matters because the label in front
  // contains letters and digits that would count as hex.
  for (char c : fp.substr(fp.find('=') + 1))
    if (std::isxdigit(static_cast<unsigned char>(c))) want += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(r.out.find("Pining Certificate " + files[0] + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Please check sha1 or sha256 fingerprint of server certificate : "), std::string::npos);
  // The space before and the line break after make the match cover the whole fingerprint, not a
  // part of a longer text.
  EXPECT_NE(r.out.find(" " + want + "\n"), std::string::npos) << want << "\n" << r.out;
  const std::string written = base / "zarn-get.ini";
  // The fallback "-" can't be mistaken for a path, so a missing key fails the comparison.
  EXPECT_EQ(IniReadString(written, "default_global", "verify_cert", "-"), files[0]);
  EXPECT_FALSE(IniHasKey(written, "global", "verify_cert"));
  EXPECT_EQ(IniReadString(written, "global", "repo_url", "-"), "https://repo.example");

  // The same URL now has no server behind it. A fresh folder keeps the first run's pin out of the
  // picture, and the failed run must leave the ini file byte for byte as it was.
  server->Stop();
  test::TempDir other;
  test::WriteFile(other / "zarn-get.ini", ini);
  r = test::RunCliRow({.name = "run", .args = {"enable-check-certificate", "--server_url=" + url}}, other);
  EXPECT_EQ(r.status, 224) << r.out;
  EXPECT_NE(r.out.find("Unable to get https server certificate for url " + url + " : "), std::string::npos) << r.out;
  EXPECT_EQ(test::ReadFile(other / "zarn-get.ini"), ini);
}

}  // namespace
}  // namespace zarn
