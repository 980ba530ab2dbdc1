/*
 * Saves a grid's layout as JSON text, loads it into the same or a second grid and compares the
 * outcome. Tests on the fixture start from three columns and two rows, change the grid, then pass
 * settings back through SetGridSettings or LoadSettings. Recently used filters are reached through
 * free functions, not through a grid, so they are emptied around each of those tests. The last
 * test needs no grid and checks how loose JSON values become integers and booleans.
 */
#include <gtest/gtest.h>

#include "gridwidget/grid_state.h"

namespace zarn {
namespace {

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    ReplaceMRUFilters({});
    for (const char* p : {"id", "name", "status"}) g.AddColumn(p);
    g.SetData(std::make_shared<Json>(Json::parse(R"([{"id":1,"status":"A"},{"id":2,"status":"B"}])")));
    // Columns present at this call count as defaults; one that settings add later does not.
    g.FinishDesign();
  }
  void TearDown() override { ReplaceMRUFilters({}); }
  Json Col(const Json& s, int i) { return s["columns"][size_t(i)]; }
  TSOGridState g;
};

// The whole text is compared, so key names, their order and the lack of spaces all belong to the
// format. With no filters set, no filters key is written.
TEST_F(Settings, DefaultTextHasTheKeysInOrder) {
  EXPECT_EQ(g.GridSettings(),
            R"({"sortcolumn":-1,"sortdirection":0,"last_fixed_colunm_pos":-1,"columns":[)"
            R"({"propertyname":"id","text":"id","position":0,"width":100,"visible":true,"chartsettings":""},)"
            R"({"propertyname":"name","text":"name","position":1,"width":100,"visible":true,"chartsettings":""},)"
            R"({"propertyname":"status","text":"status","position":2,"width":100,"visible":true,"chartsettings":""}]})");
  for (const auto& c : g.Columns()) EXPECT_TRUE(c.IsDefaultColumn);
}

TEST_F(Settings, RoundTripRestoresLayoutSortAndFilters) {
  g.SetColumnPosition(2, 0);
  g.SetColumnWidth(1, 250);
  g.Columns()[0].Visible = false;
  g.Columns()[0].Text = "Ident é";
  g.Columns()[1].ChartSettings = R"({"kind":"pie"})";
  g.SortBy(2, 1);
  g.FilterOptions.Filters = {{"status", "A"}};
  AddMRUFilter("name", "x*");
  std::string text = g.GridSettings();
  EXPECT_EQ(text.find("\xC3\xA9"), std::string::npos);  // non-ASCII escaped
  EXPECT_NE(text.find("\\u00e9"), std::string::npos);

  TSOGridState h;
  for (const char* p : {"id", "name", "status"}) h.AddColumn(p);
  h.SetData(g.Data());
  // Emptied after the text was taken, so the value found at the end can only have come from the
  // loaded settings.
  ReplaceMRUFilters({});
  h.SetGridSettings(text);
  EXPECT_EQ(h.GridSettings(), text.substr(0, text.size()).replace(text.find("Ident \\u00e9"), 12, "id"))
      << "an existing column keeps its own caption";
  EXPECT_EQ(h.ColumnsInDisplayOrder(), (std::vector<int>{2, 0, 1}));
  // The loaded filter status = A hides the second of the two rows.
  EXPECT_EQ(h.VisibleCount(), 1);
  EXPECT_EQ(GetMRUValues("name"), std::vector<std::string>{"x*"});
}

TEST_F(Settings, SavedPositionsApplyInAscendingOrder) {
  g.AddColumn("extra");
  for (auto order : std::vector<std::vector<int>>{{3, 1, 0, 2}, {1, 2, 3, 0}, {0, 3, 2, 1}}) {
    // Filling positions from 0 upwards keeps earlier placements: a column not yet placed sits at p
    // or later, so moving it to p shifts only columns behind it.
    for (size_t p = 0; p < order.size(); ++p) g.SetColumnPosition(order[p], int(p));
    ASSERT_EQ(g.ColumnsInDisplayOrder(), order);
    std::string text = g.GridSettings();
    g.SetColumnPosition(0, 3);
    g.SetGridSettings(text);
    EXPECT_EQ(g.ColumnsInDisplayOrder(), order);
  }
}

// One number stands for the fixed columns: 1 fixes the columns at positions 0 and 1, and -1 fixes
// none.
TEST_F(Settings, FixedColumns) {
  g.Columns()[0].Fixed = true;
  g.Columns()[1].Fixed = true;
  Json s = g.SaveSettings();
  EXPECT_EQ(s["last_fixed_colunm_pos"], 1);
  TSOGridState h;
  for (const char* p : {"id", "name", "status"}) h.AddColumn(p);
  h.LoadSettings(s);
  EXPECT_TRUE(h.Columns()[0].Fixed && h.Columns()[1].Fixed);
  EXPECT_FALSE(h.Columns()[2].Fixed);
  s["last_fixed_colunm_pos"] = -1;
  TSOGridState k;
  k.AddColumn("id");
  k.LoadSettings(s);
  EXPECT_FALSE(k.Columns()[0].Fixed);
}

TEST_F(Settings, FiltersKeyOnlyWhenPresent) {
  g.FilterOptions.Filters = {{"status", "A"}};
  g.ApplyFilters();
  g.SetGridSettings(R"({"columns":[]})");
  EXPECT_EQ(g.FilterOptions.Filters.size(), 1u);  // absent: the current filters stay
  EXPECT_EQ(g.VisibleCount(), 1);
  // A list that is present but empty does replace the current filters, so both rows show again.
  g.SetGridSettings(R"({"filters":[]})");
  EXPECT_TRUE(g.FilterOptions.Filters.empty());
  EXPECT_EQ(g.VisibleCount(), 2);
}

TEST_F(Settings, UnknownColumnIsAddedAndDefaultsRestoreKeepsIt) {
  g.SetGridSettings(R"({"columns":[{"propertyname":"new","text":"New col"}]})");
  ASSERT_EQ(g.Columns().size(), 4u);
  EXPECT_EQ(g.Columns()[3].Text, "New col");
  EXPECT_EQ(g.Columns()[3].Width, 100);
  EXPECT_FALSE(g.Columns()[3].IsDefaultColumn);
  g.SetColumnWidth(0, 300);
  g.RestoreDefaultColumns();
  EXPECT_EQ(g.Columns().size(), 4u);
  EXPECT_EQ(g.Columns()[0].Width, 100);
}

TEST_F(Settings, HostileValuesAreClampedOrIgnored) {
  std::string before = g.GridSettings();
  for (const char* bad : {"not json", "[1,2]", "12", "", "{\"columns\":5}"}) {
    g.SetGridSettings(bad);
    EXPECT_EQ(g.GridSettings(), before) << bad;
  }
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  g.SetGridSettings("{\"columns\":" + deep + "}");
  EXPECT_EQ(g.GridSettings(), before);

  // Entries are handled one by one, so the stray 7 does not stop the rest. Width -5 rises to 10,
  // 1e12 drops to 10000 and the text "120" is read as a number. Position 99 becomes 2, the last of
  // three, and "yes" does not count as true while "TRUE" does.
  g.SetGridSettings(R"({"sortcolumn":"x","columns":[7,{"propertyname":"id","width":-5,"visible":"yes"},
    {"propertyname":"name","width":1e12,"position":99},{"propertyname":"status","width":"120","visible":"TRUE"}]})");
  EXPECT_EQ(g.Columns()[0].Width, 10);
  EXPECT_FALSE(g.Columns()[0].Visible);
  EXPECT_EQ(g.Columns()[1].Width, 10000);
  EXPECT_EQ(g.Columns()[1].Position, 2);
  EXPECT_EQ(g.Columns()[2].Width, 120);
  EXPECT_TRUE(g.Columns()[2].Visible);
  g.SetGridSettings(R"({"sortcolumn":42,"sortdirection":1})");
  EXPECT_EQ(g.SortColumn(), -1);
}

// Fractions are cut towards zero (-3.9 gives -3) and numbers beyond the int range stop at its
// ends. Text follows different rules for each type: "42" is 42 but false, while "True" is 0 but
// true.
TEST(SettingConversions, NeverThrow) {
  struct Case {
    const char* json;
    int asInt;
    bool asBool;
  } cases[] = {
      {"3.9", 3, true},   {"-3.9", -3, true},    {"1e12", 2147483647, true}, {"-1e12", -2147483647 - 1, true},
      {"true", 1, true},  {"false", 0, false},   {R"("42")", 42, false},     {R"("-7")", -7, false},
      {R"("x")", 0, false}, {R"("True")", 0, true}, {"null", 0, false},      {"[1]", 0, false},
      {"0", 0, false},    {"18446744073709551615", 2147483647, true}, {R"("99999999999")", 2147483647, false},
  };
  for (const auto& c : cases) {
    Json v = Json::parse(c.json);
    EXPECT_EQ(SOSettingInt(&v), c.asInt) << c.json;
    EXPECT_EQ(SOSettingBool(&v), c.asBool) << c.json;
  }
  // With no value at all, the caller's default is returned.
  EXPECT_EQ(SOSettingInt(nullptr, -1), -1);
}

}  // namespace
}  // namespace zarn
