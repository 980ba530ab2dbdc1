/*
 * A five-row grid is filtered and the ids left visible are compared, along with column markers,
 * focus, selection and the filter menu. The fixture loads the rows, and Set() replaces the whole
 * filter list and applies it. Recent custom expressions are kept outside the grid through free
 * functions, so tests that use them must begin from an emptied list. The remaining tests check
 * value lists and option copying without the fixture's grid.
 */
#include "gridwidget/grid_filters.h"

#include <gtest/gtest.h>

#include "gridwidget/grid_state.h"

namespace zarn {
namespace {

// Ids are listed in display order, so the comparisons check the order of rows as well as which
// ones are left.
std::vector<std::string> VisibleIds(const TSOGridState& g) {
  std::vector<std::string> out;
  for (int r = 0; r < g.VisibleCount(); ++r) out.push_back(SOAsString(SOGetPath(*g.GetNodeSOData(g.VisibleNode(r)), "id")));
  return out;
}
using V = std::vector<std::string>;

class Filters : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list outlives each grid, so entries from an earlier test would otherwise show up here.
    ReplaceMRUFilters({});
    for (const char* p : {"id", "st", "who", "tags", "d"}) g.AddColumn(p);
    g.FilterOptions.Enabled = true;
    // The rows differ on purpose: "done" and "Al" test letter case, tags is an array, a text
    // holding one, empty or null, and d is missing from rows 2 to 4.
    g.SetData(std::make_shared<Json>(Json::parse(R"([
      {"id":1,"st":"DONE","who":"alice","tags":["a","b"],"d":"x"},
      {"id":2,"st":"ERROR","who":"bob","tags":["b"]},
      {"id":3,"st":"DONE","who":"anna","tags":"[\"c\"]"},
      {"id":4,"st":"RUN","who":"Al","tags":[]},
      {"id":5,"st":"done","who":"ann","tags":null,"d":{"k":"v"}}])")));
  }
  void Set(std::vector<TSOGridFilter> f) {
    g.FilterOptions.Filters = std::move(f);
    g.ApplyFilters();
  }
  TSOGridState g;
};

// Filters on the first field widen the result, those on later fields narrow it. In the second case
// DONE or ERROR gives 1, 2 and 3, then "a*" drops bob and leaves 1 and 3; adding "*n*" in the
// third case also drops alice.
TEST_F(Filters, FirstFieldIsOrLaterFieldsAnd) {
  struct Case {
    std::vector<TSOGridFilter> filters;
    bool ci;
    V ids;
  } cases[] = {
      {{{"st", "DONE"}, {"st", "ERROR"}}, false, {"1", "2", "3"}},
      {{{"st", "DONE"}, {"st", "ERROR"}, {"who", "a*"}}, false, {"1", "3"}},
      {{{"st", "DONE"}, {"who", "a*"}, {"who", "*n*"}}, false, {"3"}},  // two on a later field: both
      {{{"st", "done"}}, true, {"1", "3", "5"}},
      {{{"st", "done"}}, false, {"5"}},
      {{{"tags", "b"}}, false, {"1", "2"}},                // array cells match by element
      {{{"tags", "c"}}, false, {"3"}},                     // a text holding an array too
      {{{"d", ""}}, false, {"2", "3", "4"}},               // a missing property is empty text
      {{{"nocolumn", "x"}}, false, {"1", "2", "3", "4", "5"}},  // ignored, hides nothing
      {{{"who", "?l*"}}, true, {"1", "4"}},
  };
  for (const auto& c : cases) {
    g.FilterOptions.CaseInsensitive = c.ci;
    Set(c.filters);
    EXPECT_EQ(VisibleIds(g), c.ids) << c.filters.size() << " " << c.filters[0].value;
  }
}

TEST_F(Filters, MarkersAndClear) {
  // The unknown column is passed over without stopping the valid filter. Applying filters also
  // switches AutoFilterActive on, which SetUp leaves alone.
  Set({{"st", "DONE"}, {"nocolumn", "x"}});
  EXPECT_TRUE(g.Columns()[1].FilterMarked);
  EXPECT_EQ(g.Columns()[1].Text, "st");  // the caption stays clean
  EXPECT_TRUE(g.FilterOptions.AutoFilterActive);
  g.ClearFilters();
  EXPECT_FALSE(g.Columns()[1].FilterMarked);
  EXPECT_EQ(g.VisibleCount(), 5);
}

TEST_F(Filters, FocusedRowFilteredOutMovesFocusToFirstVisible) {
  g.SetFocusedNode(0);
  g.SetSelected(0, true);
  g.SetSelected(1, true);
  // Nodes count from 0, so ERROR is node 1 and RUN node 3. The focused node 0 is hidden: focus
  // moves to node 1, and node 0 also leaves the selection.
  Set({{"st", "ERROR"}, {"st", "RUN"}});
  EXPECT_EQ(g.FocusedNode(), 1);
  EXPECT_EQ(g.SelectedNodes(), std::vector<int>{1});
}

TEST_F(Filters, ReloadReappliesOrClears) {
  Set({{"st", "DONE"}});
  g.LoadData();
  EXPECT_EQ(VisibleIds(g), (V{"1", "3"}));
  // By default a reload keeps the filters; with this option the same call drops them along with
  // the column's marker.
  g.FilterOptions.ClearAfterLoadingData = true;
  g.LoadData();
  EXPECT_EQ(g.VisibleCount(), 5);
  EXPECT_FALSE(g.Columns()[1].FilterMarked);
}

TEST_F(Filters, NodeFilteringHookKeepsHandledRows) {
  // Returning true keeps the row whatever the filters say: node 3 is id 4, whose RUN does not
  // match DONE.
  g.OnNodeFiltering = [](int node) { return node == 3; };
  Set({{"st", "DONE"}});
  EXPECT_EQ(VisibleIds(g), (V{"1", "3", "4"}));
}

TEST(FilterValueList, OrderCountsAndCuts) {
  std::string sixty(60, 'x');
  Json rows = Json::parse(R"([{"p":"b"},{"p":"a"},{"p":"b"},{"p":["z","y"]},{"p":"B"},{}])");
  rows.push_back({{"p", sixty}});
  std::vector<const Json*> ptrs;
  for (const auto& r : rows) ptrs.push_back(&r);
  TSOGridFilterOptions opt;
  auto list = SOFilterValueList(ptrs, "p", opt);
  std::vector<std::string> values;
  for (const auto& v : list) values.push_back(v.value + "/" + std::to_string(v.count) + (v.fromArray ? "A" : ""));
  // Array elements come first, then plain values by falling count. Among equal counts the order
  // here is x, a, B and last the empty text of the row without p. The 60 characters are cut to 45
  // and end in a star.
  EXPECT_EQ(values, (V{"z/1A", "y/1A", "b/2", std::string(45, 'x') + "*/1", "a/1", "B/1", "/1"}));
  // Folding case joins the two b and the B into one entry with a count of 3.
  opt.CaseInsensitive = true;
  opt.DisplayedCount = 3;
  list = SOFilterValueList(ptrs, "p", opt);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].value, "b");
  EXPECT_EQ(list[2].count, 3);
  opt.DisplayedCount = 0;  // at least one
  EXPECT_EQ(SOFilterValueList(ptrs, "p", opt).size(), 1u);
  // Count no longer leads: the cut x value, with a count of 1, now stands third, where b with 3
  // stood before.
  opt.Sort = gfsFirstValues;
  opt.DisplayedCount = 10;
  list = SOFilterValueList(ptrs, "p", opt);
  EXPECT_EQ(list[2].value, std::string(45, 'x') + "*");
}

TEST_F(Filters, CutValueFiltersByPrefix) {
  // Both texts share their first 45 characters and differ only after the cut, so they fold into
  // one offered value, whose star then works as a wildcard matching both rows.
  std::string long1 = std::string(45, 'q') + std::string(15, '1');
  std::string long2 = std::string(45, 'q') + "2";
  g.SetData(std::make_shared<Json>(Json::array({{{"id", 1}, {"d", long1}}, {{"id", 2}, {"d", long2}}, {{"id", 3}}})));
  auto list = g.FilterValueList(4);
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].value, std::string(45, 'q') + "*");
  Set({{"d", list[0].value}});
  EXPECT_EQ(VisibleIds(g), (V{"1", "2"}));
}

// InputCombo always accepts: it records the offered items and hands back the prepared answer. The
// other questions are declined.
struct FakeUI : ISOGridUI {
  std::string answer;
  std::vector<std::string> offered;
  std::vector<std::string> messages;
  void ShowMessage(const std::string& t) override { messages.push_back(t); }
  TSOAnswer AskYesNoCancel(const std::string&, const std::string&) override { return TSOAnswer::Cancel; }
  bool InputCombo(const std::string&, const std::string&, const std::vector<std::string>& items,
                  std::string& value) override {
    offered = items;
    value = answer;
    return true;
  }
  bool PickSaveFile(const std::string&, const std::string&, std::string&, std::string&) override { return false; }
  int RunDialog(QDialog&) override { return 0; }
};

// Searches depth first, children included; an empty value accepts any entry with the action. The
// result points into the given list, so it is valid only while that list lives and is not
// reassigned.
const TSOFilterMenuEntry* Find(const std::vector<TSOFilterMenuEntry>& entries, TSOFilterMenuAction a,
                               const std::string& value = {}) {
  for (const auto& e : entries) {
    if (e.action == a && (value.empty() || e.value == value)) return &e;
    if (auto* c = Find(e.children, a, value)) return c;
  }
  return nullptr;
}

TEST_F(Filters, MenuEntriesAndActions) {
  using A = TSOFilterMenuAction;
  FakeUI ui;
  g.SetUI(&ui);
  auto entries = g.FilterMenuEntries(1);
  ASSERT_EQ(entries.size(), 2u);  // switch and separator while off
  g.RunFilterMenuEntry(1, entries[0]);
  EXPECT_TRUE(g.FilterOptions.AutoFilterActive);
  entries = g.FilterMenuEntries(1);
  EXPECT_EQ(entries[0].caption, "Enable AutoFilter");
  const auto* done = Find(entries, A::ToggleValue, "DONE");
  ASSERT_NE(done, nullptr);
  EXPECT_FALSE(done->checked);
  g.RunFilterMenuEntry(1, *done);
  EXPECT_EQ(VisibleIds(g), (V{"1", "3"}));
  // The entries are a snapshot, so the list is built again to see the new check mark. This also
  // ends the use of the earlier pointer into it.
  entries = g.FilterMenuEntries(1);
  ASSERT_NE(Find(entries, A::ClearColumnFilter), nullptr);
  EXPECT_TRUE(Find(entries, A::ToggleValue, "DONE")->checked);
  // Running a checked value again removes its filter.
  g.RunFilterMenuEntry(1, *Find(entries, A::ToggleValue, "DONE"));
  EXPECT_EQ(g.VisibleCount(), 5);

  // The blanks around the expression are trimmed before it is stored. Case still matters, so "Al"
  // in row 4 does not match.
  ui.answer = "  a*  ";
  g.RunFilterMenuEntry(2, *Find(g.FilterMenuEntries(2), A::CustomExpression));
  EXPECT_EQ(VisibleIds(g), (V{"1", "3", "5"}));
  EXPECT_EQ(GetMRUValues("who"), V{"a*"});
  // The earlier expression is offered from the recent list, while the empty answer leaves the
  // single filter as it was.
  ui.answer = "";
  g.RunFilterMenuEntry(2, *Find(g.FilterMenuEntries(2), A::CustomExpression));
  EXPECT_EQ(ui.offered, V{"a*"});
  EXPECT_EQ(g.FilterOptions.Filters.size(), 1u);  // an empty expression adds nothing
  entries = g.FilterMenuEntries(2);
  const auto* remove = Find(entries, A::RemoveCustomExpression, "a*");
  ASSERT_NE(remove, nullptr);
  EXPECT_EQ(Find(entries, A::RemoveCustomExpressions)->caption, "Remove custom expression");
  // Takes the expression out of both the recent list and the active filters, so all five rows
  // return.
  g.RunFilterMenuEntry(2, *remove);
  EXPECT_TRUE(GetMRUValues("who").empty());
  EXPECT_EQ(g.VisibleCount(), 5);

  g.RunFilterMenuEntry(1, *Find(g.FilterMenuEntries(1), A::ToggleValue, "DONE"));
  g.RunFilterMenuEntry(1, *Find(g.FilterMenuEntries(1), A::ToggleAutoFilter));  // off clears
  EXPECT_TRUE(g.FilterOptions.Filters.empty());
  EXPECT_FALSE(g.Columns()[1].FilterMarked);
}

TEST(MRUFilters, AddRemoveAndCase) {
  ReplaceMRUFilters({});
  AddMRUFilter("f", "Abc");
  // The flag makes this call compare without case, so "abc" equals "Abc"; the next call compares
  // exactly and adds it. Removing "ABC" without case then drops both, leaving only field g in the
  // snapshot.
  AddMRUFilter("f", "abc", true);  // equal without case: not added
  AddMRUFilter("f", "abc");
  AddMRUFilter("g", "x");
  EXPECT_EQ(GetMRUValues("f"), (V{"Abc", "abc"}));
  RemoveMRUFilter("f", "ABC", true);
  EXPECT_TRUE(GetMRUValues("f").empty());
  EXPECT_EQ(MRUFiltersSnapshot().size(), 1u);
  // Leaves nothing behind for tests that run later in the same process.
  ReplaceMRUFilters({});
}

TEST(FilterOptions, AssignCopiesTheDocumentedFields) {
  TSOGridFilterOptions a, b;
  a.Filters = {{"x", "1"}};
  // The fields of a are set away from their defaults so that a copied field can be told from one
  // left alone.
  a.CaseInsensitive = a.Enabled = a.ClearAfterLoadingData = a.AutoFilterActive = true;
  a.DisplayedCount = 3;
  a.MaxCaptionLength = 7;
  a.Sort = gfsFirstValues;
  b.Filters = {{"y", "2"}, {"z", "3"}};
  a.AssignTo(b);
  // The target's own two filters are replaced, not added to. The reload option, the active state
  // and the caption length stay with the target, so 7 is not taken over and 45 remains.
  EXPECT_EQ(b.Filters, a.Filters);
  EXPECT_TRUE(b.CaseInsensitive && b.Enabled);
  EXPECT_EQ(b.DisplayedCount, 3);
  EXPECT_EQ(b.Sort, gfsFirstValues);
  EXPECT_FALSE(b.ClearAfterLoadingData || b.AutoFilterActive);
  EXPECT_EQ(b.MaxCaptionLength, 45);
}

}  // namespace
}  // namespace zarn
