#include "crypto/authenticode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "core/zarncommon.h"
#include "platform/pe_image.h"
#include "tests/crypto/authenticode_fixtures.h"

namespace zarn {
namespace {

using test::AuthenticodeFixtures;
using test::Le32;
using test::PatchFile;

const AuthenticodeFixtures& F() { return AuthenticodeFixtures::Get(); }

// The oracle: osslsigncode's verdict on the same file with the same root.
bool OsslsigncodeAccepts(const std::string& file, const std::string& caFile = "") {
  std::string ca = caFile.empty() ? F() / "root.pem" : caFile;
  auto r = test::RunProgram({ZARN_OSSLSIGNCODE, "verify", "-CAfile", ca, "-TSA-CAfile", F() / "root.pem", "-in", file},
                            test::ToolEnv());
  return r.status == 0;
}

class Authenticode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(std::string(ZARN_MINGW_GCC).empty() || std::string(ZARN_I686_GCC).empty())
        << "mingw-w64 is not installed";
    F();
    std::filesystem::create_directories(platformRoot / "certstore");
    std::filesystem::copy_file(F() / "root.pem", platformRoot / "certstore/ROOT.pem");
    setenv("ZARN_PLATFORM_ROOT", platformRoot.path().c_str(), 1);
  }
  void TearDown() override { unsetenv("ZARN_PLATFORM_ROOT"); }

  uint64_t Check(const std::string& file) {
    name = "unset";
    thumbprint = "unset";
    return CheckExeSigningCertificate(file, name, thumbprint);
  }

  // A copy of a fixture to damage.
  std::string Copy(const std::string& fixture, const std::string& as) {
    std::filesystem::copy_file(F() / fixture, work / as);
    return work / as;
  }

  test::TempDir platformRoot, work;
  std::string name, thumbprint;
};

struct VerdictRow {
  const char* file;
  uint32_t code;
  const char* oracleDiffers;  // why osslsigncode's verdict differs, or null
};

TEST_F(Authenticode, VerdictsAgreeWithOsslsigncode) {
  const VerdictRow rows[] = {
      {"s.exe", 0, nullptr},
      {"s32.exe", 0, nullptr},
      {"s512.exe", 0, nullptr},
      {"nested.exe", 0, nullptr},
      {"anyuse.exe", 0, nullptr},
      {"ts32.exe", 0, nullptr},
      {"expired-ts.exe", 0, nullptr},
      {"expired-cs.exe", 0, nullptr},
      {"u64.exe", kStatusTrustENoSignature, nullptr},
      {"u32.exe", kStatusTrustENoSignature, nullptr},
      {"removed.exe", kStatusTrustENoSignature, nullptr},
      {"t.exe", kStatusTrustEBadDigest, nullptr},
      {"resigned.exe", kStatusCertEUntrustedRoot, nullptr},
      {"leafonly.exe", kStatusCertEChaining, nullptr},
      {"expired.exe", kStatusCertEExpired, nullptr},
      {"expired-cs-late.exe", kStatusCertEExpired, nullptr},
      {"expired-cs-notsa.exe", kStatusCertEExpired, nullptr},
      {"notca.exe", kStatusTrustEBasicConstraints, nullptr},
      {"serveronly.exe", kStatusCertEWrongUsage, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    uint64_t code = Check(F() / row.file);
    EXPECT_EQ(code, row.code) << WinErrorCodeText(code);
    if (row.code == 0) {
      EXPECT_EQ(thumbprint.size(), 40u);
    } else {
      EXPECT_EQ(name, "");
      EXPECT_EQ(thumbprint, "");
      EXPECT_NE(WinErrorCodeText(code), "");
    }
    bool accepts = OsslsigncodeAccepts(F() / row.file);
    if (row.oracleDiffers)
      EXPECT_NE(accepts, code == 0) << "no longer differs: " << row.oracleDiffers;
    else
      EXPECT_EQ(accepts, code == 0) << "osslsigncode disagrees";
  }
}

TEST_F(Authenticode, SignerNameAndThumbprintOfTheLeaf) {
  ASSERT_EQ(Check(F() / "s.exe"), 0u);
  auto fp = test::RunProgram({ZARN_OPENSSL, "x509", "-in", F() / "leaf.pem", "-noout", "-fingerprint", "-sha1"},
                             test::ToolEnv());
  std::string expected;
  for (char c : fp.out.substr(fp.out.find('=') + 1))
    if (isxdigit(static_cast<unsigned char>(c))) expected += static_cast<char>(tolower(c));
  EXPECT_EQ(thumbprint, expected);
  EXPECT_EQ(name, "Zarn Test Signer");
  EXPECT_EQ(GetPEFileVersion(F() / "s.exe"), "1.2.3.4");
  EXPECT_EQ(GetPEFileVersion(F() / "s32.exe"), "1.2.3.4");
}

// The roots come from the platform's stores: without the test root nothing is
// trusted, and intermediates may come from the "CA" store.
TEST_F(Authenticode, TrustComesFromThePlatformStores) {
  std::filesystem::remove(platformRoot / "certstore/ROOT.pem");
  EXPECT_EQ(Check(F() / "s.exe"), kStatusCertEChaining);  // the intermediate's issuer is unknown
  std::filesystem::copy_file(F() / "root.pem", platformRoot / "certstore/ROOT.pem");
  std::filesystem::copy_file(F() / "inter.pem", platformRoot / "certstore/CA.pem");
  EXPECT_EQ(Check(F() / "leafonly.exe"), 0u);
}

TEST_F(Authenticode, HostileFilesGiveACodeAndNoVersion) {
  std::string signedImage = test::ReadFile(F() / "s.exe");
  auto image = platform::PEImage::FromMemory(signedImage);
  ASSERT_TRUE(image.Ok());
  uint64_t dir4 = *image.DirectoryEntryOffset(platform::kPEDirectorySecurity);
  auto table = *image.CertificateTable();

  struct Row {
    const char* name;
    std::function<void(const std::string&)> damage;
    uint32_t code;
    bool versionSurvives;
  };
  const Row rows[] = {
      {"directory past the end",
       [&](const std::string& f) { PatchFile(f, dir4, Le32(static_cast<uint32_t>(signedImage.size() + 16))); },
       kStatusTrustENoSignature, true},
      {"directory longer than the file",
       [&](const std::string& f) { PatchFile(f, dir4 + 4, Le32(0xFFFFFF00u)); }, kStatusTrustENoSignature, true},
      {"dwLength 4", [&](const std::string& f) { PatchFile(f, table.first, Le32(4)); }, kStatusTrustENoSignature,
       true},
      {"dwLength past the table",
       [&](const std::string& f) { PatchFile(f, table.first, Le32(static_cast<uint32_t>(table.second + 8))); },
       kStatusTrustENoSignature, true},
      {"truncated PKCS#7",
       [&](const std::string& f) {
         uint32_t cut = static_cast<uint32_t>(table.second / 2) & ~7u;
         std::filesystem::resize_file(f, table.first + cut);
         PatchFile(f, dir4 + 4, Le32(cut));
         PatchFile(f, table.first, Le32(cut));
       },
       kStatusTrustENoSignature, true},
      {"e_lfanew 0x7FFFFFF0", [&](const std::string& f) { PatchFile(f, 0x3C, Le32(0x7FFFFFF0u)); },
       kStatusTrustESubjectFormUnknown, false},
      {"empty file", [&](const std::string& f) { test::WriteFile(f, ""); }, kStatusTrustESubjectFormUnknown,
       false},
      {"text file", [&](const std::string& f) { test::WriteFile(f, "MZ is not enough\n"); },
       kStatusTrustESubjectFormUnknown, false},
      {"resource directory that points at itself",
       [&](const std::string& f) {
         auto res = *image.RvaToOffset(image.Directories()[platform::kPEDirectoryResource].address, 16);
         // one id entry, RT_VERSION, whose subdirectory is the root itself
         PatchFile(f, res + 12, std::string("\0\0\1\0", 4) + Le32(16) + Le32(0x80000000u));
       },
       kStatusTrustEBadDigest, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string f = work / "hostile.exe";
    test::WriteFile(f, signedImage);
    row.damage(f);
    uint64_t code = Check(f);
    EXPECT_EQ(code, row.code) << WinErrorCodeText(code);
    EXPECT_NE(WinErrorCodeText(code), "");
    EXPECT_EQ(name, "");
    EXPECT_EQ(thumbprint, "");
    EXPECT_EQ(GetPEFileVersion(f), row.versionSurvives ? "1.2.3.4" : "");
    EXPECT_FALSE(OsslsigncodeAccepts(f));
  }
  EXPECT_EQ(Check(work / "missing.exe"), kStatusCryptEFileError);
  EXPECT_EQ(Check(work.path()), kStatusCryptEFileError);
  EXPECT_EQ(GetPEFileVersion(work / "missing.exe"), "");
}

// Every cut of a signed image must give a failure code, never a crash.
TEST_F(Authenticode, EveryCutOfASignedImageFails) {
  std::string signedImage = test::ReadFile(F() / "s32.exe");
  std::string f = work / "cut.exe";
  for (size_t cut = 0; cut < signedImage.size(); cut += signedImage.size() / 97) {
    test::WriteFile(f, signedImage.substr(0, cut));
    EXPECT_NE(Check(f), 0u) << cut;
  }
}

TEST(WinErrorCodeText, RendersTheConstantNames) {
  const std::pair<uint64_t, const char*> rows[] = {
      {0x800B0100, "$800B0100 (TRUST_E_NOSIGNATURE)"},
      {1, "$00000001 (ERROR_INVALID_FUNCTION,SEVERITY_ERROR,S_FALSE)"},
      {0x80096010, "$80096010 (TRUST_E_BAD_DIGEST)"},
      {0x12345678, ""},
      {0x1800B0100ull, ""},  // not a 32-bit status
  };
  for (const auto& [code, text] : rows) EXPECT_EQ(WinErrorCodeText(code), text) << code;
  EXPECT_EQ(WinErrorCodeName(0x800B0100), "TRUST_E_NOSIGNATURE");
  EXPECT_EQ(kStatusTrustENoSignature, 2148204800u);
}

// The packager's trust data is checked when the build is configured.
TEST(TrustData, BadValuesFailTheConfigureStep) {
  test::TempDir dir;
  std::string good(40, 'a'), five = good + ";" + good + ";" + good + ";" + good + ";" + good;
  test::WriteFile(dir / "one.pem", test::ReadFile(F() / "leaf.pem"));
  test::WriteFile(dir / "two.pem", test::ReadFile(F() / "chain.pem"));
  test::WriteFile(dir / "key.pem", test::ReadFile(F() / "leaf.key"));
  struct Row {
    std::string thumbprints, pem;
    bool ok;
  };
  const Row rows[] = {
      {"", "", true},
      {five, dir / "one.pem", true},
      {good, "", false},                                            // not five
      {five.substr(0, five.size() - 1) + "A", "", false},           // upper case
      {five.substr(0, five.size() - 1), "", false},                 // 39 characters
      {"", dir / "two.pem", false},                                 // two certificates
      {"", dir / "key.pem", false},                                 // a key
      {"", dir / "none.pem", false},                                // no file
  };
  for (const auto& row : rows) {
    auto r = test::RunProgram({"/usr/bin/cmake", "-DTHUMBPRINTS=" + row.thumbprints, "-DPEM_FILE=" + row.pem, "-P",
                               test::SourceDir() + "/cmake/zarn_trust_data.cmake"},
                              test::ToolEnv());
    EXPECT_EQ(r.status == 0, row.ok) << row.thumbprints << " " << row.pem << "\n" << r.err;
  }
}

TEST(TrustData, UnconfiguredBuildTrustsNothing) {
  std::string configured = ZARN_TRUSTED_SIGNER_THUMBPRINTS_VALUE;
  if (!configured.empty()) GTEST_SKIP() << "this build carries trust data";
  EXPECT_TRUE(TrustedSignerThumbprints().empty());
  // A test build without a configured certificate trusts only its own test maker.
  const std::string used = ZARN_CODE_SIGNING_PEM_USED;
  if (std::string(ZARN_CODE_SIGNING_PEM_VALUE).empty() && !used.empty())
    EXPECT_EQ(CodeSigningJynPEM(), test::ReadFile(used));
  else if (used.empty())
    EXPECT_EQ(CodeSigningJynPEM(), "");
}

}  // namespace
}  // namespace zarn
