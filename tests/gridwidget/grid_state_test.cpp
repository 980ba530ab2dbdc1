/*
 * Exercises the grid's state without a widget: loading rows, cell texts, sorting, selection, focus
 * and lookup. Rows stay in the caller's shared JSON array, and a node is a row's index in that
 * array, while the view holds nodes in sorted order. The central question is what survives a
 * second SetData: key fields, when set, identify a row in the new array, and without them the grid
 * falls back on row identity or on equal properties.
 */
#include "gridwidget/grid_state.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

std::shared_ptr<Json> Rows(const char* text) { return std::make_shared<Json>(Json::parse(text)); }

// Texts of one property over the visible rows, in view order.
std::vector<std::string> Visible(const TSOGridState& g, const std::string& prop) {
  std::vector<std::string> out;
  // VisibleNode turns a place in the view into a node. The row pointer is dereferenced unchecked,
  // so the array must not have shrunk since it was loaded.
  for (int r = 0; r < g.VisibleCount(); ++r) out.push_back(SOAsString(SOGetPath(*g.GetNodeSOData(g.VisibleNode(r)), prop)));
  return out;
}
using V = std::vector<std::string>;

class GridState : public ::testing::Test {
 protected:
  void SetUp() override {
    ReplaceMRUFilters({});
    g.AddColumn("id");
    g.AddColumn("name");
    g.AddColumn("status");
    g.MultiSelect = true;
  }
  TSOGridState g;
};

// The array's identity decides, not its content: an equal but separate array counts as new. A
// value that is no array loads as zero rows.
TEST_F(GridState, SetDataReloadsOnlyForAnotherArray) {
  auto rows = Rows(R"([{"id":1},{"id":2},{"id":3}])");
  EXPECT_TRUE(g.SetData(rows));
  EXPECT_FALSE(g.SetData(rows));
  EXPECT_EQ(g.VisibleCount(), 3);
  EXPECT_TRUE(g.SetData(Rows(R"([{"id":1},{"id":2},{"id":3}])")));
  g.SetData(Rows(R"({"id":1})"));
  EXPECT_EQ(g.VisibleCount(), 0);
  EXPECT_EQ(g.SelectedAndTotalText(), "Total : 0 elements");
}

TEST_F(GridState, RowsAreTheCallersElements) {
  auto rows = Rows(R"([{"id":1,"name":"a"}])");
  g.SetData(rows);
  (*g.GetNodeSOData(0))["name"] = "b";
  EXPECT_EQ((*rows)[0]["name"], "b");
  EXPECT_EQ(g.CellText(0, 1), "b");
}

TEST_F(GridState, CellTexts) {
  auto rows = Rows(R"([{"id":1.5,"name":null,"status":{"a":1}},7,{"id":true}])");
  g.SetData(rows);
  EXPECT_EQ(g.CellText(0, 0), "1.5");
  EXPECT_EQ(g.CellText(0, 1), "");
  EXPECT_EQ(g.CellText(0, 2), R"({"a":1})");
  EXPECT_EQ(g.CellText(1, 0), "");  // a non-object row has no properties
  EXPECT_EQ(g.CellText(2, 0), "true");
  EXPECT_EQ(g.CellText(0, 9), "");
  // The grid still counts three nodes, but only one element is left, so node 2 has no row behind
  // it and must yield a marker text and a null pointer.
  rows->erase(rows->begin() + 1, rows->end());  // shrunk without notice
  EXPECT_EQ(g.CellText(2, 0), "uninitialized");
  EXPECT_EQ(g.GetNodeSOData(2), nullptr);
}

// Numbers compare by value, so 9.5 precedes 10 although its text is longer. Against text the
// lengths count first, so "a" precedes 9.5, and at equal length the characters decide, so 9
// precedes "a". The row without an id sorts as empty text.
TEST_F(GridState, SortRules) {
  g.SetData(Rows(R"([{"id":10},{"id":9},{"id":"b"},{"id":{"x":1}},{"id":[1]},{},{"id":9.5},{"id":"a"}])"));
  g.SortBy(0, 0);
  // numbers by value; text and numbers are not comparable: their texts decide, shorter first
  EXPECT_EQ(Visible(g, "id"), (V{"", "9", "a", "b", "9.5", "10", "[1]", R"({"x":1})"}));
}

// Descending is not the ascending list reversed: rows with equal names stay in data order, giving
// 2, 4, 1, 3 rather than 4, 2, 3, 1. A second click on a header flips the direction, and a click
// on another starts ascending.
TEST_F(GridState, SortKeepsDataOrderForTiesBothWays) {
  g.SetData(Rows(R"([{"id":1,"name":"x"},{"id":2,"name":"y"},{"id":3,"name":"x"},{"id":4,"name":"y"}])"));
  g.HeaderClick(1);
  EXPECT_EQ(Visible(g, "id"), (V{"1", "3", "2", "4"}));
  g.HeaderClick(1);
  EXPECT_EQ(g.SortDirection(), 1);
  EXPECT_EQ(Visible(g, "id"), (V{"2", "4", "1", "3"}));
  g.HeaderClick(0);
  EXPECT_EQ(g.SortDirection(), 0);
  EXPECT_EQ(Visible(g, "id"), (V{"1", "2", "3", "4"}));
}

TEST_F(GridState, OddRowsSortEmptyFirst) {
  g.SetKeyFieldsNames("id");
  g.SetData(Rows(R"([1,"x",null,{"id":2},{"id":1}])"));
  g.SortBy(0, 0);
  EXPECT_EQ(Visible(g, "id"), (V{"", "", "", "1", "2"}));
}

TEST_F(GridState, CompareHookReplacesTheRule) {
  g.SetData(Rows(R"([{"id":1},{"id":2},{"id":3}])"));
  TStringArray seen;
  g.OnSOCompareNodes = [&](const Json& a, const Json& b, const TStringArray& cols, int& result) {
    seen = cols;
    // A negative result puts a first, so subtracting a from b turns the order round. Returning
    // true makes the grid use this result.
    result = b["id"].get<int>() - a["id"].get<int>();
    return true;
  };
  g.SortBy(0, 0);
  EXPECT_EQ(Visible(g, "id"), (V{"3", "2", "1"}));
  EXPECT_EQ(seen, TStringArray{"id"});
}

TEST_F(GridState, KeyFieldsNames) {
  g.SetKeyFieldsNames("id;;name;");
  EXPECT_EQ(g.KeyFieldsList(), (TStringArray{"id", "name"}));
  EXPECT_EQ(g.KeyFieldsNames(), "id;name");
}

// Numbers in select, expected and focus are nodes: select refers to the array before the reload,
// the other two to the array after it.
struct ReloadCase {
  const char* keys;
  const char* before;
  std::vector<int> select;  // nodes
  const char* after;
  std::vector<int> expected;
  int focus;
};

class Reload : public GridState, public ::testing::WithParamInterface<ReloadCase> {};

TEST_P(Reload, KeepsSelectionAndFocus) {
  const auto& c = GetParam();
  g.SetKeyFieldsNames(c.keys);
  g.SetData(Rows(c.before));
  // Loading can itself select the first row, as the last case below shows, so the test starts from
  // an empty selection.
  g.ClearSelection();
  for (int n : c.select) g.SetSelected(n, true);
  if (!c.select.empty()) g.SetFocusedNode(c.select.back());
  g.SetData(Rows(c.after));
  EXPECT_EQ(g.SelectedNodes(), c.expected);
  EXPECT_EQ(g.FocusedNode(), c.focus);
}

// In the first case nodes 1 and 2 hold ids 2 and 3. After the reload these ids sit at nodes 2 and
// 0, so the selection becomes {0, 2} and the focus follows id 3 to node 0.
INSTANTIATE_TEST_SUITE_P(
    GridState, Reload,
    ::testing::Values(
        // one key: by its text, rows moved
        ReloadCase{"id", R"([{"id":1},{"id":2},{"id":3}])", {1, 2}, R"([{"id":3},{"id":1},{"id":2,"x":1}])", {0, 2}, 0},
        // keys missing in both rows match
        ReloadCase{"id", R"([{"n":1},{"id":2}])", {0}, R"([{"id":2},{"n":5}])", {1}, 1},
        // two keys: JSON comparison of each, 1 equals 1.0
        ReloadCase{"id;name", R"([{"id":1,"name":"a"},{"id":1,"name":"b"}])", {1},
                   R"([{"id":1.0,"name":"b"},{"id":1,"name":"a"}])", {0}, 0},
        // no keys: no selection kept, focus returns to the row with equal shared properties
        ReloadCase{"", R"([{"id":1,"a":"x"},{"id":2,"a":"y"}])", {1}, R"([{"id":2,"a":"y","b":0},{"id":1,"a":"x"}])",
                   {0}, 0},
        // no keys and no equal row: the first visible row takes the focus
        ReloadCase{"", R"([{"id":1},{"id":2}])", {1}, R"([{"id":3},{"id":4}])", {0}, 0}));

TEST_F(GridState, ReloadOfTheSameArrayKeepsTopByIndex) {
  auto rows = Rows(R"([{"id":1},{"id":2},{"id":3}])");
  g.SetData(rows);
  g.TopNode = 2;
  g.LoadData();
  EXPECT_EQ(g.TopNode, 2);
  g.SetData(Rows(R"([{"id":1},{"id":2},{"id":3}])"));
  EXPECT_EQ(g.TopNode, -1);  // a new array never matches the old rows
  // With a key the top row is followed by its id: node 1 holds id 2, which is node 0 in the next
  // array.
  g.SetKeyFieldsNames("id");
  g.TopNode = 1;
  g.SetData(Rows(R"([{"id":2},{"id":1}])"));
  EXPECT_EQ(g.TopNode, 0);
}

TEST_F(GridState, SelectedRowsWrite) {
  auto rows = Rows(R"([{"id":1},{"id":2},{"id":3}])");
  g.SetData(rows);
  g.SetSelectedRows(std::vector<const Json*>{&(*rows)[2], &(*rows)[0]});  // by reference
  EXPECT_EQ(g.SelectedNodes(), (std::vector<int>{0, 2}));
  EXPECT_EQ(g.FocusedNode(), 0);
  // Equal content is not enough while no key fields are set, because rows are then matched by
  // address.
  Json copy = (*rows)[1];
  g.SetSelectedRows(std::vector<const Json*>{&copy});  // a copy is not the row
  EXPECT_EQ(g.SelectedCount(), 0);
  g.SetSelectedRows(Json());
  EXPECT_EQ(g.FocusedNode(), -1);
  g.SetKeyFieldsNames("id");
  // With a key set, separate objects do match. Id 9 has no row and is passed over.
  g.SetSelectedRows(Json::parse(R"([{"id":2},{"id":9}])"));
  EXPECT_EQ(g.SelectedNodes(), (std::vector<int>{1}));
  EXPECT_EQ(g.FocusedRow(), &(*rows)[1]);
  auto selected = g.GetSelectedRows();
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0], &(*rows)[1]);
}

TEST_F(GridState, FindNodes) {
  g.SetKeyFieldsNames("id");
  auto rows = Rows(R"([{"id":1,"a":1},{"id":"1"},{"id":1.0},{"x":1}])");
  g.SetData(rows);
  // Lookup by keys compares JSON values, so 1 matches 1.0 but not the text "1". The lookup by key
  // value below compares texts, so "1" matches the number 1 and the text "1" but not 1.0.
  EXPECT_EQ(g.FindNodesByKeys(Json::parse(R"({"id":1})")), (std::vector<int>{0, 2}));
  EXPECT_EQ(g.FindNodesByKeys(Json::parse("5")), std::vector<int>{});
  EXPECT_EQ(g.FindNodesByKeyValue("id", "1"), (std::vector<int>{0, 1}));
  EXPECT_EQ(g.FindNodesByRow(&(*rows)[3]), std::vector<int>{3});
  Json other;
  EXPECT_TRUE(g.FindNodesByRow(&other).empty());
}

TEST_F(GridState, Label) {
  g.SetData(Rows(R"([{"id":1},{"id":2},{"id":3}])"));
  g.ClearSelection();
  EXPECT_EQ(g.SelectedAndTotalText(), "Total : 3 elements");
  g.SetSelected(0, true);
  g.SetSelected(2, true);
  EXPECT_EQ(g.SelectedAndTotalText(), "Selected / Total : 2 / 3");
}

TEST_F(GridState, ClearReleasesData) {
  g.SetData(Rows(R"([{"id":1}])"));
  g.Clear();
  EXPECT_EQ(g.Data(), nullptr);
  EXPECT_EQ(g.VisibleCount(), 0);
}

TEST_F(GridState, ReservedActionRaises) {
  try {
    g.DoReservedAction();
    // Reached only if nothing was thrown; without it a silent return would pass.
    FAIL();
  } catch (const EZarnException& e) {
    EXPECT_STREQ(e.what(), "Not implemented");
  }
}

// The caption follows the property name while the two are equal. Once it has been set to something
// else, a new property name leaves it alone.
TEST_F(GridState, ColumnPropertyNameCarriesText) {
  TSOGridColumn c;
  c.SetPropertyName("a");
  EXPECT_EQ(c.Text, "a");
  c.SetPropertyName("b");
  EXPECT_EQ(c.Text, "b");
  c.Text = "Caption";
  c.SetPropertyName("c");
  EXPECT_EQ(c.Text, "Caption");
}

}  // namespace
}  // namespace zarn
