// The offline domain join reader on blobs made by the test-side writer: good ones,
// every prefix of them, lying counts and sizes, and random byte changes.
#include "python/uDJoin.h"

#include <random>

#include <gtest/gtest.h>

#include "tests/python/djoin_writer.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

using test::OdjBlob;
using test::Part;

std::string PolicyBlobOne() {
  // The length 4 is passed because the data holds NUL bytes, at the first of which a plain literal
  // would end.
  return test::PolicyPart({{"first", {{"Software\\Policies\\A", "Old", 4, std::string("\x01\0\0\0", 4)}}}});
}

// Two policy elements: the first value is 6 bytes, so 2 padding bytes follow it.
std::string PolicyBlobTwo() {
  return test::PolicyPart({{"{31B2F340}", {{"Software\\Policies\\Zarn", "Server", 1, std::string("a\0b\0c\0", 6)},
                                           {"Software\\Policies\\Zarn", "Port", 4, std::string("\x1f\x90\0\0", 4)}}}});
}

// Format 1 carries the join data, format 2 a package with the RID and two policy parts. The order
// of those parts matters, as GoodBlobGivesEveryField expects the later one to win.
std::string GoodBlob() {
  return test::ProvisionData({{1, test::Win7Blob()},
                              {2, test::PackageBlob({{test::kJoinProv3PartType, test::JoinProv3Part(1104)},
                                                     {test::kPolicyPartType, PolicyBlobOne()},
                                                     {test::kPolicyPartType, PolicyBlobTwo()}})}});
}

// Packs three bytes into 24 bits and writes four characters of 6 bits each. Missing bytes count as
// zero and show as '=': the single byte 0x41 gives 0x410000, whose top two groups are both 16, so
// the result is "QQ==".
std::string Base64(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Without the cast to an unsigned byte, values from 0x80 up would be sign-extended and spoil
    // the upper bits.
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
    // v has at most 24 bits, so this shift leaves at most 63 and needs no mask; the next groups
    // do.
    out += kAlphabet[v >> 18];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < bytes.size() ? kAlphabet[v >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// The expected values are the defaults of Win7Fields, together with the RID and policies from
// GoodBlob.
TEST(DJoin, GoodBlobGivesEveryField) {
  TDJoin j;
  ASSERT_TRUE(TDJoinParser::ParseBlob(GoodBlob(), j)) << j.LastError;
  EXPECT_EQ(j.Domain, "corp.example");
  EXPECT_EQ(j.MachineName, "PC42");
  EXPECT_EQ(j.MachinePassword, "s3cret!");
  EXPECT_EQ(j.Options, 0x21u);
  EXPECT_EQ(j.NetbiosDomainName, "CORP");
  EXPECT_EQ(j.DnsDomainName, "corp.example");
  EXPECT_EQ(j.DnsForestName, "example");
  EXPECT_EQ(j.DomainGuid, test::Win7Fields{}.guid);
  // The SID is kept in binary form: revision, sub-authority count, six authority bytes, then four
  // bytes per sub-authority, low byte first. The first starts at byte 8, the fourth at 8 + 3 * 4 =
  // 20, and with four of them the data ends before byte 24.
  EXPECT_EQ(j.DomainSid[0], 1);
  EXPECT_EQ(j.DomainSid[1], 4);
  EXPECT_EQ(j.DomainSid[8], 21);    // first sub-authority
  EXPECT_EQ(j.DomainSid[20], 24);   // fourth
  EXPECT_EQ(j.DomainSid[24], 0);    // the rest stays zero
  EXPECT_EQ(j.DcName, "\\\\dc1.corp.example");
  EXPECT_EQ(j.DcAddress, "\\\\10.0.0.1");
  EXPECT_EQ(j.DcAddressType, 1u);
  EXPECT_EQ(j.DcFlags, 0xE00001FDu);
  EXPECT_EQ(j.DcSiteName, "Default-First-Site");
  EXPECT_EQ(j.ClientSiteName, "Branch");
  // Comes from the format 2 blob, while the fields above come from the format 1 blob, so both are
  // merged into one TDJoin.
  EXPECT_EQ(j.Rid, 1104u);
  // the second policy part replaces the first
  ASSERT_EQ(j.GroupPolicies.size(), 1u);
  EXPECT_EQ(j.GroupPolicies[0].Source, "{31B2F340}");
  ASSERT_EQ(j.GroupPolicies[0].Values.size(), 2u);
  const auto& a = j.GroupPolicies[0].Values[0];
  const auto& b = j.GroupPolicies[0].Values[1];
  EXPECT_EQ(a.KeyPath, "Software\\Policies\\Zarn");
  EXPECT_EQ(a.ValueName, "Server");
  EXPECT_EQ(a.ValueType, 1u);
  // Six bytes exactly: the two padding bytes after them in the blob are not part of the value, and
  // the embedded NULs are kept.
  EXPECT_EQ(a.Data, std::string("a\0b\0c\0", 6));
  EXPECT_EQ(b.ValueName, "Port");
  EXPECT_EQ(b.ValueType, 4u);
  EXPECT_EQ(b.DataSize, 4u);
  EXPECT_EQ(b.Data, std::string("\x1f\x90\0\0", 4));
}

// Seven characters and the NUL make 8, an even count, so the writer adds no padding character.
// PC42 makes 5 and gets one, so the two names cover both cases.
TEST(DJoin, SevenCharacterNameKeepsNoNulOrPadding) {
  test::Win7Fields f;
  f.machine = "SEVEN77";
  TDJoin j;
  ASSERT_TRUE(TDJoinParser::ParseBlob(test::ProvisionData({{1, test::Win7Blob(f)}}), j)) << j.LastError;
  EXPECT_EQ(j.MachineName, "SEVEN77");
}

// The same join data wrapped as a package part parses without error but leaves the fields empty.
TEST(DJoin, OnlyAFormatOneBlobFillsTheJoinData) {
  TDJoin j;
  std::string blob = test::ProvisionData({{2, test::PackageBlob({{test::kWin7PartType, test::Win7Blob()}})}});
  ASSERT_TRUE(TDJoinParser::ParseBlob(blob, j)) << j.LastError;
  EXPECT_EQ(j.Domain, "");
  EXPECT_EQ(j.MachineName, "");
}

TEST(DJoin, Utf16FileAndPlainTextGiveTheSame) {
  test::TempDir dir;
  std::string b64 = Base64(GoodBlob());
  // The byte order mark for little-endian UTF-16. Base64 is plain ASCII, so each character becomes
  // its byte followed by a zero, and the file ends with one NUL character.
  std::string utf16 = "\xff\xfe";
  for (char ch : b64) utf16 += std::string{ch, '\0'};
  test::WriteFile(dir / "odj.txt", utf16 + std::string(2, '\0'));
  // The same text with neither the mark nor the closing NUL, which must load as well.
  std::string bare;
  for (char ch : b64) bare += std::string{ch, '\0'};
  test::WriteFile(dir / "bare.txt", bare);

  TDJoin fromFile, fromText, fromBare;
  ASSERT_TRUE(fromFile.LoadFromFile(dir / "odj.txt", true)) << fromFile.LastError;
  ASSERT_TRUE(fromText.LoadFromBase64(b64, false)) << fromText.LastError;
  ASSERT_TRUE(fromBare.LoadFromFile(dir / "bare.txt", true)) << fromBare.LastError;
  for (const TDJoin* j : {&fromText, &fromBare}) {
    EXPECT_EQ(j->Domain, fromFile.Domain);
    EXPECT_EQ(j->MachineName, fromFile.MachineName);
    EXPECT_EQ(j->Rid, fromFile.Rid);
    EXPECT_EQ(j->DomainSid, fromFile.DomainSid);
    EXPECT_EQ(j->DomainGuid, fromFile.DomainGuid);
  }
  // Compares with a known name, since three equally empty results would pass the loop above.
  EXPECT_EQ(fromFile.MachineName, "PC42");
}

// Decoding is strict: line breaks and blanks are refused, not skipped. In the last row the mark
// and three bytes make 5, which cannot be whole UTF-16 characters.
TEST(DJoin, BadTextAndFilesFail) {
  std::string b64 = Base64(GoodBlob());
  struct Row {
    const char* name;
    std::string text;
    bool utf16;
  } rows[] = {
      {"line break", b64.substr(0, 8) + "\n" + b64.substr(8), false},
      {"blank", b64.substr(0, 8) + " " + b64.substr(8), false},
      {"length not a multiple of four", b64.substr(1), false},
      {"padding inside", "QQ==" + b64, false},
      {"empty", "", false},
      {"odd UTF-16 byte count", "\xff\xfe" + std::string("Q\0Q", 3), true},
  };
  for (const auto& row : rows) {
    TDJoin j;
    EXPECT_FALSE(j.LoadFromBase64(row.text, row.utf16)) << row.name;
    EXPECT_FALSE(j.LastError.empty()) << row.name;
  }
  TDJoin j;
  EXPECT_FALSE(j.LoadFromFile("/nonexistent/odj.txt", true));
  // The message must name the file, so that a user can tell which path could not be read.
  EXPECT_NE(j.LastError.find("/nonexistent/odj.txt"), std::string::npos);
}

// Runs from the empty string up to the blob without its last byte, so the cut falls at every
// possible place in the layout.
TEST(DJoin, EveryPrefixFailsWithABoundsOrHeaderText) {
  std::string good = GoodBlob();
  for (size_t n = 0; n < good.size(); ++n) {
    TDJoin j;
    ASSERT_FALSE(TDJoinParser::ParseBlob(good.substr(0, n), j)) << n;
    const std::string& e = j.LastError;
    // The last two messages end in an offset or in numbers that change with n, so only their
    // beginnings are compared.
    bool expected = e == "NDR context out of bounds" || e.rfind("Invalid Custom NDR Header at 0x", 0) == 0 ||
                    e.rfind("Expected blob size and actual size differs", 0) == 0;
    EXPECT_TRUE(expected) << n << ": " << e;
    // The output must be filled only after the whole blob has parsed; a caller never sees half of
    // the join data.
    EXPECT_EQ(j.Domain, "") << "nothing is copied from a blob that failed";
  }
}

TEST(DJoin, LyingCountsAndSizesFailCleanly) {
  test::Win7Fields badSid;
  // The array holds one sub-authority while the SID's own count byte claims 255. Reading by that
  // byte would take 255 * 4 = 1020 bytes where 4 belong to the SID.
  badSid.sidCount = 1;
  badSid.sidCountByte = 255;
  // Both counts agree, so the check that compares them passes and the bounds check has to stop the
  // reader.
  std::string huge = test::ProvisionData({}, 0x7fffffff, 0x7fffffff);
  huge.resize(200, '\0');
  // The blob's size is written true in the array entry but 4 too large in front of the bytes.
  OdjBlob lying{1, test::Win7Blob(), 4};
  struct Row {
    const char* name;
    std::string blob;
    std::string error;
  } rows[] = {
      {"SID count byte 255 with one sub-authority", test::ProvisionData({{1, test::Win7Blob(badSid)}}), "Invalid SID"},
      {"2^31 blobs in 200 bytes", huge, "NDR context out of bounds"},
      {"size differs from cbBlob", test::ProvisionData({lying}), "Expected blob size and actual size differs: "},
      {"blob count differs from the array count", test::ProvisionData({{1, test::Win7Blob()}}, 2, 1),
       "Expected blob size and actual size differs: 2 - 1"},
      {"bad header", "\x02" + GoodBlob().substr(1), "Invalid Custom NDR Header at 0x0"},
  };
  for (const auto& row : rows) {
    TDJoin j;
    EXPECT_FALSE(TDJoinParser::ParseBlob(row.blob, j)) << row.name;
    // Compares only as many characters as the row gives, since some messages go on with offsets or
    // sizes.
    EXPECT_EQ(j.LastError.substr(0, row.error.size()), row.error) << row.name << ": " << j.LastError;
  }
}

TEST(DJoin, RandomByteChangesNeverCrash) {
  const std::string good = GoodBlob();
  // The fixed seed repeats the same changes on each run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 rng(20261227);
  std::uniform_int_distribution<size_t> at(0, good.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255), changes(1, 4);
  int loaded = 0;
  for (int i = 0; i < 10000; ++i) {
    std::string blob = good;
    // A position may be drawn twice and a new byte may equal the old one, so up to four bytes
    // really change.
    for (int k = changes(rng); k > 0; --k) blob[at(rng)] = static_cast<char>(byte(rng));
    TDJoin j;
    // Either result is accepted; the test is that ParseBlob returns at all.
    loaded += TDJoinParser::ParseBlob(blob, j) ? 1 : 0;
  }
  // Guards the test itself: if no changed blob loaded, the changes might all be stopped at an
  // early check.
  EXPECT_GT(loaded, 0);  // changes inside texts still decode
}

}  // namespace
}  // namespace zarn
