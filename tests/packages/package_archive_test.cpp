/*
 * Builds, signs, unzips and checks packages on disk, and compares the results with outside tools
 * such as openssl, zipinfo, sha256sum and Python. The fixture writes a small source tree for each
 * test. A test then usually goes from that tree through BuildPackage to an archive, opens the
 * archive as a new package, signs it, and checks it either unzipped or straight from the archive.
 * Bad archives are made by short Python scripts, so that they don't depend on the code under test.
 * The last test covers the manifest walk without the fixture.
 */
#include "packages/uzarnpackage.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <tuple>

#include <gtest/gtest.h>

#include "connections/uZarnNotifications.h"
#include "core/names_dates.h"
#include "platform/clock.h"
#include "tests/packages/package_fixtures.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using pkgtest::Pki;
using pkgtest::Sh;
using pkgtest::TestChecker;
using pkgtest::TestSigner;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

class PackageArchiveTest : public ::testing::Test {
 protected:
  // Made once for the suite and shared by its tests, which only read the keys and certificates.
  // The suite owns it and deletes it at the end.
  static Pki* pki;
  static void SetUpTestSuite() { pki = new Pki(); }
  static void TearDownTestSuite() { delete pki; }

  TempDir dir;
  // Must stay below dir, since members are initialised in the order of their declaration and this
  // one uses dir.
  std::string src = dir / "src";

  // The tree covers the cases the tests rely on: upper-case extensions, 4000 equal letters that
  // deflate well, a folder holding only another folder, an empty folder, a setup script, and a
  // .git folder that must stay out of the package.
  void SetUp() override {
    auto p = TZarnPackage::Create("jyn-demo", "1.0-1", "base");
    p->SaveControlToFile(src + "/", true);
    WriteFile(src + "/x.EXE", "MZ binary");
    WriteFile(src + "/i.PNG", "png bytes");
    WriteFile(src + "/d.dat", "dat bytes");
    WriteFile(src + "/a.txt", std::string(4000, 'a'));
    WriteFile(src + "/sub/b.json", "{\"k\": 1}");
    WriteFile(src + "/only/deeper/c.txt", "c");
    WriteFile(src + "/setup.py", "def install(): pass\n");
    WriteFile(src + "/.git/HEAD", "ref");
    fs::create_directories(src + "/empty");
  }

  TestSigner CodeSigner() { return TestSigner(*pki / "cs.crt", *pki / "cs.key"); }
  TestSigner PlainSigner() { return TestSigner(*pki / "plain.crt", *pki / "plain.key"); }
  // Both signer certificates are handed over beside the CA, so a refusal of the plain one comes
  // from what it may sign and not from an unknown signer.
  TestChecker Checker() {
    return TestChecker(*pki / "ca.crt", {LoadCertificatesFromPEMData(ReadFile(*pki / "cs.crt")).at(0),
                                         LoadCertificatesFromPEMData(ReadFile(*pki / "plain.crt")).at(0)});
  }

  // Built from the sources, then signed as an archive.
  IZarnPackagePtr SignedArchive() {
    auto p = TZarnPackage::CreateFromPath(src);
    std::string archive = p->BuildPackage(dir.path());
    auto pkg = TZarnPackage::CreateFromPath(archive);
    auto signer = CodeSigner();
    pkg->SignPackage(signer);
    return pkg;
  }

  // name -> compression method as zipinfo prints it ("stor", "defN", ...)
  static std::map<std::string, std::string> Methods(const std::string& archive) {
    std::map<std::string, std::string> out;
    auto r = test::RunProgram({"/usr/bin/zipinfo", archive}, {});
    for (const auto& line : test::Lines(r.out)) {
      auto fields = StrSplit(line, " ");
      // A member line of zipinfo has nine fields: mode, version, system, size, type, method, date,
      // time and name, so field 5 is the method. The tests on the first character and the count
      // leave out the header and total lines. A name with a space would be keyed by its last word.
      if (fields.size() >= 9 && (line[0] == '-' || line[0] == 'd')) out[fields.back()] = fields[5];
    }
    return out;
  }
  static TStringArray Members(const std::string& archive) {
    // With -1 zipinfo prints bare names in the order of the archive, which the tests on member
    // order need.
    return test::Lines(test::RunProgram({"/usr/bin/zipinfo", "-1", archive}, {}).out);
  }
};
Pki* PackageArchiveTest::pki = nullptr;

// Steps and reports of a notification and of all its children.
class TRecordingProgress : public IProgressNotification {
 public:
  struct Log {
    // Guards both lists, as reports may come from several threads.
    std::mutex lock;
    std::vector<std::string> steps;
    std::vector<std::tuple<std::string, int64_t, int64_t>> reports;
  };
  // Each child takes over its parent's log, so the reports of a whole tree of steps end up in one
  // place.
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::shared_ptr<IProgressNotification> NewStep(const std::string& title, const std::string&, int64_t) override {
    std::lock_guard<std::mutex> g(log->lock);
    log->steps.push_back(title);
    auto child = std::make_shared<TRecordingProgress>();
    child->log = log;
    return child;
  }
  // Never canceled, so the work under test runs to its end.
  bool GetCanceled() const override { return false; }
  void SetCanceled(bool) override {}
  void UpdateProgress(int64_t, int64_t) override {}
  void Progress(const std::string& message, int64_t position, int64_t maximum) override {
    std::lock_guard<std::mutex> g(log->lock);
    log->reports.emplace_back(message, position, maximum);
  }
  void Finish() override {}
};

// With no sink of its own, a package's steps are children of the process-wide
// notification, and hashing reports per file: the first at once, then at most
// every 200 ms, and always the last.
TEST_F(PackageArchiveTest, SigningReportsEachFileThroughTheDefaultProgress) {
  for (int i = 0; i < 40; ++i) WriteFile(src + "/many/f" + std::to_string(i) + ".txt", "x");
  // Since this clock doesn't advance, the 200 ms between reports never pass. Of the many files
  // only the first and the last can report.
  platform::FakeClock clock(platform::CurrentClock().UnixMs());  // time stands still
  platform::SetClock(&clock);
  auto recording = std::make_shared<TRecordingProgress>();
  SetDefaultProgressNotification(recording);
  auto p = TZarnPackage::CreateFromPath(src);
  auto signer = CodeSigner();
  p->SignPackage(signer);
  // Both globals are reset before the checks, because a failing ASSERT leaves the function at once
  // and the process would keep a pointer to the local clock.
  SetDefaultProgressNotification(nullptr);
  platform::SetClock(nullptr);
  ASSERT_EQ(recording->log->steps.size(), 1u);
  EXPECT_EQ(recording->log->steps[0].rfind("Signing package ", 0), 0u) << recording->log->steps[0];
  std::vector<std::tuple<std::string, int64_t, int64_t>> hashing;
  for (const auto& r : recording->log->reports)
    if (std::get<0>(r).rfind("Hashing file ", 0) == 0) hashing.push_back(r);
  ASSERT_EQ(hashing.size(), 2u);
  // The total counts at least the 40 added files, and the last report has its position at that
  // total.
  EXPECT_GE(std::get<2>(hashing[1]), 40);
  EXPECT_EQ(std::get<1>(hashing[1]), std::get<2>(hashing[1]));
  EXPECT_LT(std::get<1>(hashing[0]), std::get<1>(hashing[1]));
}

TEST_F(PackageArchiveTest, BuildStoresBinariesDeflatesTextAndKeepsEmptyFolders) {
  auto p = TZarnPackage::CreateFromPath(src);
  std::string archive = p->BuildPackage(dir.path());
  auto methods = Methods(archive);
  // Files with these extensions are stored uncompressed, whatever the case of the extension.
  EXPECT_EQ(methods["x.EXE"], "stor");
  EXPECT_EQ(methods["i.PNG"], "stor");
  EXPECT_EQ(methods["d.dat"], "stor");
  EXPECT_TRUE(methods["a.txt"].starts_with("def"));
  EXPECT_TRUE(methods["ZARN/control"].starts_with("def"));
  TStringArray members = Members(archive);
  // Byte order of names in each folder; one member for the empty folder only.
  EXPECT_EQ(members, (TStringArray{"ZARN/control", "a.txt", "d.dat", "empty/", "i.PNG", "only/deeper/c.txt",
                                   "setup.py", "sub/b.json", "x.EXE"}));
  // BuildPackage also leaves the digest, size and name of the written file in the package object.
  EXPECT_EQ(p->GetMd5sum(), HashFile(archive, hfMd5));
  EXPECT_EQ(p->GetSize(), static_cast<int64_t>(fs::file_size(archive)));
  EXPECT_EQ(p->GetFilename(), "jyn-demo_1.0-1_PROD.zarn");
}

TEST_F(PackageArchiveTest, SignedArchiveVerifiesWithOutsideTools) {
  auto pkg = SignedArchive();
  std::string archive = pkg->GetLocalPath();
  TStringArray members = Members(archive);
  ASSERT_GE(members.size(), 4u);
  // Signing puts these four at the end, with the signature last. The control file stood first in
  // the archive as built.
  EXPECT_EQ(TStringArray(members.end() - 4, members.end()),
            (TStringArray{"ZARN/control", "ZARN/certificate.crt", "ZARN/manifest.sha256", "ZARN/signature.sha256"}));
  // Takes the public key from the packed certificate, decodes the base64 signature and verifies it
  // over the raw bytes of the manifest. With set -e the first failing step ends the script, and
  // "Verified OK" is the only output expected.
  auto r = Sh("set -e; unzip -p '" + archive + "' ZARN/certificate.crt | openssl x509 -pubkey -noout > pub.pem; "
              "unzip -p '" + archive + "' ZARN/signature.sha256 | base64 -d > sig; "
              "unzip -p '" + archive + "' ZARN/manifest.sha256 > man; "
              "openssl dgst -sha256 -verify pub.pem -signature sig man; "
              "unzip -q -d out '" + archive + "'",
              dir.path());
  EXPECT_EQ(r.out, "Verified OK\n") << r.err;
  Json manifest = Json::parse(ReadFile(dir / "man"));
  // The build test lists nine members, "empty" among them, and the certificate makes ten.
  EXPECT_EQ(manifest.size(), 10u);  // no .git, no manifest or signature, "empty" with ""
  for (const auto& e : manifest) {
    std::string path = e[0], hash = e[1];
    SCOPED_TRACE(path);
    // An empty hash marks a folder, and here only "empty" may have one.
    if (hash.empty()) {
      EXPECT_EQ(path, "empty");
      continue;
    }
    auto sum = test::RunProgram({"/usr/bin/sha256sum", dir / ("out/" + path)}, {});
    EXPECT_EQ(sum.out.substr(0, 64), hash);
  }
  struct stat st{};
  ASSERT_EQ(stat(archive.c_str(), &st), 0);
  // The archive file's modification time is set to the signature date, within a second.
  EXPECT_NEAR(static_cast<double>(st.st_mtime), DateTimeToUnix(pkg->GetSignatureDate()), 1.0);
  // Our own check agrees.
  auto checker = Checker();
  // A new object has to read everything from the file, with nothing kept from signing.
  auto fresh = TZarnPackage::CreateFromPath(archive);
  std::string target = fresh->UnzipPackage(dir / "unzipped", &checker);
  EXPECT_EQ(target, dir / "unzipped");
  EXPECT_EQ(fresh->CheckPackageSignature(&checker), LoadCertificatesFromPEMData(ReadFile(*pki / "cs.crt"))[0]->GetFingerprint());
}

TEST_F(PackageArchiveTest, ControlSignatureSurvivesTheControlFile) {
  auto p = TZarnPackage::CreateFromPath(src);
  // The control signature covers attribute values, so what is signed must equal what is read back
  // later. A CRLF in the description and a trailing space in the maintainer are values that a
  // round trip through the control file can change.
  p->SetDescription("line one\r\nline two");
  p->SetAttribute("installed_size", "12345");
  p->SetAttribute("maintainer", "someone ");
  p->SaveControlToFile(src, true);
  std::string archive = p->BuildPackage(dir.path());
  auto pkg = TZarnPackage::CreateFromPath(archive);
  auto signer = CodeSigner();
  pkg->SignPackage(signer);
  // Starts out empty, and LoadFromPath fills it from the archive.
  auto reloaded = TZarnPackage::Create("", "0", "base");
  ASSERT_TRUE(reloaded->LoadFromPath(archive));
  auto checker = Checker();
  // Brings the fingerprint printed by openssl into our form: the part after the equals sign,
  // without colons or newline, in lower case.
  auto r = Sh("openssl x509 -noout -fingerprint -sha256 -in '" + *pki / "cs.crt" + "' | cut -d= -f2 | tr -d ':\\n' | tr A-F a-f");
  EXPECT_EQ(reloaded->CheckControlSignature(&checker), r.out);
  EXPECT_EQ(reloaded->GetDescription(), "line one\nline two");
  // A changed attribute breaks it.
  reloaded->SetAttribute("maintainer", "other");
  EXPECT_THROW(reloaded->CheckControlSignature(&checker), SSLVerifyException);
  reloaded->RemoveSignature();
  // A missing signature has its own exception type, so callers can tell unsigned from changed.
  EXPECT_THROW(reloaded->CheckControlSignature(&checker), EZarnNotSigned);
}

TEST_F(PackageArchiveTest, ScriptsNeedACodeSigningCertificate) {
  // The capital S checks that scripts are recognised whatever their case.
  fs::rename(src + "/setup.py", src + "/Setup.py");
  auto p = TZarnPackage::CreateFromPath(src);
  std::string archive = p->BuildPackage(dir.path());
  auto pkg = TZarnPackage::CreateFromPath(archive);
  auto plain = PlainSigner();
  try {
    pkg->SignPackage(plain);
    // Reached only if the call returned instead of throwing; the other try blocks use the same
    // pattern.
    ADD_FAILURE();
  } catch (const EZarnBadCertificate& e) {
    EXPECT_STREQ(e.what(),
                 "Certificate Plain issued by CN=TestCA doesn't allow to sign packages with package "
                 "scripts (setup.py, update_package.py) file.");
  }
  // Signed outside our code with the same key: the check refuses it.
  auto q = TZarnPackage::CreateFromPath(src);
  Json manifest = Json::array();
  q->BuildManifest(manifest, nullptr, {}, {});
  WriteFile(src + "/ZARN/certificate.crt", ReadFile(*pki / "plain.crt"));
  // The certificate is copied in after the manifest was built, so its entry is added by hand, and
  // the list is sorted again to restore the order.
  manifest.push_back(Json::array({"ZARN/certificate.crt", HashFile(src + "/ZARN/certificate.crt", hfSha256)}));
  SortManifest(manifest);
  WriteFile(src + "/ZARN/manifest.sha256", ManifestText(manifest, true));
  // openssl signs the manifest file as it lies on disk, so it must be written in its final form
  // first. The .git folder is removed because the manifest doesn't list it and zip would pack it.
  auto r = Sh("set -e; openssl dgst -sha256 -sign '" + *pki / "plain.key" +
                  "' ZARN/manifest.sha256 | base64 -w0 > ZARN/signature.sha256; rm -rf .git; zip -qr ../self.zarn .",
              src);
  ASSERT_EQ(r.status, 0) << r.err;
  auto self = TZarnPackage::CreateFromPath(dir / "self.zarn");
  auto checker = Checker();
  // Unzipped, or read from the archive: the script is found whatever its case.
  for (bool unzip : {true, false}) {
    SCOPED_TRACE(unzip ? "unzip" : "archive");
    try {
      if (unzip) self->UnzipPackage(dir / "self", &checker);
      else self->CheckPackageArchive(&checker);
      ADD_FAILURE();
    } catch (const EZarnBadSignature& e) {
      std::string msg = e.what();
      EXPECT_TRUE(msg.starts_with("CheckPackageSignature failed for jyn-demo(=1.0-1)")) << msg;
      EXPECT_NE(msg.find("Package has package script but certificate is not a code signing"), std::string::npos);
    }
  }
  // The refused unzip leaves no target folder behind.
  EXPECT_FALSE(fs::exists(dir / "self"));
}

TEST_F(PackageArchiveTest, TamperedPackagesFailNamingThePath) {
  auto pkg = SignedArchive();
  std::string archive = pkg->GetLocalPath();
  struct Case {
    const char* name;
    // One statement placed inside the copying loop, where n is the member name and data its
    // content. Setting data to None drops the member, and a pair in extra is added after the loop.
    const char* python;  // rewrites src.zarn into bad.zarn
    const char* path;    // reported below the target
    const char* kind;    // what the message says is wrong with it
  } cases[] = {
      {"changed byte", "data = data if n != 'a.txt' else b'b' + data[1:]", "a.txt", "Changed"},
      {"extra member", "extra = ('extra.txt', b'x')", "extra.txt", "Not in the manifest"},
      {"dropped member", "data = None if n == 'sub/b.json' else data", "sub/b.json", "Missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text ends with four spaces, which indent the inserted statement as part of the loop
    // body.
    std::string script = std::string("import zipfile, sys\nsrc = zipfile.ZipFile(sys.argv[1])\n"
                                     "out = zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED)\nextra = None\n"
                                     "for info in src.infolist():\n    n = info.filename\n    data = src.read(n)\n    ") +
                         c.python + "\n    if data is not None: out.writestr(info, data)\n"
                         "if extra: out.writestr(*extra)\nout.close()\n";
    WriteFile(dir / "t.py", script);
    auto r = test::RunProgram({"/usr/bin/python3", dir / "t.py", archive, dir / "bad.zarn"}, {});
    ASSERT_EQ(r.status, 0) << r.err;
    auto bad = TZarnPackage::CreateFromPath(dir / "bad.zarn");
    auto checker = Checker();
    std::string target = dir / "t";
    // A new folder is judged from what was written, an existing one from what is on disk.
    for (bool existing : {false, true}) {
      SCOPED_TRACE(existing ? "existing folder" : "new folder");
      // The second round starts without the folder too, since the first one removes it at its end,
      // so it is created here.
      if (existing) fs::create_directories(target);
      try {
        bad->UnzipPackage(target, &checker);
        ADD_FAILURE();
      } catch (const EZarnCorruptedFiles& e) {
        std::string file = target + "/" + c.path;
        EXPECT_EQ(std::string(e.what()), "Error in package jyn-demo(=1.0-1) in " + target +
                                             ", files corrupted, SHA not matching for " + file + ". " + c.kind +
                                             ": " + file + ".");
      }
      // A failed unzip deletes a folder it created itself but leaves one that was there before.
      EXPECT_EQ(fs::exists(target), existing);
      fs::remove_all(target);
    }
    // Read from the archive, the paths are shown below it.
    try {
      bad->CheckPackageArchive(&checker);
      ADD_FAILURE();
    } catch (const EZarnCorruptedFiles& e) {
      // The archive path takes the place of the target folder in the message.
      std::string root = dir / "bad.zarn", file = root + "/" + c.path;
      EXPECT_EQ(std::string(e.what()), "Error in package jyn-demo(=1.0-1) in " + root +
                                           ", files corrupted, SHA not matching for " + file + ". " + c.kind +
                                           ": " + file + ".");
    }
  }
  // The untouched archive passes, naming its signer; nothing is unzipped.
  auto before = std::distance(fs::recursive_directory_iterator(dir.path()), {});
  auto checker = Checker();
  EXPECT_EQ(TZarnPackage::CreateFromPath(archive)->CheckPackageArchive(&checker),
            LoadCertificatesFromPEMData(ReadFile(*pki / "cs.crt")).at(0)->GetFingerprint(hkSha256));
  // The same number of entries as before shows that the check wrote no files.
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(dir.path()), {}), before);
}

TEST_F(PackageArchiveTest, ManifestOfAnyOtherShapeIsInvalid) {
  auto p = TZarnPackage::CreateFromPath(src);
  // This hash is 64 characters long, which gives the byte positions below. In the row ending in "
  // x", 11 bytes come before the hash, then 64 for it, 3 for the closing quote and brackets and 1
  // for the space, so the x is byte 80. The cut-off row has 11 bytes and fails at byte 12, just
  // past its end.
  std::string hash = HashFile(src + "/a.txt", hfSha256);
  struct Row {
    std::string text;
    bool valid;
    std::string why = "";  // after "is invalid. "
  } rows[] = {
      {"[]", true},
      {"[[\"a.txt\",\"" + hash + "\"], [\"empty\", \"\"]]", true},
      {"{}", false, "It is not a JSON array."},
      {"[1]", false, "In it, entry 1 is not a [path, hash] pair."},
      {"[\"a.txt\"]", false, "In it, entry 1 is not a [path, hash] pair."},
      {"[[\"a.txt\"]]", false, "In it, entry 1 is not a [path, hash] pair."},
      {"[[\"a.txt\",\"" + hash + "\"],[\"a.txt\",\"" + hash + "\",\"x\"]]", false,
       "In it, entry 2 is not a [path, hash] pair."},
      {"[[\"a.txt\",1]]", false, "In it, entry 1 is not a [path, hash] pair."},
      {"[[[\"a.txt\"],\"x\"]]", false, "In it, entry 1 is not a [path, hash] pair."},
      {"[{\"a.txt\":\"x\"}]", false, "In it, entry 1 is not a [path, hash] pair."},
      {"[[\"a.txt\",\"" + hash + "\"]] x", false, "It is not JSON (at byte 80)."},
      {"[[\"a.txt\",\"", false, "It is not JSON (at byte 12)."},
      {"[[\"../a.txt\",\"\"]]", false, "In it, entry 1 names the unsafe path ../a.txt."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    WriteFile(src + "/ZARN/manifest.sha256", r.text);
    if (r.valid) {
      // Files that are not listed raise no error in this call: even the empty manifest passes,
      // although the folder is full.
      EXPECT_NO_THROW(p->CheckCorruptedFiles(true, false, false));
    } else {
      try {
        p->CheckCorruptedFiles(true, false, false);
        ADD_FAILURE();
      } catch (const EZarnBadSignature& e) {
        EXPECT_EQ(std::string(e.what()), "Manifest file in " + src + "/ZARN is invalid. " + r.why);
      }
    }
  }
}

TEST_F(PackageArchiveTest, AFailedUnzipKeepsAWorkingCopy) {
  auto pkg = SignedArchive();
  WriteFile(dir / "t.py",
            "import zipfile, sys\nsrc = zipfile.ZipFile(sys.argv[1])\nout = zipfile.ZipFile(sys.argv[2], 'w')\n"
            "for i in src.infolist():\n    out.writestr(i, src.read(i.filename) + (b'!' if i.filename == 'a.txt' else b''))\n"
            "out.close()\n");
  ASSERT_EQ(test::RunProgram({"/usr/bin/python3", dir / "t.py", pkg->GetLocalPath(), dir / "bad.zarn"}, {}).status, 0);
  // A file of the user in the target folder, which the package knows nothing about and a failed
  // unzip must not remove.
  WriteFile(dir / "work/notes.txt", "mine");
  auto checker = Checker();
  auto bad = TZarnPackage::CreateFromPath(dir / "bad.zarn");
  EXPECT_THROW(bad->UnzipPackage(dir / "work", &checker), EZarnCorruptedFiles);
  EXPECT_EQ(ReadFile(dir / "work/notes.txt"), "mine");
  EXPECT_THROW(bad->UnzipPackage(dir / "fresh", &checker), EZarnCorruptedFiles);
  // The folder made by the failed unzip is gone, in contrast to "work", which existed before.
  EXPECT_FALSE(fs::exists(dir / "fresh"));
}

TEST_F(PackageArchiveTest, MembersPastTheirLimitAreRefusedBeforeTheyAreRead) {
  // A deflated control that claims 1 GiB in both headers.
  std::string zip = dir / "huge.zarn";
  // Zip keeps the unpacked size at offset 22 of the local header and offset 24 of the central one.
  // Control is the first member, so its local header starts at byte 0, and the central one is
  // found by its signature bytes. The real content is tiny, so only the claimed size can cause the
  // refusal.
  WriteFile(dir / "h.py",
            "import struct, sys, zipfile\n"
            "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
            "z.writestr('ZARN/control', 'package: x\\n' * 100)\nz.close()\n"
            "b = bytearray(open(sys.argv[1], 'rb').read())\n"
            "cd = b.find(b'PK\\x01\\x02')\n"
            "b[22:26] = struct.pack('<I', 1 << 30); b[cd + 24:cd + 28] = struct.pack('<I', 1 << 30)\n"
            "open(sys.argv[1], 'wb').write(b)\n");
  ASSERT_EQ(test::RunProgram({"/usr/bin/python3", dir / "h.py", zip}, {}).status, 0);
  auto p = TZarnPackage::Create("", "0", "base");
  try {
    p->LoadControl(zip);
    ADD_FAILURE();
  } catch (const EZarnCorruptedFiles& e) {
    // 1073741824 is 1 GiB and the limit for a control file is 8 MiB.
    EXPECT_EQ(std::string(e.what()), zip + ": member ZARN/control is too large (1073741824 bytes, "
                                           "more than the 8388608 allowed)");
  }
  // A manifest of 512 MiB in a sources folder (a sparse file) is refused from its size.
  auto sources = TZarnPackage::CreateFromPath(src);
  WriteFile(src + "/ZARN/manifest.sha256", "");
  // 512 shifted left by 20 bits is 536870912 bytes, eight times the 64 MiB allowed for a manifest.
  fs::resize_file(src + "/ZARN/manifest.sha256", uintmax_t{512} << 20);
  try {
    sources->CheckCorruptedFiles(true, false, false);
    ADD_FAILURE();
  } catch (const EZarnCorruptedFiles& e) {
    EXPECT_EQ(std::string(e.what()), src + "/ZARN/manifest.sha256: member ZARN/manifest.sha256 is too "
                                           "large (536870912 bytes, more than the 67108864 allowed)");
  }
}

TEST_F(PackageArchiveTest, HostileArchivesWriteNothing) {
  struct Case {
    const char* name;
    // Backslashes are halved twice, once by C++ and once by Python, so four of them here make one
    // in the member name and eight make two.
    const char* python;
  } cases[] = {
      {"parent", "z.writestr('../evil_p', 'x')"},
      {"absolute", "z.writestr('/tmp/evil_abs', 'x')"},
      {"drive", "z.writestr('C:evil_c', 'x')"},
      {"double backslash", "z.writestr('a\\\\\\\\b', 'x')"},
      {"backslash parent", "z.writestr('a\\\\..\\\\..\\\\evil_b', 'x')"},
      {"slash parent", "z.writestr('a/../../evil_s', 'x')"},
      {"case duplicate", "z.writestr('dup.txt', 'x'); z.writestr('DUP.txt', 'y')"},
      {"link", "i = zipfile.ZipInfo('ln'); i.external_attr = 0o120777 << 16; z.writestr(i, '/etc'); "
               "z.writestr('ln/passwd', 'x')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string zip = dir / "hostile.zarn";
    WriteFile(dir / "h.py", std::string("import zipfile, sys\nz = zipfile.ZipFile(sys.argv[1], 'w')\n"
                                        "z.writestr('ZARN/control', 'package: x\\nversion: 1\\n')\n") +
                                c.python + "\nz.close()\n");
    ASSERT_EQ(test::RunProgram({"/usr/bin/python3", dir / "h.py", zip}, {}).status, 0);
    auto p = TZarnPackage::CreateFromPath(zip);
    std::string target = dir / "deep/t";
    try {
      // Without a checker no signature is verified, so the names must be refused by the unzip
      // itself.
      p->UnzipPackage(target, nullptr);
      ADD_FAILURE();
    } catch (const EZarnCorruptedFiles& e) {
      EXPECT_NE(std::string(e.what()).find("Unsafe filename"), std::string::npos) << e.what();
    }
    // The target is absent afterwards, although the control member before the bad name is a good
    // one.
    EXPECT_FALSE(fs::exists(target));
    auto checker = Checker();
    try {
      // Reading from the archive refuses the same names, even though it writes nothing.
      p->CheckPackageArchive(&checker);
      ADD_FAILURE();
    } catch (const EZarnCorruptedFiles& e) {
      EXPECT_NE(std::string(e.what()).find("Unsafe filename"), std::string::npos) << e.what();
    }
    for (const char* evil : {"evil_p", "evil_s", "evil_b"}) EXPECT_FALSE(fs::exists(dir / evil));
    EXPECT_FALSE(fs::exists("/tmp/evil_abs"));
  }
  // Two dots inside a word are fine.
  WriteFile(dir / "h.py", "import zipfile, sys\nz = zipfile.ZipFile(sys.argv[1], 'w')\n"
                          "z.writestr('ZARN/control', 'package: x\\n'); z.writestr('a..b/c..d', 'x')\nz.close()\n");
  ASSERT_EQ(test::RunProgram({"/usr/bin/python3", dir / "h.py", dir / "ok.zarn"}, {}).status, 0);
  auto ok = TZarnPackage::CreateFromPath(dir / "ok.zarn");
  EXPECT_EQ(ok->UnzipPackage(dir / "ok", nullptr), dir / "ok");
  EXPECT_EQ(ReadFile(dir / "ok/a..b/c..d"), "x");
}

TEST_F(PackageArchiveTest, StrippedPackages) {
  auto pkg = SignedArchive();
  std::string stripped = pkg->GetStrippedPackage();
  WriteFile(dir / "stripped.zarn", stripped);
  // The stripped form keeps the setup script and the four signing members and drops the ordinary
  // files.
  EXPECT_EQ(Members(dir / "stripped.zarn"),
            (TStringArray{"setup.py", "ZARN/control", "ZARN/manifest.sha256", "ZARN/signature.sha256",
                          "ZARN/certificate.crt"}));
  auto checker = Checker();
  std::string work = pkg->UnzipPackage(dir / "work", &checker);
  // The folder is made to differ from the manifest in both directions, one listed entry missing
  // and one unlisted file added, so the merge has something to repair each way.
  fs::remove_all(work + "/empty");
  WriteFile(work + "/stray.txt", "not listed");
  pkg->MergeStrippedPackage(stripped);
  EXPECT_TRUE(fs::is_directory(work + "/empty"));  // recreated
  EXPECT_FALSE(fs::exists(work + "/stray.txt"));   // deleted
  // After the merge the package no longer points to an archive file.
  EXPECT_TRUE(pkg->GetLocalPath().empty());
  // A manifest reaching outside is refused before anything is touched.
  WriteFile(dir / "m.py",
            "import zipfile, sys\nz = zipfile.ZipFile(sys.argv[1], 'w')\n"
            "z.writestr('ZARN/manifest.sha256', '[[\"../outside\",\"\"]]')\nz.close()\n");
  ASSERT_EQ(test::RunProgram({"/usr/bin/python3", dir / "m.py", dir / "evil.zarn"}, {}).status, 0);
  try {
    pkg->MergeStrippedPackageFile(dir / "evil.zarn");
    ADD_FAILURE();
  } catch (const EZarnBadSignature& e) {
    EXPECT_EQ(std::string(e.what()), "Manifest file in " + work +
                                         "/ZARN is invalid. In it, entry 1 names the unsafe path ../outside.");
  }
  EXPECT_FALSE(fs::exists(dir / "outside"));
  // This manifest doesn't list a.txt, so a merge that went ahead would have deleted it, as it did
  // stray.txt above.
  EXPECT_TRUE(fs::exists(work + "/a.txt"));
}

TEST_F(PackageArchiveTest, SignedSourcesAndManifestRules) {
  auto p = TZarnPackage::CreateFromPath(src);
  auto signer = CodeSigner();
  // The mask keeps sub/b.json out of the manifest, though the file stays in the folder.
  p->SignPackage(signer, false, nullptr, {"*.json"});
  Json manifest = Json::parse(ReadFile(src + "/ZARN/manifest.sha256"));
  TStringArray paths;
  for (auto& e : manifest) paths.push_back(e[0]);
  // A walked folder without a file directly in it gets an entry ("sub" lost its
  // only file to the mask; ZARN's own members are added after the walk).
  EXPECT_EQ(paths, (TStringArray{"ZARN", "ZARN/certificate.crt", "ZARN/control", "a.txt", "d.dat", "empty",
                                 "i.PNG", "only", "only/deeper/c.txt", "setup.py", "sub", "x.EXE"}));
  // Unlisted files come back as full paths instead of an exception, and this includes the ones
  // that signing left out on purpose.
  EXPECT_EQ(p->CheckCorruptedFiles(false, false, false), (TStringArray{src + "/.git/HEAD", src + "/sub/b.json"}));
  auto checker = Checker();
  // The two unlisted files are removed first, so that the folder holds just what the manifest
  // names when the signature is checked.
  fs::remove_all(src + "/.git");
  fs::remove(src + "/sub/b.json");
  EXPECT_EQ(p->CheckPackageSignature(&checker),
            LoadCertificatesFromPEMData(ReadFile(*pki / "cs.crt"))[0]->GetFingerprint());
  // Sources signing refuses a script outright with a plain certificate.
  auto plain = PlainSigner();
  // For a sources folder the refusal is an EZarnPackageSignError, while an archive gives
  // EZarnBadCertificate.
  EXPECT_THROW(p->SignPackage(plain), EZarnPackageSignError);
  // Masks are matched against the whole path with case respected, a backslash counts as a slash,
  // and a star reaches across folders. Character sets such as [jJ] and [!c] work here, unlike in
  // SOGlobMatch.
  EXPECT_TRUE(IsExcludedPath("sub\\x.Json", {"*.[jJ]son"}, {}));
  EXPECT_FALSE(IsExcludedPath("sub/x.JSON", {"*.json"}, {}));
  EXPECT_TRUE(IsExcludedPath("a/b", {"?/[!c]"}, {}));
  // The third argument's ".git" does not reach a folder of that name further down.
  EXPECT_FALSE(IsExcludedPath("sub/.git", {}, {".git"}));
  // A missing file gives an empty text, not an error. An existing file of zero bytes has a real
  // hash, as the check below shows, so the two can be told apart.
  EXPECT_EQ(HashFile(dir / "missing", hfSha256), "");
  WriteFile(dir / "empty.bin", "");
  EXPECT_EQ(HashFile(dir / "empty.bin", hfSha256),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ManifestText(Json::array({Json::array({"d/\xc3\xa9\xf0\x9f\x98\x80", ""})}), true),
            "[[\"d/\\u00e9\\ud83d\\ude00\",\"\"]]");
}

// The walk runs on many threads; the manifest keeps the one order: names by bytes,
// a folder without a file of its own after what it holds, links to folders left out.
TEST(ManifestWalk, OrderFoldersLinksAndRefusals) {
  TempDir t;
  std::string root = t / "src";
  WriteFile(root + "/a.txt", "a");
  WriteFile(root + "/b/c.txt", "c");
  fs::create_directories(root + "/b/d");
  WriteFile(root + "/e/f/g.txt", "g");
  fs::create_symlink(root + "/a.txt", root + "/link.txt");
  fs::create_symlink(root + "/b", root + "/linkdir");
  WriteFile(root + "/skip.me", "x");
  // Created from the highest number down, so the order of creation is not the order of names.
  // Adding 1000 gives each name four digits, which makes byte order equal to number order.
  for (int i = 299; i >= 0; --i) WriteFile(root + "/many/" + std::to_string(1000 + i) + ".txt", std::to_string(i));
  // Made without a control file; the walk only needs the sources path set below.
  auto p = TZarnPackage::Create("walk", "1", "base");
  p->SetSourcesPath(root);
  Json manifest = Json::array();
  TStringArray excluded{"skip.me"};
  p->BuildManifest(manifest, &excluded, {}, {});
  std::vector<std::pair<std::string, std::string>> want = {
      {"a.txt", HashFile(root + "/a.txt", hfSha256)}, {"b/c.txt", HashFile(root + "/b/c.txt", hfSha256)},
      {"b/d", ""}, {"e/f/g.txt", HashFile(root + "/e/f/g.txt", hfSha256)}, {"e", ""},
      {"link.txt", HashFile(root + "/a.txt", hfSha256)}};
  for (int i = 0; i < 300; ++i) {
    std::string rel = "many/" + std::to_string(1000 + i) + ".txt";
    want.emplace_back(rel, HashFile(root + "/" + rel, hfSha256));
  }
  std::vector<std::pair<std::string, std::string>> got;
  for (const Json& e : manifest) got.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
  // Compares the order as well as the content, so entries appended as threads finish would fail
  // here.
  EXPECT_EQ(got, want);

  // A forbidden path fails the whole walk, whatever its case.
  WriteFile(root + "/Setup.py", "x");
  Json refused = Json::array();
  try {
    // The last argument lists the forbidden paths. "setup.py" also catches Setup.py, and the
    // message gives the name as it is on disk.
    p->BuildManifest(refused, &excluded, {}, {"setup.py"});
    ADD_FAILURE();
  } catch (const EZarnPackageSignError& e) {
    EXPECT_EQ(std::string(e.what()), "File Setup.py is not allowed in manifest of " + p->AsRequirement());
  }
}

}  // namespace
}  // namespace zarn
