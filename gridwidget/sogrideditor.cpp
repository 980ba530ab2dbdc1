/*
 * Implements a dialog that edits columns on a sample grid of its own, and the grid method that
 * opens it and takes the result over. Actions, edits and header drags all change the sample grid's
 * state. The edits and the enabled state of the actions are then refreshed from its focused
 * column. Pasted data supplies sample rows, from whose property names columns can be made. The
 * calling grid's state is written only after the dialog is accepted, so everything before that
 * works on the sample.
 */
#include "gridwidget/sogrideditor.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/json_utils.h"
#include "gridwidget/soutils.h"

namespace zarn {

namespace {

// The length is passed along, so the conversion does not depend on a terminating zero. The bytes
// are read as UTF-8.
QString Q(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }
QString T(const char* id) { return Q(SOGridText(id)); }

}  // namespace

// Walks every row, not just the first, so a property that only turns up in a later row still gets
// a column. New columns are appended, so they occupy the indexes from the old column count to the
// end. With columns id and name and a row holding id, name and age, only age is added, at index 2,
// and first and last are both 2. Data that is missing or no array changes nothing.
void SOCreateColumnsFromData(TSOGrid& grid, bool fitWidths, bool hideNew) {
  TSOGridState& state = grid.State();
  const auto& data = state.Data();
  if (!data || !data->is_array()) return;
  const int first = int(state.Columns().size());
  for (const auto& row : *data) {
    if (!row.is_object()) continue;
    for (auto it = row.begin(); it != row.end(); ++it) {
      // Looks among the columns added by this loop too, so a property repeated in later rows is
      // added once.
      if (state.FindColumnByPropertyName(it.key()) >= 0) continue;
      int c = state.AddColumn(it.key(), it.key(), 100);
      TSOGridColumn& col = state.Columns()[size_t(c)];
      col.Visible = !hideNew;
      // The first row that has the property decides the alignment; later rows are not consulted.
      col.RightAligned = it->is_number();
    }
  }
  const int last = int(state.Columns().size()) - 1;
  // Announced before the fitting below, which addresses the new columns in the view by their
  // index.
  state.NotifyColumns();
  if (fitWidths && last >= first)
    for (int c = first; c <= last; ++c) {
      grid.resizeColumnToContents(c);
      // The view has computed the fitted width; it is copied into the state so that both agree.
      state.SetColumnWidth(c, grid.columnWidth(c));
    }
  // When the new column is the only one, the fixed width replaces the fitted one.
  if (last >= first && state.Columns().size() == 1) state.SetColumnWidth(0, 100);
  grid.SyncColumns();
}

// Sorts a copy of the columns by Position, renumbers them from 0 and puts the copy back. With A at
// position 2, B at 0 and C at 1, the indexes become B, C, A; if A had the focus at index 0, the
// focus moves to index 2. Afterwards index and Position are equal for each column.
void SOReorderColumnsByPosition(TSOGrid& grid) {
  TSOGridState& state = grid.State();
  std::vector<TSOGridColumn> cols = state.Columns();
  const TSOGridColumn* focused = state.FindColumnByIndex(state.FocusedColumn);
  std::string focusedName = focused ? focused->PropertyName : std::string();
  int focusedPos = focused ? focused->Position : -1;
  // A stable sort keeps columns with equal positions in their former index order.
  std::stable_sort(cols.begin(), cols.end(),
                   [](const TSOGridColumn& a, const TSOGridColumn& b) { return a.Position < b.Position; });
  int newFocus = -1;
  for (size_t i = 0; i < cols.size(); ++i) {
    // Must run before the next line overwrites Position, because the old position is half of what
    // identifies the focused column. The name alone would not do if two columns bind the same
    // property.
    if (cols[i].Position == focusedPos && cols[i].PropertyName == focusedName) newFocus = int(i);
    cols[i].Position = int(i);
  }
  // The flags are collected in sorted order and written back after ReplaceColumns, so each one
  // follows its column to the new index.
  std::vector<bool> defaults;
  for (const auto& c : cols) defaults.push_back(c.IsDefaultColumn);
  state.ReplaceColumns(cols);
  for (size_t i = 0; i < cols.size(); ++i) state.Columns()[i].IsDefaultColumn = defaults[i];
  state.FocusedColumn = newFocus;
  state.SetFocusedNode(state.FocusedNode());
}

// Builds the widgets and connects them; the Qt parent owns what is created here, so nothing is
// deleted by hand. The sample data and the first refresh come last, because they need the grid,
// the edits, the actions and the connections to exist.
TSOGridEditor::TSOGridEditor(QWidget* parent) : QDialog(parent) {
  setObjectName("TSOGridEditor");
  setWindowTitle(T("gsconst_editorcaption"));
  resize(760, 480);
  auto* layout = new QVBoxLayout(this);
  auto* top = new QFormLayout;
  EdColumnIndex = new QLineEdit(this);
  EdColumnIndex->setReadOnly(true);
  EdPosition = new QLineEdit(this);
  EdPosition->setReadOnly(true);
  EdColumnTitle = new QLineEdit(this);
  EdColumnProperty = new QLineEdit(this);
  cbEditorType = new QComboBox(this);
  for (const char* id : {"gsconst_editortypestring", "gsconst_editortypenumeric", "gsconst_editortypedate",
                         "gsconst_editortypelookup", "gsconst_editortypeobjectdialog", "gsconst_editortypecheckbox"})
    cbEditorType->addItem(T(id));
  cbEditorType->setEnabled(false);  // shown only: the grid has one editor kind
  auto* indexRow = new QHBoxLayout;
  indexRow->addWidget(EdColumnIndex);
  indexRow->addWidget(EdPosition);
  top->addRow(T("gsconst_editorcolumnindex"), indexRow);
  top->addRow(T("gsconst_editorcolumntitle"), EdColumnTitle);
  top->addRow(T("gsconst_editorpropertyname"), EdColumnProperty);
  top->addRow(T("gsconst_editortype"), cbEditorType);
  layout->addLayout(top);

  ASOGrid = new TSOGrid(this);
  ASOGrid->setObjectName("ASOGrid");
  ASOGrid->Editable = true;
  layout->addWidget(ASOGrid, 1);

  // Creates an action whose handler runs inside the sample grid's Guarded. A null slot gives an
  // action with no handler.
  auto action = [this](const char* id, void (TSOGridEditor::*slot)()) {
    auto* a = new QAction(T(id), this);
    if (slot) connect(a, &QAction::triggered, this, [this, slot] { ASOGrid->Guarded([&] { (this->*slot)(); }); });
    return a;
  };
  ActPasteJsontemplate = action("gsconst_editorpastejson", &TSOGridEditor::PasteJsonTemplate);
  ActpasteCSV = action("gsconst_editorpastecsv", &TSOGridEditor::PasteCSV);
  ActAddColumn = action("gsconst_editoraddcolumn", &TSOGridEditor::AddColumn);
  ActDelColumn = action("gsconst_editordelcolumn", &TSOGridEditor::DelColumn);
  ActUpdateColumn = action("gsconst_editorupdatecolumn", &TSOGridEditor::UpdateColumn);
  ActCopySettings = action("gsconst_editorcopysettings", nullptr);
  ActCopySettings->setEnabled(false);  // it never had an effect
  ActAddColumns = action("gsconst_editoraddcolumns", &TSOGridEditor::AddMissingColumns);
  ActRemoveAllColumns = action("gsconst_editorremoveallcolumns", &TSOGridEditor::RemoveAllColumns);
  PopupMenu1 = new QMenu(this);
  PopupMenu1->addActions({ActAddColumn, ActDelColumn, ActCopySettings, ActPasteJsontemplate, ActpasteCSV,
                          ActAddColumns, ActRemoveAllColumns});
  ASOGrid->SetPopupMenu(PopupMenu1);

  auto* buttons = new QHBoxLayout;
  for (QAction* a : {ActPasteJsontemplate, ActAddColumn, ActDelColumn, ActUpdateColumn}) {
    auto* b = new QPushButton(a->text(), this);
    connect(b, &QPushButton::clicked, a, &QAction::trigger);
    // The button follows its action, so code only has to enable or disable the action, as
    // ShowFocusedColumn does.
    connect(a, &QAction::enabledChanged, b, &QPushButton::setEnabled);
    buttons->addWidget(b);
  }
  buttons->addStretch(1);
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  OkButton = box->button(QDialogButtonBox::Ok);
  OkButton->setText(T("gsconst_okbutton"));
  CancelButton = box->button(QDialogButtonBox::Cancel);
  CancelButton->setText(T("gsconst_cancelbutton"));
  connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  buttons->addWidget(box);
  layout->addLayout(buttons);

  // This binds to the selection model the grid has now. In Qt a later setModel brings a new
  // selection model, which would have to be connected again.
  connect(ASOGrid->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { ShowFocusedColumn(); });
  connect(ASOGrid->horizontalHeader(), &QHeaderView::sectionMoved, this, [this] {
    ASOGrid->Guarded([&] { SOReorderColumnsByPosition(*ASOGrid); });
  });
  // Leaving an edit applies its text to the focused column at once, without the update action.
  connect(EdColumnTitle, &QLineEdit::editingFinished, this, [this] { ApplyTitle(); });
  connect(EdColumnProperty, &QLineEdit::editingFinished, this, [this] { ApplyProperty(); });
  EdColumnTitle->installEventFilter(this);
  EdColumnProperty->installEventFilter(this);
  ResetSample();
  ShowFocusedColumn();
}

// Swallowing Return keeps the line edit from emitting editingFinished, so the text is applied here
// by hand. Both keys are covered, the main Return and the keypad Enter.
bool TSOGridEditor::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* ke = static_cast<QKeyEvent*>(event);
    if (ke->key() == Qt::Key_Return || ke->key() == Qt::Key_Enter) {
      if (watched == EdColumnTitle) ApplyTitle();
      if (watched == EdColumnProperty) ApplyProperty();
      return true;  // Enter stays in the edit: it must not press OK
    }
  }
  return QDialog::eventFilter(watched, event);
}

// Gives the sample grid a single row with one property, as the starting data and as the fallback
// after a failed paste.
void TSOGridEditor::ResetSample() { ASOGrid->SetData(std::make_shared<Json>(ParseJson(R"([{"id":0}])"))); }

// Copies from column to edits only. setText does not emit editingFinished, so filling the edits
// does not lead back into ApplyTitle or ApplyProperty.
void TSOGridEditor::ShowFocusedColumn() {
  const TSOGridColumn* col = ASOGrid->FocusedColumnObject();
  ActDelColumn->setEnabled(col != nullptr);
  ActUpdateColumn->setEnabled(col != nullptr);
  if (!col) {
    EdColumnIndex->clear();
    EdColumnTitle->clear();
    EdColumnProperty->clear();
    return;
  }
  EdColumnIndex->setText(QString::number(ASOGrid->State().FocusedColumn));
  EdPosition->setText(QString::number(col->Position));
  EdColumnTitle->setText(Q(col->Text));
  EdColumnProperty->setText(Q(col->PropertyName));
}

void TSOGridEditor::ApplyTitle() {
  if (TSOGridColumn* col = ASOGrid->FocusedColumnObject()) {
    col->Text = EdColumnTitle->text().toStdString();
    ASOGrid->State().NotifyColumns();
  }
}

void TSOGridEditor::ApplyProperty() {
  if (TSOGridColumn* col = ASOGrid->FocusedColumnObject()) {
    col->SetPropertyName(EdColumnProperty->text().toStdString());
    ASOGrid->State().NotifyColumns();
    // Reads the column back, so the edits show what it holds after SetPropertyName.
    ShowFocusedColumn();
  }
}

// Focuses the given index if it exists, otherwise the first visible column in display order, or
// none (-1) if no column is visible. Callers may therefore pass an index that has just become
// invalid.
void TSOGridEditor::FocusColumnAt(int index) {
  TSOGridState& s = ASOGrid->State();
  int focus = index >= 0 && index < int(s.Columns().size()) ? index : -1;
  if (focus < 0)
    for (int c : s.ColumnsInDisplayOrder())
      if (s.Columns()[size_t(c)].Visible) {
        focus = c;
        break;
      }
  s.FocusedColumn = focus;
  // Without a focused node the first visible one is taken, so that the focused column comes with a
  // row.
  if (s.FocusedNode() < 0) s.SetFocusedNode(s.VisibleNode(0));
  s.SetFocusedNode(s.FocusedNode());
  ShowFocusedColumn();
}

// Prefers the clipboard's own JSON format and falls back to parsing its plain text. An object
// becomes a single row, a non-empty array becomes the rows; an empty array, a scalar, unparsable
// text or an exception ends in fail, which restores the sample row and shows the message.
void TSOGridEditor::PasteJsonTemplate() {
  ISOClipboard& clipboard = *ASOGrid->Clipboard();
  auto fail = [&] {
    ResetSample();
    ASOGrid->UI()->ShowMessage(SOGridText("gsconst_editornotjsonarray"));
  };
  try {
    Json value;
    if (clipboard.FormatData(kSOJsonMimeType)) {
      value = ReadClipboardAsJson(clipboard, ASOGrid->UI());
    } else {
      std::optional<std::string> text = clipboard.Text();
      if (!text || !SOParse(*text, value)) return fail();
    }
    if (value.is_array() && !value.empty()) {
      auto rows = std::make_shared<Json>(Json::array());
      // Only the first element decides. If it is no object, each element is wrapped, so [1,2]
      // becomes two rows with unknowncolumn 1 and 2.
      if (value[0].is_object())
        *rows = std::move(value);
      else
        for (auto& el : value) rows->push_back(Json{{"unknowncolumn", std::move(el)}});
      ASOGrid->SetData(rows);
      SOCreateColumnsFromData(*ASOGrid, true, false);
    } else if (value.is_object()) {
      auto rows = std::make_shared<Json>(Json::array());
      rows->push_back(std::move(value));
      ASOGrid->SetData(rows);
      SOCreateColumnsFromData(*ASOGrid, true, false);
    } else {
      fail();
    }
  } catch (const std::exception&) {
    fail();
  }
  ShowFocusedColumn();
}

// Separator 0 lets CSVToSO pick one from the header line, and true turns unquoted values into JSON
// values where they parse. A clipboard without text counts as empty text, which yields one empty
// row.
void TSOGridEditor::PasteCSV() {
  std::optional<std::string> text = ASOGrid->Clipboard()->Text();
  ASOGrid->SetData(std::make_shared<Json>(CSVToSO(text ? *text : std::string(), 0, true)));
}

void TSOGridEditor::AddColumn() {
  TSOGridState& s = ASOGrid->State();
  // The suffix is the column count before the addition: with three columns the new one is column3.
  std::string n = std::to_string(s.Columns().size());
  int c = ASOGrid->AddColumn("column" + n, SOGridText("gsconst_editornewcolumn") + n, 100);
  FocusColumnAt(c);
}

void TSOGridEditor::DelColumn() {
  TSOGridState& s = ASOGrid->State();
  int c = s.FocusedColumn;
  if (!s.FindColumnByIndex(c)) return;
  s.DeleteColumn(c);
  // The index now belongs to the right-hand neighbour in index order. Deleting 1 of 0..2 focuses
  // the former 2; deleting 2 leaves index 2 out of range, so the first visible column is taken.
  FocusColumnAt(c);
}

// Applies both edits to the focused column with a single notification.
void TSOGridEditor::UpdateColumn() {
  if (TSOGridColumn* col = ASOGrid->FocusedColumnObject()) {
    col->Text = EdColumnTitle->text().toStdString();
    col->SetPropertyName(EdColumnProperty->text().toStdString());
    ASOGrid->State().NotifyColumns();
  }
}

// Unlike the JSON paste, this leaves the new columns at their initial width.
void TSOGridEditor::AddMissingColumns() { SOCreateColumnsFromData(*ASOGrid, false, false); }

// Deletes from the end, so the indexes of the remaining columns do not shift.
void TSOGridEditor::RemoveAllColumns() {
  TSOGridState& s = ASOGrid->State();
  while (!s.Columns().empty()) s.DeleteColumn(int(s.Columns().size()) - 1);
  FocusColumnAt(-1);
}

// ---- Grid side --------------------------------------------------------------------------------------

void TSOGrid::DoAdvancedCustomizeColumns() {
  Guarded([&] {
    TSOGridEditor editor(window());
    TSOGrid& sample = *editor.ASOGrid;
    sample.SetUI(UI());
    sample.SetClipboard(Clipboard());
    // Columns go first, so that the settings are loaded onto a sample that already has them. The
    // way back keeps the same order.
    sample.State().ReplaceColumns(state_.Columns());
    sample.State().LoadSettings(state_.SaveSettings());
    state_.FilterOptions.AssignTo(sample.State().FilterOptions);
    if (!sample.Data()) sample.SetData(std::make_shared<Json>(Json::array()));
    // Guarantees at least one row. The row is pushed straight into the JSON value, past the grid,
    // hence the LoadData call.
    if (sample.Data()->empty()) {
      sample.Data()->push_back(Json::object());
      sample.LoadData();
    }
    editor.ShowFocusedColumn();
    // Leaves only the lambda. Up to here state_ has just been read, so a cancelled dialog has
    // nothing to undo.
    if (UI()->RunDialog(editor) != QDialog::Accepted) return;
    // Every column is new now: none stays a default column.
    state_.ReplaceColumns(sample.State().Columns());
    state_.LoadSettings(sample.State().SaveSettings());
    sample.State().FilterOptions.AssignTo(state_.FilterOptions);
    // Comes last because it must work with the columns and filter options just taken over.
    state_.ApplyFilters();
  });
}

}  // namespace zarn
