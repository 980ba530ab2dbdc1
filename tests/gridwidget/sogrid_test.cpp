/*
 * Loads JSON rows into a real TSOGrid and checks what comes out through the Qt model, header,
 * selection, clipboard and painted pixels. The fixture builds a fresh three-column grid per test
 * and wires it to a recording UI and a count label, so messages and totals can be read back. The
 * usual path is SetData, an action on the grid or its header, then a read through Cell, Column or
 * SelectedViewRows, whose row numbers are view rows after sorting and filtering. The clipboard is
 * shared by the whole process, so a test that reads it first puts its own content there.
 */
#include "gridwidget/sogrid.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QLabel>
#include <QMimeData>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPixmap>
#include <QTabWidget>
#include <QTest>
#include <QVBoxLayout>

#include "gridwidget/qt_adapters.h"

// Fontconfig keeps a cache for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

#include "tests/gridwidget/grid_fakes.h"

namespace zarn {
namespace {

QApplication& App() { return SOTestApp(); }


std::shared_ptr<Json> Rows(const char* text) { return std::make_shared<Json>(Json::parse(text)); }

// The rows are out of id order, and with 10, 9 and 9.5 in n, sorting as numbers and sorting as
// text give different results.
const char* kRows = R"([{"id":3,"name":"c","n":10},{"id":1,"name":"a","n":9},{"id":2,"name":"b","n":9.5}])";

class SOGridTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    ReplaceMRUFilters({});
    // Widgets need the application object first, hence pointers filled here after App(). labelPtr
    // is declared before grid, so the label outlives the grid that updates it.
    labelPtr = std::make_unique<QLabel>();
    grid = std::make_unique<TSOGrid>();
    grid->SetUI(&ui);
    grid->SetMultiSelect(true);
    for (const char* p : {"id", "name", "n"}) grid->AddColumn(p);
    grid->FinishDesign();
    grid->resize(600, 300);
    grid->SetSelectedAndTotalLabel(labelPtr.get());
  }
  QString Cell(int row, int col) { return grid->model()->index(row, col).data().toString(); }
  QStringList Column(int col) {
    QStringList out;
    for (int r = 0; r < grid->model()->rowCount(); ++r) out << Cell(r, col);
    return out;
  }
  std::vector<int> SelectedViewRows() {
    std::vector<int> rows;
    // selectedRows reports just the rows with every column selected, in no promised order, hence
    // the sort.
    for (const auto& i : grid->selectionModel()->selectedRows()) rows.push_back(i.row());
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  RecordingUI ui;
  std::unique_ptr<QLabel> labelPtr;
  QLabel& label() { return *labelPtr; }
  std::unique_ptr<TSOGrid> grid;
};

TEST_F(SOGridTest, LoadShowsRowsAndHeader) {
  grid->SetData(Rows(kRows));
  ASSERT_EQ(grid->model()->rowCount(), 3);
  EXPECT_EQ(grid->model()->columnCount(), 3);
  EXPECT_EQ(Column(1), (QStringList{"c", "a", "b"}));
  EXPECT_EQ(grid->model()->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), "name");
  EXPECT_EQ(grid->verticalHeader()->defaultSectionSize(), 18);
}

TEST_F(SOGridTest, HeaderClickSortsThenFlips) {
  grid->SetData(Rows(kRows));
  QHeaderView* header = grid->horizontalHeader();
  grid->show();
  QPoint at(header->sectionViewportPosition(2) + 5, header->height() / 2);
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
  // Numeric order. As text, "10" would come before "9".
  EXPECT_EQ(Column(2), (QStringList{"9", "9.5", "10"}));
  EXPECT_EQ(header->sortIndicatorSection(), 2);
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
  EXPECT_EQ(Column(2), (QStringList{"10", "9.5", "9"}));
  EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
}

TEST_F(SOGridTest, FilterHidesRowsAndMarksTheHeaderOnly) {
  grid->SetData(Rows(kRows));
  grid->FilterOptions().Filters = {{"name", "a"}, {"name", "c"}};
  grid->ApplyFilters();
  // Two filters on one column are alternatives: rows named a or c stay, in data order, and b goes.
  EXPECT_EQ(Column(0), (QStringList{"3", "1"}));
  // The arrow is added when the header text is asked for. The column's own Text stays "name".
  EXPECT_EQ(grid->model()->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), "name \u2193");
  EXPECT_EQ(grid->State().Columns()[1].Text, "name");
  grid->ClearFilters();
  EXPECT_EQ(grid->model()->rowCount(), 3);
  EXPECT_EQ(grid->model()->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), "name");
}

TEST_F(SOGridTest, SelectionKeptByKeyAcrossAFreshEqualArray) {
  grid->SetKeyFieldsNames("id");
  grid->SetData(Rows(kRows));
  grid->SortBy(0, 0);  // view: 1, 2, 3
  auto* sm = grid->selectionModel();
  // Selects view rows 1 and 2, which hold ids 2 and 3 after the sort. The next call moves the
  // current cell with NoUpdate so that this selection stays.
  sm->select(QItemSelection(grid->model()->index(1, 0), grid->model()->index(2, 2)),
             QItemSelectionModel::ClearAndSelect);
  sm->setCurrentIndex(grid->model()->index(2, 1), QItemSelectionModel::NoUpdate);
  EXPECT_EQ(label().text(), "Selected / Total : 2 / 3");
  // None of the old row objects is in the new array, so only the key can link old and new. The
  // sort is applied again, ids 2 and 3 are back at view rows 1 and 2, and the current row is still
  // id 3.
  grid->SetData(Rows(R"([{"id":2,"name":"b"},{"id":3,"name":"c"},{"id":1,"name":"a"},{"id":4}])"));
  EXPECT_EQ(Column(0), (QStringList{"1", "2", "3", "4"}));
  EXPECT_EQ(SelectedViewRows(), (std::vector<int>{1, 2}));
  EXPECT_EQ(grid->currentIndex().row(), 2);
  EXPECT_EQ((*grid->FocusedRow())["id"], 3);
  EXPECT_EQ(label().text(), "Selected / Total : 2 / 4");
  grid->State().ClearSelection();
  EXPECT_EQ(label().text(), "Total : 4 elements");
  EXPECT_TRUE(SelectedViewRows().empty());
}

TEST_F(SOGridTest, HeaderChangesReachTheSettings) {
  grid->SetData(Rows(kRows));
  QHeaderView* header = grid->horizontalHeader();
  // Moves n to the front on screen. In the settings the columns keep their own order and only
  // position changes, so n is still columns[2], now with position 0.
  header->moveSection(2, 0);
  header->resizeSection(1, 222);
  std::string text = grid->GridSettings();
  Json s = Json::parse(text);
  EXPECT_EQ(s["columns"][2]["position"], 0);
  EXPECT_EQ(s["columns"][1]["width"], 222);
  TSOGrid other;
  for (const char* p : {"id", "name", "n"}) other.AddColumn(p);
  other.SetGridSettings(text);
  EXPECT_EQ(other.horizontalHeader()->visualIndex(2), 0);
  EXPECT_EQ(other.horizontalHeader()->sectionSize(1), 222);
  EXPECT_EQ(other.GridSettings(), text);
  other.SetGridSettings(R"({"columns":[{"propertyname":"id","visible":false,"width":-5}]})");
  EXPECT_TRUE(other.horizontalHeader()->isSectionHidden(0));
  EXPECT_EQ(Json::parse(other.GridSettings())["columns"][0]["width"], 10);
}

TEST_F(SOGridTest, ClipboardRoundTripBothFormats) {
  TSOQtClipboard cb;
  Json rows = Json::parse(R"([{"a":1,"b":"x;\"y\" z"},{"a":2,"b":"é"}])");
  WriteClipboardJson(cb, rows, "a;b\n1;\"x;\"\"y\"\" z\"\n2;é\n");
  EXPECT_TRUE(QGuiApplication::clipboard()->mimeData()->hasFormat("application/json"));
  EXPECT_EQ(SODump(ReadClipboardAsJson(cb, &ui)), SODump(rows));
  // setText replaces the whole clipboard, JSON format included, so this read has to go through the
  // CSV text. There a quoted field may hold the separator, and a doubled quote stands for one.
  QGuiApplication::clipboard()->setText(QString::fromUtf8("a;b\n1;\"x;\"\"y\"\" z\"\n2;é\n"));
  EXPECT_EQ(SODump(ReadClipboardAsJson(cb, &ui)), SODump(rows));

  grid->SetData(Rows("[]"));
  grid->OnBeforePaste = [](const Json& row) { return row["a"] != 2; };
  grid->DoPaste();
  EXPECT_EQ(SODump(*grid->Data()), R"([{"a":1,"b":"x;\"y\" z"}])");
}

TEST_F(SOGridTest, BadClipboardShowsTheMessageAndKeepsTheData) {
  auto data = Rows("[]");
  grid->SetData(data);
  auto* mime = new QMimeData;
  // 100000 nested arrays are well-formed JSON, but far too deep for a parser that recurses. The
  // paste has to end in the message and not in a stack overflow.
  mime->setData("application/json", QByteArray(100000, '[') + QByteArray(100000, ']'));
  QGuiApplication::clipboard()->setMimeData(mime);
  grid->DoPaste();
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0], "Invalid clipboard format. Expect JSON text");
  EXPECT_TRUE(grid->Data()->empty());
}

TEST_F(SOGridTest, ExceptionsInHooksAreShownNotThrown) {
  grid->SetData(Rows(kRows));
  grid->OnGetText = [](const Json*, const Json*, int, std::string&) { throw EZarnException("boom"); };
  // The hook throws inside the model's data call. Qt code does not expect exceptions to pass
  // through it, so the grid returns an invalid value and sends the text to the UI.
  EXPECT_FALSE(grid->model()->index(0, 0).data().isValid());
  EXPECT_EQ(ui.messages.at(0), "boom");
  grid->OnGetText = [](const Json*, const Json* cell, int, std::string& text) { text = cell ? "<" + text + ">" : "-"; };
  EXPECT_EQ(Cell(0, 1), "<c>");
  grid->DoReservedAction();
  EXPECT_EQ(ui.messages.back(), "Not implemented");
}

TEST_F(SOGridTest, ShrunkArrayReadsUninitialized) {
  auto data = Rows(kRows);
  grid->SetData(data);
  // Removes two rows without telling the grid. The model still counts three, so row 2 can be asked
  // for and yields the placeholder until NotifyChange brings the count to 1.
  data->erase(data->begin() + 1, data->end());
  EXPECT_EQ(Cell(2, 0), "uninitialized");
  grid->NotifyChange(0);
  EXPECT_EQ(grid->model()->rowCount(), 1);
}

TEST_F(SOGridTest, PaintsWithZebra) {
  grid->ZebraPaint = true;
  grid->SetData(Rows(kRows));
  grid->show();
  QImage img = grid->grab().toImage();
  ASSERT_FALSE(img.isNull());
  int x = grid->columnViewportPosition(2) + grid->columnWidth(2) - 4;
  // rowViewportPosition starts at the viewport, while the grabbed image includes header and frame,
  // so both are added. The 9 is half the default row height of 18, which hits the middle of the
  // row.
  int y0 = grid->horizontalHeader()->height() + grid->rowViewportPosition(2) + 9;
  int y1 = grid->horizontalHeader()->height() + grid->rowViewportPosition(1) + 9;
  QColor even = img.pixelColor(x + grid->frameWidth(), y0 + grid->frameWidth());
  QColor odd = img.pixelColor(x + grid->frameWidth(), y1 + grid->frameWidth());
  EXPECT_NE(even, odd);
}

TEST_F(SOGridTest, CellDataWithDefaultAndImagesFromTheHook) {
  grid->SetData(Rows(kRows));
  EXPECT_EQ(grid->GetCellData(0, "name"), "c");
  EXPECT_TRUE(grid->GetCellData(0, "missing").is_null());
  EXPECT_EQ(grid->GetCellData(0, "missing", "none"), "none");
  EXPECT_EQ(grid->GetCellData(99, "name", 7), 7);
  EXPECT_EQ(grid->GetCellData(0, "n.x", "d"), "d");  // an exact name, never a path

  QPixmap red(32, 32);  // scaled down into the row's height
  red.fill(Qt::red);
  grid->Images = {QIcon(), QIcon(red)};
  std::vector<std::pair<std::string, int>> asked;
  grid->OnGetImageIndex = [&](const Json* row, int column, int& index) {
    asked.emplace_back(row ? (*row)["name"].get<std::string>() : "", column);
    // -1 comes in and means no image. Only 0 and 1 exist in Images, so 5 for column 2 also gives
    // none.
    EXPECT_EQ(index, -1);
    if (row && (*row)["id"] == 1 && column == 1) index = 1;
    if (column == 2) index = 5;  // no such image: none
  };
  EXPECT_FALSE(grid->model()->index(1, 1).data(Qt::DecorationRole).isNull());
  EXPECT_TRUE(grid->model()->index(0, 1).data(Qt::DecorationRole).isNull());
  EXPECT_TRUE(grid->model()->index(1, 2).data(Qt::DecorationRole).isNull());
  EXPECT_EQ(asked.front(), (std::pair<std::string, int>{"a", 1}));
  grid->show();
  QImage img = grid->grab().toImage();
  QRect cell = grid->visualRect(grid->model()->index(1, 1));
  QColor icon = img.pixelColor(cell.left() + 8 + grid->frameWidth(),
                               cell.center().y() + grid->horizontalHeader()->height() + grid->frameWidth());
  EXPECT_EQ(icon, QColor(Qt::red));
}

// A row's repaint covers its own line only, also through the change notification.
TEST_F(SOGridTest, InvalidateRowRepaintsThatRowOnly) {
  struct PaintRecorder : QObject {
    QRegion painted;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) painted += static_cast<QPaintEvent*>(e)->region();
      return false;
    }
  } recorder;
  grid->SetData(Rows(kRows));
  grid->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(grid.get()));
  QApplication::processEvents();
  grid->viewport()->installEventFilter(&recorder);
  QRect line = grid->visualRect(grid->model()->index(1, 0));
  // -1 stands for a direct InvalidateRow call, 3 for the same request sent through NotifyChange.
  for (int kind : {-1, 3}) {
    recorder.painted = QRegion();
    if (kind < 0) grid->InvalidateRow(grid->GetNodeSOData(1));
    else grid->NotifyChange(3, grid->GetNodeSOData(1));
    QApplication::processEvents();
    ASSERT_FALSE(recorder.painted.isEmpty()) << kind;
    EXPECT_TRUE(recorder.painted.boundingRect().intersects(line)) << kind;
    EXPECT_FALSE(recorder.painted.boundingRect().intersects(grid->visualRect(grid->model()->index(0, 0)))) << kind;
    EXPECT_FALSE(recorder.painted.boundingRect().intersects(grid->visualRect(grid->model()->index(2, 0)))) << kind;
  }
  Json stranger = Json::object();
  recorder.painted = QRegion();
  // An object that is not one of the grid's own rows has no line to repaint, so nothing is
  // painted.
  grid->InvalidateRow(&stranger);
  QApplication::processEvents();
  EXPECT_TRUE(recorder.painted.isEmpty());
  grid->viewport()->removeEventFilter(&recorder);
}

// The find command and the editor give the grid focus even on a tab page not shown.
TEST(SOGridFocus, SetFocusSafeShowsTheTabPageFirst) {
  SOTestApp();
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* tabs = new QTabWidget(&window);
  layout->addWidget(tabs);
  auto* first = new QLineEdit;
  auto* page = new QWidget;
  auto* pageLayout = new QVBoxLayout(page);
  auto* grid = new TSOGrid;
  pageLayout->addWidget(grid);
  tabs->addTab(first, "one");
  tabs->addTab(page, "two");
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  ASSERT_EQ(tabs->currentIndex(), 0);
  SetFocusSafe(grid);
  QApplication::processEvents();
  EXPECT_EQ(tabs->currentIndex(), 1);
  EXPECT_TRUE(grid->hasFocus());
  tabs->setCurrentIndex(0);
  // Back on page one with the grid disabled: the tab must not change for a control that cannot
  // take the focus.
  grid->setEnabled(false);
  SetFocusSafe(grid);  // a disabled control: nothing
  EXPECT_EQ(tabs->currentIndex(), 0);
  SetFocusSafe(nullptr);
}

// The shift is 6 either way and its direction turns between 249 and 250: 250 gives 244, while 249
// gives 255. 249 + 6 is exactly the maximum, so neither side leaves the range 0 to 255.
TEST(SOGridZebra, Lightness) {
  struct Case {
    int in, out;
  } cases[] = {{255, 249}, {250, 244}, {249, 255}, {0, 6}, {128, 134}};
  for (const auto& c : cases) EXPECT_EQ(SOZebraLightness(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zarn
