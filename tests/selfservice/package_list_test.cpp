#include "selfservice/package_list.h"

#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "selfservice/zarnself_options.h"

namespace zarn {
namespace {

TEST(ZarnSelfOptions, FirstListModeAndValueForms) {
  struct Row {
    std::vector<std::string> args;
    int mode;
  } rows[] = {
      {{}, 0},
      {{"--list-upgrade"}, 2},
      {{"--list-install"}, 3},
      {{"--list-non-install"}, 1},
      {{"--list-install", "--list-non-install"}, 1},
      {{"--list-non-install", "--list-install"}, 1},  // fixed order, not the command line's
      {{"--list-upgrade", "--list-install"}, 3},
      {{"--List-install"}, 0},  // names are case-sensitive
  };
  for (const auto& r : rows) EXPECT_EQ(ParseZarnSelfOptions(r.args).FirstListMode(), r.mode) << r.args.size();

  auto o = ParseZarnSelfOptions({"-l", "debug", "--search=a&b", "--zarngetini", "/x/z.ini", "--nvda", "-s", "fox",
                                 "--lang=de", "--probe-print", "--zarnbasedir=/b"});
  EXPECT_EQ(o.search.value_or(""), "fox");  // the last occurrence wins
  EXPECT_EQ(o.zarngetini.value_or(""), "/x/z.ini");
  EXPECT_TRUE(o.nvda);
  EXPECT_EQ(o.lang.value_or(""), "de");
  EXPECT_EQ(o.rest, std::vector<std::string>{"--probe-print"});
  EXPECT_NE(ZarnSelfHelpText().find("Start with non installed packages list"), std::string::npos);
}

TEST(PackageList, DerivedNamesAndCategories) {
  struct Row {
    const char* package;
    const char* name;
  } rows[] = {{"jyn-firefox_esr", "Firefox esr"}, {"-abc_d", "-abc d"}, {"x-", ""}, {"plain", "Plain"}};
  for (const auto& r : rows) EXPECT_EQ(NameOfPackageId(r.package), r.name) << r.package;

  Json e = {{"package", "jyn-firefox_esr"}, {"categories", "Office, Internet,,dev, System and network"}};
  PrepareEntry(e);
  EXPECT_EQ(e["name"], "Firefox esr");
  EXPECT_EQ(e["namelower"], "firefox esr");
  EXPECT_EQ(e["localized_categories"], Json::parse(R"(["OFFICE","INTERNET","DEVELOPMENT","SYSTEM"])"));
  Json named = {{"name", "Éric Àccent"}, {"namelower", "kept"}};
  PrepareEntry(named);
  EXPECT_EQ(named["namelower"], "kept");
  EXPECT_EQ(NameLowerOf("ÉRIC Àccent ñ"), "Eric Accent n");
}

TEST(PackageList, FilterBySearchListModeAndCategory) {
  Json fox = {{"name", "Firefox"}, {"description", "browser by the FOX"}, {"categories", "Office, Internet"},
              {"version", "1.0-2"}, {"installed", {{"install_status", "OK"}, {"version", "1.0-1"}}}};
  PrepareEntry(fox);
  Json same = fox;
  same["installed"]["version"] = "1.0-2";
  Json absent = {{"name", "Other"}, {"version", "1"}};
  PrepareEntry(absent);
  struct Row {
    const Json* entry;
    TPackageFilter filter;
    bool match;
  } rows[] = {
      {&fox, {lmAll, SearchWordsOf("fire fox"), ""}, true},
      {&fox, {lmAll, SearchWordsOf("fire  wolf"), ""}, false},
      {&fox, {lmAll, {}, "Internet"}, true},
      {&fox, {lmAll, {}, "internet"}, true},
      {&fox, {lmAll, {}, "Media"}, false},
      {&fox, {lmUpgradable, {}, ""}, true},
      {&same, {lmUpgradable, {}, ""}, false},
      {&same, {lmInstalled, {}, ""}, true},
      {&same, {lmNotInstalled, {}, ""}, false},
      {&absent, {lmNotInstalled, {}, ""}, true},
      {&absent, {lmInstalled, {}, ""}, false},
      {&absent, {7, {}, ""}, false},
  };
  for (size_t i = 0; i < std::size(rows); ++i)
    EXPECT_EQ(PackageMatchesFilter(*rows[i].entry, rows[i].filter), rows[i].match) << "row " << i;
  EXPECT_FALSE(PackageMatchesFilter(Json("text"), {}));
  EXPECT_EQ(SearchWordsOf("  a bB  c "), (std::vector<std::string>{"A", "BB", "C"}));
}

TEST(PackageList, SortKeepsSharedEntriesAndCoreOrder) {
  Json arr = Json::parse(R"([{"package":"a-b","signature_date":"2"},{"package":"a-c","signature_date":"1"},
                             {"package":"a-a","signature_date":"2"},"odd",{"package":"a-d"}])");
  TPackageEntries list = EntriesOfAnswer(Json(arr));
  TPackageEntry first = list[0];
  TPackageEntries shown = FilterAndSortPackages(list, smDateDesc, {});
  // The same objects, not copies; the non-object never shows.
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), first), 1);
  // Equal dates keep the order core's array sort gives them.
  Json expected = arr;
  SortSOArrayByFields(expected, {"signature_date"}, true);
  std::vector<std::string> got, want;
  for (const auto& e : list) got.push_back(e->is_object() ? EntryText(*e, "package") : "odd");
  for (const auto& e : expected) want.push_back(e.is_object() ? EntryText(e, "package") : "odd");
  EXPECT_EQ(got, want);
  FilterAndSortPackages(list, smNameAsc, {});
  EXPECT_EQ(EntryText(*list.front(), "name"), "");  // the string entry, absent name, first
  EXPECT_EQ(EntryText(*list[1], "name"), "A");
  EXPECT_TRUE(EntriesOfAnswer(Json::object()).empty());
}

TEST(PackageList, RequestPathEncodesTheSearchText) {
  EXPECT_EQ(PackagesPath("", false), "packages.json?latest=1");
  EXPECT_EQ(PackagesPath("", true), "packages.json?latest=0");
  EXPECT_EQ(PackagesPath("a&latest=0 b+c", false), "packages.json?latest=1&q=a%26latest%3D0%20b%2Bc");
  EXPECT_EQ(PackagesPath("é", false), "packages.json?latest=1&q=%C3%A9");
}

TEST(PackagePages, PageSizeCardsPerRowAndRanges) {
  EXPECT_EQ(PageSizeFor(96, 4), 80);
  EXPECT_EQ(PageSizeFor(120, 3), 63);
  EXPECT_EQ(PageSizeFor(96, 3), 78);
  EXPECT_EQ(PageSizeFor(96, 0, 55), 55);
  struct Row {
    int width, perRow, cardWidth;
  } rows[] = {{0, 1, 0}, {379, 1, 379}, {380, 1, 379}, {760, 2, 379}, {1520, 4, 379}, {1000, 2, 499}};
  for (const auto& r : rows) {
    EXPECT_EQ(CardsPerRowFor(r.width), r.perRow) << r.width;
    EXPECT_EQ(CardWidthFor(r.width), r.cardWidth) << r.width;
  }
  struct Range {
    int page, size, length, first, end;
  } ranges[] = {{0, 80, 81, 0, 0}, {-3, 80, 81, 0, 0}, {1, 80, 81, 0, 80}, {2, 80, 81, 80, 81},
                {3, 80, 81, 81, 81}, {1, 80, 0, 0, 0}};
  for (const auto& r : ranges) {
    TPageRange got = PageRangeOf(r.page, r.size, r.length);
    EXPECT_EQ(got.first, r.first) << r.page;
    EXPECT_EQ(got.end, r.end) << r.page;
  }
}

TEST(PackagePages, FrameOf81EntriesReachesTheLast) {
  TPageFrame one = PageFrameOf(true, 1, 80, 81, 80);
  EXPECT_TRUE(one.visible);
  EXPECT_EQ(one.label, "Page : 1/2");
  EXPECT_TRUE(one.next);
  EXPECT_FALSE(one.prev);
  TPageFrame two = PageFrameOf(true, 2, 81, 81, 80);
  EXPECT_EQ(two.label, "Page : 2/2");
  EXPECT_TRUE(two.prev);
  EXPECT_FALSE(two.next);
  EXPECT_FALSE(PageFrameOf(true, 1, 80, 80, 80).visible);
  EXPECT_FALSE(PageFrameOf(false, 1, 0, 0, 80).visible);
}

}  // namespace
}  // namespace zarn
