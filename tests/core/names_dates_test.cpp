/*
 * Pins down the text and date helpers by literal input and output: accent removal, safe file
 * names, URL parts, hashes in file names, durations, and ISO and compact dates. Dates are day
 * counts with the time as a fraction, so most comparisons of parsed dates allow a small tolerance.
 * Where local time matters, the expected value is computed from LocalTimeOffsetMinutes, which
 * keeps the tests independent of the machine's time zone. The file time and port tests touch the
 * real file system and network stack.
 */
#include "core/names_dates.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/test_support.h"

namespace zarn {
namespace {

TEST(Names, RemoveAccentsAndSafeNames) {
  EXPECT_EQ(RemoveUtf8Accents("Équipe àéîõü ÇÑ ÿ Þ×÷"), "Equipe aeiou CN y P×÷");
  // Ligatures and the sharp s stay as they are unless the second argument asks for their
  // two-letter forms.
  EXPECT_EQ(RemoveUtf8Accents("Æsop æ ß Œuvre œ Šž Ÿ"), "Æsop æ ß Œuvre œ Sz Y");
  EXPECT_EQ(RemoveUtf8Accents("Æsop æ ß Œuvre œ", true), "AEsop ae ss OEuvre oe");
  EXPECT_EQ(RemoveUtf8Accents("€ 日本 \xF0\x9F\x98\x80"), "€ 日本 \xF0\x9F\x98\x80");
  EXPECT_EQ(RemoveUtf8Accents("cut \xE2\x82"), "cut \xE2\x82");  // sequence cut short
  // Here a space becomes "~", "&" is dropped and "#" becomes "_".
  EXPECT_EQ(MakeSafeName("Équipe R&D #1"), "Equipe~RD~_1");
  EXPECT_EQ(MakeSafeName("a/b:c?d*e,f|g\\h"), "a_b_c_d_e_f_g_h");
  EXPECT_EQ(MakeSafeName("x=1@y.z-_~(!)"), "x=1@y.z-_~");
  // Each ".." turns into one "_" and the slashes vanish, so the two climbs leave "__". Outer
  // spaces, quotes, angle brackets and the control character are dropped.
  EXPECT_EQ(SafeFileName("  ../../etc/pa<ss>wd;`\"\x01 "), "__etcpasswd");
  // Pairs of dots are taken from the left: the first two become "_" and the third stays.
  EXPECT_EQ(SafeFileName("a...b"), "a_.b");
}

TEST(Names, Urls) {
  EXPECT_EQ(UrlToCacheName("https://server:8443/zarn/Packages"), "server-8443-zarn_Packages");
  // Port 443 is left out for https, so this URL shares its cache name with the one that gives no
  // port. The query is dropped too.
  EXPECT_EQ(UrlToCacheName("https://server:443/zarn/Packages"), "server-zarn_Packages");
  EXPECT_EQ(UrlToCacheName("https://server/zarn/Packages?x=1"), "server-zarn_Packages");
  // Both ".." and both slashes after the first give one "_" each, four in all.
  EXPECT_EQ(UrlToCacheName("http://server/../../etc"), "server-____etc");
  EXPECT_EQ(UrlToCacheName("file:///srv/zarn?x"), "-srv_zarn");
  try {
    UrlToCacheName("http://:80/x");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "invalid URL: http://:80/x");
  }
  EXPECT_EQ(UrlToServerName("https://srv.example/a/b"), "srv.example_a_b");
  EXPECT_EQ(UrlToServerName("https://srv.example"), "srv.example");
  // A URL that cannot be parsed comes back unchanged here, whereas UrlToCacheName throws.
  EXPECT_EQ(UrlToServerName("http://:x"), "http://:x");
  EXPECT_EQ(UrlServer("https://user@host.example:8080/p"), "host.example");
  EXPECT_EQ(UrlServer("http://[::1]:80/"), "[::1]");
  EXPECT_EQ(UrlServer("http://host:8x/"), "");
}

TEST(Names, HashPyReprAndDurations) {
  std::string h32(32, 'a'), h33(33, 'b');
  EXPECT_EQ(HashFromFileName("/x/pkg_1.0_" + h32 + ".zarn"), h32);
  // Runs of 32 and 40 characters are accepted as hashes, but 33 is not.
  EXPECT_EQ(HashFromFileName("pkg_" + h33 + ".zarn"), "");
  EXPECT_EQ(HashFromFileName(std::string(40, 'c') + ".bin"), std::string(40, 'c'));
  EXPECT_EQ(HashFromFileName("pkg_" + h32), "");  // no extension
  EXPECT_EQ(PyReprToJson("{'a': 'b'}"), "{\"a\": \"b\"}");
  // The word True is not JSON, and the whole text then comes back with its single quotes.
  EXPECT_EQ(PyReprToJson("{'a': True}"), "{'a': True}");
  EXPECT_EQ(PyReprToJson("['x', 'y']"), "[\"x\", \"y\"]");
  EXPECT_EQ(PyReprToJson("plain 'text'"), "plain 'text'");

  // A bare number counts minutes, so "90" is 90 * 60 = 5400 seconds. The unit may be upper case
  // and the number negative.
  struct Case { const char* text; int64_t secs; } cases[] = {
      {"", 0}, {"90", 5400}, {"2h", 7200}, {"1W", 604800}, {"30s", 30}, {"5m", 300},
      {"1d", 86400}, {"-2m", -120}};
  for (const auto& c : cases) EXPECT_EQ(DurationToSeconds(c.text), c.secs) << c.text;
  // Refused are two units in a row, a unit without a number, fractions, a value too large to hold,
  // and a leading space.
  for (const char* bad : {"1d2h", "h", "1.5h", "abc", "99999999999999999w", " 1h"})
    EXPECT_THROW(DurationToSeconds(bad), EConvertError) << bad;
}

TEST(Dates, IsoAndCompactTexts) {
  // 2024-02-29 12:34:56 = 45351 days + fraction
  TDateTime d = IsoStrToDateTime("2024-02-29T12:34:56");
  EXPECT_NEAR(d, 45351 + (12 * 3600 + 34 * 60 + 56) / 86400.0, 1e-9);
  EXPECT_DOUBLE_EQ(IsoStrToDateTime("1899-12-30"), 0.0);
  // An empty text gives the default passed as third argument instead of an error.
  EXPECT_DOUBLE_EQ(IsoStrToDateTime("", false, 7.5), 7.5);
  EXPECT_NEAR(CompactStrToDateTime("20240229-123456"), d, 1e-9);
  EXPECT_DOUBLE_EQ(CompactStrToDateTime("20240229"), 45351.0);
  // With true the local offset is added to the result: at 120 minutes the value moves by 120 /
  // 1440 of a day.
  EXPECT_NEAR(IsoStrToDateTime("2024-02-29T12:34:56", true) - d, LocalTimeOffsetMinutes() / 1440.0,
              1e-9);
  // 2023 has no 29 February. Months and days need two digits, and a time needs its seconds.
  for (const char* bad : {"2023-02-29", "2024-13-01", "2024-1-01", "2024-01-01T25:00:00",
                          "2024-01-01T10:00", "abcd-ef-gh", "2024/01/01"})
    EXPECT_THROW(IsoStrToDateTime(bad), EConvertError) << bad;
  for (const char* bad : {"2024022", "20240229-1234", "20240229x123456", "20241301"})
    EXPECT_THROW(CompactStrToDateTime(bad), EConvertError) << bad;
}

TEST(Dates, ToIsoText) {
  EXPECT_EQ(DateTimeToIsoStr(IsoStrToDateTime("2024-02-29T12:34:56")), "2024-02-29T12:34:56");
  EXPECT_EQ(DateTimeToIsoStr(IsoStrToDateTime("0001-01-01T00:00:00")), "0001-01-01T00:00:00");
  EXPECT_EQ(DateTimeToIsoStr(45351.5, false, false, true), "2024-02-29T12:00:00.000000");
  // With the last flag set, dates outside years 1 to 9999 give an empty text: 3000000 lies beyond
  // 2958466, the first day of year 10000.
  EXPECT_EQ(DateTimeToIsoStr(3e6, false, false, false, true), "");
  EXPECT_EQ(DateTimeToIsoStr(-700000, false, false, false, true), "");
  // Years beyond four digits keep all of theirs.
  EXPECT_EQ(DateTimeToIsoStr(2958466.75), "10000-01-01T18:00:00");
  // Zero stands for the current time, not for 1899-12-30. Two seconds of slack cover the gap
  // between the two clock reads.
  std::string now = DateTimeToIsoStr(0);
  EXPECT_EQ(now.size(), 19u);
  EXPECT_NEAR(IsoStrToDateTime(now), NowLocal(), 2.0 / 86400);
  TDateTime local = 45351.5;
  // The second flag adds the local offset and the third cancels that shift.
  EXPECT_EQ(DateTimeToIsoStr(local, true, true), DateTimeToIsoStr(local));
  EXPECT_EQ(DateTimeToIsoStr(local, true), DateTimeToIsoStr(local + LocalTimeOffsetMinutes() / 1440.0));
}

TEST(Dates, FileTimesInUtc) {
  test::TempDir t;
  test::WriteFile(t / "f", "x");
  TDateTime when = IsoStrToDateTime("2021-06-01T08:00:00");
  ASSERT_TRUE(FileSetDateUtc(t / "f", when));
  EXPECT_NEAR(FileAgeUtc(t / "f"), when, 1e-6);
  // A missing file gives day zero moved by the local offset, not an exception, so callers cannot
  // compare the result with plain 0.
  EXPECT_DOUBLE_EQ(FileAgeUtc(t / "missing"), LocalTimeOffsetMinutes() / 1440.0);
  EXPECT_FALSE(FileSetDateUtc(t / "missing", when));
}

TEST(TcpPort, OpenAndClosed) {
  EXPECT_FALSE(IsTcpPortOpen("127.0.0.1", 1, 200));
  EXPECT_FALSE(IsTcpPortOpen("no-such-host.invalid", 80, 200));
}

}  // namespace
}  // namespace zarn
