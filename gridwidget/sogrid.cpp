#include "gridwidget/sogrid.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QTimer>

#include "gridwidget/qt_adapters.h"

namespace zarn {

namespace {

QString Q(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

const QColor kSilver(192, 192, 192);

}  // namespace

int SOZebraLightness(int lightness) {
  // (L - 250) mod 256 below 250, (L + 250) mod 256 from 250 up
  return lightness < 250 ? (lightness - 250 + 256) % 256 : (lightness + 250) % 256;
}

// ---- Model ---------------------------------------------------------------------------

TSOGridModel::TSOGridModel(TSOGrid* grid) : QAbstractTableModel(grid), grid_(grid) {}

int TSOGridModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : grid_->State().VisibleCount();
}

int TSOGridModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(grid_->State().Columns().size());
}

QVariant TSOGridModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  QVariant result;
  grid_->Guarded([&] {
    const TSOGridState& s = grid_->State();
    int node = s.VisibleNode(index.row());
    std::string text = s.CellText(node, index.column());
    if (grid_->OnGetText && index.column() >= 0 && index.column() < columnCount()) {
      const Json* row = s.GetNodeSOData(node);
      const Json* cell = s.GetCellData(node, s.Columns()[size_t(index.column())].PropertyName);
      grid_->OnGetText(row, cell, index.column(), text);
    }
    result = Q(text);
  });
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
  if (s.MultiSelect) {
    if (s.IsSelected(node)) bg = (focusedCell && hasFocus) ? blend : kSilver;
  } else if (focusedNode) {
    bg = focusedCell ? blend : kSilver;
  }
  painter->fillRect(option.rect, bg);
  QColor fg;
  if (focusedCell && s.IsSelected(node) && hasFocus)
    fg = option.palette.color(QPalette::HighlightedText);
  else
    fg = bg.lightness() <= 128 ? Qt::white : Qt::black;
  painter->save();
  painter->setPen(fg);
  painter->setFont(option.font);
  QRect r = option.rect.adjusted(3, 0, -3, 0);
  QString text = index.data(Qt::DisplayRole).toString();
  text.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
  painter->drawText(r, int(Qt::AlignVCenter | Qt::AlignLeft),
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
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setWordWrap(false);
  setShowGrid(true);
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
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, &TSOGrid::OnQtSelectionChanged);
  connect(selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& current) { OnQtCurrentChanged(current); });
}

TSOGrid::~TSOGrid() {
  destroying_ = true;
  state_.SetListener(nullptr);
}

void TSOGrid::Guarded(const std::function<void()>& f) const {
  try {
    f();
  } catch (const std::exception& e) {
    if (ISOGridUI* ui = const_cast<TSOGrid*>(this)->UI()) {
      try {
        ui->ShowMessage(e.what());
      } catch (...) {
      }
    }
  } catch (...) {
  }
}

void TSOGrid::SetUI(ISOGridUI* ui) {
  ui_ = ui;
  state_.SetUI(UI());
}

ISOGridUI* TSOGrid::UI() {
  if (ui_) return ui_;
  if (!ownUI_) {
    ownUI_ = std::make_unique<TSOGridQtUI>(this);
    state_.SetUI(ownUI_.get());
  }
  return ownUI_.get();
}

ISOClipboard* TSOGrid::Clipboard() const {
  if (clipboard_) return clipboard_;
  auto* self = const_cast<TSOGrid*>(this);
  if (!self->ownClipboard_) self->ownClipboard_ = std::make_unique<TSOQtClipboard>();
  return self->ownClipboard_.get();
}

// ---- Data --------------------------------------------------------------------------------------

void TSOGrid::SetData(std::shared_ptr<Json> rows) {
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

void TSOGrid::NotifyChange(int kind, const Json* value1, const Json*, const Json*) {
  if (destroying_) return;
  if (kind == 3 && value1) {
    viewport()->update();
  } else if (kind == 0 || kind == 1 || kind == 2 || kind == 4) {
    LoadData();
  } else {
    viewport()->update();
  }
}

// ---- Columns ------------------------------------------------------------------------------------

int TSOGrid::AddColumn(const std::string& propertyName, const std::string& text, int width) {
  return state_.AddColumn(propertyName, text, width);
}

void TSOGrid::FinishDesign() { state_.FinishDesign(); }

void TSOGrid::SyncColumns() {
  syncingHeader_ = true;
  QHeaderView* header = horizontalHeader();
  const auto& cols = state_.Columns();
  for (size_t i = 0; i < cols.size(); ++i) {
    header->resizeSection(int(i), cols[i].Width);
    header->setSectionHidden(int(i), !cols[i].Visible);
  }
  std::vector<int> order = state_.ColumnsInDisplayOrder();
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
  for (size_t i = 0; i < state_.Columns().size(); ++i) state_.Columns()[i].Position = header->visualIndex(int(i));
}

void TSOGrid::OnHeaderResized(int section, int newSize) {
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
  QModelIndex top = indexAt(QPoint(0, 0));
  if (top.isValid()) state_.TopNode = state_.VisibleNode(top.row());
  inReset_ = true;
  model_->BeginReset();
}

void TSOGrid::RowsChanged() {
  model_->EndReset();
  inReset_ = false;
  if (pendingColumns_) {
    pendingColumns_ = false;
    SyncColumns();
  }
  SyncColumns();
  int topRow = state_.ViewRowOfNode(state_.TopNode);
  if (topRow >= 0) scrollTo(model_->index(topRow, 0), QAbstractItemView::PositionAtTop);
}

void TSOGrid::ColumnsChanged() {
  if (inReset_) {
    pendingColumns_ = true;
    return;
  }
  model_->BeginReset();
  model_->EndReset();
  SyncColumns();
  ApplySelectionToView();
}

void TSOGrid::SelectionChanged() {
  if (!syncing_) ApplySelectionToView();
  UpdateSelectedAndTotalLabel();
}

void TSOGrid::ApplySelectionToView() {
  syncing_ = true;
  QItemSelection sel;
  const int rows = state_.VisibleCount();
  const int lastCol = model_->columnCount() - 1;
  if (lastCol >= 0) {
    int start = -1;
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
    int col = std::max(0, currentIndex().isValid() ? currentIndex().column() : state_.FocusedColumn);
    if (col > lastCol) col = 0;
    selectionModel()->setCurrentIndex(model_->index(focusRow, col), QItemSelectionModel::NoUpdate);
  } else {
    selectionModel()->setCurrentIndex({}, QItemSelectionModel::NoUpdate);
  }
  syncing_ = false;
  viewport()->update();
}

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
  state_.FocusedColumn = current.isValid() ? current.column() : -1;
  state_.SetFocusedNode(current.isValid() ? state_.VisibleNode(current.row()) : -1);
  syncing_ = false;
  viewport()->update();
}

// ---- Selection ------------------------------------------------------------------------------------------

void TSOGrid::SetFocusedRow(const Json* row, bool scroll) {
  Guarded([&] { state_.SetFocusedRow(row); });
  int r = state_.ViewRowOfNode(state_.FocusedNode());
  if (scroll && r >= 0) scrollTo(model_->index(r, 0));
}

void TSOGrid::SetMultiSelect(bool on) {
  state_.MultiSelect = on;
  setSelectionMode(on ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
}

void TSOGrid::SetSelectedAndTotalLabel(QLabel* label) {
  label_ = label;
  UpdateSelectedAndTotalLabel();
}

void TSOGrid::UpdateSelectedAndTotalLabel() {
  if (label_) label_->setText(Q(state_.SelectedAndTotalText()));
}

// ---- Commands ----------------------------------------------------------------------------------------------

void TSOGrid::FillPopupMenu(QMenu* menu, int column) {
  std::function<void(QMenu*, const std::vector<TSOFilterMenuEntry>&)> add = [&](QMenu* m, const auto& entries) {
    for (const auto& e : entries) {
      if (e.action == TSOFilterMenuAction::Separator) {
        m->addSeparator();
      } else if (!e.children.empty()) {
        add(m->addMenu(Q(e.caption)), e.children);
      } else {
        QAction* a = m->addAction(Q(e.caption));
        a->setCheckable(e.checkable);
        a->setChecked(e.checked);
        connect(a, &QAction::triggered, this, [this, column, e] {
          Guarded([&] { state_.RunFilterMenuEntry(column, e); });
        });
      }
    }
  };
  add(menu, state_.FilterMenuEntries(column));
}

void TSOGrid::ShowHeaderMenu(const QPoint& pos) {
  QMenu menu(this);
  FillPopupMenu(&menu, horizontalHeader()->logicalIndexAt(pos));
  if (!menu.isEmpty()) menu.exec(horizontalHeader()->mapToGlobal(pos));
}

void TSOGrid::DoPaste() {
  Guarded([&] {
    Json rows = ReadClipboardAsJson(*Clipboard(), UI());
    if (rows.empty()) return;
    std::shared_ptr<Json> data = state_.Data();
    if (!data || !data->is_array()) {
      data = std::make_shared<Json>(Json::array());
      state_.SetData(data);
    }
    for (auto& row : rows)
      if (!OnBeforePaste || OnBeforePaste(row)) data->push_back(std::move(row));
    state_.LoadData();
  });
  UpdateSelectedAndTotalLabel();
}

void TSOGrid::DoSelectAllRows() {
  Guarded([&] { state_.SelectAllRows(); });
}

void TSOGrid::DoReservedAction() {
  Guarded([&] { state_.DoReservedAction(); });
}

void TSOGrid::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Paste)) {
    DoPaste();
    return;
  }
  if (event->matches(QKeySequence::SelectAll)) {
    DoSelectAllRows();
    return;
  }
  QTableView::keyPressEvent(event);
}

}  // namespace zarn
