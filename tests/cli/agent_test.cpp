// build-zarnagent runs as the built zarn-get against the fake management server
// (TLS): the hash list signed by the build's test maker certificate, tiny signed
// mingw programs as the set-up and deployment programs (never run), a stand-in
// zarnpackage module for the local repository scan. osslsigncode, unzip,
// sha256sum and python3 judge what it wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/zarn_json.h"
#include "tests/crypto/authenticode_fixtures.h"
#include "tests/fakes/fake_mgmt_server.h"
#include "tests/python/python_home.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// Single quotes keep spaces and wildcards from the shell; the text itself must hold no single
// quote.
std::string Q(const std::string& s) { return "'" + s + "'"; }
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
// The 64 hex digits alone, without the file mark and newline that sha256sum adds, so the result
// can stand in a hash list.
std::string Sha256(const std::string& file) { return test::Shell("sha256sum < " + Q(file) + " | cut -c1-64").substr(0, 64); }

// Files below a folder whose names match the shell pattern.
Words Found(const std::string& dir, const std::string& pattern) {
  // The error output of find is discarded, so a folder that does not exist gives an empty list,
  // just like one without a match.
  Words out;
  for (const auto& l : test::Lines(test::Shell("find " + Q(dir) + " -name " + Q(pattern) + " 2>/dev/null")))
    out.push_back(l);
  return out;
}

// Created on first use and shared by the tests of this process. The folder is declared first, so
// it is destroyed after the object made in it.
const fakes::TestPki& Pki() {
  static test::TempDir dir;
  static fakes::TestPki pki = fakes::TestPki::Create(dir / "pki");
  return pki;
}

// Each test gets a fresh base folder that serves as HOME, as ZARNBASEDIR and, in its subfolder p,
// as platform root. F is the working directory of the runs and holds configuration, keys and hash
// list. SetUp prepares the server and the files; ServeHashList must run before a build, since it
// scripts the answer holding the signed list.
class BuildAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(std::string(ZARN_MINGW_GCC).empty()) << "mingw-w64 is not installed";
    ASSERT_TRUE(fs::exists(std::string(ZARN_TEST_MAKER_DIR) + "/maker.crt")) << "no test maker certificate";
    F = base / "F";
    fs::create_directories(F);
    fs::create_directories(base / "tmp");
    fs::create_directories(base / "p/certstore");
    fs::copy_file(A / "root.pem", base / "p/certstore/ROOT.pem");
    // The served programs: both carry file version 1.2.3.4.
    fs::create_directories(base / "srv/zarnagent");
    fs::copy_file(A / "s.exe", base / "srv/zarnagent/zarnsetup.exe");
    fs::copy_file(A / "s512.exe", base / "srv/zarnagent/zarndeploy.exe");
    // The repository index is a zip archive whose Packages member is empty, so the server offers
    // no package.
    test::MustRun({"/usr/bin/python3", "-c", "import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w'); "
                   "z.writestr('Packages',''); z.close()", base / "srv/Packages"});

    server = std::make_unique<fakes::FakeMgmtServer>(Pki());
    fakes::FakeMgmtUser admin;
    admin.password = "pw";
    server->AddUser("admin", admin);
    server->ServeRepository(base / "srv");
    server->Script("/api/v3/add_configurations", fakes::Answer(200, R"({"success":true,"msg":"saved"})"));

    // The developer's code-signing certificate (key under "pw"), issued by a CA.
    test::Shell("cd " + Q(F) + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt"
                " -subj /CN=TestCA -days 30 -addext basicConstraints=critical,CA:TRUE"
                " -addext keyUsage=keyCertSign,cRLSign 2>/dev/null"
                " && openssl req -newkey rsa:2048 -passout pass:pw -keyout dev.pem -out dev.csr -subj /CN=dev"
                " 2>/dev/null && printf 'extendedKeyUsage=codeSigning\\nkeyUsage=digitalSignature\\n' > ext"
                " && openssl x509 -req -in dev.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30"
                " -extfile ext -out dev.crt 2>/dev/null && mkdir certs && cp ca.crt certs/");
    // The certs folder holds ca.crt but not dev.crt, so a package signed with dev.crt has to be
    // accepted through its issuer.
    test::WriteFile(F + "/site1.ini", "[global]\nzarn_server=" + server->Url() + "\nverify_cert=" + Pki().caCert +
                                          "\ndefault_package_prefix=test\ndefault_maturity=PROD\n"
                                          "public_certs_dir=" + F + "/certs\n");
    test::WriteFile(base / "templates/zarnupgrade/ZARN/control",
                    "package: test-zarnupgrade\nversion: 0-0\narchitecture: all\nsection: base\n"
                    "description: agent upgrade\nmaintainer: test\n");
    test::WriteFile(base / "templates/zarnupgrade/setup.py", "def install():\n    pass\n");
    fs::create_directories(base / "zarnserver/repository/zarn");
    test::WriteFile(base / "zarnpackage.py",
                    "import os\n"
                    "class ZarnLocalRepo:\n"
                    "    def __init__(self, folder):\n        self.folder = folder\n"
                    "    def update_packages_index(self):\n"
                    "        with open(os.path.join(os.environ['HOME'], 'calls.log'), 'a') as f:\n"
                    "            f.write('update_packages_index ' + self.folder + '\\n')\n"
                    "        return {'ok': True}\n");
    test::MakePythonHome(base.path());
  }

  // The hash list of the served programs, signed by the certificate given.
  void ServeHashList(const std::string& cert, const std::string& setupHash = "") {
    // The two pelx entries carry filler digests of the right length. A setupHash that is not empty
    // replaces the computed digest of zarnsetup.exe, while the list is still properly signed.
    Json list = {{"pelx64.exe", std::string(64, 'a')},
                 {"zarndeploy.exe", Sha256(base / "srv/zarnagent/zarndeploy.exe")},
                 {"pelx32.exe", std::string(64, 'b')},
                 {"zarnsetup.exe", setupHash.empty() ? Sha256(base / "srv/zarnagent/zarnsetup.exe") : setupHash}};
    test::WriteFile(F + "/hashes.json", list.dump());
    // The program under test signs the list itself, in place, so the file read below already holds
    // the signature.
    auto r = Run({"sign-json", F + "/hashes.json", "--personal_certificate_path=" + cert, "--not-interactive",
                  "--private_key_password=pw"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The signed file goes into the answer as raw text, so the server sends the signed members as
    // the program wrote them.
    server->Script("/api/v3/get_hash_json_content",
                   fakes::Answer(200, "{\"success\":true,\"result\":" + test::ReadFile(F + "/hashes.json") + "}"));
  }

  // Built from nothing, so settings of the calling user cannot change a result. Only the sanitizer
  // options pass through, as an instrumented binary needs them.
  std::map<std::string, std::string> Env() const {
    std::map<std::string, std::string> env = {
        {"HOME", base.path()},        {"PATH", "/usr/bin:/bin"},           {"LANG", "C"},
        {"ZARNBASEDIR", base.path()}, {"ZARN_PLATFORM_ROOT", base / "p"},  {"TMPDIR", base / "tmp"},
        {"ZARNSERVER_USER", "admin"}, {"ZARNSERVER_PASSWORD", "pw"}};
    for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = std::getenv(k)) env[k] = v;
    return env;
  }

  test::ProcessResult Run(Words args) const {
    args.insert(args.begin(), test::BinaryDir() + "/zarn-get");
    return test::RunProgram(args, Env(), "", F);
  }

  // "--json" must stay the first word: tests that want console lines erase the first element.
  Words Build(Words more = {}) const {
    Words args = {"--json", "build-zarnagent", "-c", F + "/site1.ini", "--DeployZarnAgentLocally",
                  "--personal_certificate_path=" + F + "/dev.crt", "--private_key_password=pw", "--not-interactive"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // The path must match exactly, the query only as part of the target; an empty query counts each
  // request to the path.
  int Requests(const std::string& path, const std::string& query = "") const {
    int n = 0;
    for (const auto& r : server->Log()) n += r.path == path && Has(r.target, query);
    return n;
  }

  const test::AuthenticodeFixtures& A = test::AuthenticodeFixtures::Get();
  test::TempDir base;
  std::string F;
  // Declared after base, so the server is gone before the folder it serves from is removed.
  std::unique_ptr<fakes::FakeMgmtServer> server;
};

TEST_F(BuildAgent, LocalDeployWritesAStuffedInstallerAndASignedUpgradePackage) {
  ServeHashList(std::string(ZARN_TEST_MAKER_DIR) + "/maker.crt");
  auto r = Run(Build());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string repo = base / "zarnserver/repository/zarn";
  Words installers = Found(repo, "zarnsetup-1.2.3.4_site1_*.exe");
  Words packages = Found(repo, "test-zarnupgrade*.zarn");
  ASSERT_EQ(installers.size(), 1u) << r.out;
  ASSERT_EQ(packages.size(), 1u) << r.out;
  const std::string installer = installers[0], package = packages[0];
  EXPECT_EQ(Requests("/api/v3/add_configurations", "set_zarnagent=site1"), 1);

  // The signature must still verify after the configuration has been put into the installer,
  // judged by a tool other than the program itself.
  auto verify = test::RunProgram({ZARN_OSSLSIGNCODE, "verify", "-CAfile", A / "root.pem", "-in", installer},
                                 test::ToolEnv());
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  auto stuff = Run({"--json", "get-stuff", installer});
  ASSERT_EQ(stuff.status, 0) << stuff.out << stuff.err;
  Json embedded = Json::parse(test::Lines(stuff.out)[0])["result"][installer];
  ASSERT_TRUE(embedded.is_array() && embedded.size() == 1) << stuff.out;
  test::WriteFile(F + "/content.txt", embedded[0]["content"].get<std::string>());
  // Python computes the digest from the extracted content, so the program's own hash is not
  // checked against itself.
  EXPECT_EQ(embedded[0]["hash"], test::Shell("/usr/bin/python3 -c \"import hashlib,sys; "
                                             "print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest(), end='')\" " +
                                             Q(F + "/content.txt")));
  // Collected in an array, the names are compared in order: name, priority, content and hash have
  // to come in this sequence.
  Json keys = Json::array();
  for (auto& [k, v] : embedded[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, Json::parse(R"(["name","priority","content","hash"])"));

  const std::string listing = test::Shell("unzip -l " + Q(package));
  for (const std::string& member : {std::string("patchs/zarndeploy.exe"), std::string("zarnagent.sha256"),
                                    fs::path(installer).filename().string()})
    EXPECT_TRUE(Has(listing, member)) << member << " in " << listing;
  test::Shell("unzip -q -d " + Q(F + "/U") + " " + Q(package));
  // sha256sum prints one line per listed file, so the exact text also proves that the installer is
  // the only entry.
  EXPECT_EQ(test::Shell("cd " + Q(F + "/U") + " && sha256sum -c zarnagent.sha256"),
            fs::path(installer).filename().string() + ": OK\n");
  auto check = Run({"check-package", package, "--public_certs_dir=" + F + "/certs"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  // Comparing the whole log shows that the rescan ran once, on the repository folder.
  EXPECT_EQ(test::ReadFile(base / "calls.log"), "update_packages_index " + repo + "\n");
  // Depth 2 looks inside the subfolders of the temporary folder: whatever was unpacked or built
  // there must be gone.
  EXPECT_EQ(test::Shell("find " + Q(base / "tmp") + " -mindepth 2"), "");

  // The same installer name again: no overwrite.
  const std::string sums = test::Shell("sha256sum " + Q(installer) + " " + Q(package));
  Words again = Build();
  again.erase(again.begin());  // console lines, not the document
  // The second build meets the files of the first one; it must fail with 202 and leave both
  // digests as they were.
  r = Run(again);
  EXPECT_EQ(r.status, 202) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "Fails to copy zarnagent to repository location")) << r.out;
  EXPECT_TRUE(Has(r.out, "1002")) << r.out;
  EXPECT_EQ(test::Shell("sha256sum " + Q(installer) + " " + Q(package)), sums);

  // Without the local deployment the package goes to the server, the installer does not.
  Words upload = Build();
  upload.erase(std::find(upload.begin(), upload.end(), "--DeployZarnAgentLocally"));
  r = Run(upload);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto uploads = server->Uploads();
  // The log of uploads spans the whole test, so a count of one also shows that the two local
  // builds sent nothing.
  ASSERT_EQ(uploads.size(), 1u) << r.out;
  EXPECT_EQ(uploads[0].fileName, fs::path(package).filename().string());
  // The JSON document is the last line of stdout; other lines may come before it.
  EXPECT_EQ(Json::parse(test::Lines(r.out).back())["result"]["upload_zarnupgrade"]["success"], true) << r.out;
}

TEST_F(BuildAgent, HostileServerAndNamesAreRefused) {
  struct Case {
    const char* name;
    std::string hashCert;   // signer of the hash list
    std::string setupHash;  // listed hash of zarnsetup.exe ("" = the served file's)
    Words more;
    const char* message;
    bool configSent;
  };
  // The first three rows fail on the hash list: signed by a key that is not the maker's, a digest
  // of 64 'c' that the served file does not have, and "../x", which is no digest at all. They fail
  // after the configuration was sent. The last row has a path as its name and must be refused
  // before the server hears of it.
  const Case cases[] = {
      {"other key", F + "/dev.crt", "", {},
       "Error: EZarnBadSignature Checking hashes of executables on server (zarnbinaries.sha256) ", true},
      {"setup hash differs", std::string(ZARN_TEST_MAKER_DIR) + "/maker.crt", std::string(64, 'c'), {},
       "hash mismatch, expected cccc", true},
      {"listed hash no digest", std::string(ZARN_TEST_MAKER_DIR) + "/maker.crt", "../x", {},
       "Invalid hash for zarnsetup.exe in the verified hash list", true},
      {"unsafe name", std::string(ZARN_TEST_MAKER_DIR) + "/maker.crt", "", {"--config-name=../../evil"},
       "Unsafe config name ../../evil", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeHashList(c.hashCert, c.setupHash);
    // Cleared for each row, as requests left from the row before would make configSent look true.
    server->ClearLog();
    Words args = Build(c.more);
    args.erase(args.begin());  // console lines, not the document
    auto r = Run(args);
    EXPECT_EQ(r.status, 224) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, c.message)) << r.out;
    EXPECT_EQ(Requests("/api/v3/add_configurations") > 0, c.configSent);
    // The whole base folder is searched. The served zarnsetup.exe does not match, because the
    // pattern wants a dash after the name; only a produced installer would.
    EXPECT_TRUE(Found(base.path(), "zarnsetup-*").empty());
    // No partly written download may stay behind either.
    EXPECT_TRUE(Found(base.path(), "*.part").empty());
  }
}

}  // namespace
}  // namespace zarn
