// The chart's slices and settings, and the chart form driven through the grid.
#include "gridwidget/chart_source.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QtCharts/QChart>
#include <QtCharts/QPieSeries>
#include <QtCharts/QPieSlice>

#include "gridwidget/ugridchart.h"
#include "tests/gridwidget/grid_fakes.h"

namespace zarn {
namespace {

// Flattens slices to text such as "A=2 B=1", so one string comparison checks labels, values and
// order; %g drops trailing zeros.
std::string Slices(const std::vector<TSOChartSlice>& slices) {
  std::string out;
  for (const auto& s : slices) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", s.Y);
    out += (out.empty() ? "" : " ") + s.Label + "=" + buf;
  }
  return out;
}

// One row of the table below. In flags, the first value is the column to sum (-1 counts rows), the
// second switches on the most-used limit, and the third is how many labels that limit keeps.
struct ChartCase {
  const char* name;
  const char* rows;
  TJynChartFillSourceFlags flags;
  bool caseInsensitive;
  std::vector<int> selected;
  const char* slices;
};

TEST(ChartSource, Slices) {
  // Holds A three times, B twice and C once. Keeping one label therefore leaves 2 + 1 = 3 for
  // Others, and keeping two leaves 1.
  const char* abc = R"([{"l":"A"},{"l":"B"},{"l":"A"},{"l":"C"},{"l":"B"},{"l":"A"}])";
  // With the limit off, slices stay in first-seen order even when a later one is larger. In the
  // values case A is 2.5 plus 1 for its 0, B is 4 plus 1 for the missing value, and the unreadable
  // "x" gives C its 1.
  const ChartCase cases[] = {
      {"count, first seen", R"([{"l":"A"},{"l":"A"},{"l":"B"}])", {-1, false, 10}, false, {}, "A=2 B=1"},
      {"top 1: Others sums the rest", abc, {-1, true, 1}, false, {}, "A=3 Others=3"},
      {"top 2", abc, {-1, true, 2}, false, {}, "A=3 B=2 Others=1"},
      {"top beyond the labels", abc, {-1, true, 10}, false, {}, "A=3 B=2 C=1"},
      {"values column, 0 and missing count 1",
       R"([{"l":"A","v":2.5},{"l":"B","v":"4"},{"l":"A","v":0},{"l":"B"},{"l":"C","v":"x"}])",
       {1, false, 10}, false, {}, "A=3.5 B=5 C=1"},
      {"equal sums keep first-seen order", R"([{"l":"z"},{"l":"y"},{"l":"x"}])", {-1, true, 2}, false, {},
       "z=1 y=1 Others=1"},
      {"case folded", R"([{"l":"Done"},{"l":"DONE"},{"l":"x"}])", {-1, false, 10}, true, {}, "Done=2 x=1"},
      {"case kept", R"([{"l":"Done"},{"l":"DONE"}])", {-1, false, 10}, false, {}, "Done=1 DONE=1"},
      {"two selected rows only", abc, {-1, false, 10}, false, {1, 3}, "B=1 C=1"},
      {"one selected row means all", abc, {-1, false, 10}, false, {1}, "A=3 B=2 C=1"},
  };
  for (const auto& c : cases) {
    TSOGridState state;
    state.AddColumn("l");
    state.AddColumn("v");
    state.MultiSelect = true;
    state.FilterOptions.CaseInsensitive = c.caseInsensitive;
    state.SetData(std::make_shared<Json>(Json::parse(c.rows)));
    // Starts from no selection, so only the rows listed in the case are selected. Two or more
    // restrict the chart to those rows; a single one does not.
    state.ClearSelection();
    for (int n : c.selected) state.SetSelected(n, true);
    TSOChartFill fill;
    fill.State = &state;
    fill.ChartColumn = 0;
    fill.Text = [&](int node, int column) { return state.CellText(node, column); };
    // A fixed value will do, since colours are not compared here.
    fill.Random = [] { return 200; };
    EXPECT_EQ(Slices(SOFillChartSource(fill, c.flags)), c.slices) << c.name;
  }
}

TEST(ChartSource, LabelsColoursAndHook) {
  TSOGridState state;
  state.AddColumn("l");
  // Ten characters over the limit: the label is expected to keep 30 and end in three dots.
  std::string forty(40, 'x');
  state.SetData(std::make_shared<Json>(Json::array({Json{{"l", forty}}, Json{{"l", "é<b>"}}})));
  TSOChartFill fill;
  fill.State = &state;
  fill.ChartColumn = 0;
  fill.Text = [&](int node, int column) { return state.CellText(node, column); };
  int calls = 0;
  // The first draw is 255 and later ones 100, which shows which byte each draw lands in: 255 less
  // 15 percent is 217 (D9), 100 becomes 85 (55).
  fill.Random = [&] { return ++calls == 1 ? 255 : 100; };
  // The hook gets y and the label by reference before the slice is added; the 7 it writes replaces
  // the row count of 1.
  fill.BeforeAdding = [](double&, double& y, std::string& label, uint32_t&) {
    if (label.starts_with("é")) y = 7;
  };
  auto slices = SOFillChartSource(fill, {-1, false, 10});
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_EQ(slices[0].Label, std::string(30, 'x') + "...");
  EXPECT_EQ(slices[0].Color, 0xD95555u);  // 255 and 100 less 15 percent
  EXPECT_EQ(slices[1].Y, 7);
  // Leading blanks do not count as words, and a limit above the number of words leaves the text
  // whole.
  EXPECT_EQ(SOLabelWords("  one two  three four ", 2), "one two");
  EXPECT_EQ(SOLabelWords("one", 5), "one");
}

TEST(ChartSource, Numbers) {
  struct Case {
    const char* json;
    // A text counts only if all of it is a finite number: a leading blank, trailing letters or an
    // overflow give 0. So do booleans, null, arrays and a null pointer.
    double value;
  } cases[] = {{"3", 3}, {"2.5", 2.5}, {"\"12\"", 12}, {"\"-1.5e2\"", -150}, {"\" 3\"", 0},
               {"\"12abc\"", 0}, {"\"1e999\"", 0}, {"true", 0}, {"null", 0}, {"[1]", 0}};
  for (const auto& c : cases) {
    Json v = Json::parse(c.json);
    EXPECT_EQ(SOChartNumber(&v), c.value) << c.json;
  }
  EXPECT_EQ(SOChartNumber(nullptr), 0);
}

TEST(ChartSource, SettingsText) {
  TSOChartSettings s;
  s.Top = 10;
  s.Left = 20;
  s.Height = 300;
  s.Width = 400;
  s.Title = "T \"q\"";
  s.ItemIndex = 2;
  s.MostUsedEnabled = false;
  s.MostUsedCount = 3;
  std::string text = SOSaveChartSettings(s);
  // The exact text is compared, so key order and the escaping of the quotes in the title are part
  // of what is fixed here.
  EXPECT_EQ(text, R"({"form":{"top":10,"left":20,"height":300,"width":400},"title":"T \"q\"",)"
                  R"("valuescombo":{"itemindex":2},"mostusedvalues":{"enabled":false,"count":3}})");
  TSOChartSettings back;
  ASSERT_TRUE(SOLoadChartSettings(text, back));
  // Saving the loaded copy again must give the same text, which covers every saved field at once.
  EXPECT_EQ(SOSaveChartSettings(back), text);
  TSOChartSettings partial = back;
  // Absent keys are not all treated alike: the item index falls back to -1, while the form's width
  // keeps the 400 it had.
  ASSERT_TRUE(SOLoadChartSettings(R"({"title":"x"})", partial));
  EXPECT_EQ(partial.Title, "x");
  EXPECT_EQ(partial.ItemIndex, -1);
  EXPECT_EQ(partial.Width, 400);
  TSOChartSettings bad = back;
  EXPECT_FALSE(SOLoadChartSettings("{nope", bad));
  // Nesting 5000 deep must be refused as an ordinary failure, just like broken text. After both
  // failures the target still saves to the original text, so a failed load changes nothing.
  EXPECT_FALSE(SOLoadChartSettings(std::string(5000, '[') + std::string(5000, ']'), bad));
  EXPECT_EQ(SOSaveChartSettings(bad), text);
}

// ---- The form through the grid ---------------------------------------------------------------------

class ChartForm : public ::testing::Test {
 protected:
  // The rows give A big one a count of 2 and an n sum of 1 + 1 = 2, B a count of 1 and a sum of 5,
  // and C 1 for both. The expected strings of the form tests follow from these.
  void SetUp() override {
    SOTestApp();
    grid.SetUI(&ui);
    grid.PopupMenuOptions.AllowChart = true;
    for (const char* p : {"letter", "n"}) grid.AddColumn(p);
    grid.State().Columns()[0].Text = "Letter";
    grid.FinishDesign();
    grid.SetData(std::make_shared<Json>(Json::parse(
        R"([{"letter":"A big one","n":1},{"letter":"B","n":5},{"letter":"A big one","n":1},{"letter":"C","n":1}])")));
    grid.State().FocusedColumn = 0;
    grid.ChartRandom = [] { return 10; };
  }
  // Opens the chart; step runs inside it on the shown form.
  void Open(const std::function<void(TVisGridChartForm&)>& step) {
    // Runs in place of a modal loop: the form is shown and its events handled before step looks at
    // it. The cast throws if another dialog is opened. The lambda holds step by reference, so it
    // is good only during this call; the next Open() replaces it.
    ui.onDialog = [&](QDialog& d) {
      auto& form = dynamic_cast<TVisGridChartForm&>(d);
      form.show();
      QApplication::processEvents();
      step(form);
      return int(QDialog::Rejected);
    };
    grid.DoShowChart();
  }
  // Pairs labels and slices by index, so the form must keep both in the same order. The labels are
  // those after the word limit, and values are cut to whole numbers.
  static std::string Shown(TVisGridChartForm& form) {
    std::string out;
    auto labels = form.ShownLabels();
    for (size_t i = 0; i < labels.size(); ++i) out += (i ? " " : "") + labels[i] + "=" + std::to_string(int(form.Slices()[i].Y));
    return out;
  }
  QApplication& app = SOTestApp();  // before any widget
  RecordingUI ui;
  TSOGrid grid;
};

TEST_F(ChartForm, FillsTitlesAndDrawsEscapedLabels) {
  // With one label kept, A big one has 2 and Others gets 1 + 1 = 2, hence the 50.00% in the drawn
  // label.
  grid.ChartOptions.MostUsedValues.Count = 1;
  grid.State().Columns()[0].Text = "<i>L</i>";
  Open([&](TVisGridChartForm& form) {
    EXPECT_EQ(form.TopMostUsedEdit->value(), 1);
    EXPECT_EQ(Shown(form), "A big one=2 Others=2");
    // ChartTitle() gives the caption as it is, while the title handed to the chart must be
    // escaped, because Qt would render the markup in it.
    EXPECT_EQ(form.ChartTitle(), "Chart per <i>L</i>");
    ASSERT_EQ(form.PieSeries->count(), 2);
    EXPECT_TRUE(form.PieSeries->slices()[0]->label().startsWith("<b>A big one</b> 2 (50.00%)"));
    EXPECT_TRUE(form.PieChart->title().contains("&lt;i&gt;"));
    EXPECT_EQ(form.PieSeries->slices()[0]->borderWidth(), 3);
    form.ToggleExplode(0);
    EXPECT_TRUE(form.PieSeries->slices()[0]->isExploded());
    EXPECT_DOUBLE_EQ(form.PieSeries->slices()[0]->explodeDistanceFactor(), 0.2);
    form.ToggleExplode(0);
    EXPECT_FALSE(form.PieSeries->slices()[0]->isExploded());
  });
}

// "3D" enables its four controls and draws the depth: a copy of the slices
// behind the pie, shifted down by the depth, shaded by the brightness delta.
TEST_F(ChartForm, ThreeDimensionsDrawTheDepth) {
  Open([&](TVisGridChartForm& form) {
    std::vector<QWidget*> controls = {form.seDepth, form.seDepthBrightnessDelta, form.seViewAngle,
                                      form.cmbOrientation};
    // Checked before the box is ticked, so the later enabled state is known to come from Cb3D.
    for (QWidget* w : controls) EXPECT_FALSE(w->isEnabled());
    EXPECT_EQ(form.DepthSeries->count(), 0);
    form.Cb3D->setChecked(true);
    for (QWidget* w : controls) EXPECT_TRUE(w->isEnabled());
    ASSERT_EQ(form.DepthSeries->count(), form.PieSeries->count());
    QColor front = form.PieSeries->slices()[0]->color(), side = form.DepthSeries->slices()[0]->color();
    // The side is the front's red less 32, held at 0 when the front is darker than that.
    EXPECT_EQ(side.red(), std::max(0, front.red() - 32));
    form.seViewAngle->setValue(0);
    EXPECT_DOUBLE_EQ(form.DepthOffset().y(), 20);  // the default depth, seen from the side
    EXPECT_DOUBLE_EQ(form.DepthOffset().x(), 0);
    // Qt measures this position from 0 at the top to 1 at the bottom, so a larger value puts the
    // depth lower.
    EXPECT_GT(form.DepthSeries->verticalPosition(), form.PieSeries->verticalPosition());
    // The other orientation turns the same 20 from downward to sideways.
    form.cmbOrientation->setCurrentIndex(1);
    EXPECT_DOUBLE_EQ(form.DepthOffset().x(), 20);
    form.seDepth->setValue(0);
    EXPECT_EQ(form.DepthSeries->count(), 0);
    // A depth of 0 had emptied the series by itself. Giving it depth again first makes the
    // unticked box the only reason for the empty series that follows.
    form.seDepth->setValue(40);
    form.Cb3D->setChecked(false);
    EXPECT_EQ(form.DepthSeries->count(), 0);
    for (QWidget* w : controls) EXPECT_FALSE(w->isEnabled());
  });
}

TEST_F(ChartForm, WordLimitFollowsEveryFill) {
  Open([&](TVisGridChartForm& form) {
    // Shortens only the shown label; the slice keeps its sum.
    form.seWords->setValue(1);
    EXPECT_EQ(Shown(form), "A=2 B=1 C=1");
    // Summing n instead of counting rows puts B first with 5, and the word limit still cuts the
    // freshly filled labels.
    form.PieValuesCombo->setCurrentIndex(2);  // n
    EXPECT_EQ(Shown(form), "B=5 A=2 C=1");
    // Others now takes A's 2 and C's 1.
    form.TopMostUsedEdit->setValue(1);
    EXPECT_EQ(Shown(form), "B=5 Others=3");
    // Relabelling from the first fill would bring back A big one=2 B=1 C=1, so the unchanged text
    // proves the current slices are used.
    form.seWords->setValue(3);  // the newest fill, not the first one
    EXPECT_EQ(Shown(form), "B=5 Others=3");
    form.TopMostUsedEdit->setValue(5);
    EXPECT_EQ(Shown(form), "B=5 A big one=2 C=1");
  });
}

TEST_F(ChartForm, TitleAndSettingsSurviveReopening) {
  std::vector<std::string> changes;
  grid.OnChartChange = [&](const TSOGridColumn& c, const TJynChartChangeFlags& f) {
    changes.push_back(c.PropertyName + ":" + f.Title);
  };
  Open([&](TVisGridChartForm& form) {
    // A typed title wins over the default one, and clearing the field brings the default back.
    form.PieTitleEdit->setText("Mine");
    EXPECT_EQ(form.ChartTitle(), "Mine");
    form.PieTitleEdit->clear();
    EXPECT_EQ(form.ChartTitle(), "Chart per Letter");
    form.PieTitleEdit->setText("Kept");
    form.PieValuesCombo->setCurrentIndex(2);
    form.TopMostUsedEdit->setValue(2);
    // Off the screen on purpose: the last opening checks that a saved position like this is
    // brought back into view.
    form.move(-5000, -5000);
  });
  // This form opens with the settings kept from the first one, yet restoring gives an empty title,
  // item 0 and a count of 10, so the starting point is taken before saved settings are applied.
  // The values are then set again for the third opening.
  Open([&](TVisGridChartForm& form) {
    form.PieRestoreAction->trigger();  // the settings the form was created with
    EXPECT_EQ(form.PieTitleEdit->text(), "");
    EXPECT_EQ(form.PieValuesCombo->currentIndex(), 0);
    EXPECT_EQ(form.TopMostUsedEdit->value(), 10);
    EXPECT_EQ(form.ChartTitle(), "Chart per Letter");
    form.PieTitleEdit->setText("Kept");
    form.PieValuesCombo->setCurrentIndex(2);
    form.TopMostUsedEdit->setValue(2);
    form.move(-5000, -5000);
  });
  EXPECT_FALSE(changes.empty());
  // The settings live as JSON text in the column and are written although the dialog ends as
  // Rejected.
  Json saved = Json::parse(grid.State().Columns()[0].ChartSettings);
  EXPECT_EQ(saved["title"], "Kept");
  EXPECT_EQ(saved["valuescombo"]["itemindex"], 2);
  Open([&](TVisGridChartForm& form) {
    EXPECT_EQ(form.PieTitleEdit->text(), "Kept");
    EXPECT_EQ(form.PieValuesCombo->currentIndex(), 2);
    EXPECT_EQ(form.TopMostUsedEdit->value(), 2);
    // Sums of n with two labels kept: C's 1 is what remains for Others.
    EXPECT_EQ(Shown(form), "B=5 A big one=2 Others=1");
    QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    QRect g = form.geometry();
    EXPECT_TRUE(screen.contains(g)) << g.x() << "," << g.y() << " " << g.width() << "x" << g.height() << " in "
                                    << screen.width() << "x" << screen.height();
  });
  // Values out of range must not break the form: item 99 selects nothing, so rows are counted
  // again, and a count of 500 is held at 20.
  grid.State().Columns()[0].ChartSettings =
      R"({"valuescombo":{"itemindex":99},"mostusedvalues":{"count":500}})";
  Open([&](TVisGridChartForm& form) {
    EXPECT_EQ(form.PieValuesCombo->currentIndex(), -1);
    EXPECT_EQ(form.TopMostUsedEdit->value(), 20);
    EXPECT_EQ(Shown(form), "A big one=2 B=1 C=1");
  });
}

TEST_F(ChartForm, NoChartWithoutAnAllowedFocusedColumn) {
  grid.State().Columns()[0].AllowChart = false;
  grid.DoShowChart();
  // Allowed again before the focus is removed, so each call is stopped by one condition alone. The
  // menu option itself is on from SetUp.
  grid.State().Columns()[0].AllowChart = true;
  grid.State().FocusedColumn = -1;
  grid.DoShowChart();
  EXPECT_EQ(ui.dialogs, 0);
}

}  // namespace
}  // namespace zarn
