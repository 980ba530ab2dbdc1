// stuff-exe and get-stuff run as the built zarn-get on signed mingw programs:
// the stuffed copy must still verify with osslsigncode (same image digest, a valid
// PE checksum) and with check-exe, hostile files must be refused without leftovers,
// and the data is shown to lie outside the signature.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/zarn_json.h"
#include "tests/crypto/authenticode_fixtures.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// The tests look for the part with "b" as raw text in the stuffed file, so its exact spelling
// matters.
constexpr const char* kJson = R"({"a":"~0~x","b":[1,2]})";

// Quotes a path for the shell; the path must not contain a single quote itself.
std::string Q(const std::string& s) { return "'" + s + "'"; }

// Reading from stdin keeps the file name out of the output, and the cut to 64 characters drops the
// newline after the hex digits.
std::string Sha256(const std::string& file) { return test::Shell("sha256sum < " + Q(file) + " | cut -c1-64").substr(0, 64); }

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The lines of a text that begin with the prefix.
Words LinesWith(const std::string& text, const std::string& prefix) {
  Words out;
  for (const auto& l : test::Lines(text))
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

// A set makes two listings comparable whatever order the folder is read in. It shows added and
// missing names, not changed contents.
std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Each test works in its own folder P with two signed programs, s.exe and s32.exe, and the data
// file d.json. Run starts zarn-get there, while Verify asks osslsigncode for an independent
// opinion.
class StuffCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing compiler fails the test instead of skipping it, and the body does not run.
    ASSERT_FALSE(std::string(ZARN_MINGW_GCC).empty()) << "mingw-w64 is not installed";
    P = base / "P";
    fs::create_directories(P);
    // Lies below the ZARN_PLATFORM_ROOT that Env sets, so the child sees this root certificate and
    // not those of the machine.
    fs::create_directories(base / "p/certstore");
    fs::copy_file(F / "root.pem", base / "p/certstore/ROOT.pem");
    fs::copy_file(F / "s.exe", P + "/s.exe");
    // PE32 signed with SHA-256 as well.
    test::MustRun({ZARN_OSSLSIGNCODE, "sign", "-certs", F / "chain.pem", "-key", F / "leaf.key", "-h", "sha256",
                   "-in", F / "u32.exe", "-out", P + "/s32.exe"});
    test::WriteFile(P + "/d.json", kJson);
  }

  std::map<std::string, std::string> Env() const {
    std::map<std::string, std::string> env = {{"HOME", base.path()}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C"},
                                              {"ZARNBASEDIR", base.path()}, {"ZARN_PLATFORM_ROOT", base / "p"}};
    for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = std::getenv(k)) env[k] = v;
    return env;
  }

  // P is the working folder of the child, which is why tests can pass bare names such as "d.json".
  test::ProcessResult Run(Words args) const {
    args.insert(args.begin(), test::BinaryDir() + "/zarn-get");
    return test::RunProgram(args, Env(), "", P);
  }

  test::ProcessResult Verify(const std::string& file) const {
    return test::RunProgram({ZARN_OSSLSIGNCODE, "verify", "-CAfile", F / "root.pem", "-in", file}, test::ToolEnv());
  }

  // Only the first line is parsed. Empty output gives null and broken JSON a discarded value
  // instead of an exception, so the comparison in the test fails with a message.
  Json Doc(const test::ProcessResult& r) const {
    Words lines = test::Lines(r.out);
    return lines.empty() ? Json() : Json::parse(lines[0], nullptr, false);
  }

  const test::AuthenticodeFixtures& F = test::AuthenticodeFixtures::Get();
  test::TempDir base;
  std::string P;
};

TEST_F(StuffCli, RoundTripKeepsTheSignatureOfPe32AndPe32Plus) {
  const std::string hash = Sha256(P + "/d.json");
  for (const char* name : {"s", "s32"}) {
    SCOPED_TRACE(name);
    // The output name is the input name plus the SHA-256 of the data file, placed before the
    // extension.
    const std::string exe = P + "/" + name + ".exe", out = P + "/" + name + "-" + hash + ".exe";
    auto r = Run({"--json", "stuff-exe", exe, "d.json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Doc(r)["result"][exe], out);
    ASSERT_TRUE(fs::exists(out));

    auto before = Verify(exe), after = Verify(out);
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    EXPECT_EQ(LinesWith(after.out, "Calculated message digest"), LinesWith(before.out, "Calculated message digest"));
    // Two empty lists would also compare equal above, so the digest line must really be there,
    // exactly once.
    EXPECT_EQ(LinesWith(after.out, "Calculated message digest").size(), 1u) << after.out;
    EXPECT_FALSE(Has(after.out + after.err, "invalid PE checksum")) << after.out;
    // A checksum that differs from the computed one is shown as "Current" and "Calculated".
    EXPECT_EQ(LinesWith(after.out, "PE checksum").size(), 1u) << after.out;
    EXPECT_TRUE(LinesWith(after.out, "Current PE checksum").empty()) << after.out;

    auto got = Run({"--json", "get-stuff", out});
    ASSERT_EQ(got.status, 0) << got.out << got.err;
    EXPECT_EQ(Doc(got)["result"][out], Json::parse(kJson));

    Json a = Doc(Run({"--json", "check-exe", exe}))["result"][exe];
    Json b = Doc(Run({"--json", "check-exe", out}))["result"][out];
    EXPECT_EQ(a["code"], 0) << a;
    EXPECT_EQ(b["code"], 0) << b;
    // Both files must name the same signer: the added certificate must not be taken for it.
    EXPECT_EQ(a["signed_by_sha1"], b["signed_by_sha1"]);

    test::MustRun({ZARN_OSSLSIGNCODE, "extract-signature", "-in", out, "-out", P + "/" + name + ".sig"});
    Words subjects = LinesWith(test::Shell("openssl pkcs7 -inform DER -print_certs -noout -in " + Q(P + "/" + name + ".sig")),
                               "subject=");
    // Guards the iterator arithmetic below, which needs a last element and at least one before it.
    ASSERT_GE(subjects.size(), 2u);
    // The last certificate is left out of the search, so end() - 1 means not found. The signer has
    // to come earlier, as the last place belongs to the certificate with the data.
    EXPECT_NE(std::find(subjects.begin(), subjects.end() - 1, "subject=O = Zarn Tests, CN = Zarn Test Signer"),
              subjects.end() - 1);
    EXPECT_EQ(subjects.back(), "subject=CN = zarn stuffed data");
  }
}

TEST_F(StuffCli, HostileFilesAreRefusedWithoutLeftovers) {
  const std::string image = test::ReadFile(P + "/s.exe");
  auto pe = platform::PEImage::FromMemory(image);
  auto table = pe.CertificateTable();
  ASSERT_TRUE(table);
  // File position of the directory entry for the signatures, whose first four bytes hold the
  // offset of the table.
  const uint64_t dir4 = *pe.DirectoryEntryOffset(platform::kPEDirectorySecurity);
  // Overwrites bytes in a copy without changing its length, so the other offsets in the image stay
  // valid.
  auto patched = [&](uint64_t at, const std::string& bytes) {
    std::string copy = image;
    copy.replace(at, bytes.size(), bytes);
    return copy;
  };
  // Makes the input of the "already stuffed" case. The file is removed again once read, so that a
  // new output of that name would show up in the listings.
  ASSERT_EQ(Run({"stuff-exe", "s.exe", "d.json"}).status, 0);
  const std::string stuffed = test::ReadFile(P + "/s-" + Sha256(P + "/d.json") + ".exe");
  fs::remove(P + "/s-" + Sha256(P + "/d.json") + ".exe");

  struct Case {
    const char* name;
    std::string content;
    const char* message;
    bool stuffedAlready = false;
  };
  // Each case breaks one thing. The cut keeps 200 bytes of the table, a dwLength of 4 is smaller
  // than the 8-byte header it has to include, and the patched directory points 64 bytes past the
  // end of the file.
  const Case cases[] = {
      {"unsigned", test::ReadFile(F / "u64.exe"), "No signature found in "},
      {"text", "just some text\n", "No signature found in "},
      {"empty", "", "No signature found in "},
      {"cut inside the table", image.substr(0, table->first + 200), "No signature found in "},
      {"dwLength 4", patched(table->first, test::Le32(4)), "No signature found in "},
      {"directory past the end", patched(dir4, test::Le32(static_cast<uint32_t>(image.size() + 64))),
       "No signature found in "},
      {"byte after the table", image + "X", "is not at the end of the file"},
      {"already stuffed", stuffed, "is already stuffed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFile(P + "/h.exe", c.content);
    // Taken after h.exe is written, so any difference later comes from the command.
    const auto listing = Listing(P);
    auto r = Run({"stuff-exe", "h.exe", "d.json"});
    EXPECT_EQ(r.status, 224) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "Error: EStuffExe ") && Has(r.out, c.message)) << r.out;
    EXPECT_EQ(Listing(P), listing);
    // Reading the data back is refused only for the other cases; this file does hold data.
    if (c.stuffedAlready) continue;
    r = Run({"get-stuff", "h.exe"});
    EXPECT_EQ(r.status, 224) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "Error: EStuffExe ") && Has(r.out, c.message)) << r.out;
  }

  struct Usage {
    Words args;
    int status;
    const char* text;
  };
  // The two quotes count as well: 59999 letters and 2 quotes make the 60001 bytes that the message
  // reports.
  test::WriteFile(P + "/big.json", "\"" + std::string(59999, 'a') + "\"");
  const Usage usages[] = {
      {{"stuff-exe", "s.exe", "big.json"}, 224, "Too much data (60001) to Stuff within s.exe"},
      {{"stuff-exe", "s.exe"}, 220, "stuff-exe <exefilename> <jsondata-filename>"},
      {{"stuff-exe", "s.exe", "d.json", "d.json"}, 220, "stuff-exe <exefilename> <jsondata-filename>"},
      {{"stuff-exe", "s.exe", "nope.json"}, 205, "Json data not found nope.json"},
      {{"stuff-exe", "nope.exe", "d.json"}, 220, "Exe not found nope.exe"},
      {{"get-stuff"}, 220, "get-stuff <stuffed exefilename>"},
      {{"get-stuff", "s.exe"}, 224, "No stuffed data in s.exe"},
  };
  // The listing is compared here too, so a refused call must not leave a partial output behind.
  for (const Usage& u : usages) {
    SCOPED_TRACE(u.args.back());
    const auto listing = Listing(P);
    auto r = Run(u.args);
    EXPECT_EQ(r.status, u.status) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, u.text)) << r.out;
    EXPECT_EQ(Listing(P), listing);
  }
}

TEST_F(StuffCli, StuffedDataLiesOutsideTheSignature) {
  ASSERT_EQ(Run({"stuff-exe", "s.exe", "d.json"}).status, 0);
  const std::string out = P + "/s-" + Sha256(P + "/d.json") + ".exe";
  std::string bytes = test::ReadFile(out);
  const size_t at = bytes.find(R"("b":[1,2])");
  ASSERT_NE(at, std::string::npos);
  // The text must occur once only, so that the replacement below changes a single place.
  ASSERT_EQ(bytes.find(R"("b":[1,2])", at + 1), std::string::npos);
  // The new text has the same length as the old, so no size or offset in the file shifts.
  test::MustRun({"/usr/bin/python3", "-c",
                 "import sys; p=sys.argv[1]; d=open(p,'rb').read(); "
                 "open(p,'wb').write(d.replace(b'\"b\":[1,2]', b'\"b\":[3,2]'))",
                 out});
  // Only the status is tested: the changed digit also alters the sum behind the PE checksum, which
  // is not written anew here.
  EXPECT_EQ(Verify(out).status, 0);
  auto r = Run({"--json", "get-stuff", out});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The changed value comes back, so get-stuff returns the data as found in the file, and a valid
  // signature does not vouch for it.
  EXPECT_EQ(Doc(r)["result"][out]["b"], Json::parse("[3,2]"));
  // A mask over a stuffed and an unknown name: null for the name that is not there.
  r = Run({"--json", "get-stuff", out, P + "/missing.exe"});
  // A missing name among several does not make the whole call fail.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Doc(r)["result"][P + "/missing.exe"].is_null());
}

}  // namespace
}  // namespace zarn
