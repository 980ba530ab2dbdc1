// The grid's commands through its menus: what the row menu offers, copy,
// copy special, paste, delete, export and search.
#include "gridwidget/sogrid.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gridwidget/ucopyspecial.h"
#include "gridwidget/so_dialogs.h"
#include "tests/gridwidget/grid_fakes.h"

namespace zarn {
namespace {

std::shared_ptr<Json> Rows(const char* text) { return std::make_shared<Json>(Json::parse(text)); }

// Ids 1 to 4 sit at nodes 0 to 3. The values hold what output formats must escape or keep:
// separators, quotes, a line break inside a cell, HTML tags, RTF braces, a non-ASCII letter and a
// null.
const char* kHostile = R"([
  {"id":1,"name":"x,\"y\"","note":"line1\r\nline2","n":1.5},
  {"id":2,"name":"</td><script>alert(1)</script>","note":"{\\rtf1 x}","n":-3},
  {"id":3,"name":"R&D","note":"Zoë","n":null},
  {"id":4,"name":"plain","note":"=1+2","n":7}])";

std::string ReadAll(const std::string& path) {
  // Binary mode keeps carriage returns as written, so line ends can be compared exactly.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Separators are left out, so the menu tests compare the order of commands but not their grouping.
std::vector<std::string> Captions(QMenu* menu) {
  std::vector<std::string> out;
  for (QAction* a : menu->actions())
    if (!a->isSeparator()) out.push_back(a->text().toStdString());
  return out;
}

// The caption must match exactly, including any ampersand. The result is null if no action has it.
QAction* ActionOf(QMenu* menu, const std::string& caption) {
  for (QAction* a : menu->actions())
    if (a->text().toStdString() == caption) return a;
  return nullptr;
}

class GridCommands : public ::testing::Test {
 protected:
  // Table tests call this again for each case, so it must rebuild everything. The old grid goes
  // first, because it holds pointers to the dialog and clipboard fakes that are replaced next.
  void SetUp() override {
    SOTestApp();
    grid.reset();
    ui = RecordingUI();
    clipboard = FakeClipboard();
    grid = std::make_unique<TSOGrid>();
    grid->SetUI(&ui);
    grid->SetClipboard(&clipboard);
    grid->SetMultiSelect(true);
    for (const char* p : {"id", "name", "note", "n"}) grid->AddColumn(p);
    // A caption with quotes differs from the property name, so headings show both which of the two
    // was used and whether it was escaped.
    grid->State().Columns()[2].Text = "Say \"hi\"";
    grid->FinishDesign();
    grid->resize(700, 300);
    data = Rows(kHostile);
    grid->SetData(data);
  }
  // Takes nodes, not places in the view, so the same numbers pick the same rows under any sort
  // order. The focused cell is in the name column unless a test changes it afterwards.
  void Select(std::initializer_list<int> nodes, int focus) {
    TSOGridState& s = grid->State();
    s.ClearSelection();
    for (int n : nodes) s.SetSelected(n, true);
    s.FocusedColumn = 1;
    s.SetFocusedNode(focus);
  }
  // Key presses reach shortcuts only in an active window, and the grid fills its menu on focus in.
  // Pending events are processed so that the menu is ready on return.
  void Show() {
    grid->show();
    grid->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(grid.get()));
    grid->setFocus();
    QApplication::processEvents();
  }
  // The fakes are declared before the grid and so are destroyed after it, which keeps the grid's
  // pointers to them valid.
  RecordingUI ui;
  FakeClipboard clipboard;
  std::unique_ptr<TSOGrid> grid;
  std::shared_ptr<Json> data;
};

// ---- Row menu ----------------------------------------------------------------------------------------

TEST_F(GridCommands, RowMenuItemsFollowTheOptions) {
  // Together the cases separate the conditions. Copy special and export come with AllowDataExport,
  // and the export caption says "selected" or "all" according to multiple selection. A chart also
  // needs at least one row.
  struct Case {
    const char* name;
    std::function<void(TSOGrid&)> setup;
    std::vector<std::string> captions;
  } cases[] = {
      {"plain single select",
       [](TSOGrid& g) { g.SetMultiSelect(false); },
       {"Search...", "Find next", "Copy", "Copy cell", "Delete selected rows", "Customize columns..."}},
      {"everything",
       [](TSOGrid& g) {
         g.Editable = true;
         g.OnCutToClipBoard = [] {};
         g.PopupMenuOptions.AllowChart = true;
         g.PopupMenuOptions.AllowDataExport = true;
         g.PopupMenuOptions.ShowAdvancedColumnsCustomize = true;
       },
       {"Show chart", "Search...", "Find next", "Cut", "Copy", "Copy cell", "Copy special...", "Paste",
        "Delete selected rows", "Select all rows", "Export selected rows to file...", "Customize columns...",
        "Advanced customize of table..."}},
      {"read-only with a delete handler",
       [](TSOGrid& g) {
         // Read-only outweighs Editable, so Cut and Paste vanish even though a cut handler is set.
         // Delete stays because the handler takes over the deletion.
         g.ReadOnly = true;
         g.Editable = true;
         g.OnCutToClipBoard = [] {};
         g.OnNodesDelete = [](const Json&, const std::vector<int>&) {};
         g.PopupMenuOptions.AllowDataExport = true;
         g.SetMultiSelect(false);
       },
       {"Search...", "Find next", "Copy", "Copy cell", "Copy special...", "Delete selected rows",
        "Export all rows to file...", "Customize columns..."}},
      {"read-only, paste by hook",
       [](TSOGrid& g) {
         // A paste hook alone does not bring Paste back to a read-only grid, and with no delete
         // handler Delete is gone as well.
         g.ReadOnly = true;
         g.OnBeforePaste = [](const Json&) { return true; };
       },
       {"Search...", "Find next", "Copy", "Copy cell", "Select all rows", "Customize columns..."}},
      {"chart needs rows",
       [](TSOGrid& g) {
         g.PopupMenuOptions.AllowChart = true;
         g.SetData(std::make_shared<Json>(Json::array()));
       },
       {"Search...", "Find next", "Copy", "Copy cell", "Delete selected rows", "Select all rows",
        "Customize columns..."}},
  };
  for (const auto& c : cases) {
    // A new grid for each case keeps one case's options out of the next.
    SetUp();
    c.setup(*grid);
    grid->FillPopupMenu();
    EXPECT_EQ(Captions(grid->PopupMenu()), c.captions) << c.name;
    // Separators carry the tag too; it is what tells the grid's items from those of the host when
    // they are cleared.
    for (QAction* a : grid->PopupMenu()->actions()) EXPECT_EQ(SOMenuTag(a), kSOGridMenuTag) << c.name;
  }
}

TEST_F(GridCommands, ClearingKeepsTheHostItemsAndAHostCopyBlocksTheGrids) {
  QMenu host;
  // The ampersand only marks the access key, so "&Copy" counts as the same caption as the grid's
  // "Copy", which is then not added.
  host.addAction("&Copy");
  // This item has the same property with another value, so the test shows that the value matters
  // and not just its presence.
  host.addAction("Refresh")->setProperty("sogridtag", 7);
  grid->SetPopupMenu(&host);
  Select({0}, 0);
  Show();  // focus in fills the menu
  std::vector<std::string> captions = Captions(&host);
  EXPECT_EQ(std::count(captions.begin(), captions.end(), "Copy"), 0);
  EXPECT_EQ(captions.front(), "&Copy");
  EXPECT_NE(ActionOf(&host, "Copy cell"), nullptr);
  QTest::keyClick(grid.get(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(clipboard.writes, 0);  // neither the grid's copy nor the view's own
  // Separators are counted here as well, so a refill that left an extra one would change the
  // number.
  const qsizetype filled = host.actions().size();
  for (int i = 0; i < 2; ++i) {  // focus in again: the same items, no extra separators
    grid->clearFocus();
    grid->setFocus();
    QApplication::processEvents();
  }
  EXPECT_EQ(host.actions().size(), filled);
  grid->ClearGridMenuItems();
  EXPECT_EQ(Captions(&host), (std::vector<std::string>{"&Copy", "Refresh"}));
  // The menu is a local object while the grid lives on in the fixture, so the grid must let go of
  // it before it is destroyed.
  grid->SetPopupMenu(nullptr);
}

TEST_F(GridCommands, ShortcutsActOnlyWhileTheGridHasFocus) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  grid->setParent(&window);
  auto* other = new QLineEdit(&window);
  layout->addWidget(grid.get());
  layout->addWidget(other);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  Select({0, 1}, 1);
  grid->setFocus();
  QApplication::processEvents();
  ASSERT_TRUE(grid->hasFocus());
  QTest::keyClick(grid.get(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(clipboard.writes, 1);
  other->setFocus();
  QApplication::processEvents();
  ASSERT_TRUE(other->hasFocus());
  // Losing focus empties the menu, and with it go the actions that own the shortcuts. That is why
  // the two key presses that follow write nothing.
  EXPECT_TRUE(grid->PopupMenu()->actions().isEmpty());
  QTest::keyClick(other, Qt::Key_C, Qt::ControlModifier);
  QTest::keyClick(&window, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(clipboard.writes, 1);
  // The fixture's smart pointer owns the grid. Left as a child of the window, it would be deleted
  // by the window and then a second time by the fixture.
  grid->setParent(nullptr);
}

TEST_F(GridCommands, MenuShortcutsRunTheirCommands) {
  grid->Editable = true;
  struct Case {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    // The checks capture the fixture by reference and run after SetUp, so they see the current
    // case's grid, data and clipboard rather than those that existed when the table was built.
    std::function<bool()> happened;
  } cases[] = {
      {"select all", Qt::Key_A, Qt::ControlModifier, [&] { return grid->State().SelectedCount() == 4; }},
      {"copy cell", Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier,
       [&] { return clipboard.text == std::optional<std::string>("x,\"y\""); }},
      {"search", Qt::Key_F, Qt::ControlModifier, [&] { return ui.dialogs == 1; }},
      {"paste", Qt::Key_V, Qt::ControlModifier, [&] { return data->size() == 5; }},
      {"delete", Qt::Key_Delete, Qt::ControlModifier, [&] { return ui.questions.size() == 1; }},
  };
  for (const auto& c : cases) {
    SetUp();
    // Must come before Show: the menu is filled on focus in, and Paste is offered only if the grid
    // is editable by then.
    grid->Editable = true;
    // Set after SetUp, which replaces the clipboard. The one row in it takes the data from four
    // rows to five in the paste case.
    clipboard.formats[kSOJsonMimeType] = R"([{"id":5}])";
    Select({0}, 0);
    Show();
    QTest::keyClick(grid.get(), c.key, c.mods);
    EXPECT_TRUE(c.happened()) << c.name;
  }
}

// ---- Copy ----------------------------------------------------------------------------------------------

TEST_F(GridCommands, CopyPutsShownTextAndIndentedRows) {
  // The hook edits the shown text in place. The copied text therefore has #1, while the JSON
  // format is built from the row itself.
  grid->OnGetText = [](const Json*, const Json*, int column, std::string& text) {
    if (column == 0) text = "#" + text;
  };
  // Given as 2, 0 but copied as rows 1 and 3: display order counts, not the order of selection.
  Select({2, 0}, 0);
  grid->DoCopyToClipboard();
  // Cells are joined without quoting, so the separator and the line break inside them stay bare.
  // The null in the last column becomes an empty cell.
  EXPECT_EQ(*clipboard.text,
            "id;name;Say \"hi\";n\r\n#1;x,\"y\";line1\r\nline2;1.5\r\n#3;R&D;Zoë;\r\n");
  const std::string& json = clipboard.formats.at(kSOJsonMimeType);
  EXPECT_NE(json.find("\n  {\n    \"id\": 1,"), std::string::npos) << json;
  Json back = Json::parse(json);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1]["name"], "R&D");
}

TEST_F(GridCommands, CopyCellJoinsLinesWithoutAFinalBreak) {
  Select({0, 1, 3}, 1);
  grid->State().FocusedColumn = 3;
  grid->DoCopyCellToClipboard();
  EXPECT_EQ(*clipboard.text, "1.5\r\n-3\r\n7");
  // The JSON format holds the cell texts as strings, not as the numbers they came from.
  EXPECT_EQ(SODump(Json::parse(clipboard.formats.at(kSOJsonMimeType))), R"(["1.5","-3","7"])");
  clipboard.writes = 0;
  // Without a focused column there is no cell to copy, so the clipboard must stay untouched.
  grid->State().FocusedColumn = -1;
  grid->DoCopyCellToClipboard();
  EXPECT_EQ(clipboard.writes, 0);
}

TEST_F(GridCommands, CopySpecialThroughItsDialog) {
  // Hiding id makes the visible-only choice show in the result: the second case, which turns it
  // off, has id back.
  grid->State().Columns()[0].Visible = false;
  Select({1}, 1);
  // Format 0 is CSV and 1 is JSON; rows 0 takes all rows and 1 the selected ones. The translated
  // choice switches CSV headings between captions and property names, but the JSON keys stay
  // property names, as the third case shows with "note".
  struct Case {
    int format, rows;
    bool visibleOnly, translated;
    const char* text;
    bool json;
  } cases[] = {
      {0, 1, true, true, "\"name\",\"Say \"\"hi\"\"\",\"n\"\r\n\"</td><script>alert(1)</script>\",\"{\\rtf1 x}\",-3\r\n",
       false},
      {0, 1, false, false, "\"id\",\"name\",\"note\",\"n\"\r\n2,\"</td><script>alert(1)</script>\",\"{\\rtf1 x}\",-3\r\n",
       false},
      {1, 1, true, true, R"([{"name":"</td><script>alert(1)</script>","note":"{\\rtf1 x}","n":-3}])", true},
      {1, 0, false, true, nullptr, true},
  };
  for (const auto& c : cases) {
    ui.onDialog = [&](QDialog& d) {
      // A cast to a reference throws if another kind of dialog was opened, so the test cannot
      // carry on with the wrong one.
      auto& dialog = dynamic_cast<TVisCopySpecial&>(d);
      EXPECT_EQ(dialog.FormatCombo->count(), 2);
      EXPECT_EQ(dialog.SelectionCombo->currentIndex(), 0);
      dialog.FormatCombo->setCurrentIndex(c.format);
      dialog.SelectionCombo->setCurrentIndex(c.rows);
      dialog.ColumnsVisibleOnlyCheckBox->setChecked(c.visibleOnly);
      dialog.TranslatedColumnsCheckBox->setChecked(c.translated);
      return int(QDialog::Accepted);
    };
    grid->DoCopySpecialToClipboard();
    ASSERT_TRUE(clipboard.text);
    if (c.text) {
      EXPECT_EQ(*clipboard.text, c.text);
    }
    EXPECT_EQ(clipboard.formats.count(kSOJsonMimeType), c.json ? 1u : 0u);
    if (c.json) {
      EXPECT_EQ(clipboard.formats[kSOJsonMimeType], *clipboard.text);
      // The last case has no fixed text and checks the row count instead: all four rows, although
      // one is selected.
      if (!c.text) {
        EXPECT_EQ(Json::parse(*clipboard.text).size(), 4u);
      }
    }
  }
  clipboard.writes = 0;
  ui.onDialog = nullptr;  // cancelled
  grid->DoCopySpecialToClipboard();
  EXPECT_EQ(clipboard.writes, 0);
}

TEST_F(GridCommands, CsvSurvivesExportAndPaste) {
  grid->State().Columns()[2].Text = "note";  // captions equal to property names
  std::string csv = ContentToCSV(grid->State(), TSOTextSource::tstAll, ',', true, true);
  TSOGrid other;
  RecordingUI otherUI;
  FakeClipboard cb;
  other.SetUI(&otherUI);
  other.SetClipboard(&cb);
  cb.text = csv;
  other.DoPaste();
  ASSERT_TRUE(other.Data());
  // Numbers come back as numbers, but CSV has no null: the empty cell of id 3 returns as an empty
  // text.
  EXPECT_EQ(SODump(*other.Data()),
            R"([{"id":1,"name":"x,\"y\"","note":"line1\r\nline2","n":1.5},)"
            R"({"id":2,"name":"</td><script>alert(1)</script>","note":"{\\rtf1 x}","n":-3},)"
            R"({"id":3,"name":"R&D","note":"Zoë","n":""},{"id":4,"name":"plain","note":"=1+2","n":7}])");
  EXPECT_TRUE(otherUI.messages.empty());
}

TEST_F(GridCommands, PasteAppendsTheSameObjectsAfterTheHook) {
  clipboard.formats[kSOJsonMimeType] = R"([{"id":9},{"id":10,"skip":true},{"id":11}])";
  std::vector<std::string> seen;
  grid->Editable = true;
  grid->OnBeforePaste = [&](const Json& row) {
    seen.push_back(SODump(row));
    // Returning false drops the row. The hook sees all three rows, two are kept, and the data
    // grows from four to six.
    return !row.contains("skip");
  };
  grid->DoPaste();
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(data->size(), 6u);
  // The node count has followed the longer array without another SetData.
  EXPECT_EQ(grid->State().NodeCount(), 6);
  EXPECT_EQ((*data)[5]["id"], 11);
}

// ---- Delete ----------------------------------------------------------------------------------------------

TEST_F(GridCommands, DeleteAsksAndOnlyYesGoesOn) {
  // Refusing leaves the focus on the last selected row, node 2 with id 3. After a deletion it
  // moves to the row shown just above the first deleted one, so removing ids 2 and 3 leads to id
  // 1.
  struct Case {
    TSOAnswer answer;
    std::initializer_list<int> selected;
    int sort;  // -1 none, else the column, descending
    size_t left;
    int focusId;  // 0: no focus
  } cases[] = {
      {TSOAnswer::No, {1, 2}, -1, 4, 3},
      {TSOAnswer::Cancel, {1, 2}, -1, 4, 3},
      {TSOAnswer::Yes, {1, 2}, -1, 2, 1},
      {TSOAnswer::Yes, {0, 1}, -1, 2, 0},  // the first rows went: no row above
      {TSOAnswer::Yes, {1}, 0, 3, 3},       // ids shown 4, 3, 2, 1: above 2 is 3
  };
  for (const auto& c : cases) {
    SetUp();
    if (c.sort >= 0) grid->SortBy(c.sort, 1);
    ui.answer = c.answer;
    Select(c.selected, *std::prev(c.selected.end()));
    grid->DoDeleteRows();
    ASSERT_EQ(ui.questions.size(), 1u);
    EXPECT_EQ(ui.questions[0], "Confirm|Confirm the deletion of the " + std::to_string(c.selected.size()) +
                                   " selected rows ?");
    EXPECT_EQ(data->size(), c.left);
    EXPECT_EQ(grid->model()->rowCount(), int(c.left));
    const Json* focus = grid->FocusedRow();
    if (c.focusId == 0) {
      EXPECT_EQ(focus, nullptr);
    } else {
      ASSERT_NE(focus, nullptr);
      EXPECT_EQ((*focus)["id"], c.focusId);
    }
    if (c.answer == TSOAnswer::Yes) {
      // The row that takes the focus is selected as well; with no such row the selection is empty.
      EXPECT_EQ(grid->State().SelectedCount(), c.focusId ? 1 : 0);
    }
  }
}

TEST_F(GridCommands, DeleteHandlerGetsCopiesAndIndices) {
  Json got;
  std::vector<int> indices;
  // A handler replaces the grid's own deletion: no question is asked and the data keeps its four
  // rows.
  grid->OnNodesDelete = [&](const Json& rows, const std::vector<int>& idx) {
    got = rows;
    indices = idx;
  };
  grid->SortBy(0, 1);  // display order 4, 3, 2, 1
  Select({0, 3}, 0);
  grid->DoDeleteRows();
  EXPECT_TRUE(ui.questions.empty());
  EXPECT_EQ(data->size(), 4u);
  // The indices are places in the data but come in display order, so under the descending sort
  // node 3 precedes node 0, in step with the copied rows.
  EXPECT_EQ(indices, (std::vector<int>{3, 0}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["id"], 4);
  got[0]["id"] = 99;  // a copy: Data keeps its row
  EXPECT_EQ((*data)[3]["id"], 4);
}

// ---- Export ----------------------------------------------------------------------------------------------

class GridExport : public GridCommands {
 protected:
  void SetUp() override {
    GridCommands::SetUp();
    // The process id in the name keeps test runs going on at the same time apart. The folder is
    // removed before use, in case an earlier process with the same id left one.
    dir = std::filesystem::temp_directory_path() / ("gridexport-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string Path(const std::string& leaf) { return (dir / leaf).string(); }
  // Runs a Python snippet on a file; its output.
  std::string Python(const std::string& code, const std::string& file) {
    std::string script = Path("check.py");
    std::ofstream(script) << code;
    std::string cmd = "python3 " + script + " " + file;
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // A non-zero exit status fails the test, so an exception in the snippet is not mistaken for
    // mere odd output.
    EXPECT_EQ(pclose(p), 0) << out;
    return out;
  }
  std::filesystem::path dir;
};

TEST_F(GridExport, FilesReReadByRealParsers) {
  // The extension picks the format, and the upper-case one shows that case does not matter.
  for (const char* ext : {".csv", ".json", ".html", ".rtf", ".TXT"})
    grid->ExportToFile(Path(std::string("o") + ext), TSOTextSource::tstAll);
  // Opening with newline='' stops Python from translating line ends, so the break inside the
  // quoted cell is returned as CR LF.
  EXPECT_EQ(Python("import csv,sys,json\n"
                   "print(json.dumps(list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8')))))\n",
                   Path("o.csv")),
            R"([["id", "name", "Say \"hi\"", "n"], ["1", "x,\"y\"", "line1\r\nline2", "1.5"], )"
            R"(["2", "</td><script>alert(1)</script>", "{\\rtf1 x}", "-3"], ["3", "R&D", "Zo\u00eb", ""], )"
            R"(["4", "plain", "=1+2", "7"]])"
            "\n");
  // Unlike CSV, JSON keeps the null, which Python prints as None. Its keys are the property names,
  // not the captions.
  EXPECT_EQ(Python("import json,sys\nd=json.load(open(sys.argv[1],encoding='utf-8'))\n"
                   "print(len(d), d[2]['name'], d[2]['n'], sorted(d[0]))\n",
                   Path("o.json")),
            "4 R&D None ['id', 'n', 'name', 'note']\n");
  // Five table rows are one heading and four records. No script tag may be parsed, yet the same
  // characters must turn up as cell text, which proves they were escaped rather than removed.
  EXPECT_EQ(Python("import sys\nfrom html.parser import HTMLParser\n"
                   "class P(HTMLParser):\n"
                   "  tags=[]; text=[]\n"
                   "  def handle_starttag(self,t,a): self.tags.append(t)\n"
                   "  def handle_data(self,d): self.text.append(d)\n"
                   "p=P(); p.feed(open(sys.argv[1],encoding='utf-8').read())\n"
                   "print(p.tags.count('script'), p.tags.count('tr'), '</td><script>alert(1)</script>' in p.text,"
                   " 'R&D' in p.text, 'Say \"hi\"' in p.text)\n",
                   Path("o.html")),
            "0 5 True True True\n");
  std::string rtf = ReadAll(Path("o.rtf"));
  // The cast is needed because char may be signed, and bytes from 0x80 up would then be negative
  // and pass the comparison.
  EXPECT_TRUE(std::all_of(rtf.begin(), rtf.end(), [](char c) { return (unsigned char)c < 0x80; }));
  EXPECT_NE(rtf.find("\\{\\\\rtf1 x\\}"), std::string::npos);
  // RTF writes the letter as its decimal code, 235, followed by a question mark for readers that
  // don't know the escape.
  EXPECT_NE(rtf.find("Zo\\u235?"), std::string::npos);
  EXPECT_EQ(ReadAll(Path("o.TXT")).substr(0, 33), "id,name,Say \"hi\",n\r\n1,x,\"y\",line1");
}

TEST_F(GridExport, SaveDialogNamesAndFailures) {
  Select({1}, 1);
  // The name has no extension, so the chosen filter supplies it and the file becomes data.csv.
  ui.saveName = Path("data");
  ui.saveFilter = "CSV (*.csv)";
  grid->DoExport();
  EXPECT_EQ(ui.lastFilter, "JSON (*.json)|*.json|CSV (*.csv)|*.csv");
  EXPECT_EQ(ReadAll(Path("data.csv")), "\"id\",\"name\",\"Say \"\"hi\"\"\",\"n\"\r\n2,\"</td><script>alert(1)</script>\",\"{\\rtf1 x}\",-3\r\n");
  // Five bits are set, and the filter below lists five formats instead of two.
  grid->ExportFormatOptions = 0x1F;
  grid->DoExport();
  EXPECT_EQ(ui.lastFilter,
            "JSON (*.json)|*.json|CSV (*.csv)|*.csv|Text (*.txt)|*.txt|HTML (*.html)|*.html|RTF (*.rtf)|*.rtf");
  EXPECT_TRUE(ui.messages.empty());

  // An extension that was typed wins over the filter, so .xlsx is refused although CSV is chosen.
  // With neither there is no format at all, and a valid name can still fail on a missing folder.
  struct Bad {
    std::string name, filter, message;
  } bad[] = {
      {Path("o.xlsx"), "CSV (*.csv)", "File extension \".xlsx\" is not valid to export."},
      {Path("data"), "", "File extension \"\" is not valid to export."},
      {Path("missing/o.csv"), "", "Unable to write to " + Path("missing/o.csv") + ": No such file or directory"},
  };
  for (const auto& b : bad) {
    ui.messages.clear();
    ui.saveName = b.name;
    ui.saveFilter = b.filter;
    grid->DoExport();
    ASSERT_EQ(ui.messages.size(), 1u) << b.name;
    EXPECT_EQ(ui.messages[0], b.message);
    EXPECT_FALSE(std::filesystem::exists(b.name));
  }
  std::filesystem::create_directory(Path("o.csv"));  // a folder in the way: the rename fails
  // Called directly, the export throws; through DoExport the failures above arrive as messages.
  EXPECT_THROW(grid->ExportToFile(Path("o.csv"), TSOTextSource::tstAll), EZarnException);
  EXPECT_TRUE(std::filesystem::is_directory(Path("o.csv")));
}

// ---- Search ----------------------------------------------------------------------------------------------

TEST_F(GridCommands, SearchThroughTheDialogThenFindNextWraps) {
  // The search then covers the whole row. The focused column is name, and the later tests also
  // look for text outside it.
  grid->FullRowSelect = true;
  Select({0}, 0);
  ui.onDialog = [&](QDialog& d) {
    auto& dialog = dynamic_cast<TSOFindDialog&>(d);
    // Letter case is ignored: the capital R is found in "script" of id 2 and then in "R&D" of id
    // 3. Id 4 has none, so the next step wraps round to the start.
    dialog.FindEdit->setText("R");
    dialog.FindButton->click();
    return dialog.result();
  };
  grid->DoFindText();
  EXPECT_EQ(ui.dialogs, 1);
  ASSERT_NE(grid->FocusedRow(), nullptr);
  EXPECT_EQ((*grid->FocusedRow())["id"], 2);  // "script" holds an r
  grid->DoFindNext();
  EXPECT_EQ((*grid->FocusedRow())["id"], 3);
  grid->DoFindNext();  // back at the start row: the message
  EXPECT_EQ(ui.messages, (std::vector<std::string>{"No more record found for \"R\""}));
  EXPECT_EQ((*grid->FocusedRow())["id"], 3);
}

// The search starts on node 3, wraps to id 1 and then loses that row. Three rows remain, so the
// remembered start index no longer exists, and the repeated search must still come to an end.
TEST_F(GridCommands, FindNextEndsAfterTheFoundRowWasDeleted) {
  grid->FullRowSelect = true;
  Select({3}, 3);
  EXPECT_TRUE(grid->FindConfirmed("x", false));
  EXPECT_EQ((*grid->FocusedRow())["id"], 1);
  ui.answer = TSOAnswer::Yes;
  grid->DoDeleteRows();
  Show();
  // Id 2 also holds an x, so a key press may find a row before the message comes. Three presses
  // are enough for the three rows left.
  for (int i = 0; i < 3; ++i) QTest::keyClick(grid.get(), Qt::Key_F3);
  ASSERT_FALSE(ui.messages.empty());
  EXPECT_EQ(ui.messages[0], "No more record found for \"x\"");
}

// The text looks like markup but must appear in the message unchanged.
TEST_F(GridCommands, SearchTextsReachThePrompterLiterally) {
  Select({0}, 0);
  grid->FullRowSelect = true;
  EXPECT_FALSE(grid->FindConfirmed("<b>x</b>", false));
  EXPECT_EQ(ui.messages.back(), "No more record found for \"<b>x</b>\"");
}

TEST_F(GridCommands, WholeWordAndColumnScope) {
  grid->SetData(Rows(R"([{"id":1,"name":"ABC"},{"id":2,"name":"AB","n":"hidden"},{"id":3,"name":"zab"}])"));
  grid->State().Columns()[3].Visible = false;
  // Whole-word search for "ab" skips ABC and finds AB in id 2, while a partial search stops at ABC
  // in id 1. Without full-row search only the focused column counts, so the same text is not found
  // under id.
  struct Case {
    bool fullRow;
    int focusColumn;
    bool whole;
    const char* text;
    int foundId;  // 0: none
  } cases[] = {
      {true, 0, true, "ab", 2}, {true, 0, false, "ab", 1}, {false, 0, false, "ab", 0}, {false, 1, false, "ab", 1},
      {true, 0, true, "3", 3},
      {true, 1, false, "hid", 2},  // in a hidden column: its row is focused
  };
  for (const auto& c : cases) {
    // Forgets the previous search, so that each case starts afresh from node 0 instead of
    // continuing.
    grid->FindState().Reset();
    grid->FullRowSelect = c.fullRow;
    grid->State().ClearSelection();
    grid->State().FocusedColumn = c.focusColumn;
    grid->State().SetFocusedNode(0);
    ui.messages.clear();
    // Found on the start row counts too.
    bool found = grid->FindConfirmed(c.text, c.whole);
    EXPECT_EQ(found, c.foundId != 0) << c.text;
    if (found) {
      EXPECT_EQ((*grid->FocusedRow())["id"], c.foundId) << c.text;
    }
  }
}

}  // namespace
}  // namespace zarn
