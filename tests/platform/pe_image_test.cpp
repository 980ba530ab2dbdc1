/*
 * Parses real Windows programs, built on the spot by a 64-bit and a 32-bit toolchain, and then
 * altered copies of the same bytes. Each parameterized test gets a fresh build in image and edits
 * a copy by overwriting fields at known header offsets, so the expected positions can be worked
 * out from the file itself. The checksum test at the end needs no toolchain: it compares
 * PECheckSum with a plain loop over generated data.
 */
#include "platform/pe_image.h"
#include "platform/pe_signature_table.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/test_support.h"

namespace zarn::platform {
namespace {

const std::map<std::string, std::string> kToolEnv{{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp"}};

// Lowest byte first, as PE files store numbers: 13 becomes 0D 00 00 00.
std::string Le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
// The copy avoids an unaligned read. It uses the host's byte order, so the result fits the file
// only on a little-endian machine, and the caller must leave four bytes after the offset.
uint32_t U32At(const std::string& s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

struct Toolchain {
  const char* gcc;
  const char* windres;
  bool is64;
  uint16_t machine;
};

// A program with a version resource whose first StringTable has two strings.
std::string BuildProgram(const test::TempDir& dir, const Toolchain& tc) {
  std::string base = dir / (tc.is64 ? "p64" : "p32");
  test::WriteFile(base + ".c", "int main(void) { return 0; }\n");
  test::WriteFile(base + ".rc",
                  "1 VERSIONINFO\nFILEVERSION 4,3,2,1\nBEGIN\n"
                  "  BLOCK \"StringFileInfo\"\n  BEGIN\n"
                  "    BLOCK \"040904B0\"\n    BEGIN\n      VALUE \"CompanyName\", \"Zarn \xC2\xA9 Tests\"\n"
                  "      VALUE \"ProductName\", \"pe\"\n    END\n"
                  "    BLOCK \"040C04B0\"\n    BEGIN\n      VALUE \"CompanyName\", \"second table\"\n    END\n"
                  "  END\nEND\n");
  // Code page 65001 is UTF-8, so the bytes C2 A9 in the script are read as one character. The
  // resource becomes an object file that the next command links in.
  auto r = test::RunProgram({tc.windres, "-c", "65001", base + ".rc", "-O", "coff", "-o", base + ".res.o"}, kToolEnv);
  EXPECT_EQ(r.status, 0) << r.err;
  r = test::RunProgram({tc.gcc, "-o", base + ".exe", base + ".c", base + ".res.o"}, kToolEnv);
  EXPECT_EQ(r.status, 0) << r.err;
  return test::ReadFile(base + ".exe");
}

class PEImageTest : public ::testing::TestWithParam<Toolchain> {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing toolchain shows as a
    // failure and not as a skipped test.
    ASSERT_FALSE(std::string(GetParam().gcc).empty() || std::string(GetParam().windres).empty())
        << "mingw-w64 is not installed";
    image = BuildProgram(dir, GetParam());
  }
  test::TempDir dir;
  std::string image;
};

TEST_P(PEImageTest, ReadsHeadersSectionsAndDirectories) {
  auto pe = PEImage::FromMemory(image);
  ASSERT_TRUE(pe.Ok());
  EXPECT_EQ(pe.Is64(), GetParam().is64);
  EXPECT_EQ(pe.Machine(), GetParam().machine);
  uint32_t lfanew = U32At(image, 0x3C);
  // The 4-byte signature and the 20-byte file header make 24; CheckSum lies 64 bytes into the
  // optional header in both formats.
  EXPECT_EQ(pe.CheckSumOffset(), lfanew + 24 + 64u);
  // The directories start at byte 112 of the optional header in the 64-bit format and at 96 in the
  // 32-bit one. Entries take 8 bytes, so entry 4 is 32 further on.
  EXPECT_EQ(pe.DirectoryEntryOffset(kPEDirectorySecurity), lfanew + 24 + (pe.Is64() ? 112u : 96u) + 32);
  EXPECT_EQ(pe.Directories().size(), 16u);
  bool text = false;
  for (const auto& s : pe.Sections()) text |= s.name == ".text";
  EXPECT_TRUE(text);
  // The resource directory's RVA lands inside the .rsrc section's raw data.
  auto res = pe.RvaToOffset(pe.Directories()[kPEDirectoryResource].address, 16);
  ASSERT_TRUE(res);
  EXPECT_LT(*res, image.size());
  // These programs are unsigned, and without a certificate table there are no ranges to hash
  // either.
  EXPECT_FALSE(pe.CertificateTable());
  EXPECT_TRUE(pe.Certificates().empty());
  EXPECT_TRUE(pe.AuthenticodeRanges().empty());
}

TEST_P(PEImageTest, ReadsTheVersionResource) {
  auto pe = PEImage::FromMemory(image);
  EXPECT_EQ(pe.FixedFileVersion(), (PEFileVersion{4, 3, 2, 1}));
  using Strings = std::vector<std::pair<std::string, std::string>>;
  // Only the first table's strings are returned, in the order of the resource; the other
  // language's "second table" must not appear.
  EXPECT_EQ(pe.VersionStrings(), (Strings{{"CompanyName", "Zarn \xC2\xA9 Tests"}, {"ProductName", "pe"}}));
}

// A certificate table appended by hand: entries are 8-byte aligned, and the
// Authenticode ranges leave out exactly CheckSum, entry 4 and the table.
TEST_P(PEImageTest, ReadsTheCertificateTable) {
  std::string signedImage = image;
  // Adding 7 and clearing the low three bits rounds up to a multiple of 8: 1001 becomes 1008,
  // while 1008 stays.
  signedImage.resize((signedImage.size() + 7) & ~size_t{7}, '\0');
  uint64_t at = signedImage.size();
  // The first entry is an 8-byte header plus 5 data bytes, padded from 13 to 16; the second is a
  // bare header of 8, so the table has 24 bytes. The explicit lengths are needed because a zero
  // byte would otherwise end the literal.
  std::string table = Le32(13) + std::string("\0\2\2\0", 4) + "12345" + std::string(3, '\0') + Le32(8) +
                      std::string("\0\2\1\0", 4);
  signedImage += table;
  signedImage += "trailing";
  auto pe0 = PEImage::FromMemory(signedImage);
  uint64_t entry = *pe0.DirectoryEntryOffset(kPEDirectorySecurity);
  // For this directory the address is a file offset, not an RVA. Eight bytes replace eight, so
  // nothing after them moves.
  signedImage.replace(entry, 8, Le32(static_cast<uint32_t>(at)) + Le32(static_cast<uint32_t>(table.size())));

  auto pe = PEImage::FromMemory(signedImage);
  ASSERT_TRUE(pe.CertificateTable());
  EXPECT_EQ(*pe.CertificateTable(), std::make_pair(at, static_cast<uint64_t>(table.size())));
  auto certs = pe.Certificates();
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(certs[0].offset, at);
  EXPECT_EQ(certs[0].length, 13u);
  EXPECT_EQ(certs[0].revision, kWinCertRevision2);
  EXPECT_EQ(certs[0].type, kWinCertTypePkcsSignedData);
  // The next entry starts at the length rounded up: 13 gives 16.
  EXPECT_EQ(certs[1].offset, at + 16);
  EXPECT_EQ(certs[1].type, 1);

  std::string hashed;
  ASSERT_TRUE(pe.StreamRanges(pe.AuthenticodeRanges(), [&](const uint8_t* p, size_t n) {
    hashed.append(reinterpret_cast<const char*>(p), n);
  }));
  std::string expected = signedImage;
  // The pieces are cut from the back to the front, so that each cut leaves the earlier offsets
  // valid. The bytes after the table stay in the expected data.
  expected.erase(at, table.size());
  expected.erase(entry, 8);
  expected.erase(pe.CheckSumOffset(), 4);
  EXPECT_EQ(hashed, expected);

  // A table past the end, longer than the file, or over the headers is no table.
  for (auto [offset, size] : std::vector<std::pair<uint32_t, uint32_t>>{
           {static_cast<uint32_t>(signedImage.size()), 8},
           {static_cast<uint32_t>(at), 0xFFFFFFF0u},
           {static_cast<uint32_t>(entry), static_cast<uint32_t>(table.size())},
           {0, 0}}) {
    // A bad table leaves the headers valid, so Ok stays true. The huge size also needs a sum wider
    // than 32 bits: 0x1000 plus 0xFFFFFFF0 would wrap to 0xFF0 and seem to lie inside the file.
    std::string bad = signedImage;
    bad.replace(entry, 8, Le32(offset) + Le32(size));
    auto b = PEImage::FromMemory(bad);
    EXPECT_TRUE(b.Ok());
    EXPECT_FALSE(b.CertificateTable()) << offset << " " << size;
    EXPECT_TRUE(b.Certificates().empty());
  }
}

TEST_P(PEImageTest, HostileHeadersAndResourcesAreRefused) {
  auto pe = PEImage::FromMemory(image);
  uint64_t res = *pe.RvaToOffset(pe.Directories()[kPEDirectoryResource].address, 16);
  uint32_t lfanew = U32At(image, 0x3C);
  struct Row {
    const char* name;
    uint64_t at;
    std::string bytes;
    bool headersOk;
  };
  // The first five rows break the headers, the last two only the resources. Size 0x40 ends the
  // optional header right before CheckSum. In the self-pointing row, one entry with id 16, a
  // version resource, has the subdirectory bit set and offset 0, which is the root again, so a
  // reader without a limit could loop.
  const Row rows[] = {
      {"e_lfanew far away", 0x3C, Le32(0x7FFFFFF0u), false},
      {"e_lfanew at the end", 0x3C, Le32(static_cast<uint32_t>(image.size() - 4)), false},
      {"97 sections", lfanew + 6, std::string("\x61\0", 2), false},
      {"unknown magic", lfanew + 24, std::string("\x07\x01", 2), false},
      {"optional header too small", lfanew + 20, std::string("\x40\0", 2), false},
      {"resource root points at itself", res + 12, std::string("\0\0\1\0", 4) + Le32(16) + Le32(0x80000000u),
       true},
      {"too many resource entries", res + 12, std::string("\xff\xff\xff\xff", 4), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string bad = image;
    bad.replace(row.at, row.bytes.size(), row.bytes);
    auto b = PEImage::FromMemory(bad);
    EXPECT_EQ(b.Ok(), row.headersOk);
    EXPECT_FALSE(b.FixedFileVersion());
    EXPECT_TRUE(b.VersionStrings().empty());
    EXPECT_TRUE(b.AuthenticodeRanges().empty());
  }
  // Bytes that were read but are no program give notPE; a missing file or a folder gives
  // unreadable.
  EXPECT_EQ(PEImage::FromMemory("").Status(), PEStatus::notPE);
  EXPECT_EQ(PEImage::Open(dir / "missing.exe").Status(), PEStatus::unreadable);
  EXPECT_EQ(PEImage::Open(dir.path()).Status(), PEStatus::unreadable);
}

// The machine values are those of x64 and 32-bit x86. The last argument names the variants in
// letters and digits only, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Images, PEImageTest,
                         ::testing::Values(Toolchain{ZARN_MINGW_GCC, ZARN_WINDRES, true, 0x8664},
                                           Toolchain{ZARN_I686_GCC, ZARN_I686_WINDRES, false, 0x14C}),
                         [](const auto& info) { return info.param.is64 ? "PE32Plus" : "PE32"; });

// The checksum's wide path against the word-by-word rule of the format, for any
// cut of the same bytes into calls: odd lengths, words split between calls, the
// skipped CheckSum field inside or across a call, and runs past a lane's folding.
TEST(PECheckSumTest, AnyCutGivesTheWordByWordSum) {
  // The length, 786439, is odd, so the last byte forms a word with a zero high half.
  std::string data(3 * (1 << 18) + 7, '\0');
  uint32_t x = 12345;
  // A fixed seed makes the data the same in every run.
  for (char& c : data) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  data.replace(1000, 64, std::string(64, '\xff'));  // carries in every lane
  constexpr uint64_t kField = 0xd8;
  auto reference = [&](const std::string& bytes) {
    uint64_t sum = 0;
    for (size_t i = 0; i < bytes.size(); i += 2) {
      uint32_t w = static_cast<uint8_t>(bytes[i]) | (i + 1 < bytes.size() ? static_cast<uint8_t>(bytes[i + 1]) << 8 : 0);
      if (i >= kField && i < kField + 4) w = 0;
      sum += w;
      // The carry is added back in after each word: 0xFFFF plus 1 is 0x10000, which folds to 1.
      // The file length is added once, after the last word.
      sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint32_t>(sum + bytes.size());
  };
  // One-byte calls split every word, 0xd9 ends a call one byte into the skipped field, and 262145
  // is one more than 2 to the power of 18.
  for (size_t cut : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{0xd9}, size_t{4096}, size_t{262145},
                     data.size()}) {
    // Each cut size needs a new object, since the sum carries its state from call to call.
    PECheckSum sum(kField);
    for (size_t at = 0; at < data.size(); at += cut)
      sum.Add(reinterpret_cast<const uint8_t*>(data.data()) + at, std::min(cut, data.size() - at));
    EXPECT_EQ(sum.Final(), reference(data)) << "calls of " << cut << " bytes";
  }
}

}  // namespace
}  // namespace zarn::platform
