/*
 * Shows JSON rows in a QTableView and turns mouse, keyboard and menu input into changes of state_,
 * which holds rows, columns, selection and focus. State changes come back through
 * RowsAboutToChange, RowsChanged, ColumnsChanged and SelectionChanged, which reset the model or
 * push columns and selection into Qt; Qt's own signals take the opposite path. The flags syncing_
 * and syncingHeader_ stop the two directions from echoing each other. View rows and node numbers
 * differ, and VisibleNode and ViewRowOfNode convert between them. Many commands run inside
 * Guarded, which shows exceptions as messages.
 */
#include "gridwidget/sogrid.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>

#include "gridwidget/qt_adapters.h"
#include "gridwidget/so_dialogs.h"
#include "gridwidget/so_edit_link.h"
#include "gridwidget/ucopyspecial.h"

namespace zarn {

namespace {

QString Q(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

const QColor kSilver(192, 192, 192);

// Gives the caption as the user sees it: a single '&' marks a shortcut letter and is dropped, a
// doubled one stands for a real '&'. "&Copy" gives "Copy" and "R&&D" gives "R&D".
std::string StripAmpersands(const QString& caption) {
  QString out;
  for (qsizetype i = 0; i < caption.size(); ++i) {
    if (caption[i] == QLatin1Char('&')) {
      if (i + 1 < caption.size() && caption[i + 1] == QLatin1Char('&')) out += QLatin1Char('&');
      ++i;
      if (i >= caption.size()) break;
      if (caption[i] == QLatin1Char('&')) continue;
    }
    out += caption[i];
  }
  return out.toStdString();
}

}  // namespace

// A null action or one without the property gives 0, which is how the host's own items are told
// from the grid's.
int SOMenuTag(const QAction* action) {
  QVariant tag = action ? action->property("sogridtag") : QVariant();
  return tag.isValid() ? tag.toInt() : 0;
}

// Doubling keeps '&' in data visible: "R&D" would otherwise show as "RD" with an underlined
// letter.
QString SOMenuCaption(const std::string& text) { return Q(text).replace(QLatin1Char('&'), QStringLiteral("&&")); }

// The effect is a shift of 6 that stays within 0 to 255: 240 becomes 246, while 255 becomes 249.
// Near-white backgrounds thus get darker and others lighter.
int SOZebraLightness(int lightness) {
  // (L - 250) mod 256 below 250, (L + 250) mod 256 from 250 up
  return lightness < 250 ? (lightness - 250 + 256) % 256 : (lightness + 250) % 256;
}

// ---- Model ---------------------------------------------------------------------------

TSOGridModel::TSOGridModel(TSOGrid* grid) : QAbstractTableModel(grid), grid_(grid) {}

int TSOGridModel::rowCount(const QModelIndex& parent) const {
  // A table has no child rows, so Qt expects 0 for a valid parent.
  return parent.isValid() ? 0 : grid_->State().VisibleCount();
}

int TSOGridModel::columnCount(const QModelIndex& parent) const {
  // Hidden columns are counted too, so a model column is the same number as the index into
  // Columns(); the header does the hiding.
  return parent.isValid() ? 0 : int(grid_->State().Columns().size());
}

// Qt calls this while painting, so the hooks run inside Guarded. When one throws, the icon stays
// null or the text stays an invalid QVariant, and the cell is drawn without it.
QVariant TSOGridModel::data(const QModelIndex& index, int role) const {
  if (role == Qt::DecorationRole) {
    QIcon icon;
    grid_->Guarded([&] { icon = grid_->CellImage(grid_->State().VisibleNode(index.row()), index.column()); });
    return icon.isNull() ? QVariant() : QVariant(icon);
  }
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  QVariant result;
  grid_->Guarded([&] { result = Q(grid_->DisplayText(grid_->State().VisibleNode(index.row()), index.column())); });
  return result;
}

QVariant TSOGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  const auto& cols = grid_->State().Columns();
  if (section < 0 || section >= int(cols.size())) return {};
  const TSOGridColumn& c = cols[size_t(section)];
  // The marker is drawn here only, so exports and saved captions stay clean.
  return Q(c.FilterMarked ? c.Text + kSOFilterMarker : c.Text);
}

// ---- Delegate ---------------------------------------------------------------------------

TSOGridDelegate::TSOGridDelegate(TSOGrid* grid) : QStyledItemDelegate(grid), grid_(grid) {}

// Draws the whole cell itself, without the base class. The background is settled in steps, with
// zebra first and selection or focus over it, and the text color then follows from the result.
void TSOGridDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const TSOGridState& s = grid_->State();
  int node = s.VisibleNode(index.row());
  QColor bg = option.palette.color(QPalette::Base);
  if (grid_->ZebraPaint && index.row() % 2 == 1) {
    int h, sat, l, a;
    bg.getHsl(&h, &sat, &l, &a);
    bg.setHsl(h, sat, SOZebraLightness(l), a);
  }
  const bool focusedNode = node >= 0 && node == s.FocusedNode();
  const QModelIndex current = grid_->currentIndex();
  const bool focusedCell = focusedNode && current.isValid() && current.column() == index.column();
  const bool hasFocus = grid_->hasFocus();
  const QColor blend = option.palette.color(QPalette::Highlight);
  // With multi-selection the selected rows are silver, and the focused cell has the highlight
  // color while the grid has focus. Without it the focused row takes that role, and its cell stays
  // highlighted even when the focus is elsewhere.
  if (s.MultiSelect) {
    if (s.IsSelected(node)) bg = (focusedCell && hasFocus) ? blend : kSilver;
  } else if (focusedNode) {
    bg = focusedCell ? blend : kSilver;
  }
  painter->fillRect(option.rect, bg);
  QColor fg;
  // Away from the highlighted cell the contrast is chosen by lightness: silver has 192, above 128,
  // and so gets black text.
  if (focusedCell && s.IsSelected(node) && hasFocus)
    fg = option.palette.color(QPalette::HighlightedText);
  else
    fg = bg.lightness() <= 128 ? Qt::white : Qt::black;
  painter->save();
  painter->setPen(fg);
  painter->setFont(option.font);
  QRect r = option.rect.adjusted(3, 0, -3, 0);
  QVariant decoration = index.data(Qt::DecorationRole);
  if (decoration.canConvert<QIcon>()) {
    // The icon is a square no higher than the cell, centered vertically. In a cell 18 high with
    // 16-pixel icons it starts 1 pixel down, and the text begins after a gap of 3 pixels, since
    // QRect::right() is the last pixel inside.
    int side = std::min(r.height(), option.decorationSize.height());
    QRect iconRect(r.left(), r.top() + (r.height() - side) / 2, side, side);
    decoration.value<QIcon>().paint(painter, iconRect);
    r.setLeft(iconRect.right() + 4);
  }
  QString text = index.data(Qt::DisplayRole).toString();
  // The cell is one elided line, so line breaks in the data become spaces.
  text.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
  const auto& cols = s.Columns();
  const bool right = index.column() >= 0 && index.column() < int(cols.size()) && cols[size_t(index.column())].RightAligned;
  painter->drawText(r, int(Qt::AlignVCenter | (right ? Qt::AlignRight : Qt::AlignLeft)),
                    option.fontMetrics.elidedText(text, Qt::ElideRight, r.width()));
  painter->restore();
}

// ---- Grid -------------------------------------------------------------------------------------

TSOGrid::TSOGrid(QWidget* parent) : QTableView(parent), model_(new TSOGridModel(this)) {
  state_.SetListener(this);
  setModel(model_);
  setItemDelegate(new TSOGridDelegate(this));
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  // Qt's own editors stay off; editing starts through EditNode, which places the grid's edit link.
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setWordWrap(false);
  setShowGrid(true);
  // Tab then moves the focus out of the grid instead of stepping through cells.
  setTabKeyNavigation(false);
  setFocusPolicy(Qt::StrongFocus);
  verticalHeader()->hide();
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setDefaultSectionSize(18);
  QHeaderView* header = horizontalHeader();
  header->setMinimumHeight(18);
  header->setMaximumHeight(100);
  header->setSectionsMovable(true);
  header->setSectionsClickable(true);
  header->setSortIndicatorShown(true);
  // Section -1 means no sort arrow until SyncColumns sets one.
  header->setSortIndicator(-1, Qt::AscendingOrder);
  header->setHighlightSections(false);
  header->setMinimumSectionSize(10);
  header->setMaximumSectionSize(10000);
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  header->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(header, &QHeaderView::sectionClicked, this, &TSOGrid::OnHeaderClicked);
  connect(header, &QHeaderView::sectionMoved, this, [this] { OnHeaderMoved(); });
  connect(header, &QHeaderView::sectionResized, this,
          [this](int section, int, int newSize) { OnHeaderResized(section, newSize); });
  connect(header, &QHeaderView::customContextMenuRequested, this, &TSOGrid::ShowHeaderMenu);
  // setModel has created a new selection model by now; connecting before it would attach to
  // nothing useful.
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, &TSOGrid::OnQtSelectionChanged);
  connect(selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& current) { OnQtCurrentChanged(current); });
}

TSOGrid::~TSOGrid() {
  // Set first, so that notifications and EditFinished arriving during destruction leave the view
  // alone.
  destroying_ = true;
  // Qt would delete this child object later, after the grid's members are gone, so it is deleted
  // while the grid is still whole.
  if (editLink_) delete editLink_.data();
  ClearGridMenuItems();
  state_.SetListener(nullptr);
}

// The text shown for a cell: the state's text, which OnGetText may then replace in place.
// Painting, searching, file export and the editor's starting text use it, so the hook affects all
// of them. The hook must cope with a null row or cell.
std::string TSOGrid::DisplayText(int node, int column) const {
  std::string text = state_.CellText(node, column);
  if (OnGetText && column >= 0 && column < int(state_.Columns().size()) && node >= 0) {
    const Json* row = state_.GetNodeSOData(node);
    const Json* cell = state_.GetCellData(node, state_.Columns()[size_t(column)].PropertyName);
    OnGetText(row, cell, column, text);
  }
  return text;
}

TSOCellTextFunc TSOGrid::CellTextFunc() const {
  // The function holds this, so it must not outlive the grid.
  return [this](int node, int column) { return DisplayText(node, column); };
}

// Exceptions must not travel through Qt's event loop, so f's errors end here. Those derived from
// std::exception are shown to the user, others are dropped; the caller goes on either way and must
// have a sensible default for what f was to set.
void TSOGrid::Guarded(const std::function<void()>& f) const {
  try {
    f();
  } catch (const std::exception& e) {
    if (ISOGridUI* ui = const_cast<TSOGrid*>(this)->UI()) {
      // Showing the message may throw as well, and that second error is swallowed.
      try {
        ui->ShowMessage(e.what());
      } catch (...) {
      }
    }
  } catch (...) {
  }
}

// The grid does not own ui, so it must live as long as it is set. Null goes back to the grid's own
// Qt dialogs, as UI() then returns those.
void TSOGrid::SetUI(ISOGridUI* ui) {
  ui_ = ui;
  state_.SetUI(UI());
}

ISOGridUI* TSOGrid::UI() {
  if (ui_) return ui_;
  // Created on first need and kept, so tests that set their own interface do not create the Qt
  // one.
  if (!ownUI_) {
    ownUI_ = std::make_unique<TSOGridQtUI>(this);
    state_.SetUI(ownUI_.get());
  }
  return ownUI_.get();
}

// A clipboard given by the host wins; otherwise the Qt one is created on first use. The const_cast
// allows this from a const method.
ISOClipboard* TSOGrid::Clipboard() const {
  if (clipboard_) return clipboard_;
  auto* self = const_cast<TSOGrid*>(this);
  if (!self->ownClipboard_) self->ownClipboard_ = std::make_unique<TSOQtClipboard>();
  return self->ownClipboard_.get();
}

// ---- Data --------------------------------------------------------------------------------------

void TSOGrid::SetData(std::shared_ptr<Json> rows) {
  // Holding the old rows here keeps them alive through the switch. A use count of 1 afterwards
  // means that nobody else owns them, and the timer's lambda then becomes the last owner.
  std::shared_ptr<Json> old = state_.Data();
  Guarded([&] {
    if (state_.SetData(std::move(rows))) UpdateSelectedAndTotalLabel();
  });
  // Freeing a large array takes long; let it happen after the repaint.
  if (old && old.use_count() == 1) QTimer::singleShot(0, this, [keep = std::move(old)] {});
}

void TSOGrid::LoadData() {
  Guarded([&] { state_.LoadData(); });
}

void TSOGrid::Clear() {
  Guarded([&] { state_.Clear(); });
  UpdateSelectedAndTotalLabel();
}

// Kind 3 with a row repaints the lines of that row; kinds 0, 1, 2 and 4 reload all rows; anything
// else, including kind 3 without a row, repaints the viewport.
void TSOGrid::NotifyChange(int kind, const Json* value1, const Json*, const Json*) {
  if (destroying_) return;
  if (kind == 3 && value1) {
    InvalidateRow(value1);
  } else if (kind == 0 || kind == 1 || kind == 2 || kind == 4) {
    LoadData();
  } else {
    viewport()->update();
  }
}

// Returns a copy, so changing the result does not change the row.
Json TSOGrid::GetCellData(int node, const std::string& propertyName, const Json& defaultValue) const {
  const Json* cell = state_.GetCellData(node, propertyName);
  return cell ? *cell : defaultValue;
}

void TSOGrid::InvalidateRow(const Json* row) {
  // One row may belong to several nodes, and nodes that are filtered out have no line to repaint.
  for (int node : state_.FindNodesByRow(row)) {
    int viewRow = state_.ViewRowOfNode(node);
    if (viewRow < 0) continue;
    // Just the top and height of this rectangle are used; the update spans the full width, so it
    // also covers the area right of the last column.
    QRect line = visualRect(model_->index(viewRow, 0)).united(visualRect(model_->index(viewRow, model_->columnCount() - 1)));
    viewport()->update(QRect(0, line.top(), viewport()->width(), line.height()));
  }
}

QIcon TSOGrid::CellImage(int node, int column) const {
  if (!OnGetImageIndex) return {};
  // The hook leaves -1 for no image. An index outside Images gives a null icon too, and the
  // delegate then reserves no room for it.
  int index = -1;
  OnGetImageIndex(state_.GetNodeSOData(node), column, index);
  return index >= 0 && index < int(Images.size()) ? Images[size_t(index)] : QIcon();
}

// ---- Columns ------------------------------------------------------------------------------------

int TSOGrid::AddColumn(const std::string& propertyName, const std::string& text, int width) {
  return state_.AddColumn(propertyName, text, width);
}

void TSOGrid::FinishDesign() { state_.FinishDesign(); }

// Pushes widths, visibility, order and sort mark from the state into the header. syncingHeader_ is
// on meanwhile, because each resize and move fires the same signals as a user's drag and would be
// written back half done.
void TSOGrid::SyncColumns() {
  syncingHeader_ = true;
  QHeaderView* header = horizontalHeader();
  const auto& cols = state_.Columns();
  for (size_t i = 0; i < cols.size(); ++i) {
    header->resizeSection(int(i), cols[i].Width);
    header->setSectionHidden(int(i), !cols[i].Visible);
  }
  std::vector<int> order = state_.ColumnsInDisplayOrder();
  // Works from left to right, so positions already set stay put. For the order 2, 0, 1, column 2
  // moves to the front, which shifts 0 and 1 right into their places, and no other move is needed.
  for (size_t pos = 0; pos < order.size(); ++pos) {
    int from = header->visualIndex(order[pos]);
    if (from != int(pos)) header->moveSection(from, int(pos));
  }
  int sort = state_.SortColumn();
  header->setSortIndicator(sort, state_.SortDirection() == 1 ? Qt::DescendingOrder : Qt::AscendingOrder);
  header->viewport()->update();
  syncingHeader_ = false;
}

void TSOGrid::OnHeaderMoved() {
  if (syncingHeader_) return;
  QHeaderView* header = horizontalHeader();
  // Moving one section shifts those between, so Position is read again for every column: dragging
  // the first of three to the end changes all three.
  for (size_t i = 0; i < state_.Columns().size(); ++i) state_.Columns()[i].Position = header->visualIndex(int(i));
}

void TSOGrid::OnHeaderResized(int section, int newSize) {
  // Storing the 0 that Qt reports for a hidden section would lose the width the column needs when
  // it is shown again.
  if (syncingHeader_ || newSize == 0) return;  // 0: hidden
  state_.SetColumnWidth(section, newSize);
}

void TSOGrid::OnHeaderClicked(int section) {
  Guarded([&] { state_.HeaderClick(section); });
}

void TSOGrid::SortBy(int column, int direction) {
  Guarded([&] { state_.SortBy(column, direction); });
}

void TSOGrid::SetGridSettings(const std::string& text) {
  Guarded([&] { state_.SetGridSettings(text); });
}

// ---- State notifications --------------------------------------------------------------------------

void TSOGrid::RowsAboutToChange() {
  // Node numbers may change: an open edit has nothing left to store into.
  if (editLink_) editLink_->CancelEdit();
  // The first line in view is remembered as a node, not a view row, since filtering and sorting
  // change view rows. RowsChanged scrolls back to it.
  QModelIndex top = indexAt(QPoint(0, 0));
  if (top.isValid()) state_.TopNode = state_.VisibleNode(top.row());
  inReset_ = true;
  // Each call must be followed by RowsChanged, which ends this model reset.
  model_->BeginReset();
}

void TSOGrid::RowsChanged() {
  // Reload, delete, paste, filter and sort may remove the node a search started from.
  find_.startNode = -1;
  model_->EndReset();
  inReset_ = false;
  // ColumnsChanged came during the reset and was put off until the model is usable again.
  if (pendingColumns_) {
    pendingColumns_ = false;
    SyncColumns();
  }
  SyncColumns();
  int topRow = state_.ViewRowOfNode(state_.TopNode);
  // A top node that is no longer shown gives row -1, and the scroll position is then left alone.
  if (topRow >= 0) scrollTo(model_->index(topRow, 0), QAbstractItemView::PositionAtTop);
}

void TSOGrid::ColumnsChanged() {
  // A reset is already open and must not be nested, so the flag leaves the work to RowsChanged.
  if (inReset_) {
    pendingColumns_ = true;
    return;
  }
  model_->BeginReset();
  model_->EndReset();
  SyncColumns();
  // A model reset clears Qt's selection and current cell, so both are restored from the state.
  ApplySelectionToView();
}

void TSOGrid::SelectionChanged() {
  // When syncing_ is on, the change came from Qt's own selection, which needs no update from here.
  if (!syncing_) ApplySelectionToView();
  UpdateSelectedAndTotalLabel();
}

// Copies selection and focus from the state into Qt's selection model. syncing_ keeps the
// resulting Qt signals from writing the same change back into the state.
void TSOGrid::ApplySelectionToView() {
  syncing_ = true;
  QItemSelection sel;
  const int rows = state_.VisibleCount();
  const int lastCol = model_->columnCount() - 1;
  if (lastCol >= 0) {
    int start = -1;
    // Neighbouring selected rows are joined into one range, which keeps a large selection small.
    // The loop runs one step past the last row to close a range that reaches the end: with rows 1,
    // 2 and 4 selected out of 5, it makes 1 to 2 and, at r = 5, 4 to 4.
    for (int r = 0; r <= rows; ++r) {
      bool on = r < rows && state_.IsSelected(state_.VisibleNode(r));
      if (on && start < 0) start = r;
      if (!on && start >= 0) {
        sel.select(model_->index(start, 0), model_->index(r - 1, lastCol));
        start = -1;
      }
    }
  }
  selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect);
  int focusRow = state_.ViewRowOfNode(state_.FocusedNode());
  if (focusRow >= 0) {
    // Without a focused column the cell keeps the view's current column, or 0 when there is none.
    // A column past the end, as after a deletion, falls back to 0.
    int col = state_.FocusedColumn >= 0 ? state_.FocusedColumn : std::max(0, currentIndex().column());
    if (col > lastCol) col = 0;
    // NoUpdate moves the current cell without touching the selection just set.
    selectionModel()->setCurrentIndex(model_->index(focusRow, col), QItemSelectionModel::NoUpdate);
  } else {
    selectionModel()->setCurrentIndex({}, QItemSelectionModel::NoUpdate);
  }
  syncing_ = false;
  viewport()->update();
}

// Takes over what the user selected with mouse or keyboard. syncing_ is on while rows are set one
// by one, so SelectionChanged does not push a half-updated selection back into Qt.
void TSOGrid::OnQtSelectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
  if (syncing_) return;
  syncing_ = true;
  for (const auto& range : deselected)
    for (int r = range.top(); r <= range.bottom(); ++r) state_.SetSelected(state_.VisibleNode(r), false);
  for (const auto& range : selected)
    for (int r = range.top(); r <= range.bottom(); ++r) state_.SetSelected(state_.VisibleNode(r), true);
  syncing_ = false;
  UpdateSelectedAndTotalLabel();
  viewport()->update();
}

void TSOGrid::OnQtCurrentChanged(const QModelIndex& current) {
  if (syncing_) return;
  syncing_ = true;
  // The column is set before the node, so that whatever reacts to SetFocusedNode already finds the
  // right column.
  state_.FocusedColumn = current.isValid() ? current.column() : -1;
  state_.SetFocusedNode(current.isValid() ? state_.VisibleNode(current.row()) : -1);
  syncing_ = false;
  viewport()->update();
}

// ---- Selection ------------------------------------------------------------------------------------------

void TSOGrid::SetFocusedRow(const Json* row, bool scroll) {
  Guarded([&] { state_.SetFocusedRow(row); });
  int r = state_.ViewRowOfNode(state_.FocusedNode());
  // A row that is filtered out has no view row, so there is nothing to scroll to.
  if (scroll && r >= 0) scrollTo(model_->index(r, 0));
}

// Makes one cell current and its row the only selected one, then scrolls to it. Nothing happens
// for a node that is not shown. A missing or hidden column is replaced by the current one, or by
// 0.
void TSOGrid::FocusNode(int node, int column) {
  int row = state_.ViewRowOfNode(node);
  if (row < 0) return;
  const auto& cols = state_.Columns();
  int col = column >= 0 && column < int(cols.size()) && cols[size_t(column)].Visible
                ? column
                : (currentIndex().isValid() ? currentIndex().column() : 0);
  state_.ClearSelection();
  state_.FocusedColumn = col;
  state_.SetSelected(node, true);
  state_.SetFocusedNode(node);
  scrollTo(model_->index(row, std::max(0, col)));
}

TSOGridColumn* TSOGrid::FocusedColumnObject() { return state_.FindColumnByIndex(state_.FocusedColumn); }

void TSOGrid::SetMultiSelect(bool on) {
  state_.MultiSelect = on;
  // Qt's selection mode must follow the state's flag, or the view would allow selections that the
  // state does not expect.
  setSelectionMode(on ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
}

void TSOGrid::SetSelectedAndTotalLabel(QLabel* label) {
  label_ = label;
  UpdateSelectedAndTotalLabel();
}

void TSOGrid::UpdateSelectedAndTotalLabel() {
  if (label_) label_->setText(Q(state_.SelectedAndTotalText()));
}

// ---- Row menu --------------------------------------------------------------------------------------------

QMenu* TSOGrid::PopupMenu() {
  if (!popupMenu_) popupMenu_ = new QMenu(this);
  return popupMenu_;
}

void TSOGrid::SetPopupMenu(QMenu* menu) {
  // Taken out of the old menu before the pointer changes, as afterwards they could no longer be
  // found. The new menu is filled when the grid next gets the focus or is right-clicked.
  ClearGridMenuItems();
  popupMenu_ = menu;
}

QAction* TSOGrid::AddGridItem(QMenu* menu, const std::string& caption, const QKeySequence& shortcut,
                              int imageIndex, void (TSOGrid::*command)()) {
  // An item of the host with the same visible caption wins: its "&Copy" keeps the grid's "Copy"
  // and its shortcut out, and the result is null.
  for (QAction* a : menu->actions())
    if (!a->isSeparator() && StripAmpersands(a->text()) == caption) return nullptr;
  auto* action = new QAction(Q(caption), menu);
  // The tag is what lets ClearGridMenuItems find the grid's items again among those of the host.
  action->setProperty("sogridtag", kSOGridMenuTag);
  if (!shortcut.isEmpty()) {
    action->setShortcut(shortcut);
    action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  }
  const auto& images = PopupMenuOptions.Images;
  // An index outside the image list simply means no icon.
  if (imageIndex >= 0 && imageIndex < int(images.size())) action->setIcon(images[size_t(imageIndex)]);
  connect(action, &QAction::triggered, this, [this, command] { (this->*command)(); });
  menu->addAction(action);
  addAction(action);  // shortcuts act while the grid has focus
  return action;
}

// Adds the grid's commands behind the host's own items. The conditions are read at this moment, so
// the menu is rebuilt on each focus and right click to follow changes of options, data and hooks.
// Since shortcuts belong to these actions, a command left out here has no shortcut either.
void TSOGrid::FillPopupMenu() {
  QMenu* menu = PopupMenu();
  auto separator = [&] {
    QAction* a = menu->addSeparator();
    a->setProperty("sogridtag", kSOGridMenuTag);
  };
  // A leading separator is wanted just when the host's items come before the grid's.
  if (!menu->actions().isEmpty()) separator();
  const auto& o = PopupMenuOptions;
  const bool hasRows = Data() && Data()->is_array() && !Data()->empty();
  if (hasRows && o.AllowChart) {
    AddGridItem(menu, SOGridText("gsconst_gridchartshow"), {}, o.AllowChartImageIndex, &TSOGrid::DoShowChart);
    separator();
  }
  AddGridItem(menu, SOGridText("gsconst_find"), QKeySequence(Qt::CTRL | Qt::Key_F), o.FindTextImageIndex,
              &TSOGrid::DoFindText);
  AddGridItem(menu, SOGridText("gsconst_findnext"), QKeySequence(Qt::Key_F3), o.FindNextImageIndex,
              &TSOGrid::DoFindNext);
  separator();
  if (!ReadOnly && OnCutToClipBoard)
    AddGridItem(menu, SOGridText("gsconst_cut"), QKeySequence(Qt::CTRL | Qt::Key_X), o.CutToClipBoardImageIndex,
                &TSOGrid::DoCutToClipboard);
  AddGridItem(menu, SOGridText("gsconst_copy"), QKeySequence(Qt::CTRL | Qt::Key_C), o.CopyToClipBoardImageIndex,
              &TSOGrid::DoCopyToClipboard);
  AddGridItem(menu, SOGridText("gsconst_copycell"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C),
              o.CopyCellToClipBoardImageIndex, &TSOGrid::DoCopyCellToClipboard);
  if (o.AllowDataExport)
    AddGridItem(menu, SOGridText("gsconst_copyspecial"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S),
                o.CopySpecialToClipboardImageIndex, &TSOGrid::DoCopySpecialToClipboard);
  // Either an editable grid or a host that checks pasted rows itself makes pasting available, and
  // ReadOnly rules out both.
  if (!ReadOnly && (Editable || OnBeforePaste))
    AddGridItem(menu, SOGridText("gsconst_paste"), QKeySequence(Qt::CTRL | Qt::Key_V), o.PasteImageIndex,
                &TSOGrid::DoPaste);
  separator();
  // With OnNodesDelete the host does the deleting, so the item is offered even in a read-only
  // grid.
  if (!ReadOnly || OnNodesDelete)
    AddGridItem(menu, SOGridText("gsconst_deleterows"), QKeySequence(Qt::CTRL | Qt::Key_Delete),
                o.DeleteRowsImageIndex, &TSOGrid::DoDeleteRows);
  if (state_.MultiSelect)
    AddGridItem(menu, SOGridText("gsconst_selectall"), QKeySequence(Qt::CTRL | Qt::Key_A),
                o.SelectAllRowsImageIndex, &TSOGrid::DoSelectAllRows);
  separator();
  if (o.AllowDataExport) {
    // The caption follows the same test as DoExport, which writes the selected rows with
    // multi-selection and all rows without it.
    AddGridItem(menu, SOGridText(state_.MultiSelect ? "gsconst_exportselected" : "gsconst_exportall"), {},
                o.AllowDataExportImageIndex, &TSOGrid::DoExport);
    separator();
  }
  AddGridItem(menu, SOGridText("gsconst_customizecolumns"), {}, o.CustomizeColumnsImageIndex,
              &TSOGrid::DoCustomizeColumns);
  if (o.ShowAdvancedColumnsCustomize)
    AddGridItem(menu, SOGridText("gsconst_advancedcustomizecolumns"), {}, o.ShowAdvancedColumnsCustomizeImageIndex,
                &TSOGrid::DoAdvancedCustomizeColumns);
}

void TSOGrid::ClearGridMenuItems() {
  if (!popupMenu_) return;
  // actions() returns a copy of the list, so taking items out inside the loop is fine.
  for (QAction* a : popupMenu_->actions()) {
    if (SOMenuTag(a) != kSOGridMenuTag) continue;
    popupMenu_->removeAction(a);
    // The action was added to the grid as well as to the menu; removing it here ends its shortcut
    // at once, before the delayed deletion.
    removeAction(a);
    a->deleteLater();  // it may be the action being triggered
  }
}

void TSOGrid::focusInEvent(QFocusEvent* event) {
  QTableView::focusInEvent(event);
  // After a popup the old items are still there, so they are cleared before filling to avoid
  // duplicates and stale choices.
  ClearGridMenuItems();
  FillPopupMenu();
}

// Removing the items also frees their shortcuts. The cell editor is a child of the grid and would
// otherwise lose Ctrl+C or Ctrl+V to the grid's commands while the user types.
void TSOGrid::focusOutEvent(QFocusEvent* event) {
  // A popup (the row menu itself) borrows the focus only for a moment.
  if (event->reason() != Qt::PopupFocusReason) ClearGridMenuItems();
  QTableView::focusOutEvent(event);
}

void TSOGrid::contextMenuEvent(QContextMenuEvent* event) {
  ClearGridMenuItems();
  FillPopupMenu();
  if (!PopupMenu()->isEmpty()) PopupMenu()->exec(event->globalPos());
}

// ---- Header menu ------------------------------------------------------------------------------------------

TSOHeaderPopupMenu* TSOGrid::HeaderPopupMenu() {
  if (!headerMenu_) headerMenu_ = new TSOHeaderPopupMenu(this);
  return headerMenu_;
}

void TSOGrid::ShowHeaderMenu(const QPoint& pos) {
  TSOHeaderPopupMenu* menu = HeaderPopupMenu();
  // A click right of the last column gives -1, so Rebuild must accept that as no column.
  menu->Rebuild(horizontalHeader()->logicalIndexAt(pos));
  if (!menu->isEmpty()) menu->exec(horizontalHeader()->mapToGlobal(pos));
}

TSOHeaderPopupMenu::TSOHeaderPopupMenu(TSOGrid* grid) : QMenu(grid), grid_(grid) {}

// Builds the menu anew for one column: the filter entries first, then the show and hide list, the
// commands for all columns and, when there are custom columns, their removal. It must run before
// each showing, because the items refer to columns by index.
void TSOHeaderPopupMenu::Rebuild(int column) {
  clear();
  // Sub-menus are children of their own: they go too.
  for (QMenu* sub : findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) delete sub;
  TSOGridState& state = grid_->State();
  // Calls itself for entries with children, so filter menus may nest. It is a std::function
  // because a plain lambda cannot name itself.
  std::function<void(QMenu*, const std::vector<TSOFilterMenuEntry>&)> add = [&](QMenu* m, const auto& entries) {
    for (const auto& e : entries) {
      if (e.action == TSOFilterMenuAction::Separator) {
        m->addSeparator();
      } else if (!e.children.empty()) {
        add(m->addMenu(SOMenuCaption(e.caption)), e.children);
      } else {
        QAction* a = m->addAction(SOMenuCaption(e.caption));
        a->setCheckable(e.checkable);
        a->setChecked(e.checked);
        a->setData(Q(e.value));  // the value itself, never read back from the caption
        TSOGrid* grid = grid_;
        // The entry is copied into the handler, which runs long after the list from
        // FilterMenuEntries is gone.
        connect(a, &QAction::triggered, grid, [grid, column, e] {
          grid->Guarded([&] { grid->State().RunFilterMenuEntry(column, e); });
        });
      }
    }
  };
  add(this, state.FilterMenuEntries(column));

  auto& cols = state.Columns();
  auto captionOf = [](const TSOGridColumn& c) { return SOMenuCaption(c.Text + " (" + c.PropertyName + ")"); };
  std::vector<int> order;
  // The list follows either the order in which columns are stored or the order on screen.
  if (OriginalOrder)
    for (size_t i = 0; i < cols.size(); ++i) order.push_back(int(i));
  else
    order = state.ColumnsInDisplayOrder();
  int visibleCount = 0;
  for (const auto& c : cols) visibleCount += c.Visible ? 1 : 0;
  TSOGrid* grid = grid_;
  QMenu* showHide = addMenu(Q(SOGridText("gsconst_showhidecolumns")));
  showHide->setObjectName("ShowHideColumns");
  for (int ci : order) {
    int cmd = 0;  // apNormal
    if (grid->OnAddHeaderPopupItem) grid->OnAddHeaderPopupItem(ci, cmd);
    if (cmd == 2) continue;  // apHidden
    const TSOGridColumn& c = cols[size_t(ci)];
    QAction* a = showHide->addAction(captionOf(c));
    a->setCheckable(true);
    a->setChecked(c.Visible);
    a->setToolTip(Q(c.Text));
    // The last visible column cannot be unticked unless AllowHideAll is set: with three columns
    // and one shown, that one is disabled while the other two can be ticked. The hook's 1 disables
    // an item as well.
    a->setEnabled(cmd != 1 && !(visibleCount == 1 && c.Visible && !AllowHideAll));
    connect(a, &QAction::triggered, grid, [grid, ci] {
      // Looked up again at the click, since the list of columns may have changed since the menu
      // was built.
      TSOGridColumn* col = grid->State().FindColumnByIndex(ci);
      if (!col) return;
      col->Visible = !col->Visible;
      grid->State().NotifyColumns();
      if (grid->OnColumnChange) grid->OnColumnChange(ci, col->Visible);
    });
  }
  // All flags are set before a single NotifyColumns, so the header is rebuilt once and not per
  // column. OnColumnChange then fires just for columns that really changed, when the state is
  // already complete.
  auto setAll = [grid](bool visible) {
    auto& all = grid->State().Columns();
    std::vector<int> changed;
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].Visible != visible) {
        all[i].Visible = visible;
        changed.push_back(int(i));
      }
    grid->State().NotifyColumns();
    if (grid->OnColumnChange)
      for (int i : changed) grid->OnColumnChange(i, visible);
    grid->viewport()->update();
  };
  connect(addAction(Q(SOGridText("gsconst_showallcolumns"))), &QAction::triggered, grid, [setAll] { setAll(true); });
  connect(addAction(Q(SOGridText("gsconst_hideallcolumns"))), &QAction::triggered, grid, [setAll] { setAll(false); });
  connect(addAction(Q(SOGridText("gsconst_restoredefaultcolumns"))), &QAction::triggered, grid,
          [grid] { grid->Guarded([&] { grid->State().RestoreDefaultColumns(); }); });
  bool anyCustom = false;
  // The removal menu appears if at least one column was not part of the default set.
  for (const auto& c : cols) anyCustom |= !c.IsDefaultColumn;
  if (anyCustom) {
    QMenu* remove = addMenu(Q(SOGridText("gsconst_removecustomcolumn")));
    remove->setObjectName("RemoveCustomColumn");
    for (size_t i = 0; i < cols.size(); ++i) {
      if (cols[i].IsDefaultColumn) continue;
      int ci = int(i);
      connect(remove->addAction(captionOf(cols[i])), &QAction::triggered, grid, [grid, ci] {
        grid->Guarded([&] {
          TSOGridState& s = grid->State();
          s.DeleteColumn(ci);
          // Later columns move down by one, so the same index now names the next column: after
          // removing 2 of 5, the focus goes to the old column 3. After removing the last one the
          // index is past the end, and the first visible column in display order is taken.
          int focus = ci < int(s.Columns().size()) ? ci : -1;
          if (focus < 0)
            for (int c : s.ColumnsInDisplayOrder())
              if (s.Columns()[size_t(c)].Visible) {
                focus = c;
                break;
              }
          s.FocusedColumn = focus;
          s.SetFocusedNode(s.FocusedNode());
        });
      });
    }
  }
}

void TSOGrid::DoCustomizeColumns() {
  TSOHeaderPopupMenu* menu = HeaderPopupMenu();
  // There is no clicked header here, so the menu is built with -1 and opens at the mouse pointer.
  menu->Rebuild(-1);
  if (!menu->isEmpty()) menu->exec(QCursor::pos());
}

// ---- Search ------------------------------------------------------------------------------------------------

void TSOGrid::DoFindText() {
  // Dropping the old search makes DoFindNext ask for a text again instead of continuing.
  find_.Reset();
  DoFindNext();
}

// Called by the open find dialog, which closes when this returns true. By then hasText is set, so
// DoFindNext searches at once and does not open a second dialog.
bool TSOGrid::FindConfirmed(const std::string& text, bool wholeWord) {
  // The same text and option keep the starting point, so pressing Find again goes on from the last
  // hit; any change starts afresh.
  if (!find_.hasText || text != find_.text || wholeWord != find_.wholeWord) {
    // The column is fixed when a search starts, so moving to another column later does not change
    // what Find Next looks at. Full-row selection searches with -1, no single column.
    find_.column = FullRowSelect ? -1 : state_.FocusedColumn;
    find_.text = text;
    find_.hasText = true;
    find_.wholeWord = wholeWord;
    find_.startNode = -1;
  }
  DoFindNext();
  return find_.found;
}

void TSOGrid::DoFindNext() {
  Guarded([&] {
    if (!find_.hasText) {
      // The dialog calls back into FindConfirmed, which does the searching, so nothing is left to
      // do once it closes.
      TSOFindDialog dialog(this, [this](const std::string& text, bool whole) { return FindConfirmed(text, whole); });
      UI()->RunDialog(dialog);
      return;
    }
    TSOFindHit hit = SOFindNext(state_, find_, CellTextFunc());
    if (hit.node >= 0) {
      // This also selects the row and moves the focused column to the hit, replacing the previous
      // selection.
      FocusNode(hit.node, hit.column);
      SetFocusSafe(this);
      return;
    }
    UI()->ShowMessage(SOFormatS(SOGridText("gsconst_norecordfind"), {find_.text}));
  });
}

// ---- Clipboard ------------------------------------------------------------------------------------------------

namespace {

std::string IndentedJson(const Json& value) {
  // Invalid UTF-8 becomes the replacement character; the default of dump would throw and the copy
  // would fail.
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

void TSOGrid::DoCutToClipboard() {
  if (OnCutToClipBoard) Guarded([&] { OnCutToClipBoard(); });
}

// Puts the selected rows on the clipboard twice: as semicolon-separated text for other programs
// and as JSON, which DoPaste prefers.
void TSOGrid::DoCopyToClipboard() {
  Guarded([&] {
    std::vector<int> nodes = state_.SelectedNodes();
    std::string text = ContentToText(state_, nodes, CellTextFunc(), ";");
    Json rows = Json::array();
    // A node without a row is left out of the JSON.
    for (int n : nodes)
      if (const Json* r = state_.GetNodeSOData(n)) rows.push_back(*r);
    Clipboard()->SetData(IndentedJson(rows), text);
  });
}

// Copies the focused column of each selected row, from the stored value and not the displayed
// text. Values a and b give the text "a", a line break and "b", and the JSON array ["a", "b"].
void TSOGrid::DoCopyCellToClipboard() {
  Guarded([&] {
    const TSOGridColumn* col = FocusedColumnObject();
    if (!col || !FocusedRow()) return;
    std::string text;
    Json values = Json::array();
    for (const Json* row : state_.GetSelectedRows()) {
      std::string cell = SOAsString(SOGetPath(*row, col->PropertyName));
      // The test is on values, not on text, so an empty first cell still gets its line break and
      // the lines keep matching the rows.
      if (!values.empty()) text += "\r\n";
      text += cell;
      values.push_back(std::move(cell));
    }
    Clipboard()->SetData(IndentedJson(values), text);
  });
}

void TSOGrid::DoCopySpecialToClipboard() {
  Guarded([&] {
    TVisCopySpecial dialog(this);
    dialog.FormatCombo->addItems({"CSV", "JSON"});
    dialog.FormatCombo->setCurrentIndex(0);
    // The fixed words "All" and "Selected" are kept as item data, so the choice does not depend on
    // the translated caption.
    dialog.SelectionCombo->addItem(Q(SOGridText("gsconst_rowsall")), "All");
    dialog.SelectionCombo->addItem(Q(SOGridText("gsconst_rowsselected")), "Selected");
    dialog.SelectionCombo->setCurrentIndex(0);
    if (UI()->RunDialog(dialog) != QDialog::Accepted) return;
    TSOTextSource source = dialog.SelectionCombo->currentData().toString() == "Selected"
                               ? TSOTextSource::tstSelected
                               : TSOTextSource::tstAll;
    const bool visibleOnly = dialog.ColumnsVisibleOnlyCheckBox->isChecked();
    const QString format = dialog.FormatCombo->currentText();
    if (format == "CSV") {
      // Goes out as plain text alone, so pasting it into a grid reads it as CSV.
      Clipboard()->SetText(
          ContentToCSV(state_, source, ',', visibleOnly, dialog.TranslatedColumnsCheckBox->isChecked()));
    } else if (format == "JSON") {
      std::string json = ContentToJSON(state_, source, visibleOnly);
      // The same JSON is offered as plain text too, so it can be pasted into an ordinary editor.
      Clipboard()->SetData(json, json);
    } else {
      throw EZarnException(SOGridText("gsconst_copyspecialformat"));
    }
  });
}

void TSOGrid::DoPaste() {
  // Broken JSON on the clipboard throws, and Guarded shows the message before any row is added.
  Guarded([&] { PasteRows(ReadClipboardAsJson(*Clipboard(), UI())); });
  UpdateSelectedAndTotalLabel();
}

// Appends rows to the grid's data. OnBeforePaste sees each row first and leaves it out by
// returning false.
void TSOGrid::PasteRows(Json rows) {
  if (!rows.is_array() || rows.empty()) return;
  std::shared_ptr<Json> data = state_.Data();
  if (!data || !data->is_array()) {
    // With no array to append to, an empty one is set first; the local pointer shares it with the
    // state, so rows added below reach the grid.
    data = std::make_shared<Json>(Json::array());
    state_.SetData(data);
  }
  for (auto& row : rows)
    if (!OnBeforePaste || OnBeforePaste(row)) data->push_back(std::move(row));
  // Loaded once after all rows are in, because the state does not notice changes made directly to
  // the array.
  state_.LoadData();
  UpdateSelectedAndTotalLabel();
}

// ---- Rows ----------------------------------------------------------------------------------------------------

void TSOGrid::DoDeleteRows() {
  Guarded([&] {
    if (!Data() || !Data()->is_array() || state_.SelectedCount() < 1) return;
    std::vector<int> nodes = state_.SelectedNodes();
    // The host takes over completely: it gets copies of the rows with their node numbers, and
    // neither the question nor the deletion below takes place.
    if (OnNodesDelete) {
      Json rows = Json::array();
      std::vector<int> indices;
      for (int n : nodes)
        if (const Json* r = state_.GetNodeSOData(n)) {
          rows.push_back(*r);
          indices.push_back(n);
        }
      OnNodesDelete(rows, indices);
      return;
    }
    TSOAnswer answer = UI()->AskYesNoCancel(SOGridText("gsconst_confirmation"),
                                            SOFormatD(SOGridText("gsconst_confdeleterow"), {(long long)nodes.size()}));
    // No and Cancel both leave the rows alone.
    if (answer != TSOAnswer::Yes) return;
    // The row shown just above the first selected one keeps the focus.
    int firstRow = state_.VisibleCount();
    for (int n : nodes) {
      int r = state_.ViewRowOfNode(n);
      if (r >= 0) firstRow = std::min(firstRow, r);
    }
    // Worked out before deleting, while the view rows are still valid. With rows 3 and 5 selected,
    // firstRow is 3 and the node in row 2 gets the focus; when the top row is selected, or none is
    // shown, above is -1.
    int above = firstRow > 0 && firstRow < state_.VisibleCount() ? state_.VisibleNode(firstRow - 1) : -1;
    state_.DeleteNodes(nodes, above);
    UpdateSelectedAndTotalLabel();
  });
}

void TSOGrid::DoSelectAllRows() {
  Guarded([&] { state_.SelectAllRows(); });
}

void TSOGrid::DoReservedAction() {
  Guarded([&] { state_.DoReservedAction(); });
}

// ---- Export -----------------------------------------------------------------------------------------------------

void TSOGrid::ExportToFile(const std::string& fileName, TSOTextSource source) {
  // Not wrapped in Guarded: a host calling this directly receives the exceptions itself.
  SOExportToFile(state_, fileName, source, CellTextFunc());
}

void TSOGrid::DoExport() {
  Guarded([&] {
    std::string fileName = "data", selected;
    if (!UI()->PickSaveFile(QGuiApplication::applicationDisplayName().toStdString(),
                            GetExportDialogFilter(ExportFormatOptions), fileName, selected))
      return;
    // Just the last part of the path is checked for a dot, so "/v1.2/data" still gets an
    // extension. Qt gives paths with '/' on every platform.
    size_t slash = fileName.find_last_of('/');
    std::string leaf = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
    // The extension comes from the filter the user chose; a name that already has a dot is kept as
    // typed.
    if (leaf.find('.') == std::string::npos) fileName += SOExtensionOfFilterLabel(selected);
    ExportToFile(fileName, state_.MultiSelect ? TSOTextSource::tstSelected : TSOTextSource::tstAll);
  });
}

// ---- Editing -------------------------------------------------------------------------------------------------------

bool TSOGrid::EditNode(int node, int column, const std::optional<QString>& text) {
  // Refuses and returns false when editing is off, the node is not shown or the column is missing
  // or hidden; the calls below rely on a real, visible cell.
  if (!Editable || ReadOnly) return false;
  int row = state_.ViewRowOfNode(node);
  if (row < 0 || !state_.FindColumnByIndex(column) || !state_.Columns()[size_t(column)].Visible) return false;
  // Ends an edit still open in another cell, since editLink_ can hold just one.
  CancelEditNode();
  auto* link = new TSOStringEditLink(this);
  editLink_ = link;
  link->PrepareEdit(node, column);
  // When typing opened the editor, the typed character replaces the cell's text and further keys
  // append to it.
  if (text) link->Control()->SetValue(*text);
  // Scrolling comes first because it moves the cell; the box is then placed where the cell ended
  // up.
  scrollTo(model_->index(row, column));
  link->SetBounds(visualRect(model_->index(row, column)));
  link->BeginEdit();
  return true;
}

bool TSOGrid::IsEditing() const { return editLink_ != nullptr; }

TSOStringEditLink* TSOGrid::EditLink() const { return editLink_; }

// The link calls this from its own Close, so it is deleted later and not here.
void TSOGrid::EditFinished() {
  if (!editLink_) return;
  TSOStringEditLink* link = editLink_;
  // Cleared before the focus moves, so that whatever runs on the focus change sees no open edit.
  editLink_ = nullptr;
  link->deleteLater();
  if (destroying_) return;
  viewport()->update();
  SetFocusSafe(this);
}

void TSOGrid::CancelEditNode() {
  if (editLink_) editLink_->CancelEdit();
}

void TSOGrid::keyPressEvent(QKeyEvent* event) {
  // The grid's copy is a menu command: the view's own would bypass a host's "Copy".
  if (event->matches(QKeySequence::Copy)) return;
  const int node = state_.FocusedNode();
  const int column = state_.FocusedColumn;
  // Without an editable, focused cell each key goes to the table view's normal navigation.
  if (Editable && !ReadOnly && node >= 0 && column >= 0) {
    if (event->key() == Qt::Key_F2 && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier &&
        EditNode(node, column))
      return;
    const Qt::KeyboardModifiers mods = event->modifiers();
    const bool ctrl = mods & Qt::ControlModifier, alt = mods & Qt::AltModifier;
    // AltGr arrives as Ctrl+Alt on some systems: it still types.
    const QString text = event->text();
    // Ctrl and Alt must be both up or both down, so "a" and an AltGr character open the editor
    // while Ctrl+A or Alt+A do not. If EditNode refuses the cell, the key is passed on.
    if (!text.isEmpty() && text[0].isPrint() && ctrl == alt && EditNode(node, column, text)) return;
  }
  QTableView::keyPressEvent(event);
}

// Gives the focus to a control after bringing the pages that contain it to the front. Errors are
// swallowed, as failing to move the focus must not disturb the caller.
void SetFocusSafe(QWidget* control) {
  try {
    // isHidden() tells whether the control itself was hidden; one on a page that is merely not in
    // front passes and is brought into view below.
    if (!control || control->isHidden() || !control->isEnabled()) return;
    // A page of a tab control is the current widget of the control's stack.
    for (QWidget* w = control; QWidget* p = w->parentWidget(); w = p) {
      // A disabled ancestor would refuse the focus anyway, so the pages above it are not switched.
      if (!p->isEnabled()) break;
      if (auto* stack = qobject_cast<QStackedWidget*>(p)) {
        // Inside a QTabWidget the page is switched through the tab widget, so the tab bar follows;
        // a stack used on its own is switched directly.
        if (auto* tabs = qobject_cast<QTabWidget*>(stack->parentWidget()); tabs && tabs->indexOf(w) >= 0)
          tabs->setCurrentIndex(tabs->indexOf(w));
        else
          stack->setCurrentWidget(w);
      }
    }
    control->setFocus(Qt::OtherFocusReason);
  } catch (...) {
  }
}

}  // namespace zarn
