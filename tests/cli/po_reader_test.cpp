/*
 * Feeds hand-written PO text to ParsePo and checks which entries survive, then installs entries
 * with ApplyTranslations, or from files with LoadTranslations, and reads the effect back through
 * ResStr. Installed translations stay in force between calls, so the fixture resets them after
 * each of its tests. The file tests build a languages folder in a temporary base and check
 * precedence and path limits.
 */
#include "cli/po_reader.h"

#include <gtest/gtest.h>

#include "cli/resource_strings.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

TEST(PoReader, EntriesAndWhatIsSkipped) {
  const std::string text =
      "msgid \"\"\n"
      "msgstr \"\"\n"
      "\"Content-Type: text/plain; charset=UTF-8\\n\"\n"
      "\n"
      "#: zarnget.rsunknownaction\n"
      "msgctxt \"zarnget.rsunknownaction\"\n"
      "msgid \"Unknown action %\"\n"
      "msgstr \"Action inconnue %\"\n"
      "\n"
      "#, fuzzy\n"
      "msgid \"Fuzzy one\"\n"
      "msgstr \"Flou\"\n"
      "\n"
      "msgid \"Empty one\"\n"
      "msgstr \"\"\n"
      "\n"
      "msgid \"Multi\"\n"
      "msgstr \"\"\n"
      "\"line \\\"one\\\"\\n\"\n"
      "\"two\"\n"
      "msgid \"Bad escape\"\n"
      "msgstr \"a\\qb\"\n"
      "msgid \"Next\"\n"
      "msgstr \"Suivant\"\n"
      "msgid \"Cut\"\n"
      "msgstr \"cut off mid";
  // Five of the eight entries drop out: the header with its empty id, the fuzzy one, the empty
  // translation, the one with the escape \q, and the last, whose string is never closed. "Next"
  // must survive although the entry before it is bad.
  std::vector<TPoEntry> e = ParsePo(text);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].Context, "zarnget.rsunknownaction");
  EXPECT_EQ(e[0].Id, "Unknown action %");
  EXPECT_EQ(e[0].Str, "Action inconnue %");
  EXPECT_EQ(e[1].Id, "Multi");
  EXPECT_EQ(e[1].Str, "line \"one\"\ntwo");
  EXPECT_EQ(e[2].Id, "Next");
  EXPECT_EQ(e[2].Str, "Suivant");
}

TEST(PoReader, CrLfAndBom) {
  auto e = ParsePo("\xEF\xBB\xBFmsgid \"A\"\r\nmsgstr \"B\"\r\n");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Str, "B");
}

class Translations : public ::testing::Test {
 protected:
  void TearDown() override { ResetTranslations(); }
};

TEST_F(Translations, ByContextOrByEnglishText) {
  // A context selects the string whatever the id says; without a context the English text must
  // match exactly. Entries that match neither way leave the strings as they are.
  ApplyTranslations({{"", "Missing json filenames", "Fichiers json manquants"},
                     {"zarnget.rsunknownaction", "whatever", "Action inconnue %"},
                     {"zarnget.nosuch", "Missing exe", "x"},
                     {"", "No such English text", "y"}});
  EXPECT_EQ(ResStr(rs::MissingJsonFilenames), "Fichiers json manquants");
  EXPECT_EQ(ResStr(rs::UnknownAction), "Action inconnue %");
  EXPECT_EQ(ResStr(rs::MissingExeFilenames), "Missing windows executable filenames");
}

TEST_F(Translations, CountryFileWinsOverLanguageFile) {
  test::TempDir base;
  test::WriteFile(base / "languages/zarn-get.fr.po",
                  "msgid \"Unknown action %\"\nmsgstr \"fr %\"\n\n"
                  "msgid \"Missing json filenames\"\nmsgstr \"fr json\"\n");
  test::WriteFile(base / "languages/zarn-get.fr_FR.po",
                  "msgid \"Unknown action %\"\nmsgstr \"fr_FR %\"\n");
  // The json text is absent from the fr_FR file, so it still comes from the fr file.
  LoadTranslations(base.path(), "zarn-get.%s.po", "fr", "fr_FR");
  EXPECT_EQ(ResStr(rs::UnknownAction), "fr_FR %");
  EXPECT_EQ(ResStr(rs::MissingJsonFilenames), "fr json");
  ResetTranslations();
  LoadTranslations(base.path(), "zarn-get.%s.po", "de", "de_DE");  // missing files
  EXPECT_EQ(ResStr(rs::UnknownAction), "Unknown action %");
}

TEST_F(Translations, ALanguageCodeNeverLeavesTheLanguagesFolder) {
  test::TempDir base;
  test::WriteFile(base / "x.po", "msgid \"Unknown action %\"\nmsgstr \"outside %\"\n");
  test::WriteFile(base / "languages/zarn-get.fr.po", "msgid \"Unknown action %\"\nmsgstr \"fr %\"\n");
  // With "%s.po", the code ../x would resolve to the x.po written above, so a leak would show as
  // "outside %".
  for (const char* code : {"../x", "..\\x", "/x", "fr/../../x", ".."}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(TranslationFilePath(base.path(), "%s.po", code), "");
    LoadTranslations(base.path(), "%s.po", code, "");
    EXPECT_EQ(ResStr(rs::UnknownAction), "Unknown action %");
  }
  EXPECT_EQ(TranslationFilePath(base.path(), "zarn-get.%s.po", "fr"), base / "languages/zarn-get.fr.po");
}

}  // namespace
}  // namespace zarn
