/*
 * Runs the package list's logic without a window or a service: option parsing, the names and
 * categories derived for an entry, filtering, sorting, the search index, the request path and the
 * page arithmetic. Entries are handles to JSON objects, and FilterAndSortPackages both reorders
 * the caller's list and returns the matching handles. Tests that compare an indexed search with a
 * plain one therefore sort two lists over the same objects, and a reused list or index carries its
 * state into the next call.
 */
#include "selfservice/package_list.h"

#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "selfservice/zarnself_options.h"

namespace zarn {
namespace {

// When several list options are given, non-install beats install and install beats upgrade,
// wherever they stand on the command line.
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

  // Mixes short and long names with values after "=" and in the next argument. The later "-s fox"
  // has to replace "a&b".
  auto o = ParseZarnSelfOptions({"-l", "debug", "--search=a&b", "--zarngetini", "/x/z.ini", "--nvda", "-s", "fox",
                                 "--lang=de", "--probe-print", "--zarnbasedir=/b"});
  EXPECT_EQ(o.search.value_or(""), "fox");  // the last occurrence wins
  EXPECT_EQ(o.zarngetini.value_or(""), "/x/z.ini");
  EXPECT_TRUE(o.nvda);
  EXPECT_EQ(o.lang.value_or(""), "de");
  // An unknown option is handed on instead of failing; the probe program reads its own options
  // from this list. "debug" must not turn up here, since it is the value of -l.
  EXPECT_EQ(o.rest, std::vector<std::string>{"--probe-print"});
  EXPECT_NE(ZarnSelfHelpText().find("Start with non installed packages list"), std::string::npos);
}

TEST(PackageList, DerivedNamesAndCategories) {
  struct Row {
    const char* package;
    const char* name;
  } rows[] = {{"jyn-firefox_esr", "Firefox esr"}, {"-abc_d", "-abc d"}, {"x-", ""}, {"plain", "Plain"}};
  // The text up to the first hyphen goes, underscores become spaces and the first letter is
  // raised. An empty prefix is not cut, so "-abc_d" keeps its hyphen, and "x-" leaves an empty
  // name.
  for (const auto& r : rows) EXPECT_EQ(NameOfPackageId(r.package), r.name) << r.package;

  Json e = {{"package", "jyn-firefox_esr"}, {"categories", "Office, Internet,,dev, System and network"}};
  PrepareEntry(e);
  EXPECT_EQ(e["name"], "Firefox esr");
  EXPECT_EQ(e["namelower"], "firefox esr");
  // The empty piece between the two commas is dropped, spaces around a piece do not count, and
  // "dev" and "System and network" are mapped to their category keys.
  EXPECT_EQ(e["localized_categories"], Json::parse(R"(["OFFICE","INTERNET","DEVELOPMENT","SYSTEM"])"));
  Json named = {{"name", "Éric Àccent"}, {"namelower", "kept"}};
  PrepareEntry(named);
  // A namelower that the entry already carries is not computed again from its name.
  EXPECT_EQ(named["namelower"], "kept");
  // Plain capitals are lowered, but an accented capital only loses its accent: "ÉRIC" gives
  // "Eric", not "eric".
  EXPECT_EQ(NameLowerOf("ÉRIC Àccent ñ"), "Eric Accent n");
}

TEST(PackageList, FilterBySearchListModeAndCategory) {
  Json fox = {{"name", "Firefox"}, {"description", "browser by the FOX"}, {"categories", "Office, Internet"},
              {"version", "1.0-2"}, {"installed", {{"install_status", "OK"}, {"version", "1.0-1"}}}};
  PrepareEntry(fox);
  // An independent copy, so that raising its installed version to 1.0-2 leaves fox upgradable from
  // 1.0-1.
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
  // Every word must be found: WOLF is in no field, so "fire wolf" fails although FIRE matches.
  // Categories compare without regard to case, and the unknown list mode 7 matches nothing.
  for (size_t i = 0; i < std::size(rows); ++i)
    EXPECT_EQ(PackageMatchesFilter(*rows[i].entry, rows[i].filter), rows[i].match) << "row " << i;
  EXPECT_FALSE(PackageMatchesFilter(Json("text"), {}));
  // Words come out in capitals, and runs of spaces yield no empty words.
  EXPECT_EQ(SearchWordsOf("  a bB  c "), (std::vector<std::string>{"A", "BB", "C"}));
}

TEST(PackageList, SortKeepsSharedEntriesAndCoreOrder) {
  Json arr = Json::parse(R"([{"package":"a-b","signature_date":"2"},{"package":"a-c","signature_date":"1"},
                             {"package":"a-a","signature_date":"2"},"odd",{"package":"a-d"}])");
  // Works on a copy of arr, because the untouched array is sorted separately further down as the
  // reference.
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
  // Reads list, not shown: the sort reorders the caller's list as well, and there the "odd" string
  // keeps a place although the filter hides it.
  for (const auto& e : list) got.push_back(e->is_object() ? EntryText(*e, "package") : "odd");
  for (const auto& e : expected) want.push_back(e.is_object() ? EntryText(e, "package") : "odd");
  EXPECT_EQ(got, want);
  // Called for its effect on list alone. The names come from the package ids, so "a-a" sorts as
  // "A".
  FilterAndSortPackages(list, smNameAsc, {});
  EXPECT_EQ(EntryText(*list.front(), "name"), "");  // the string entry, absent name, first
  EXPECT_EQ(EntryText(*list[1], "name"), "A");
  EXPECT_TRUE(EntriesOfAnswer(Json::object()).empty());
}

// Packages of the given names (description "d <name>"), dates in the given order.
TPackageEntries PackagesNamed(const std::vector<std::string>& names) {
  Json arr = Json::array();
  // Starting at 10 keeps each day at two digits, so the dates sort as text in the order of the
  // names.
  int day = 10;
  for (const auto& n : names)
    arr.push_back({{"name", n}, {"description", "d " + n}, {"signature_date", "2026-01-" + std::to_string(day++)},
                   {"categories", n.size() % 2 ? "Office" : "Media"}});
  return EntriesOfAnswer(std::move(arr));
}

std::vector<std::string> NamesOf(const TPackageEntries& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(EntryText(*e, "name"));
  return out;
}

TEST(PackageList, SearchIndexGivesThePlainSearchesResults) {
  TPackageEntries plain = PackagesNamed({"Fire fox", "Mail", "Fox tool", "Media player", "Firefly", "Office"});
  // Copies the handles, not the objects, so both lists start in the same order and can then be
  // sorted apart.
  TPackageEntries indexed = plain;
  TPackageSearchIndex index;
  struct Row {
    int sortMode;
    TPackageFilter filter;
  } rows[] = {
      {smDateDesc, {lmAll, {}, ""}},
      {smDateDesc, {lmAll, SearchWordsOf("fi"), ""}},
      {smDateDesc, {lmAll, SearchWordsOf("fox D"), ""}},
      {smNameAsc, {lmAll, SearchWordsOf("fi"), ""}},  // the texts follow their entries into the new order
      {smNameAsc, {lmAll, SearchWordsOf("o"), "office"}},
      {smDateAsc, {lmNotInstalled, SearchWordsOf("l"), ""}},
      {smDateAsc, {lmInstalled, {}, ""}},
      {smNameDesc, {lmAll, SearchWordsOf("zzz"), ""}},
      {smDateDesc, {lmAll, SearchWordsOf("d fire"), ""}},  // words in two fields
  };
  // The rows depend on their order: each call finds the lists and the index as the row before left
  // them, so the index has to cope with changes of sort mode and filter.
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(NamesOf(FilterAndSortPackages(indexed, r.sortMode, r.filter, &index)),
              NamesOf(FilterAndSortPackages(plain, r.sortMode, r.filter)))
        << "row " << i;
  }
  // An entry changed in place is seen by the list modes at once.
  (*indexed[0])["installed"] = {{"install_status", "OK"}};
  // The last row left the newest entry, Office, in front, and the same sort mode keeps it there.
  // The index was built before the entry became installed, so the install state must be read from
  // the entry itself.
  EXPECT_EQ(NamesOf(FilterAndSortPackages(indexed, smDateDesc, {lmInstalled, {}, ""}, &index)),
            std::vector<std::string>{EntryText(*indexed[0], "name")});
}

TEST(PackageList, SearchIndexFollowsANewListAndKeepsEqualKeysInPlace) {
  TPackageSearchIndex index;
  TPackageEntries list = PackagesNamed({"Alpha", "Beta", "Gamma"});
  EXPECT_EQ(FilterAndSortPackages(list, smDateDesc, {lmAll, SearchWordsOf("alpha"), ""}, &index).size(), 1u);
  // A new list of as many entries, while the old one is gone: its own texts.
  list = PackagesNamed({"Delta", "Epsilon", "Zeta"});
  // Newest first puts Zeta before Delta, and Epsilon does not contain "ta". The index must notice
  // the new list although the number of entries is still three.
  EXPECT_EQ(NamesOf(FilterAndSortPackages(list, smDateDesc, {lmAll, SearchWordsOf("ta"), ""}, &index)),
            (std::vector<std::string>{"Zeta", "Delta"}));
  // Texts left over from the first list would still give one hit here.
  EXPECT_TRUE(FilterAndSortPackages(list, smDateDesc, {lmAll, SearchWordsOf("alpha"), ""}, &index).empty());
  // Equal dates: the first sort orders them as core does, searches again keep that order.
  TPackageEntries ties = EntriesOfAnswer(Json::parse(
      R"([{"name":"A","signature_date":"1"},{"name":"B","signature_date":"2"},{"name":"C","signature_date":"2"},
          {"name":"D","signature_date":"2"},{"name":"E","signature_date":"0"}])"));
  // Taken before the first sort, so that both runs start from the same unsorted order.
  TPackageEntries plain = ties;
  const auto first = NamesOf(FilterAndSortPackages(ties, smDateDesc, {}, &index));
  EXPECT_EQ(first, NamesOf(FilterAndSortPackages(plain, smDateDesc, {})));
  // B, C and D share a date, so a sort that is not stable could swap them when it runs again over
  // the sorted list.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(NamesOf(FilterAndSortPackages(ties, smDateDesc, {}, &index)), first);
}

TEST(PackageList, RequestPathEncodesTheSearchText) {
  // An empty search leaves out q altogether, and the flag is inverted in the path: false asks for
  // latest=1.
  EXPECT_EQ(PackagesPath("", false), "packages.json?latest=1");
  EXPECT_EQ(PackagesPath("", true), "packages.json?latest=0");
  // Unescaped, the "&latest=0" typed by the user would become a second latest parameter, and the
  // plus sign could be read as a space.
  EXPECT_EQ(PackagesPath("a&latest=0 b+c", false), "packages.json?latest=1&q=a%26latest%3D0%20b%2Bc");
  EXPECT_EQ(PackagesPath("é", false), "packages.json?latest=1&q=%C3%A9");
}

TEST(PackagePages, PageSizeCardsPerRowAndRanges) {
  // Sizes are cut down to a multiple of the second argument, such as 78 = 26 * 3, which leaves no
  // ragged last row. When that argument is 0, the third one is returned as it is.
  EXPECT_EQ(PageSizeFor(96, 4), 80);
  EXPECT_EQ(PageSizeFor(120, 3), 63);
  EXPECT_EQ(PageSizeFor(96, 3), 78);
  EXPECT_EQ(PageSizeFor(96, 0, 55), 55);
  struct Row {
    int width, perRow, cardWidth;
  } rows[] = {{0, 1, 0}, {379, 1, 379}, {380, 1, 379}, {760, 2, 379}, {1520, 4, 379}, {1000, 2, 499}};
  // A card needs 380 of width, and there is at least one per row. From 380 up, each card gets its
  // share less one: 1000 / 2 - 1 = 499.
  for (const auto& r : rows) {
    EXPECT_EQ(CardsPerRowFor(r.width), r.perRow) << r.width;
    EXPECT_EQ(CardWidthFor(r.width), r.cardWidth) << r.width;
  }
  struct Range {
    int page, size, length, first, end;
  } ranges[] = {{0, 80, 81, 0, 0}, {-3, 80, 81, 0, 0}, {1, 80, 81, 0, 80}, {2, 80, 81, 80, 81},
                {3, 80, 81, 81, 81}, {1, 80, 0, 0, 0}};
  // Pages count from 1 and end is exclusive, so page 2 of 81 entries is 80 to 81, a single entry.
  // Pages outside the list give an empty range at its nearer end instead of a wrong index.
  for (const auto& r : ranges) {
    TPageRange got = PageRangeOf(r.page, r.size, r.length);
    EXPECT_EQ(got.first, r.first) << r.page;
    EXPECT_EQ(got.end, r.end) << r.page;
  }
}

TEST(PackagePages, FrameOf81EntriesReachesTheLast) {
  // The third argument is the end of the shown range. 80 is short of 81, so there is a next page,
  // and 81 entries at 80 a page round up to two pages.
  TPageFrame one = PageFrameOf(true, 1, 80, 81, 80);
  EXPECT_TRUE(one.visible);
  EXPECT_EQ(one.label, "Page : 1/2");
  EXPECT_TRUE(one.next);
  EXPECT_FALSE(one.prev);
  TPageFrame two = PageFrameOf(true, 2, 81, 81, 80);
  EXPECT_EQ(two.label, "Page : 2/2");
  EXPECT_TRUE(two.prev);
  EXPECT_FALSE(two.next);
  // Exactly one full page needs no paging, so the frame stays hidden.
  EXPECT_FALSE(PageFrameOf(true, 1, 80, 80, 80).visible);
  EXPECT_FALSE(PageFrameOf(false, 1, 0, 0, 80).visible);
}

}  // namespace
}  // namespace zarn
