// Categories of the left panel and the settings dialog's language list.
#include <gtest/gtest.h>

#include <QPushButton>

#include "selfservice/categories.h"
#include "selfservice/uVisSettings.h"
#include "tests/selfservice/selfservice_fixture.h"

namespace zarn {
namespace {

// Each entry's text is split at commas and trimmed; blank parts and null entries are skipped.
// "system and network" and "System" merge into one name, while lower-case "office" stays separate
// and sorts after the capitals.
TEST(Categories, NamesAreMergedTranslatedAndNumbered) {
  TPackageEntries list;
  for (const char* cats : {"Office, system and network", "dev,Internet", " ,Zebra", "System", "office"})
    list.push_back(std::make_shared<Json>(Json{{"categories", cats}}));
  list.push_back(nullptr);
  EXPECT_EQ(CollectCategories(list),
            (std::vector<std::string>{"Development", "Internet", "Office", "System", "Zebra", "office"}));
  // Number 17 stands for a name that is not known, and such a name is returned as it was.
  struct Row {
    const char* key;
    std::string label;
    int number;
  } rows[] = {{" Office ", "Office", 0},   {"dev", "Dev", 2},          {"DEVELOPMENT", "Development", 2},
              {"system and network", "System and network", 14},        {"unknown", "unknown", 17},
              {"utilities", "Utilities", 16}, {"network", "Network", 8}};
  for (const auto& r : rows) {
    EXPECT_EQ(TranslateCategory(r.key), r.label) << r.key;
    EXPECT_EQ(CategoryFromLabel(r.key), r.number) << r.key;
  }
  // The way back is not symmetric: 14 gives the short "System", not "System and network".
  EXPECT_EQ(CategoryToLabel(14), "System");
  for (int n : {9, 17, 18, -1}) EXPECT_EQ(CategoryToLabel(n), "") << n;
}

TEST(SettingsDialog, LanguageListFromTheLanguagesFolder) {
  test::TempDir dir;
  for (const char* name : {"zarnself.de.po", "ZARNSELF.it.PO", "zarnself.fr.po", "zarnself..po", "other.es.po",
                           "zarnself.po", "zarnself.pt.po.bak"})
    test::WriteFile(dir / (std::string("languages/") + name), "");
  // English and French are listed even without a file, so the fr file adds no second entry. Prefix
  // and extension match in any case; an empty code, another prefix or a further suffix is left
  // out.
  EXPECT_EQ(LanguageItems(dir / "languages", "zarnself"),
            (std::vector<std::string>{"English [en]", "French [fr]", "[de]", "[it]"}));
  EXPECT_EQ(LanguageItems(dir / "missing", "zarnself"), (std::vector<std::string>{"English [en]", "French [fr]"}));
  struct Row {
    const char* item;
    const char* code;
  } rows[] = {{"English [en]", "en"}, {"[de]", "de"}, {"no code", ""}, {"[open", ""}, {"a] [b]", "b"}};
  // The code is read from the last closed pair of brackets, so "a] [b]" gives "b".
  for (const auto& r : rows) EXPECT_EQ(LanguageCodeOfItem(r.item), r.code) << r.item;
}

TEST(SettingsDialog, SelectsTheStoredLanguageAndAChangedUserClosesWithOk) {
  // Qt needs an application object before any widget is made.
  test::SelfTestApp();
  test::TempDir dir;
  test::WriteFile(dir / "languages/zarnself.de.po", "");
  TVisSettings dialog(nullptr, dir / "languages", "zarnself", "de", "bob");
  EXPECT_EQ(dialog.ComboBoxLang->currentText().toStdString(), "[de]");
  TVisSettings other(nullptr, dir / "languages", "zarnself", "xx", "bob");
  // A stored language that is not in the list falls back to the first item.
  EXPECT_EQ(other.ComboBoxLang->currentIndex(), 0);
  // The callback supplies the new user name. As "alice" differs from "bob", the click closes the
  // dialog as accepted.
  dialog.OnChangeUser = [] { return std::string("alice"); };
  dialog.BtnChangeUser->click();
  EXPECT_TRUE(dialog.UserChanged);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.LabUserCaption->text().toStdString(), "alice");
}

}  // namespace
}  // namespace zarn
