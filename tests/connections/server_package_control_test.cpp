/*
 * Runs ProcessRemotePackageControl against a fake server that hands out a stripped package: it is
 * checked, changed, signed again and merged, or refused on the way. The fixture logs on before
 * each test and has helpers to build a valid stripped package, to alter one and to make the call.
 * The tests judge the outcome by the message and by what the fake received, since a refused
 * package must leave no merge behind. An altered package has to be handed to the fake before the
 * call, which downloads it by uuid.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/safe_unzip.h"
#include "packages/server_package_control.h"
#include "tests/connections/server_fixture.h"
#include "tests/packages/package_fixtures.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using servertest::kPassword;
using servertest::NewFake;

class serverPackageControl : public ::testing::Test {
 protected:
  static pkgtest::Pki* pki;
  // The PKI is made once for the suite and must exist before any fixture object, because the
  // signer and checker members read its files while they are constructed.
  static void SetUpTestSuite() { pki = new pkgtest::Pki(); }
  static void TearDownTestSuite() { delete pki; }

  test::TempDir dir;
  // Declared before the connection, so the connection is destroyed first and the fake is still
  // there at that point.
  std::shared_ptr<fakes::FakeMgmtServer> fake = NewFake();
  std::shared_ptr<TZarnServer> server;
  pkgtest::TestSigner signer{*pki / "cs.crt", *pki / "cs.key"};
  // The checker gets both the CA and the signer's own certificate.
  pkgtest::TestChecker checker{*pki / "ca.crt", {LoadCertificatesFromPEMData(test::ReadFile(*pki / "cs.crt")).at(0)}};

  void SetUp() override {
    server = servertest::Connect(*fake);
    std::string error;
    // A fatal failure here keeps the test body from running without a log-on.
    ASSERT_TRUE(server->Login(zlmPassword, error, false, kPassword)) << error;
  }

  // The stripped form of a signed package with a payload.
  std::string Stripped() {
    std::string src = dir / "src";
    auto p = TZarnPackage::Create("jyn-remote", "1.0-1", "base");
    // The control goes to disk first; the package is then loaded again from the folder, so that
    // the build packs the control and the two files beside it.
    p->SaveControlToFile(src + "/", true);
    test::WriteFile(src + "/setup.py", "def install(): pass\n");
    // The payload is what stripping has to drop, while setup.py stays; the round trip checks both.
    test::WriteFile(src + "/payload.bin", std::string(10000, 'p'));
    std::string archive = TZarnPackage::CreateFromPath(src)->BuildPackage(dir.path());
    auto pkg = TZarnPackage::CreateFromPath(archive);
    // Signing comes before stripping, so the stripped form carries the signature and manifest of
    // the full package.
    pkg->SignPackage(signer);
    return pkg->GetStrippedPackage();
  }

  // Rewrites a zip with Python: name -> content changes, plus extra members.
  std::string Rezip(const std::string& zip, const std::string& python) {
    test::WriteFile(dir / "in.zip", zip);
    // The script must read in.zip and write out.zip in this folder. It stands in single quotes for
    // the shell, so it may not contain one itself.
    auto r = pkgtest::Sh("python3 -c '" + python + "'", dir.path());
    // A failing script marks the test as failed but does not stop it.
    EXPECT_EQ(r.status, 0) << r.err;
    return test::ReadFile(dir / "out.zip");
  }

  bool Run(std::string& message, IZarnSignatureChecker* c) {
    // An entry with no name and version "0" is filled by the call. It ends with this function, so
    // callers look at the fake for the result.
    auto entry = TZarnPackage::Create("", "0", "base");
    return ProcessRemotePackageControl(*server, "uuid-1", &signer, c, nullptr, entry.get(), message,
                                       "def install(): print(1)\n");
  }

  int Requests(const std::string& path) {
    int n = 0;
    for (const auto& e : fake->Log()) n += e.path == path;
    return n;
  }
};
pkgtest::Pki* serverPackageControl::pki = nullptr;

TEST_F(serverPackageControl, RoundTripIsSignedAgainAndMerged) {
  fake->SetStrippedPackage("uuid-1", Stripped());
  std::string message;
  ASSERT_TRUE(Run(message, &checker)) << message;
  ASSERT_EQ(fake->Merges().size(), 1u);
  // The archive is taken as the server received it and written out, so that zipinfo can list its
  // members independently of the package code.
  std::string merged = dir / "merged.zarn";
  test::WriteFile(merged, fake->Merges()[0].archive);
  auto members = test::Lines(test::RunProgram({"/usr/bin/zipinfo", "-1", merged}, {}).out);
  for (const char* m : {"ZARN/control", "ZARN/manifest.sha256", "ZARN/signature.sha256", "setup.py"})
    EXPECT_NE(std::find(members.begin(), members.end(), m), members.end()) << m;
  EXPECT_EQ(std::find(members.begin(), members.end(), "payload.bin"), members.end());
  std::string out = dir / "check";
  SafeUnzip(merged, out);
  auto back = TZarnPackage::Create("", "0", "base");
  back->LoadControl(out);
  EXPECT_NO_THROW(back->CheckPackageSignature(&checker, true));
  // The package was built as "1.0-1": the number after the hyphen went up by one.
  EXPECT_EQ(back->GetVersion(), "1.0-2");
  // The script is the text that Run passed in, not the one packed by Stripped.
  EXPECT_EQ(test::ReadFile(out + "/setup.py"), "def install(): print(1)\n");
}

TEST_F(serverPackageControl, TamperedControlIsRefusedAndNothingIsSent) {
  // With the manifest made to match, the signature over the manifest fails; without,
  // the manifest's hash of the control does.
  struct Case {
    bool rehashManifest;
    const char* expected;
  };
  for (Case c : {Case{true, "CheckPackageSignature failed for"}, Case{false, "SHA not matching for"}}) {
    SCOPED_TRACE(c.expected);
    // Also drops the log-on made in SetUp, which would break the check below that only the
    // download was requested.
    fake->ClearLog();
    // The script renames the package inside the control and copies the rest. If rehashManifest is
    // set, it also puts the SHA-256 of the changed control in the manifest, where names may use
    // backslashes, hence the replacement of chr(92). The signature file stays as it was in both
    // cases.
    std::string tampered = Rezip(
        Stripped(), std::string("import zipfile,json,hashlib\n"
                                "s=zipfile.ZipFile(\"in.zip\"); d=zipfile.ZipFile(\"out.zip\",\"w\")\n"
                                "c=s.read(\"ZARN/control\").replace(b\"jyn-remote\",b\"jyn-remotx\")\n"
                                "for i in s.infolist():\n"
                                "  b=s.read(i.filename)\n"
                                "  if i.filename==\"ZARN/control\": b=c\n") +
                        (c.rehashManifest ? "  if i.filename==\"ZARN/manifest.sha256\":\n"
                                            "    m=json.loads(b)\n"
                                            "    for e in m:\n"
                                            "      if e[0].replace(chr(92),\"/\")==\"ZARN/control\": "
                                            "e[1]=hashlib.sha256(c).hexdigest()\n"
                                            "    b=json.dumps(m).encode()\n"
                                          : "") +
                        "  d.writestr(i.filename,b)\n"
                        "d.close()\n");
    fake->SetStrippedPackage("uuid-1", tampered);
    std::string message;
    EXPECT_FALSE(Run(message, &checker));
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    EXPECT_GE(Requests("/api/v3/get_stripped_package"), 1);
    for (const auto& e : fake->Log())
      EXPECT_EQ(e.path, "/api/v3/get_stripped_package");  // nothing uploaded or merged
    EXPECT_TRUE(fake->Merges().empty());
    EXPECT_TRUE(fake->Uploads().empty());
  }
}

TEST_F(serverPackageControl, PathEscapingArchiveIsRefusedBeforeWriting) {
  // Removes a file left by an earlier run, so that finding one afterwards can only mean that this
  // run wrote it.
  fs::remove("/tmp/zarn-evil");
  // Keeps the valid members and adds two that leave the target folder, one by climbing with ".."
  // and one by an absolute path.
  std::string hostile = Rezip(Stripped(),
                              "import zipfile\n"
                              "s=zipfile.ZipFile(\"in.zip\"); d=zipfile.ZipFile(\"out.zip\",\"w\")\n"
                              "for i in s.infolist(): d.writestr(i.filename,s.read(i.filename))\n"
                              "d.writestr(\"../evil.py\",\"x\"); d.writestr(\"/tmp/zarn-evil\",\"x\")\n"
                              "d.close()\n");
  fake->SetStrippedPackage("uuid-1", hostile);
  std::string message;
  EXPECT_FALSE(Run(message, &checker));
  EXPECT_FALSE(fs::exists("/tmp/zarn-evil"));
  EXPECT_EQ(Requests("/api/v3/merge_stripped_package"), 0);
}

TEST_F(serverPackageControl, NoCheckerEndsBeforeTheDownload) {
  std::string message;
  EXPECT_FALSE(Run(message, nullptr));
  EXPECT_EQ(message, "No signature checker for ProcessRemotePackageControl");
  EXPECT_EQ(Requests("/api/v3/get_stripped_package"), 0);
  auto entry = TZarnPackage::Create("", "0", "base");
  // Here the checker is present but the entry is null, which is refused with a message of its own.
  EXPECT_FALSE(ProcessRemotePackageControl(*server, "u", &signer, &checker, nullptr, nullptr, message));
  EXPECT_EQ(message, "No PackageEntry instance for ProcessRemotePackageControl");
}

TEST_F(serverPackageControl, CallbackAnsweringFalseBuildsNothing) {
  fake->SetStrippedPackage("uuid-1", Stripped());
  auto entry = TZarnPackage::Create("", "0", "base");
  std::string message;
  bool ok = ProcessRemotePackageControl(
      *server, "uuid-1", &signer, &checker,
      [](IZarnPackage&, std::string& m) {
        m = "kept as it is";
        return false;
      },
      entry.get(), message);
  EXPECT_FALSE(ok);
  EXPECT_EQ(message, "kept as it is");
  EXPECT_TRUE(fake->Merges().empty());
  // The entry has already been tied to the server although nothing was merged.
  EXPECT_EQ(entry->GetAttributeString("_server_uuid"), fake->ServerUuid());
}

}  // namespace
}  // namespace zarn
