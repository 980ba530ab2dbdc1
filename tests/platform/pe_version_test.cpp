/*
 * Builds small Windows programs with the mingw-w64 tools, then checks the version that
 * PEFileVersionText and ParsePEFileVersion get out of them. Each test compiles into its fixture's
 * temporary folder through BuildExe, with a resource script from VersionRc when the image should
 * carry a version. The checks go from good 64-bit and 32-bit images to files of other kinds and to
 * images cut short or overwritten. An image without a readable version must give an empty text,
 * not an error.
 */
#include "platform/pe_version.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/test_support.h"

namespace zarn::platform {
namespace {

const std::map<std::string, std::string> kToolEnv{{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp"}};

// Builds a Windows program with mingw-w64, with a version resource when `rc` is given.
std::string BuildExe(const test::TempDir& dir, const std::string& name, const std::string& gcc,
                     const std::string& windres, const std::string& rc, const std::string& flags = "") {
  test::WriteFile(dir / (name + ".c"), "int main(void) { return 0; }\n");
  // `flags` is added as one argument, so it holds a single option such as "-shared"; two options
  // in it would reach gcc as one word.
  std::vector<std::string> link{gcc, "-o", dir / (name + ".exe"), dir / (name + ".c")};
  if (!flags.empty()) link.push_back(flags);
  if (!rc.empty()) {
    test::WriteFile(dir / (name + ".rc"), rc);
    // The script has to be compiled to a COFF object before the link, which takes it as one more
    // input.
    auto res = test::RunProgram({windres, dir / (name + ".rc"), "-O", "coff", "-o", dir / (name + ".res.o")},
                                kToolEnv);
    EXPECT_EQ(res.status, 0) << res.err;
    link.push_back(dir / (name + ".res.o"));
  }
  auto res = test::RunProgram(link, kToolEnv);
  // EXPECT, not ASSERT: googletest's ASSERT returns without a value, which a function returning a
  // string does not allow.
  EXPECT_EQ(res.status, 0) << res.err;
  return dir / (name + ".exe");
}

// `fixed` is four numbers with commas and goes into FILEVERSION alone. The product version and the
// FileVersion string differ from it on purpose, so that reading the wrong field fails the test.
std::string VersionRc(const std::string& fixed) {
  return "1 VERSIONINFO\nFILEVERSION " + fixed + "\nPRODUCTVERSION 9,9,9,9\nBEGIN\n"
         "  BLOCK \"StringFileInfo\"\n  BEGIN\n    BLOCK \"040904B0\"\n    BEGIN\n"
         "      VALUE \"FileVersion\", \"text is not used\"\n    END\n  END\n"
         "  BLOCK \"VarFileInfo\"\n  BEGIN\n    VALUE \"Translation\", 0x409, 1200\n  END\nEND\n";
}

class PEVersion : public ::testing::Test {
 protected:
  void SetUp() override {
    // scripts/install-deps installs mingw-w64; a missing tool is a set-up fault.
    ASSERT_FALSE(std::string(ZARN_WINDRES).empty() || std::string(ZARN_MINGW_GCC).empty())
        << "mingw-w64 is not installed";
  }
  test::TempDir dir;
};

TEST_F(PEVersion, ReadsTheFixedFileVersion) {
  // Each part has 16 bits, two to a 32-bit word: 2,7 is stored as 0x00020007 and 65535,12 as
  // 0xFFFF000C, so 65535 tests the upper limit.
  std::string exe = BuildExe(dir, "v", ZARN_MINGW_GCC, ZARN_WINDRES, VersionRc("2,7,65535,12"));
  EXPECT_EQ(PEFileVersionText(exe), "2.7.65535.12");
  std::string dll = BuildExe(dir, "d", ZARN_MINGW_GCC, ZARN_WINDRES, VersionRc("1,0,0,3"), "-shared");
  EXPECT_EQ(PEFileVersionText(dll), "1.0.0.3");
}

TEST_F(PEVersion, ReadsThirtyTwoBitImages) {
  std::string gcc = ZARN_I686_GCC, windres = ZARN_I686_WINDRES;
  // Checked here and not in SetUp, so that missing 32-bit tools fail this test alone.
  ASSERT_FALSE(gcc.empty() || windres.empty()) << "32-bit mingw-w64 is not installed";
  std::string exe = BuildExe(dir, "v32", gcc, windres, VersionRc("5,4,3,2"));
  EXPECT_EQ(PEFileVersionText(exe), "5.4.3.2");
}

TEST_F(PEVersion, NothingWithoutAResourceOrForOtherFiles) {
  std::string exe = BuildExe(dir, "plain", ZARN_MINGW_GCC, ZARN_WINDRES, "");
  EXPECT_EQ(PEFileVersionText(exe), "");
  // On Linux this is the running test program itself, an ELF file.
  EXPECT_EQ(PEFileVersionText("/proc/self/exe"), "");
  EXPECT_TRUE(IsElfFile("/proc/self/exe"));
  EXPECT_FALSE(IsElfFile(exe));
  EXPECT_EQ(PEFileVersionText(dir / "missing.exe"), "");
  // Only the two signature bytes, so the file ends long before the offset of the PE header at
  // 0x3C.
  test::WriteFile(dir / "mz.exe", "MZ");
  EXPECT_EQ(PEFileVersionText(dir / "mz.exe"), "");
}

// Every cut and a run of damaged bytes must answer or refuse, never read out of bounds.
TEST_F(PEVersion, DamagedImagesAreRefusedSafely) {
  std::string exe = BuildExe(dir, "v", ZARN_MINGW_GCC, ZARN_WINDRES, VersionRc("3,1,4,1"));
  std::string image = test::ReadFile(exe);
  ASSERT_TRUE(ParsePEFileVersion(image));
  for (size_t cut = 0; cut < image.size(); cut += 97) {
    auto v = ParsePEFileVersion(image.substr(0, cut));
    // A late cut may leave the version resource whole, so an answer is allowed, but it must then
    // be the right one.
    if (v) {
      EXPECT_EQ((*v)[0], 3);
    }
  }
  // The fixed seed gives the same damage on each run, and the unsigned arithmetic wraps at 32
  // bits. Position and new byte come from different bits of the seed.
  uint32_t seed = 12345;
  for (int round = 0; round < 300; ++round) {
    std::string bad = image;
    for (int k = 0; k < 8; ++k) {
      seed = seed * 1103515245 + 12345;
      size_t pos = (seed >> 8) % 1024;  // headers and tables sit at the start
      if (pos < bad.size()) bad[pos] = static_cast<char>(seed >> 24);
    }
    // The result is ignored, since damage may or may not hit the version; the call only has to
    // return.
    ParsePEFileVersion(bad);
  }
}

}  // namespace
}  // namespace zarn::platform
