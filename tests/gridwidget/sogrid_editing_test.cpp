// The in-place cell editor, the header menu and the column editor.
#include "gridwidget/sogrid.h"

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QLineEdit>
#include <QTest>

#include "gridwidget/so_edit_link.h"
#include "gridwidget/sogrideditor.h"
#include "tests/gridwidget/grid_fakes.h"

namespace zarn {
namespace {

const char* kRows = R"([{"id":1,"name":"a","n":5},{"id":2,"name":"b","n":6},{"id":3,"name":"c","n":7}])";

// Members are destroyed from last to first, so grid goes before the ui and clipboard it was given
// by address. The grid and the tests share data, so a stored edit can be read straight from
// (*data).
class GridEditing : public ::testing::Test {
 protected:
  void SetUp() override {
    SOTestApp();
    grid = std::make_unique<TSOGrid>();
    grid->SetUI(&ui);
    grid->SetClipboard(&clipboard);
    grid->Editable = true;
    for (const char* p : {"id", "name", "n"}) grid->AddColumn(p);
    // Columns added before this call count as default ones. One added later is custom, and the
    // header menu then offers to remove it.
    grid->FinishDesign();
    grid->resize(500, 300);
    data = std::make_shared<Json>(Json::parse(kRows));
    grid->SetData(data);
    grid->show();
    grid->activateWindow();
    // Qt gives keyboard focus only within the active window, so the hasFocus checks and the focus
    // loss test need this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(grid.get()));
    Focus(0, 1);
    grid->setFocus();
    QApplication::processEvents();
  }
  void Focus(int node, int column) { grid->FocusNode(node, column); }
  QLineEdit* Editor() {
    TSOStringEditLink* link = grid->EditLink();
    return link && link->Control() ? link->Control()->Edit() : nullptr;
  }
  // Types into the open editor, then presses a key there.
  void TypeThen(const QString& text, Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QLineEdit* e = Editor();
    ASSERT_NE(e, nullptr);
    e->setText(text);
    QTest::keyClick(e, key, mods);
    QApplication::processEvents();
  }
  RecordingUI ui;
  FakeClipboard clipboard;
  std::unique_ptr<TSOGrid> grid;
  std::shared_ptr<Json> data;
};

// The text is trimmed first, and an empty remainder becomes null: "  12 " is stored as the string
// "12" and three spaces as null. Escape stores nothing, so the row keeps the number 5.
TEST_F(GridEditing, EndingAnEditStoresTrimmedTextOrNull) {
  struct Case {
    QString typed;
    Qt::Key key;
    const char* stored;  // the row's "n" after the key
  } cases[] = {
      {"  12 ", Qt::Key_Return, R"("12")"},  // digits stay a string
      {"   ", Qt::Key_Enter, "null"},
      {"x", Qt::Key_Escape, "5"},
  };
  for (const auto& c : cases) {
    (*data)[0]["n"] = 5;
    Focus(0, 2);
    QTest::keyClick(grid.get(), Qt::Key_F2);
    ASSERT_NE(Editor(), nullptr);
    EXPECT_EQ(Editor()->text(), "5");
    TypeThen(c.typed, c.key);
    EXPECT_EQ(SODump((*data)[0]["n"]), c.stored) << c.typed.toStdString();
    EXPECT_FALSE(grid->IsEditing());
    EXPECT_TRUE(grid->hasFocus());
  }
}

// A character replaces the cell's text instead of being added to it. Ctrl or Alt alone marks a
// shortcut and opens nothing, while both together are how AltGr arrives, so that character counts
// as typed text.
TEST_F(GridEditing, TypingOpensTheEditorWithThatCharacterAlone) {
  struct Case {
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    QString text;
    bool opens;
  } cases[] = {
      {Qt::Key_Q, Qt::NoModifier, "q", true},
      {Qt::Key_At, Qt::ControlModifier | Qt::AltModifier, "@", true},  // AltGr
      {Qt::Key_Q, Qt::ControlModifier, "\x11", false},
      {Qt::Key_Q, Qt::AltModifier, "q", false},
  };
  for (const auto& c : cases) {
    // Closes the editor the case before may have left open. Otherwise IsEditing would be true for
    // keys that open nothing.
    grid->CancelEditNode();
    Focus(1, 1);
    QKeyEvent press(QEvent::KeyPress, c.key, c.mods, c.text);
    QApplication::sendEvent(grid.get(), &press);
    EXPECT_EQ(grid->IsEditing(), c.opens) << c.text.toStdString();
    if (c.opens) {
      EXPECT_EQ(Editor()->text(), c.text);
    }
  }
  QTest::keyClick(grid.get(), Qt::Key_Q);
  TypeThen("qq", Qt::Key_Return);
  EXPECT_EQ((*data)[1]["name"], "qq");
}

TEST_F(GridEditing, TabStoresThenEditsTheNextShownColumn) {
  grid->State().Columns()[2].Visible = false;
  grid->State().NotifyColumns();
  grid->State().SetColumnPosition(0, 2);  // shown: name, id
  Focus(0, 1);
  QTest::keyClick(grid.get(), Qt::Key_F2);
  // Tab goes by display order and skips hidden columns: from name it passes n and lands on id,
  // although id has the lower column index.
  TypeThen("middle", Qt::Key_Tab);
  EXPECT_EQ((*data)[0]["name"], "middle");
  ASSERT_TRUE(grid->IsEditing());
  EXPECT_EQ(grid->EditLink()->Column(), 0);
  EXPECT_EQ(Editor()->text(), "1");
  TypeThen("9", Qt::Key_Tab);  // the last shown column: the edit only ends
  EXPECT_EQ((*data)[0]["id"], "9");
  EXPECT_FALSE(grid->IsEditing());

  Focus(0, 1);
  QTest::keyClick(grid.get(), Qt::Key_F2);
  // Shift+Tab goes the other way. No shown column comes before name, so the text is stored and the
  // edit ends, as it does after the last column.
  TypeThen("first", Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ((*data)[0]["name"], "first");
  EXPECT_FALSE(grid->IsEditing());
}

TEST_F(GridEditing, UpAndDownStoreBeforeTheRowMoves) {
  Focus(1, 1);
  QTest::keyClick(grid.get(), Qt::Key_F2);
  // The text must be stored while row 1 is still the edited one. Were the focus to move first,
  // "moved" could end up in row 2.
  TypeThen("moved", Qt::Key_Down);
  EXPECT_EQ((*data)[1]["name"], "moved");
  EXPECT_FALSE(grid->IsEditing());
  EXPECT_EQ(grid->State().FocusedNode(), 2);
}

TEST_F(GridEditing, ValidationAndFocusLoss) {
  std::optional<std::string> seenCurrent, seenNew;
  grid->OnEditValidated = [&](const TSOGridColumn& col, const std::optional<std::string>& cur,
                              const std::optional<std::string>& value, bool& abort) {
    EXPECT_EQ(col.PropertyName, "name");
    seenCurrent = cur;
    seenNew = value;
    // Setting abort drops the new text. An empty value compares unequal to "no", so it would be
    // let through.
    abort = value == "no";
  };
  QTest::keyClick(grid.get(), Qt::Key_F2);
  TypeThen("no", Qt::Key_Return);
  EXPECT_EQ((*data)[0]["name"], "a");
  EXPECT_EQ(seenCurrent, "a");
  EXPECT_EQ(seenNew, "no");

  QLineEdit other;
  other.show();
  // The order matters: the false round leaves "a" in the row, and the true round then overwrites
  // it with "left". The hook from above is still set and would accept that text.
  for (bool autoAccept : {false, true}) {
    grid->AutoAcceptEditChange = autoAccept;
    grid->activateWindow();
    QTest::keyClick(grid.get(), Qt::Key_F2);
    ASSERT_NE(Editor(), nullptr);
    Editor()->setText("left");
    other.activateWindow();
    other.setFocus(Qt::MouseFocusReason);
    QApplication::processEvents();
    EXPECT_FALSE(grid->IsEditing());
    EXPECT_EQ((*data)[0]["name"], autoAccept ? "left" : "a");
  }
}

TEST_F(GridEditing, ReadOnlyOrVanishedRowsStoreNothing) {
  grid->ReadOnly = true;
  EXPECT_FALSE(grid->EditNode(0, 1));
  grid->ReadOnly = false;
  (*data)[0] = 42;  // a row that is not an object
  // The editor opens even on a row that is not an object. Only the store is skipped, so 42 is not
  // replaced.
  ASSERT_TRUE(grid->EditNode(0, 1, QString("x")));
  TypeThen("x", Qt::Key_Return);
  EXPECT_EQ((*data)[0], 42);
  ASSERT_TRUE(grid->EditNode(1, 1));
  grid->LoadData();  // a reload closes the editor without storing
  EXPECT_FALSE(grid->IsEditing());
  EXPECT_EQ((*data)[1]["name"], "b");
}

// ---- Header menu ---------------------------------------------------------------------------------

QAction* Find(QMenu* menu, const QString& text) {
  for (QAction* a : menu->actions())
    if (a->text() == text) return a;
  return nullptr;
}

TEST_F(GridEditing, HeaderMenuShowsHidesAndRestores) {
  std::vector<std::pair<int, bool>> changes;
  grid->OnColumnChange = [&](int c, bool v) { changes.emplace_back(c, v); };
  grid->OnAddHeaderPopupItem = [](int c, int& cmd) {
    if (c == 0) cmd = 1;  // disabled
  };
  grid->State().Columns()[1].Text = "R&D";
  TSOHeaderPopupMenu* menu = grid->HeaderPopupMenu();
  menu->Rebuild(1);
  QMenu* sub = menu->findChild<QMenu*>("ShowHideColumns");
  ASSERT_NE(sub, nullptr);
  ASSERT_EQ(sub->actions().size(), 3);
  // The entry shows the title and then the property name. The ampersand is doubled because Qt
  // takes a single one in a menu text as the mark of a shortcut letter.
  EXPECT_EQ(sub->actions()[1]->text(), "R&&D (name)");
  EXPECT_FALSE(sub->actions()[0]->isEnabled());
  sub->actions()[2]->trigger();
  EXPECT_FALSE(grid->State().Columns()[2].Visible);
  EXPECT_TRUE(grid->horizontalHeader()->isSectionHidden(2));
  EXPECT_EQ(changes, (std::vector<std::pair<int, bool>>{{2, false}}));

  // This entry is not bound by the rule for the last shown column. That rule disables the column's
  // own entry, and only while AllowHideAll is false.
  Find(menu, "Hide all columns")->trigger();
  for (const auto& c : grid->State().Columns()) EXPECT_FALSE(c.Visible);
  grid->State().Columns()[1].Visible = true;
  menu->Rebuild(1);
  // Fetched again because Rebuild makes the entries anew, so the old pointer may be gone.
  sub = menu->findChild<QMenu*>("ShowHideColumns");
  EXPECT_FALSE(sub->actions()[1]->isEnabled());  // the last shown column
  menu->AllowHideAll = true;
  menu->Rebuild(1);
  EXPECT_TRUE(menu->findChild<QMenu*>("ShowHideColumns")->actions()[1]->isEnabled());

  Find(menu, "Restore default columns")->trigger();
  for (const auto& c : grid->State().Columns()) EXPECT_TRUE(c.Visible);
  EXPECT_EQ(menu->findChild<QMenu*>("RemoveCustomColumn"), nullptr);
}

TEST_F(GridEditing, CustomColumnsCanBeRemoved) {
  grid->AddColumn("extra");
  grid->State().FocusedColumn = 3;
  TSOHeaderPopupMenu* menu = grid->HeaderPopupMenu();
  menu->Rebuild(-1);
  QMenu* remove = menu->findChild<QMenu*>("RemoveCustomColumn");
  ASSERT_NE(remove, nullptr);
  ASSERT_EQ(remove->actions().size(), 1);
  EXPECT_EQ(remove->actions()[0]->text(), "extra (extra)");
  remove->actions()[0]->trigger();
  EXPECT_EQ(grid->State().Columns().size(), 3u);
  EXPECT_EQ(grid->model()->columnCount(), 3);
  EXPECT_EQ(grid->State().FocusedColumn, 0);
}

// ---- Column editor ---------------------------------------------------------------------------------

TEST_F(GridEditing, ColumnEditorPastesSampleData) {
  // The expected list is the grid's three columns followed by one per new key: x comes from the
  // first record and y from the second. Elements that are not objects give one column named
  // unknowncolumn.
  struct Case {
    const char* clip;
    bool asJsonFormat;
    std::vector<std::string> props;  // the sample's columns after the paste
    bool message;
  } cases[] = {
      {"[1, 2]", false, {"id", "name", "n", "unknowncolumn"}, false},
      {R"({"host":"h1","ram":16})", false, {"id", "name", "n", "host", "ram"}, false},
      {R"([{"x":1},{"y":"z"}])", true, {"id", "name", "n", "x", "y"}, false},
      {"42", false, {"id", "name", "n"}, true},
      {"{nope", false, {"id", "name", "n"}, true},
  };
  for (const auto& c : cases) {
    ui.messages.clear();
    // A new object clears both text and formats. A JSON format left from an earlier case would
    // otherwise stay beside the text.
    clipboard = FakeClipboard();
    if (c.asJsonFormat)
      clipboard.formats[kSOJsonMimeType] = c.clip;
    else
      clipboard.text = c.clip;
    ui.onDialog = [&](QDialog& d) {
      auto& editor = dynamic_cast<TSOGridEditor&>(d);
      editor.ActPasteJsontemplate->trigger();
      std::vector<std::string> props;
      for (const auto& col : editor.ASOGrid->State().Columns()) props.push_back(col.PropertyName);
      EXPECT_EQ(props, c.props) << c.clip;
      if (c.message) {
        // 42 parses but is no record, and {nope does not parse. Both give the same message and
        // leave the sample with its single row.
        EXPECT_EQ(SODump(*editor.ASOGrid->Data()), R"([{"id":0}])");
      }
      return int(QDialog::Rejected);
    };
    grid->DoAdvancedCustomizeColumns();
    EXPECT_EQ(ui.messages.size(), c.message ? 1u : 0u) << c.clip;
    if (c.message) {
      EXPECT_EQ(ui.messages[0], "Clipboard content is not a valid json Array of records");
    }
  }
}

TEST_F(GridEditing, ColumnEditorTakesCsvSampleData) {
  clipboard.text = "host;ram\nh1;16\n";
  ui.onDialog = [&](QDialog& d) {
    auto& editor = dynamic_cast<TSOGridEditor&>(d);
    editor.ActpasteCSV->trigger();
    // ram is read as the number 16, not as text, which is why the column made from it is right
    // aligned below.
    EXPECT_EQ(SODump(*editor.ASOGrid->Data()), R"([{"host":"h1","ram":16}])");
    editor.ActAddColumns->trigger();
    const auto& cols = editor.ASOGrid->State().Columns();
    EXPECT_EQ(cols.size(), 5u);
    EXPECT_TRUE(cols.back().RightAligned);
    editor.ActRemoveAllColumns->trigger();
    EXPECT_TRUE(editor.ASOGrid->State().Columns().empty());
    EXPECT_FALSE(editor.ActDelColumn->isEnabled());
    return int(QDialog::Rejected);
  };
  grid->DoAdvancedCustomizeColumns();
  // The editor works on its own ASOGrid, so emptying that one and then rejecting leaves this grid
  // with its three columns.
  EXPECT_EQ(grid->State().Columns().size(), 3u);
}

TEST_F(GridEditing, ColumnEditorCancelKeepsAndOkReplaces) {
  std::string before = grid->GridSettings();
  ui.onDialog = [&](QDialog& d) {
    auto& editor = dynamic_cast<TSOGridEditor&>(d);
    editor.ASOGrid->State().FocusedColumn = 0;
    editor.ShowFocusedColumn();
    editor.ActDelColumn->trigger();
    editor.ActAddColumn->trigger();
    const TSOGridColumn& added = editor.ASOGrid->State().Columns().back();
    // The number is the count of columns before the addition: three less the deleted one is 2.
    EXPECT_EQ(added.Text, "Col 2");
    EXPECT_EQ(added.PropertyName, "column2");
    EXPECT_EQ(editor.EdColumnTitle->text(), "Col 2");
    return int(QDialog::Rejected);
  };
  grid->DoAdvancedCustomizeColumns();
  EXPECT_EQ(grid->GridSettings(), before);
  EXPECT_TRUE(grid->State().Columns()[0].IsDefaultColumn);

  ui.onDialog = [&](QDialog& d) {
    auto& editor = dynamic_cast<TSOGridEditor&>(d);
    editor.ASOGrid->State().FocusedColumn = 1;
    editor.ShowFocusedColumn();
    editor.EdColumnTitle->setText("Name");
    editor.EdColumnProperty->setText("label");
    editor.ActUpdateColumn->trigger();
    return int(QDialog::Accepted);
  };
  grid->DoAdvancedCustomizeColumns();
  const auto& cols = grid->State().Columns();
  ASSERT_EQ(cols.size(), 3u);
  EXPECT_EQ(cols[1].Text, "Name");
  EXPECT_EQ(cols[1].PropertyName, "label");
  // After OK no column counts as default, not even the two left untouched, so the menu offers all
  // three for removal.
  for (const auto& c : cols) EXPECT_FALSE(c.IsDefaultColumn);
  TSOHeaderPopupMenu* menu = grid->HeaderPopupMenu();
  menu->Rebuild(-1);
  EXPECT_EQ(menu->findChild<QMenu*>("RemoveCustomColumn")->actions().size(), 3);
}

TEST_F(GridEditing, ReorderFollowsTheDisplayPositions) {
  grid->State().SetColumnPosition(2, 0);  // shown: n, id, name
  grid->State().FocusedColumn = 1;        // name
  // Sorts Columns() itself by Position. Before the call the order is id, name, n with positions 1,
  // 2, 0; after it index and position agree. FocusedColumn follows name from index 1 to 2, since
  // an unchanged index would point at id.
  SOReorderColumnsByPosition(*grid);
  std::vector<std::string> props;
  for (const auto& c : grid->State().Columns()) props.push_back(c.PropertyName + ":" + std::to_string(c.Position));
  EXPECT_EQ(props, (std::vector<std::string>{"n:0", "id:1", "name:2"}));
  EXPECT_EQ(grid->State().FocusedColumn, 2);
}

}  // namespace
}  // namespace zarn
