/*
 * Checks the parser that turns the text of a package index into JSON records, one per block of key
 * lines. It has two forms, plain and DV, which agree on LF text but treat CR LF differently, and
 * each can read from a string or from a file. The tests go from small hand-written blocks to
 * options, damaged and very large input, progress and cancelling. At the end the record count is
 * compared with grep-dctrl and the file forms with the text forms.
 */
#include "core/control_block.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace zarn {
namespace {

// Joins the package names with commas so that a whole result compares as one string. A record
// without a package key shows as "?" and is not silently skipped.
std::string Names(const Json& records) {
  std::string out;
  for (const auto& r : records) out += (out.empty() ? "" : ",") + r.value("package", std::string("?"));
  return out;
}

// Runs of blank lines count as one separator and comment lines are ignored. A line that is neither
// a key line nor a continuation ends the reading, so package b after "not a key line" is not
// returned.
TEST(ControlBlock, BlocksLinesAndEnds) {
  struct Case { const char* text; const char* names; } cases[] = {
      {"package: a\nversion: 1\n\npackage: b\n", "a,b"},
      {"package: a\n\n\n\npackage: b", "a,b"},
      {"package: a\n", "a"},
      {"package: a\n\n\n", "a"},
      {"\n\npackage: a\n", "a"},
      {"# comment\npackage: a\n# inside\nversion: 1\n", "a"},
      {"package: a\n\nnot a key line\npackage: b\n", "a"},
      {"package: a\nbroken\nversion: 2\n", "a"},
      {"", ""},
      {"garbage", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Names(ParsePackagesIndex(c.text)), c.names) << c.text;
    EXPECT_EQ(Names(ParsePackagesIndexDV(c.text)), c.names) << c.text;
  }
}

// Spaces around keys and values are trimmed. A continuation loses one leading space and its
// trailing ones, so "  second" keeps one space in front, and a lone dot stays a dot.
TEST(ControlBlock, KeysValuesAndContinuations) {
  Json r = ParsePackagesIndexDV(
      "Package :  a  \ndescription: short\n first line  \n  second\n .\nKey:\nempty:   \n");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].dump(),
            "{\"Package\":\"a\",\"description\":\"short\\nfirst line\\n second\\n.\","
            "\"Key\":\"\",\"empty\":\"\"}");
  EXPECT_FALSE(r[0].contains("package"));  // keys are case-sensitive
}

// Only the keys size and installed_size become integers. A value that is no plain 64-bit decimal
// drops the key, so one above the largest int64 vanishes instead of wrapping to a negative size.
TEST(ControlBlock, SizesAreIntegersOrDropped) {
  struct Case { const char* value; Json expected; } cases[] = {
      {"1234", 1234}, {"-5", -5}, {"12a", nullptr}, {"", nullptr}, {"+3", nullptr},
      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", nullptr}, {"1 2", nullptr}};
  for (const auto& c : cases) {
    std::string text = std::string("package: p\nsize: ") + c.value + "\ninstalled_size: " + c.value;
    Json r = ParsePackagesIndexDV(text);
    ASSERT_EQ(r.size(), 1u);
    if (c.expected.is_null()) {
      EXPECT_FALSE(r[0].contains("size")) << c.value;
      EXPECT_FALSE(r[0].contains("installed_size")) << c.value;
    } else {
      EXPECT_TRUE(r[0]["size"].is_number_integer()) << c.value;
      EXPECT_EQ(r[0]["size"].get<int64_t>(), c.expected.get<int64_t>());
      EXPECT_EQ(r[0]["installed_size"].get<int64_t>(), c.expected.get<int64_t>());
    }
  }
  // Other keys stay strings, whatever they hold.
  EXPECT_TRUE(ParsePackagesIndex("Size: 12")[0]["Size"].is_string());
}

// The localized description is taken from description_fr, else from description, else it is null.
// Package b falls back to "only", while c, with an empty French text and no plain one, gets null.
TEST(ControlBlock, AddedAttributes) {
  const char* text =
      "package: a\ndescription: plain\ndescription_fr: francais\n\npackage: b\ndescription: only\n"
      "\npackage: c\ndescription_fr:\n\npackage: d\n";
  Json fr = ParsePackagesIndex(text, "main", "https://r/x", nullptr, "fr");
  ASSERT_EQ(fr.size(), 4u);
  EXPECT_EQ(fr[0]["_repo"], "main");
  EXPECT_EQ(fr[0]["_repo_url"], "https://r/x");
  EXPECT_EQ(fr[0]["_localized_description"], "francais");
  EXPECT_EQ(fr[1]["_localized_description"], "only");
  EXPECT_TRUE(fr[2]["_localized_description"].is_null());
  EXPECT_TRUE(fr[3].contains("_localized_description"));
  // No record has description_de, so the plain text is used. Empty repository arguments add no
  // keys at all, and neither does a missing language.
  Json de = ParsePackagesIndexDV(text, "", "", nullptr, "de");
  EXPECT_EQ(de[0]["_localized_description"], "plain");
  EXPECT_FALSE(de[0].contains("_repo"));
  EXPECT_FALSE(de[0].contains("_repo_url"));
  EXPECT_FALSE(ParsePackagesIndexDV(text)[0].contains("_localized_description"));
}

TEST(ControlBlock, LineEndsDifferByForm) {
  const char* crlf = "package: a\r\nversion: 1\r\n\r\npackage: b\r\n";
  // One record per key line in the array form.
  Json so = ParsePackagesIndex(crlf);
  ASSERT_EQ(so.size(), 3u);
  EXPECT_EQ(so[1].dump(), "{\"version\":\"1\"}");
  // The document form drops the CR; a line of only CR is not a key line.
  Json dv = ParsePackagesIndexDV(crlf);
  // The line holding only a CR does not separate blocks here. It ends the reading, and the second
  // package is not returned.
  ASSERT_EQ(dv.size(), 1u);
  EXPECT_EQ(dv[0].dump(), "{\"package\":\"a\",\"version\":\"1\"}");
  EXPECT_EQ(ParsePackagesIndexDV("d: x\r\n more \r\n")[0]["d"], "x\nmore");
}

// A value of 1 MiB, a key of 300 characters and a value with a NUL and broken UTF-8 must all come
// through without being cut.
TEST(ControlBlock, HostileTextKeepsEverythingWhole) {
  std::string big(1 << 20, 'x');
  std::string key(300, 'k');
  // The length is given because the constructor would otherwise stop at the NUL.
  std::string nul("a\0b\xff\xfe", 5);
  std::string text = "package: big\ndescription: " + big + "\n more\n\npackage: keys\n" + key +
                     ": v\nbin: " + nul + "\n\npackage: last\nversion: 1";
  Json r = ParsePackagesIndexDV(text);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0]["description"].get<std::string>(), big + "\nmore");
  EXPECT_EQ(r[1][key], "v");
  // Invalid UTF-8 is repaired, so a strict dump of the record cannot throw later.
  EXPECT_EQ(r[1]["bin"].get<std::string>(), std::string("a\0b\xEF\xBF\xBD\xEF\xBF\xBD", 9));
  EXPECT_EQ(r[2]["version"], "1");
  EXPECT_NO_THROW(r.dump());
}

// Searching all earlier keys for each new one would take billions of steps with 200000 keys, which
// would show as a test that hardly ends.
TEST(ControlBlock, RecordOfManyKeysIsReadInLinearTime) {
  std::string text = "package: many\n";
  for (int i = 0; i < 200000; ++i) text += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  text += "k7: again\ndescription_fr: d\n";
  Json r = ParsePackagesIndex(text, "", "", nullptr, "fr");
  ASSERT_EQ(r.size(), 1u);
  // The count is package, 200000 numbered keys, description_fr and the added localized
  // description. The second k7 replaces the first and adds nothing.
  EXPECT_EQ(r[0].size(), 200003u);
  EXPECT_EQ(r[0]["k7"], "again");
  EXPECT_EQ(r[0]["_localized_description"], "d");
}

// Records every progress call and cancels once the position reaches cancelAt. The default of 1000
// is far above the 3 steps of the test text, so the first run is never cancelled.
class CountingProgress : public IProgressNotification {
 public:
  std::shared_ptr<IProgressNotification> NewStep(const std::string&, const std::string&,
                                                 int64_t) override {
    return nullptr;
  }
  bool GetCanceled() const override { return canceled; }
  void SetCanceled(bool v) override { canceled = v; }
  void UpdateProgress(int64_t position, int64_t maximum) override {
    calls.emplace_back(position, maximum);
    if (position >= cancelAt) canceled = true;
  }
  void Progress(const std::string&, int64_t, int64_t) override {}
  void Finish() override {}
  bool canceled = false;
  int64_t cancelAt = 1000;
  std::vector<std::pair<int64_t, int64_t>> calls;
};

TEST(ControlBlock, ProgressPerMiBAndCancel) {
  std::string text;
  while (text.size() < 3 * (1 << 20) + 100) text += "package: p\ndescription: " + std::string(200, 'd') + "\n\n";
  CountingProgress progress;
  Json r = ParsePackagesIndex(text, "", "", &progress);
  EXPECT_GT(r.size(), 10000u);
  // A text just over 3 MiB gives four calls: the first announces position 0 of 3, and the last
  // reports 3 with a maximum of -1.
  ASSERT_EQ(progress.calls.size(), 4u);
  EXPECT_EQ(progress.calls[0], (std::pair<int64_t, int64_t>{0, 3}));
  EXPECT_EQ(progress.calls[3], (std::pair<int64_t, int64_t>{3, -1}));
  CountingProgress cancel;
  cancel.cancelAt = 2;
  try {
    ParsePackagesIndexDV(text, "", "", &cancel);
    // Reached only when the parser ignored the cancel request and returned normally.
    FAIL();
  } catch (const EZarnUserCanceled& e) {
    EXPECT_STREQ(e.what(), "Action canceled by user");
  }
}

// Uses an independent tool as the reference for where records begin and end. The text mixes single
// and triple line ends, continuations and comment lines between blocks, and the test needs
// grep-dctrl in /usr/bin.
TEST(ControlBlock, RecordCountAgreesWithGrepDctrl) {
  std::string text;
  for (int i = 0; i < 500; ++i) {
    text += "Package: p" + std::to_string(i) + "\nVersion: 1." + std::to_string(i) +
            "\nDescription: a\n line " + std::to_string(i) + "\n .\n";
    text += (i % 7 == 0) ? "\n\n\n" : "\n";
    if (i % 50 == 0) text += "# note\n";
  }
  test::TempDir dir;
  test::WriteFile(dir / "Packages", text);
  auto out = test::RunProgram({"/usr/bin/grep-dctrl", "-c", "-F", "Package", "-r", ".", dir / "Packages"},
                              {{"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(out.status, 0) << out.err;
  // The tool prints the count followed by a line feed, so one is added before comparing.
  EXPECT_EQ(std::to_string(ParsePackagesIndexDV(text).size()) + "\n", out.out);
}

}  // namespace
}  // namespace zarn

namespace zarn {
namespace {

// Reading in pieces must give exactly the records of the whole text, also where
// lines, blank runs and CR LF pairs straddle the pieces.
TEST(ControlBlock, FileFormsEqualTextForms) {
  // One value of more than 3 MiB makes a single record span a long stretch of the file, and the
  // extra 7 bytes keep the lines after it off round offsets.
  std::string big(3 * (1 << 20) + 7, 'y');
  std::string text;
  for (int i = 0; i < 40000; ++i) {
    text += "package: p" + std::to_string(i) + "\nsize: " + std::to_string(i) + "\n";
    if (i == 5000) text += "description: " + big + "\n cont\n";
    text += (i % 3 == 0) ? "\n" : "\n\n\n";
  }
  // The last record has no line feed, so it is returned only if the file reader also handles what
  // remains at the end.
  text += "package: tail\nversion: no final LF";
  std::string crlf = text;
  // Runs of four line feeds become CR LF LF LF, which mixes CR LF into the text at two of every
  // three records. The replacement has the same length, and the step of 4 passes the whole run.
  for (size_t pos = 0; (pos = crlf.find("\n\n\n", pos)) != std::string::npos; pos += 4)
    crlf.replace(pos, 3, "\r\n\n");
  test::TempDir dir;
  test::WriteFile(dir / "P", text);
  test::WriteFile(dir / "C", crlf);
  Json soText = ParsePackagesIndex(crlf, "r", "u", nullptr, "fr");
  Json soFile = ParsePackagesIndexFile(dir / "C", "r", "u", nullptr, "fr");
  EXPECT_GT(soText.size(), 40000u);
  EXPECT_EQ(soText.size(), soFile.size());
  EXPECT_EQ(soText.dump(), soFile.dump());
  Json dvText = ParsePackagesIndexDV(text);
  Json dvFile = ParsePackagesIndexFileDV(dir / "P");
  // The 40000 numbered packages and the tail make 40001.
  EXPECT_EQ(dvText.size(), 40001u);
  EXPECT_EQ(dvText.size(), dvFile.size());
  EXPECT_EQ(dvText.dump(), dvFile.dump());
  // A file that cannot be opened raises an error, so it is not mistaken for an empty index.
  EXPECT_THROW(ParsePackagesIndexFile(dir / "missing"), EOSError);
}

}  // namespace
}  // namespace zarn
