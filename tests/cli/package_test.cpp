// The package commands run as separate zarn-get processes with a scrubbed
// environment and a fresh base folder per test: build, sign, check, stripped
// copies and uploads (against the fake management server), checked with outside
// tools (openssl, zipinfo, unzip, zip, python3). The checked unzip of edit-package
// runs in this process.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/zarnget.h"
#include "core/json_utils.h"
#include "core/zarn_settings.h"
#include "core/zarncommon.h"
#include "platform/cmdline.h"
#include "tests/fakes/fake_mgmt_server.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// Runs with a fixed PATH and the C locale, so tool output that tests compare as text does not
// depend on the developer's environment. A script without set -e reports the status of its last
// command.
test::ProcessResult Sh(const std::string& script, const std::string& cwd = "") {
  return test::RunProgram({"/bin/sh", "-c", script}, {{"PATH", "/usr/bin:/bin"}, {"LANG", "C"}}, "", cwd);
}

// Made with openssl, valid from yesterday (a signature made in the second the
// certificate was made would fail on rounding): ca.crt, dev.crt + dev.pem (key
// under "pw", code signing, issued by the CA), rogue/rogue.crt + rogue.pem (self
// signed, key under "pw"), certs/ holding the CA, pub.pem (dev's public key).
struct Fixtures {
  // Holds the keys and certificates as long as the object lives; the paths handed out by the
  // operator below point into it.
  test::TempDir dir;
  Fixtures() {
    // Certificates go through "openssl ca" because the sign helper needs explicit start and end
    // dates. copy_extensions carries the extensions from each request into its certificate;
    // without it the CA flag and the code signing usage would be lost. set -e stops at the first
    // failing command, so a half-made set is not taken for a good one.
    auto r = Sh(
        "set -e; mkdir db certs rogue; : > db/index.txt; echo 01 > db/serial; "
        "printf '[ca]\\ndefault_ca = c\\n[c]\\ndatabase = db/index.txt\\nserial = db/serial\\n"
        "new_certs_dir = db\\ndefault_md = sha256\\npolicy = p\\ncopy_extensions = copy\\n"
        "unique_subject = no\\n[p]\\ncommonName = supplied\\n' > ca.cnf; "
        "from=$(date -u -d '-1 day' +%y%m%d%H%M%SZ); to=$(date -u -d '+30 days' +%y%m%d%H%M%SZ); "
        "sign() { openssl ca -batch -notext -config ca.cnf -startdate $from -enddate $to \"$@\" 2>/dev/null; }; "
        "openssl req -new -newkey rsa:2048 -nodes -keyout ca.key -out ca.csr -subj /CN=TestCA "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign 2>/dev/null; "
        "sign -selfsign -keyfile ca.key -in ca.csr -out ca.crt; cp ca.crt certs/; "
        "openssl req -new -newkey rsa:2048 -passout pass:pw -keyout dev.pem -out dev.csr -subj /CN=dev "
        "-addext extendedKeyUsage=codeSigning 2>/dev/null; "
        "sign -cert ca.crt -keyfile ca.key -in dev.csr -out dev.crt; "
        "openssl req -new -newkey rsa:2048 -passout pass:pw -keyout rogue/rogue.pem -out rogue.csr "
        "-subj /CN=rogue -addext extendedKeyUsage=codeSigning 2>/dev/null; "
        "sign -selfsign -keyfile rogue/rogue.pem -passin pass:pw -in rogue.csr -out rogue/rogue.crt; "
        "openssl x509 -in dev.crt -noout -pubkey > pub.pem",
        dir.path());
    // Throwing leaves the static object in F() uninitialised, so the next call tries again in a
    // new folder.
    if (r.status != 0) throw std::runtime_error("openssl: " + r.out + r.err);
  }
  // Gives a plain string. Since / binds tighter than +, an expression such as "'" + F() /
  // "pub.pem" + "'" joins the path first and then adds the quotes.
  std::string operator/(const std::string& f) const { return dir / f; }
};

// Made at the first call and shared by the tests of this process, as making three RSA keys takes
// time. Tests must not change the files in it.
const Fixtures& F() {
  static Fixtures f;
  return f;
}

// The folder is declared before the PKI, so it is destroyed after it and the certificate files
// outlast the object that names them.
const fakes::TestPki& ServerPki() {
  static test::TempDir dir;
  static fakes::TestPki pki = fakes::TestPki::Create(dir / "pki");
  return pki;
}

std::string ZarnGet() { return test::BinaryDir() + "/zarn-get"; }

// The signing and trust options for one run. The argument changes the signer alone: with the rogue
// certificate the trust folder still holds just the test CA, which is how a well-formed but
// untrusted package is made.
Words K(const std::string& cert = F() / "dev.crt") {
  return {"--personal_certificate_path=" + cert, "--private_key_password=pw",
          "--public_certs_dir=" + F() / "certs", "--not-interactive"};
}

// Keeps the order, with b after a. Tests rely on this to override an option from K():
// "--private_key_password=wrong" appended after "--private_key_password=pw" is the one that takes
// effect.
Words Join(Words a, const Words& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The result document: the first line that is a JSON object (log-on lines come first).
Json Doc(const test::ProcessResult& r) {
  // Lines that do not start with a brace, or start with one but do not parse as an object, are
  // passed over.
  for (const auto& line : test::Lines(r.out)) {
    if (line.rfind("{", 0) != 0) continue;
    std::optional<Json> doc = TryParseJson(line);
    if (doc && doc->is_object()) return *doc;
  }
  // With no document the caller gets an empty object, so a missing result shows up in its own
  // comparison, next to the output it prints.
  return Json::object();
}

// The value of a control file line "name<blanks>: value".
std::string ControlValue(const std::string& control, const std::string& name) {
  // The name must be followed by blanks and a colon, so a longer name that starts the same is
  // skipped. For "version   : 1.0-3" the name ends at 7, the colon is found at 10 and the value
  // starts at 12. An absent name and an empty value both give "".
  for (const auto& line : test::Lines(control)) {
    if (line.rfind(name, 0) != 0) continue;
    size_t colon = line.find_first_not_of(' ', name.size());
    if (colon == std::string::npos || line[colon] != ':') continue;
    size_t value = line.find_first_not_of(' ', colon + 1);
    return value == std::string::npos ? "" : line.substr(value);
  }
  return "";
}

bool Has(const test::ProcessResult& r, const std::string& text) { return r.out.find(text) != std::string::npos; }

// Drops line ends at the back only; blanks are kept.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// One base folder with a package sources folder and a target folder.
class PackageCommands : public ::testing::Test {
 protected:
  // Creates the folders that the options and TMPDIR point at, then the package sources that most
  // tests start from.
  void SetUp() override {
    fs::create_directories(base / "tmp");
    fs::create_directories(base / "target");
    WriteSources(src, "demo-pkg");
  }

  // The smallest package used here: a control file, an install script and one data file. Version
  // 1.0-1 is what later names and increments are counted from. Static and with its own name
  // argument, so a test can write several packages side by side.
  static void WriteSources(const std::string& folder, const std::string& name) {
    test::WriteFile(folder + "/ZARN/control",
                    "package: " + name + "\nversion: 1.0-1\narchitecture: all\nsection: base\n"
                    "description: demo\nmaintainer: test\n");
    test::WriteFile(folder + "/setup.py", "def install():\n    pass\n");
    test::WriteFile(folder + "/data/readme.txt", "hello\n");
  }

  // A complete environment, not an addition to the caller's: home, base and temporary folder all
  // lie under the test's own folder. TMPDIR points at base/tmp so that a test can look there for
  // scratch folders left behind.
  std::map<std::string, std::string> Env() const {
    std::map<std::string, std::string> env = {{"HOME", base.path()}, {"PATH", "/usr/bin:/bin"},
                                              {"LANG", "C"},         {"ZARNBASEDIR", base.path()},
                                              {"ZARN_PLATFORM_ROOT", base / "p"}, {"TMPDIR", base / "tmp"}};
    // Sanitizer settings are passed through, or a zarn-get built with a sanitizer would run
    // without the options set for the suite.
    for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char* v = std::getenv(k)) env[k] = v;
    return env;
  }

  // Ends a run that would wait for input instead of hanging the suite.
  test::ProcessResult Run(const Words& args, const std::string& seconds = "60") const {
    // The timeout tool ends with status 124 when the time is up, so a run that waits for input
    // fails the status check of the test.
    Words argv = {"/usr/bin/timeout", seconds, ZarnGet()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::RunProgram(argv, Env());
  }

  // Reads the file name from the console text, so it needs a run without --json.
  static std::string BuiltFile(const test::ProcessResult& r) {
    const std::string prefix = "...done building. Package filename ";
    for (std::string l : test::Lines(r.out)) {
      // What a terminal shows of a line that progress output rewrote.
      if (size_t cr = l.rfind('\r'); cr != std::string::npos) l.erase(0, cr + 1);
      // Compared after the rewritten part is cut off. For "10%\r...done building. Package filename
      // /t/x.zarn" the text after the last carriage return starts with the prefix, and /t/x.zarn
      // is returned.
      if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
    }
    // Marks the test as failed and still returns, so the caller goes on with an empty path.
    ADD_FAILURE() << "no build line in " << r.out;
    return "";
  }

  // Builds the sources and answers the package file.
  std::string Build(const std::string& folder, const Words& extra = {}) {
    // The extra words come last, after the options of K(), so they can override them. The build
    // also signs the sources folder itself, which later checks of that folder depend on.
    test::ProcessResult r = Run(Join(Join({"build-package", folder, "--target_dir=" + target}, K()), extra));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return BuiltFile(r);
  }

  // Must stay the first member: src and target are initialised from it, in the order of
  // declaration.
  test::TempDir base;
  std::string src = base / "src";
  std::string target = base / "target";
};

// Checks one package from two sides: openssl and zipinfo confirm the archive without help from
// zarn-get, then check-package has to report the same facts.
TEST_F(PackageCommands, BuildThenCheckWithOutsideTools) {
  const std::string p = Build(src);
  EXPECT_EQ(fs::path(p).parent_path().string(), target);
  EXPECT_EQ(fs::path(p).extension().string(), ".zarn");
  const std::string members = Sh("zipinfo -1 '" + p + "'").out;
  // zipinfo prints one name per line, and the added line end keeps a longer name with the same
  // beginning from matching.
  for (const char* m : {"ZARN/control", "ZARN/manifest.sha256", "ZARN/signature.sha256", "ZARN/certificate.crt"})
    EXPECT_NE(members.find(std::string(m) + "\n"), std::string::npos) << m << " in " << members;
  // Needs bash rather than Sh, because <(...) is not part of plain sh. The signature member is
  // base64 text and is decoded first; it must verify over the exact bytes of the manifest member
  // with the signer's public key.
  EXPECT_EQ(Trim(test::RunProgram({"/bin/bash", "-c",
                                   "openssl dgst -sha256 -verify '" + F() / "pub.pem" +
                                       "' -signature <(unzip -p '" + p + "' ZARN/signature.sha256 | base64 -d) "
                                       "<(unzip -p '" + p + "' ZARN/manifest.sha256)"},
                                  {{"PATH", "/usr/bin:/bin"}})
                     .out),
            "Verified OK");

  test::ProcessResult r = Run(Join({"--json", "check-package", p}, K()));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  Json doc = Doc(r);
  // ASSERT, because the lines below index into this entry and would have nothing to read without
  // it.
  ASSERT_TRUE(doc.contains("result") && doc["result"].contains(p)) << r.out;
  const Json& one = doc["result"][p];
  Words keys;
  for (auto it = one.begin(); it != one.end(); ++it) keys.push_back(it.key());
  // Compares the names as a sequence, so the order of the keys in the output is part of what is
  // fixed here.
  EXPECT_EQ(keys, (Words{"package_uuid", "package", "version", "size", "signer", "signature_date",
                         "trusted_certificate", "control_trusted", "result"}));
  EXPECT_EQ(one["result"], true);
  EXPECT_EQ(one["control_trusted"], true);
  EXPECT_EQ(one["package"], "demo-pkg");
  EXPECT_EQ(one["size"], static_cast<int64_t>(fs::file_size(p)));
  // openssl prints the fingerprint after an equals sign as upper-case pairs with colons, while
  // zarn-get reports lower-case digits without them: "AB:0C" becomes "ab0c".
  std::string fp = Sh("openssl x509 -in '" + F() / "dev.crt" + "' -noout -fingerprint -sha256").out;
  fp = Trim(fp.substr(fp.find('=') + 1));
  std::string want;
  for (char c : fp)
    if (c != ':') want += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(one["trusted_certificate"], want);

  // The console form: one line per step; an unzipped folder is checked in place.
  r = Run(Join({"check-package", src}, K()));
  EXPECT_EQ(r.status, 0) << r.out;
  // The folder passes because the build above signed it in place. A folder is reported with size 0
  // B, unlike the archive, whose size is its file size.
  EXPECT_TRUE(Has(r, "Checking " + src + " (size: 0 B) signed by dev on ")) << r.out;
  EXPECT_TRUE(Has(r, "OK    Control: Trusted certificate: " + want)) << r.out;
  EXPECT_TRUE(Has(r, "OK    Files  : Trusted certificate: " + want)) << r.out;
}

// Two builds take 1.0-1 to 1.0-2 and then 1.0-3. The second can only reach 3 if the first wrote
// its version back to the sources, so both the package and the source control file are read.
TEST_F(PackageCommands, IncrementRaisesTheLastVersionPartOnEachBuild) {
  Build(src, {"-i"});
  const std::string p = Build(src, {"-i"});
  EXPECT_EQ(ControlValue(Sh("unzip -p '" + p + "' ZARN/control").out, "version"), "1.0-3");
  EXPECT_EQ(ControlValue(test::ReadFile(src + "/ZARN/control"), "version"), "1.0-3");
}

TEST_F(PackageCommands, SignPackageSignsTheFolderAndKeepsTheDateOnlyWithDashes) {
  // One command line, and whether the old signature date must survive it.
  struct Row {
    Words args;
    bool kept;
  };
  // The spelling with underscores works for build-package but has no effect on sign-package, which
  // keeps the date only for the spelling with dashes.
  for (const Row& row : {Row{{"sign-package", src, "--keep_signature_date"}, false},
                         Row{{"build-package", src, "--target_dir=" + target, "--keep_signature_date"}, true},
                         Row{{"sign-package", src, "--keep-signature-date"}, true}}) {
    SCOPED_TRACE(row.args[0] + " " + row.args.back());
    // Written anew for each row, as a row that does not keep the date replaces it in this same
    // file.
    test::WriteFile(src + "/ZARN/control",
                    "package: demo-pkg\nversion: 1.0-1\narchitecture: all\nsignature_date: 2020-01-02T03:04:05.000000\n");
    test::ProcessResult r = Run(Join(Join({"--json"}, row.args), K()));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The find result is turned into a yes or no, so one line covers both the rows that keep the
    // date and the one that does not.
    EXPECT_EQ(test::ReadFile(src + "/ZARN/control").find("2020-01-02T03:04:05") != std::string::npos, row.kept);
    if (row.args[0] == "sign-package") {
      // sign-package reports the signature text itself, which must equal the file it wrote.
      EXPECT_EQ(Doc(r)["result"], test::ReadFile(src + "/ZARN/signature.sha256"));
    }
  }
}

TEST_F(PackageCommands, TamperedAndHostileArchivesFailTheFilesCheckAndLeaveNothing) {
  // Files enough, in nested folders, for the scratch unzip to be removed on several threads.
  for (int i = 0; i < 200; ++i)
    test::WriteFile(src + "/many/" + std::to_string(i % 4) + "/sub/f" + std::to_string(i) + ".txt", "x");
  const std::string p = Build(src);
  // Both start as copies of a good package, so the one change made to each is the reason it fails.
  const std::string changed = target + "/changed.zarn", hostile = target + "/hostile.zarn";
  fs::copy_file(p, changed);
  fs::copy_file(p, hostile);
  // Replaces the setup.py member and leaves manifest and signature alone. The signed hash no
  // longer fits the file, while the control check still passes.
  ASSERT_EQ(Sh("mkdir t && cd t && printf 'evil = 1\\n' > setup.py && zip -q '" + changed + "' setup.py",
               base.path()).status, 0);
  // Appends a member whose name climbs two folders up. It is written with Python's zipfile, which
  // stores the name as given.
  ASSERT_EQ(Sh("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'a'); "
               "z.writestr('../../evil','x'); z.close()\" '" + hostile + "'").status, 0);
  for (const std::string& file : {changed, hostile}) {
    SCOPED_TRACE(file);
    test::ProcessResult r = Run(Join({"check-package", file}, K()));
    // The same status and the same split are expected for both files: control is good, the files
    // are not.
    EXPECT_EQ(r.status, 228) << r.out;
    EXPECT_TRUE(Has(r, "ERROR   Files  :")) << r.out;
    EXPECT_TRUE(Has(r, "OK    Control:")) << r.out;
    // From a scratch folder directly under base/tmp, "../../evil" would land in the base folder,
    // which the search covers. The next line looks one level higher.
    EXPECT_EQ(Sh("find '" + base.path() + "' -name evil").out, "");
    EXPECT_FALSE(fs::exists(fs::path(base.path()).parent_path() / "evil"));
    // The scratch folders end in -zarn, and none may remain after a failed check either.
    EXPECT_EQ(Sh("find '" + base / "tmp" + "' -name '*-zarn'").out, "");
  }
}

TEST_F(PackageCommands, UntrustedSignerAndMissingTrustFolder) {
  // Building does not ask whether the signer is trusted, so this succeeds; the refusal has to come
  // from the check below, which trusts the test CA alone.
  test::ProcessResult b = Run(Join({"build-package", src, "--target_dir=" + target}, K(F() / "rogue/rogue.crt")));
  ASSERT_EQ(b.status, 0) << b.out << b.err;
  const std::string p = BuiltFile(b);

  test::ProcessResult r = Run(Join({"check-package", p}, K()));
  EXPECT_EQ(r.status, 228) << r.out;
  EXPECT_TRUE(Has(r, "ERROR Control")) << r.out;
  EXPECT_TRUE(Has(r, "ERROR   Files  :")) << r.out;
  r = Run(Join({"--json", "check-package", p}, K()));
  // For an untrusted signer control_trusted is left out rather than set to false, and result
  // carries the failure.
  Json one = Doc(r)["result"][p];
  EXPECT_FALSE(one.contains("control_trusted")) << r.out;
  EXPECT_EQ(one["result"], false);

  // The second --public_certs_dir wins over the one in K(). A missing trust folder ends in 224,
  // apart from the 228 of a package that fails its check.
  r = Run(Join(Join({"check-package", p}, K()), {"--public_certs_dir=" + base / "nosuch"}));
  EXPECT_EQ(r.status, 224) << r.out;
  EXPECT_TRUE(Has(r, "Error: Exception Public certs dir " + base / "nosuch" + " does not exist")) << r.out;
}

// The packages are built in the order c, a, b, so sorted output cannot come from the order of
// creation. The mask is passed unexpanded, as no shell is involved, and zarn-get resolves it.
TEST_F(PackageCommands, MasksCheckInNameOrder) {
  for (const char* name : {"c-pkg", "a-pkg", "b-pkg"}) {
    WriteSources(base / name, name);
    Build(base / name);
  }
  test::ProcessResult r = Run(Join({"--json", "check-package", target + "/*.zarn"}, K()));
  EXPECT_EQ(r.status, 0) << r.out;
  const Json doc = Doc(r);
  Words keys;
  // The first five characters of the file name are the package name: "a-pkg_1.0-1..." gives
  // "a-pkg".
  for (const auto& [key, value] : doc["result"].items()) keys.push_back(fs::path(key).filename().string().substr(0, 5));
  EXPECT_EQ(keys, (Words{"a-pkg", "b-pkg", "c-pkg"}));

  // A mask that matches nothing is a success with an empty result, unlike a call without
  // arguments, which ends in 204.
  r = Run(Join({"--json", "check-package", target + "/none*.zarn"}, K()));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Doc(r)["result"], Json::object());
}

TEST_F(PackageCommands, ArgumentAndKeyErrorsEndWithoutAPrompt) {
  // A row passes when the exit status is equal and the given text occurs somewhere in the output,
  // so the text can be just the telling part of a message.
  struct Row {
    std::string name;
    Words args;
    int status;
    std::string outHas;
  };
  const std::string missing = "--personal_certificate_path=" + base / "none.crt";
  const std::string noPassword = "--private_key_password=";
  // Rows that replace an option append it after K(), because the last one counts. The row for the
  // end of input leaves out --not-interactive and the password, so zarn-get would ask for it and
  // has to give up when input ends.
  const std::vector<Row> rows = {
      {"check without arguments", {"check-package"}, 204, "Missing package filenames"},
      {"build without a certificate", Join(Join({"build-package", src}, K()), {missing}), 218,
       "ERROR Personal Certificate " + base / "none.crt" + " not defined or not found in "},
      {"sign without a certificate", Join(Join({"sign-package", src}, K()), {missing}), 225,
       "ERROR Personal Certificate "},
      {"sign with two arguments", Join({"sign-package", src, src}, K()), 223, "Usage: sign-package <path-to-package-source-dir>"},
      {"sign a missing folder", Join({"sign-package", base / "nosuch"}, K()), 225,
       "Package directory " + base / "nosuch" + " does not exist"},
      {"build a file", Join({"build-package", src + "/setup.py"}, K()), 218, "Usage: build-package [-i] <path-to-source>"},
      {"build-upload without arguments", Join({"build-upload"}, K()), 218, "Usage: build-upload [-i] <path-to-source>"},
      {"wrong password", Join(Join({"build-package", src}, K()), {"--private_key_password=wrong"}), 218,
       "Unable to read key data. Either supplied password is wrong"},
      {"no password at the end of input",
       {"build-package", src, "--personal_certificate_path=" + F() / "dev.crt", "--public_certs_dir=" + F() / "certs"},
       218, "Unable to read key data."},
      {"no password, not interactive", Join(Join({"sign-package", src}, K()), {noPassword}), 225,
       "Unable to read key data."},
      {"stripped copy of a missing file", {"get-stripped-package", base / "none.zarn"}, 224,
       "File  " + base / "none.zarn" + " does not exists"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Ten seconds instead of sixty: a command that waits at a prompt is ended with 124, which no
    // row expects.
    test::ProcessResult r = Run(row.args, "10");
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    EXPECT_TRUE(Has(r, row.outHas)) << r.out;
  }
}

TEST_F(PackageCommands, StrippedCopyHoldsOnlyTheStrippedMembersInOrder) {
  const std::string p = Build(src);
  test::ProcessResult r = Run({"--json", "get-stripped-package", p});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Cuts the five characters of ".zarn" and adds the new ending, so x.zarn becomes x-stripped.zarn
  // in the same folder.
  const std::string s = p.substr(0, p.size() - 5) + "-stripped.zarn";
  EXPECT_EQ(Doc(r)["result"], s);
  // The whole listing is compared, so an extra member, a missing one or another order fails. The
  // data file of the sources must not appear.
  EXPECT_EQ(Sh("zipinfo -1 '" + s + "'").out,
            "setup.py\nZARN/control\nZARN/manifest.sha256\nZARN/signature.sha256\nZARN/certificate.crt\n");
  // cmp prints nothing when its inputs are equal, so the echo after && supplies a text to compare;
  // a difference leaves that text out.
  EXPECT_EQ(test::RunProgram({"/bin/bash", "-c",
                              "cmp <(unzip -p '" + p + "' ZARN/control) <(unzip -p '" + s + "' ZARN/control) && echo same"},
                             {{"PATH", "/usr/bin:/bin"}})
                .out,
            "same\n");
  // A dot in a folder name is no extension; a name without one gets the suffix.
  fs::create_directories(base / "v1.2");
  fs::copy_file(p, base / "v1.2/pkg");
  r = Run({"--json", "get-stripped-package", base / "v1.2/pkg"});
  EXPECT_EQ(Doc(r)["result"], base / "v1.2/pkg-stripped.zarn") << r.out;
}

// The fake management server logs uploads; its log-on is by password.
class PackageUpload : public PackageCommands {
 protected:
  // The base version is called by name because this override replaces it, and it creates the
  // sources and folders. The server is new for each test, so its upload log starts empty.
  void SetUp() override {
    PackageCommands::SetUp();
    fake = std::make_unique<fakes::FakeMgmtServer>(ServerPki());
    fakes::FakeMgmtUser admin;
    admin.password = "pw";
    fake->AddUser("admin", admin);
  }
  // The CA file lets zarn-get verify the fake server's certificate. User and password must match
  // the account added in SetUp.
  Words Server() const {
    return {"--server_url=" + fake->Url(), "--verify_cert=" + ServerPki().caCert, "--login_method=password",
            "--zarn_server_user=admin", "--zarn_server_password=pw"};
  }
  std::unique_ptr<fakes::FakeMgmtServer> fake;
};

// The good file comes first and three bad ones follow, one of them missing, so an upload that
// stopped at the first error would not list them all.
TEST_F(PackageUpload, EveryFileIsTriedAndEachOneListed) {
  const std::string good = Build(src);
  test::WriteFile(base / "notes.txt", "not a package");
  // A byte copy of the good package, so only the upper-case extension can be the reason for its
  // refusal.
  const std::string caps = target + "/demo.ZARN";
  fs::copy_file(good, caps);
  test::ProcessResult r =
      Run(Join(Join({"upload-package", good, base / "missing.zarn", base / "notes.txt", caps}, Server()), K()));
  EXPECT_EQ(r.status, 219) << r.out << r.err;
  EXPECT_TRUE(Has(r, "OK " + good + "\n")) << r.out;
  EXPECT_TRUE(Has(r, "ERROR " + base / "missing.zarn" + ": Package " + base / "missing.zarn" + " does not exists"));
  EXPECT_TRUE(Has(r, "ERROR " + base / "notes.txt" + ": File " + base / "notes.txt" + " is not a package."));
  EXPECT_TRUE(Has(r, "ERROR " + caps + ": File " + caps + " is not a package."));
  EXPECT_EQ(test::Lines(r.out).back(), "1019 : Error uploading package");
  std::vector<fakes::FakeMgmtUpload> uploads = fake->Uploads();
  // ASSERT, as the next lines read element 0. One upload shows that refused files were never sent.
  ASSERT_EQ(uploads.size(), 1u);
  // sha256sum prints 64 hex digits and then the file name, which is cut off. Equality with the
  // server's value shows that the bytes arrived unchanged.
  std::string sum = Sh("sha256sum '" + good + "'").out;
  EXPECT_EQ(uploads[0].sha256, sum.substr(0, 64));

  // With --json the same outcome is split into a list of uploaded names and a list of error
  // objects.
  r = Run(Join(Join({"--json", "upload-package", good, base / "notes.txt"}, Server()), K()));
  Json result = Doc(r)["result"];
  EXPECT_EQ(result["uploaded"], Json::array({good})) << r.out;
  EXPECT_EQ(result["errors"][0]["filename"], base / "notes.txt");
}

// Runs build-upload twice, first with a server that accepts and then with one that refuses, to see
// which keys the document has in each case.
TEST_F(PackageUpload, BuildUploadSetsTheMessageAndKeepsTheFileWhenTheUploadFails) {
  test::ProcessResult r = Run(Join(Join({"--json", "build-upload", src, "--target_dir=" + target}, Server()), K()));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  Json doc = Doc(r);
  EXPECT_EQ(doc["upload_ok"], true) << r.out;
  EXPECT_TRUE(doc["upload_msg"].is_string());
  EXPECT_FALSE(doc.contains("result"));
  EXPECT_EQ(fake->Uploads().size(), 1u);

  // The refusal comes with HTTP status 200, so zarn-get has to read the success field in the body
  // to notice it.
  fake->Script("/api/v3/upload_packages", fakes::Answer(200, "{\"success\": false, \"msg\": \"disk full\"}"));
  // -i raises the version to 1.0-2, so the second build has its own file name and does not
  // overwrite the first.
  r = Run(Join(Join({"--json", "build-upload", src, "--target_dir=" + target, "-i"}, Server()), K()));
  EXPECT_EQ(r.status, 219) << r.out << r.err;
  doc = Doc(r);
  EXPECT_FALSE(doc.contains("upload_ok"));
  EXPECT_NE(doc["upload_msg"].get<std::string>().find("disk full"), std::string::npos) << r.out;
  // Both files are there: neither a successful upload nor a failed one removes the built package.
  EXPECT_EQ(Sh("ls '" + target + "'").out, "demo-pkg_1.0-1_PROD.zarn\ndemo-pkg_1.0-2_PROD.zarn\n");
}

// CheckAndUnzipPackageForEdit in this process, on settings from a command line.
class EditUnzip : public PackageCommands {
 protected:
  // Command line, cache and settings belong to the whole process here, not to a child, so they are
  // cleared for the test that runs next.
  void TearDown() override {
    platform::SetCommandLine(0, nullptr);
    ResetZarnCommonCache();
  }
  // Does in this process what the start of zarn-get would do. The order matters: the cache is
  // dropped first, then the base folder and the defaults are set, and the options are applied last
  // so that they win over the defaults.
  std::string Unzip(const std::string& file) {
    ResetZarnCommonCache();
    SetZarnBaseDir(base.path());
    ZarnSettings().SetDefaults();
    Words args = Join({"zarn-get", "--quiet", "--default_sources_root=" + base / "work"}, K());
    // Holds pointers into the strings of args, so args must not change once this loop has run.
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    platform::SetCommandLine(static_cast<int>(argv.size()), argv.data());
    PZarnGet app;
    app.Quiet = true;
    app.ApplySettingsOptions();
    return app.CheckAndUnzipPackageForEdit(file, true);
  }
};

TEST_F(EditUnzip, ChecksAndNeverDeletesAnExistingWorkingFolder) {
  const std::string p = Build(src);
  // The working folder is named after package and version with -zarn at the end, under the
  // default_sources_root given in Unzip.
  const std::string folder = base / "work/demo-pkg_1.0-1-zarn";
  EXPECT_EQ(Unzip(p), folder);
  EXPECT_EQ(test::ReadFile(folder + "/data/readme.txt"), "hello\n");

  // A working copy with a file of its own, then an archive that fails.
  test::WriteFile(folder + "/mine.txt", "keep me");
  const std::string hostile = target + "/hostile.zarn";
  // The copy keeps the same control file, hence the same package and version, and so is aimed at
  // the working folder that already exists.
  fs::copy_file(p, hostile);
  ASSERT_EQ(Sh("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'a'); "
               "z.writestr('../../evil','x'); z.close()\" '" + hostile + "'").status, 0);
  // A package that fails its check gives an empty path. The file added by hand must still be
  // there, so cleaning up after the failure may not remove a folder that was there before.
  EXPECT_EQ(Unzip(hostile), "");
  EXPECT_EQ(test::ReadFile(folder + "/mine.txt"), "keep me");
  // Two levels up from the working folder is the base folder and one level up is work; the
  // climbing member may appear in neither.
  EXPECT_FALSE(fs::exists(base / "evil"));
  EXPECT_FALSE(fs::exists(base / "work/evil"));
  // A missing file throws instead of returning the empty path used for a failed check.
  EXPECT_THROW(Unzip(base / "none.zarn"), std::exception);
}

}  // namespace
}  // namespace zarn
