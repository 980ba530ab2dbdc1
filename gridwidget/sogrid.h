// TSOGrid: a Qt table view whose rows are the elements of a shared JSON array
// and whose columns name their properties. The logic lives in TSOGridState
// (grid_state.h); this file only shows it and forwards the user's actions.
#pragma once

#include <QAbstractTableModel>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTableView>
#include <functional>
#include <memory>

#include "gridwidget/grid_state.h"
#include "gridwidget/grid_ui.h"
#include "gridwidget/so_clipboard.h"

class QLabel;
class QMenu;

namespace zarn {

class TSOGrid;

// The visible rows of a grid state, in view order.
class TSOGridModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  explicit TSOGridModel(TSOGrid* grid);
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  void BeginReset() { beginResetModel(); }
  void EndReset() { endResetModel(); }

 private:
  TSOGrid* grid_;
};

// Zebra, selection fills and the text colour rule.
class TSOGridDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  explicit TSOGridDelegate(TSOGrid* grid);
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  TSOGrid* grid_;
};

// Lightness of odd zebra rows (HSL, 0-255).
int SOZebraLightness(int lightness);

class TSOGrid : public QTableView, private ISOGridStateListener {
  Q_OBJECT
 public:
  explicit TSOGrid(QWidget* parent = nullptr);
  ~TSOGrid() override;

  TSOGridState& State() { return state_; }
  const TSOGridState& State() const { return state_; }

  // ---- Data
  const std::shared_ptr<Json>& Data() const { return state_.Data(); }
  void SetData(std::shared_ptr<Json> rows);
  void LoadData();
  void Clear();
  // The host's change notification: kind 3 with a row repaints it, 0, 1, 2
  // and 4 reload, anything else repaints.
  void NotifyChange(int kind, const Json* value1 = nullptr, const Json* value2 = nullptr,
                    const Json* value3 = nullptr);

  // ---- Columns
  int AddColumn(const std::string& propertyName, const std::string& text = {}, int width = 100);
  // Call once the designed columns are added.
  void FinishDesign();
  void SyncColumns();

  // ---- Keys, selection and focus
  std::string KeyFieldsNames() const { return state_.KeyFieldsNames(); }
  void SetKeyFieldsNames(const std::string& names) { state_.SetKeyFieldsNames(names); }
  std::vector<Json*> GetSelectedRows() const { return state_.GetSelectedRows(); }
  void SetSelectedRows(const Json& rows) { Guarded([&] { state_.SetSelectedRows(rows); }); }
  Json* FocusedRow() const { return state_.FocusedRow(); }
  void SetFocusedRow(const Json* row, bool scroll);
  void SetMultiSelect(bool on);
  Json* GetNodeSOData(int viewRow) const { return state_.GetNodeSOData(state_.VisibleNode(viewRow)); }

  // ---- Sorting, filters and settings
  void SortBy(int column, int direction);
  TSOGridFilterOptions& FilterOptions() { return state_.FilterOptions; }
  void ApplyFilters() { Guarded([&] { state_.ApplyFilters(); }); }
  void ClearFilters() { Guarded([&] { state_.ClearFilters(); }); }
  std::string GridSettings() const { return state_.GridSettings(); }
  void SetGridSettings(const std::string& text);

  // ---- Look
  bool ZebraPaint = false;
  void SetSelectedAndTotalLabel(QLabel* label);
  void UpdateSelectedAndTotalLabel();

  // ---- Hooks
  // (row, cell or null, column, text) may change the shown text.
  std::function<void(const Json* row, const Json* cell, int column, std::string& text)> OnGetText;
  // True to paste this row.
  std::function<bool(const Json& row)> OnBeforePaste;

  // ---- User interface and clipboard (replaced in tests)
  void SetUI(ISOGridUI* ui);
  ISOGridUI* UI();
  void SetClipboard(ISOClipboard* clipboard) { clipboard_ = clipboard; }
  ISOClipboard* Clipboard() const;

  // ---- Commands; the menus call them
  virtual void FillPopupMenu(QMenu* menu, int column);
  virtual void DoPaste();
  virtual void DoSelectAllRows();
  virtual void DoReservedAction();

  // Runs f; an exception shows its text through the UI and the grid stays usable.
  void Guarded(const std::function<void()>& f) const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void RowsAboutToChange() override;
  void RowsChanged() override;
  void SelectionChanged() override;
  void ColumnsChanged() override;
  void ApplySelectionToView();
  void OnQtSelectionChanged(const QItemSelection& selected, const QItemSelection& deselected);
  void OnQtCurrentChanged(const QModelIndex& current);
  void OnHeaderClicked(int section);
  void OnHeaderMoved();
  void OnHeaderResized(int section, int newSize);
  void ShowHeaderMenu(const QPoint& pos);

  TSOGridState state_;
  TSOGridModel* model_;
  QPointer<QLabel> label_;
  ISOGridUI* ui_ = nullptr;
  std::unique_ptr<ISOGridUI> ownUI_;
  ISOClipboard* clipboard_ = nullptr;
  std::unique_ptr<ISOClipboard> ownClipboard_;
  bool inReset_ = false;
  bool pendingColumns_ = false;
  bool syncing_ = false;
  bool syncingHeader_ = false;
  bool destroying_ = false;
};

}  // namespace zarn
