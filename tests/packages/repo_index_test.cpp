// The compact Packages index against the JSON parser of the core layer, the
// package requests, and the ordering of entries.
#include <gtest/gtest.h>

#include <string>

#include "core/control_block.h"
#include "packages/repo_index.h"
#include "packages/uZarnRepo.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

using TLineEnds = TPackagesIndex::TLineEnds;

// Collects the entries in index order, so comparing the dumps checks the order of records and
// members as well as their values.
Json AllEntries(const TPackagesIndex& ix) {
  Json a = Json::array();
  for (size_t i = 0; i < ix.Count(); ++i) a.push_back(ix.EntryJson(i));
  return a;
}

// Same text, same records, same member order as ParsePackagesIndex(DV).
TEST(RepoIndex, EntriesAreThoseOfTheJsonParser) {
  // Only inputs are listed, because the expected result is whatever the JSON parser makes of the
  // same text. They cover continued lines, comments, stray and empty keys, lines without a colon,
  // runs of blank lines and a text with no records.
  const char* texts[] = {
      "package: a\nversion: 1.0\nsize: 12\n\npackage: b\nversion: 2\n",
      "package: a\r\nversion: 1\r\n\r\npackage: b\r\n",  // CR LF: one record per key in the list form
      "package: a\ndescription: one\n two\n  three\nsize: x12\ninstalled_size: 7\n",
      "package: a\nversion: 1\npackage: c\n\n\n\n# comment\npackage: d\n",
      " stray\npackage: a\n: empty key\nversion:   spaced  \t\n",
      "package: a\nbroken line without colon\npackage: never\n",
      "package: a\n\npackage: b\nbroken\n\npackage: c\n\npackage: d\n\npackage: e\n",
      "package: a\n\n stray\npackage: b\n\n\r\npackage: c\r\n\r\nversion: 2\n \n x\n\n#c\n\npackage: d\n",
      "_repo: own\npackage: a\ndescription_fr: \ndescription: en\n",
      "",
  };
  for (const char* t : texts) {
    for (bool lfOnly : {false, true}) {
      // With "fr" the parser may pick description_fr, which one text above supplies with an empty
      // value beside a filled description.
      for (std::string lang : {"", "fr"}) {
        Json want = lfOnly ? ParsePackagesIndexDV(t, "repo", "http://h/zarn", nullptr, lang)
                           : ParsePackagesIndex(t, "repo", "http://h/zarn", nullptr, lang);
        // Split in stretches or not, the same entries in the same order.
        for (unsigned threads : {1u, 3u, 7u}) {
          // The first text has two records, so three and seven threads also cover the case of more
          // threads than records.
          auto ix = TPackagesIndex::ParseText(t, lfOnly ? TLineEnds::LfOnly : TLineEnds::CrOrLf, "repo",
                                              "http://h/zarn", lang, nullptr, threads);
          EXPECT_EQ(AllEntries(*ix).dump(), want.dump())
              << t << " lfOnly=" << lfOnly << " lang=" << lang << " threads=" << threads;
        }
      }
    }
  }
}

// A countdown in place of a real progress display: each UpdateProgress takes one off, and
// GetCanceled turns true when none is left. With 2 the parser may report twice before it sees the
// cancel. SetCanceled does nothing, so the count alone decides.
class TCancelAfter : public IProgressNotification {
 public:
  explicit TCancelAfter(int updates) : left_(updates) {}
  std::shared_ptr<IProgressNotification> NewStep(const std::string&, const std::string&, int64_t) override {
    return nullptr;
  }
  bool GetCanceled() const override { return left_ <= 0; }
  void SetCanceled(bool) override {}
  void UpdateProgress(int64_t, int64_t) override { --left_; }
  void Progress(const std::string&, int64_t, int64_t) override {}
  void Finish() override {}

 private:
  int left_;
};

TEST(RepoIndex, CancelStopsTheParse) {
  // Each record is 226 bytes and the text passes 6 MiB, so plenty of input is left when the cancel
  // comes after the first MiB.
  std::string text;
  while (text.size() < 6u * 1024 * 1024) text += "package: p\ndescription: " + std::string(200, 'd') + "\n\n";
  for (unsigned threads : {1u, 4u}) {
    TCancelAfter cancel(2);  // the start, then the first MiB
    EXPECT_THROW(TPackagesIndex::ParseText(text, TLineEnds::LfOnly, "", "", "", &cancel, threads), EZarnUserCanceled);
  }
}

// Read and parsed in stretches: records and lines that straddle two stay whole.
TEST(RepoIndex, FileInPiecesGivesTheSameEntries) {
  test::TempDir dir;
  std::string text;
  for (int i = 0; text.size() < 3u * 1024 * 1024; ++i) {
    // The package line ends in CR LF and the others in LF, so the two line end modes are given
    // something to differ on.
    text += "package: pkg" + std::to_string(i) + "\r\nversion: 1." + std::to_string(i % 17) + "\n";
    text += "description: " + std::string(static_cast<size_t>(i % 300), 'd') + "\n continued\n";
    // A single value of 5 MiB makes one line that is longer than the size at which the loop stops
    // adding records.
    if (i % 1000 == 7) text += "long: " + std::string(5u * 1024 * 1024, 'L') + "\n";
    text += "\n";
  }
  test::WriteFile(dir / "Packages", text);
  for (bool lfOnly : {false, true}) {
    // The file form of the JSON parser sets the expectation, once for each line end mode, since
    // the modes may read the same bytes differently.
    Json want = lfOnly ? ParsePackagesIndexFileDV(dir / "Packages") : ParsePackagesIndexFile(dir / "Packages");
    for (unsigned threads : {1u, 5u}) {
      auto ix = TPackagesIndex::ParseFile(dir / "Packages", lfOnly ? TLineEnds::LfOnly : TLineEnds::CrOrLf, "",
                                          "", "", nullptr, 0, threads);
      // The count is asserted first, so a lost or doubled record stops the test before the large
      // dumps are compared.
      ASSERT_EQ(ix->Count(), want.size());
      EXPECT_EQ(AllEntries(*ix).dump(), want.dump()) << "lfOnly=" << lfOnly << " threads=" << threads;
    }
  }
  // The 1024 stands where the calls above pass 0. A file of several MiB is over that limit and
  // raises, while 0 let the same file through.
  EXPECT_THROW(TPackagesIndex::ParseFile(dir / "Packages", TLineEnds::LfOnly, "", "", "", nullptr, 1024), Exception);
}

// ---- Requests

Json Entry(std::initializer_list<std::pair<const char*, const char*>> kv) {
  // Values are stored as JSON strings, the form in which index fields arrive; numbers and lists
  // have to be added by the test itself.
  Json e = Json::object();
  for (auto& [k, v] : kv) e[k] = v;
  return e;
}

// One request object goes through all the forms, so each Parse must also clear what the one before
// it set: the final dump shows an empty package_uuid although the first call filled it.
TEST(RepoRequest, ParseForms) {
  TPackageRequest r;
  r.Parse("{0f3e-11}");
  EXPECT_EQ(r.PackageUUID, "0f3e-11");
  EXPECT_EQ(r.Package, "");
  r.Parse("demo-firefox");
  EXPECT_EQ(r.Package, "demo-firefox");
  EXPECT_EQ(r.VersionCondition.Operator1, "");
  r.Parse("demo(>=1.2)");
  EXPECT_EQ(r.Package, "demo");
  EXPECT_EQ(r.VersionCondition.Operator1, ">=");
  EXPECT_EQ(r.VersionCondition.Version1, "1.2");
  // VersionParts counts the dotted parts of the condition, two for "1.2". HasBuild tells whether a
  // "-" part follows, as in "1.0-2" below. Both decide how much of a package version is compared.
  EXPECT_EQ(r.VersionCondition.VersionParts, 2);
  EXPECT_FALSE(r.VersionCondition.HasBuild);
  r.Parse("demo(>=1.0-2,<2.0)");
  EXPECT_EQ(r.VersionCondition.Version1, "1.0-2");
  EXPECT_TRUE(r.VersionCondition.HasBuild);
  EXPECT_EQ(r.VersionCondition.Operator2, "<");
  EXPECT_EQ(r.VersionCondition.Version2, "2.0");
  r.Parse("");
  EXPECT_EQ(r.AsJson().dump(),
            R"({"package":"","package_uuid":"","target_os":[],"architectures":[],"maturities":[],"locales":[],"sections":[]})");
}

// A version is compared only as far as the condition goes. "=2" has one part, so 2.7-1 counts as 2
// and matches; ">=2.0" has no build, so 2.0-3 matches. "<=2.0-1" names a build, so 2.0-2 is too
// high. With two conditions both must hold, and a space after the comma is accepted.
TEST(RepoRequest, VersionConditionsBothHold) {
  struct Case {
    const char* request;
    const char* version;
    bool match;
  } cases[] = {
      {"demo(>=2.0)", "2.0", true},      {"demo(>=2.0)", "2.0-3", true},   {"demo(>=2.0)", "2.5", true},
      {"demo(>=2.0)", "1.9", false},     {"demo(=2)", "2.0", true},        {"demo(=2)", "2.7-1", true},
      {"demo(=2)", "3.0", false},        {"demo(>=1.0,<2.0)", "1.5", true}, {"demo(>=1.0,<2.0)", "3.0", false},
      {"demo(>=1.0,<2.0)", "0.9", false}, {"demo(>1.0, <=2.0-1)", "2.0-1", true},
      {"demo(>1.0, <=2.0-1)", "2.0-2", false}, {"demo(<>1.0)", "1.0", false}, {"demo(~1.0)", "1.0", true} /* no operator */, {"other(>=1)", "5", false},
  };
  for (const auto& c : cases) {
    TPackageRequest r;
    r.Parse(c.request);
    Json e = Entry({{"package", "demo"}, {"version", c.version}});
    // The list form and the document form must agree on versions; they differ only in some
    // attribute filters tested further down.
    EXPECT_EQ(r.IsMatchingPackage(e), c.match) << c.request << " " << c.version;
    EXPECT_EQ(r.IsMatchingPackageDV(e), c.match) << c.request << " " << c.version;
  }
}

TEST(RepoRequest, AttributeFilters) {
  // The field list is the result expected from IsMatchingPackage and doc the one from
  // IsMatchingPackageDV. An absent field passes each filter it is tried on, as does "all" for
  // maturity and architecture in either case of letters, while section compares case exactly.
  struct Case {
    const char* field;
    const char* value;  // nullptr: absent
    TStringArray wanted;
    bool list, doc;
  } cases[] = {
      {"maturity", nullptr, {"PROD"}, true, true},
      {"maturity", "ALL", {"PROD"}, true, true},
      {"maturity", "BETA,PROD", {"PROD"}, true, true},
      {"maturity", "BETA", {"PROD"}, false, false},
      {"architecture", "x64,x86", {"x86"}, true, true},
      {"architecture", "arm64", {"x86"}, false, false},
      {"architecture", "all", {"x86"}, true, true},
      {"locale", "fr,en", {"en"}, true, false},  // the document form compares the whole value
      {"locale", "de", {"en"}, false, false},
      {"locale", nullptr, {"en"}, true, true},
      {"section", "base", {"base"}, true, true},
      {"section", "Base", {"base"}, false, false},
  };
  for (const auto& c : cases) {
    TPackageRequest r;
    std::string f = c.field;
    // One filter is set per row; the other lists stay empty and must not restrict the match.
    if (f == "maturity") r.Maturities = c.wanted;
    if (f == "architecture") r.Architectures = c.wanted;
    if (f == "locale") r.Locales = c.wanted;
    if (f == "section") r.Sections = c.wanted;
    Json e = Entry({{"package", "demo"}});
    // A null value leaves the key out of the entry, which is a different case from an empty
    // string.
    if (c.value) e[f] = c.value;
    EXPECT_EQ(r.IsMatchingPackage(e), c.list) << f << "=" << (c.value ? c.value : "(absent)");
    EXPECT_EQ(r.IsMatchingPackageDV(e), c.doc) << f << "=" << (c.value ? c.value : "(absent)");
  }
  // A JSON array value in the list form.
  TPackageRequest r;
  r.Architectures = {"x86"};
  Json e = Entry({{"package", "demo"}});
  e["architecture"] = Json::array({"x64", "x86"});
  EXPECT_TRUE(r.IsMatchingPackage(e));
  // IgnorePrefix and the AndRequest.
  TPackageRequest p, a;
  p.Package = "firefox";
  // The prefix that is ignored is the part up to the dash, so "demo-firefox" matches "firefox". It
  // is no substring search: "firefox2" is refused.
  p.IgnorePrefix = true;
  EXPECT_TRUE(p.IsMatchingPackage(Entry({{"package", "demo-firefox"}})));
  EXPECT_FALSE(p.IsMatchingPackage(Entry({{"package", "firefox2"}})));
  a.Version = "2";
  // AndRequest is a plain pointer, so a must stay alive while p is used. p alone accepts
  // demo-firefox, as shown above; the refusal below comes from version 1 against the 2 wanted by
  // a.
  p.AndRequest = &a;
  EXPECT_FALSE(p.IsMatchingPackage(Entry({{"package", "demo-firefox"}, {"version", "1"}})));
}

// A condition is a system name with an optional lower and upper bound, each split at its dots. The
// "=" in ">=" makes the bound inclusive, so 6.1 is inside and 10 is outside here, and
// OsConditionAsText restores the same text.
TEST(RepoRequest, OsConditions) {
  auto c = ParseOsCondition("windows(>=6.1 <10)");
  EXPECT_EQ(c.OsName, "windows");
  EXPECT_EQ(c.MinVersion, (TStringArray{"6", "1"}));
  EXPECT_TRUE(c.MinInclusive);
  EXPECT_EQ(c.MaxVersion, (TStringArray{"10"}));
  EXPECT_FALSE(c.MaxInclusive);
  EXPECT_EQ(OsConditionAsText(c), "windows(>=6.1 <10)");
  EXPECT_EQ(ParseOsCondition("debian").OsName, "debian");
  EXPECT_THROW(ParseOsCondition("windows(>=10"), Exception);
  // EXPECT_THROW above checks only the type; this second call checks the text, which must quote
  // the faulty condition.
  try {
    ParseOsCondition("windows(>=10");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Badly formed OS condition string: windows(>=10");
  }
  // The repeated "linux" is dropped, so three strings give two conditions.
  EXPECT_EQ(ParseOsConditions({"linux", "linux", "windows(>=10)"}).size(), 2u);
  // The shorter version is filled up with "0" to four parts, so 10.0 equals 10.0.0.0.
  EXPECT_EQ(CompareVersionParts({"10", "0"}, {"10", "0", "0", "0"}, 4, "0"), 0);

  // A target may name a family: "linux" takes in a debian host and "unix" a macos host. Of several
  // targets one match is enough. A condition with "<>" or "!=" matches none of the host versions
  // tried.
  struct Case {
    const char* targetOs;
    const char* minOs;
    const char* host;
    const char* hostVersion;
    bool match;
  } cases[] = {
      {"windows(>=10.0)", "", "windows", "6.1", false},
      {"windows(>=10.0)", "", "windows", "10.0.19045", true},
      {"linux", "", "debian", "12", true},
      {"unix", "", "macos", "14", true},
      {"windows", "", "debian", "12", false},
      {"windows", "10.0", "windows", "6.1", false},  // min_os_version is the lower bound
      {"windows", "10.0", "windows", "11.0", true},
      {"windows(=10)", "", "windows", "10.0.0.0", true},  // "=" bounds both sides
      {"windows(=10)", "", "windows", "11", false},
      {"windows(==10)", "", "windows", "10", true},
      {"windows(<>10)", "", "windows", "10", false},
      {"windows(<>10)", "", "windows", "11", false},
      {"windows(!=10)", "", "windows", "9", false},
      {"all", "", "windows", "10", true},
      {"debian,windows(>=10)", "", "windows", "10", true},
  };
  for (const auto& k : cases) {
    TPackageRequest r;
    r.AddOsCondition(k.host, k.hostVersion);
    // min_os_version is present in each row, so the rows with "" also show that an empty value
    // sets no bound.
    Json e = Entry({{"package", "demo"}, {"target_os", k.targetOs}, {"min_os_version", k.minOs}});
    EXPECT_EQ(r.IsMatchingPackage(e), k.match) << k.targetOs << " on " << k.host << " " << k.hostVersion;
    EXPECT_EQ(r.IsMatchingPackageDV(e), k.match) << k.targetOs << " on " << k.host << " " << k.hostVersion;
  }
}

// ---- Ordering

TEST(RepoOrder, NewestFirstWithTieBreaks) {
  Json a = Json::array();
  a.push_back(Entry({{"package", "p"}, {"version", "1.0-1"}}));
  a.push_back(Entry({{"package", "p"}, {"version", "1.0-2"}}));
  a.push_back(Entry({{"package", "p"}, {"version", "1.0-3"}, {"architecture", "x86"}}));
  a.push_back(Entry({{"package", "p"}, {"version", "0.1"}, {"architecture", "x64"}}));
  a.push_back(Entry({{"package", "p"}, {"version", "1.0-3"}, {"architecture", "x64"}}));
  a.push_back(Entry({{"package", "p"}, {"version", "1.0-3"}, {"architecture", "arm64"}}));
  TJsonIndexSource s(a);
  std::vector<uint32_t> order = {0, 1, 2, 3, 4, 5};
  // Entries 4, 5 and 2 share 1.0-3 and are split by architecture; 1 and 0 follow by build number.
  // Entry 3 is last although it is x64, since the version counts before the architecture.
  SortNewestFirst(s, order);
  // The highest version first; within one version x64 before arm64 before x86.
  EXPECT_EQ(order, (std::vector<uint32_t>{4, 5, 2, 1, 0, 3}));
  EXPECT_GT(CompareIndexEntries(s, 4, s, 2), 0);  // ascending: x86 before x64 of the same version
  EXPECT_LT(CompareIndexEntries(s, 3, s, 2), 0);  // ... and every older version before both
  // The key joins the name and five attributes with "+" and leaves the version out, so all
  // versions of one package share it. Empty attributes keep their place. The part of the name
  // before the dash is dropped, which turns demo-tool into tool.
  EXPECT_EQ(IndexEntryVersionKey(s, 0), "p+++++");
  Json b = Json::array({Entry({{"package", "demo-tool"}, {"target_os", "windows"}, {"architecture", "x64"}})});
  EXPECT_EQ(IndexEntryVersionKey(TJsonIndexSource(b), 0), "tool+windows+++x64+");
  EXPECT_EQ(IndexEntryFallbackKey(s, 0).substr(0, 3), "fb-");
  // The prefix "fb-" has 3 characters and 64 more follow.
  EXPECT_EQ(IndexEntryFallbackKey(s, 0).size(), 67u);
}

// Versions that compare in a cycle ("1x" < "9" < "10" < "1x") must not break the sort.
TEST(RepoOrder, CyclicVersionsStayInBoundsAndRepeat) {
  // Each version occurs thousands of times, and the distinct package_uuid values leave no two
  // entries the same. std::sort requires a consistent ordering and may run outside its range
  // without one, so the input has to be long enough to show that.
  std::string text;
  const char* versions[] = {"1x", "9", "10"};
  for (int i = 0; i < 20000; ++i)
    text += std::string("package: cyc\nversion: ") + versions[i % 3] + "\npackage_uuid: u" + std::to_string(i) + "\n\n";
  auto ix = TPackagesIndex::ParseText(text, TLineEnds::CrOrLf, "", "", "");
  std::vector<uint32_t> all(ix->Count());
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  auto first = all, second = all;
  SortNewestFirst(*ix, first);
  SortNewestFirst(*ix, second);
  // Equal input must give equal order, even where the comparison itself offers no true order.
  EXPECT_EQ(first, second);
  std::sort(second.begin(), second.end());
  EXPECT_EQ(second, all);  // a permutation: nothing lost, nothing repeated
}

}  // namespace
}  // namespace zarn
