// TSOGrid: a Qt table view whose rows are the elements of a shared JSON array
// and whose columns name their properties. The logic lives in TSOGridState
// (grid_state.h) and the plain renderers (grid_export.h, grid_search.h); this
// file shows it, builds the menus and forwards the user's actions.
#pragma once

#include <QAbstractTableModel>
#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTableView>
#include <functional>
#include <memory>
#include <optional>

#include "gridwidget/chart_source.h"
#include "gridwidget/grid_export.h"
#include "gridwidget/grid_search.h"
#include "gridwidget/grid_state.h"
#include "gridwidget/grid_ui.h"
#include "gridwidget/so_clipboard.h"

class QLabel;

namespace zarn {

class TSOGrid;
class TSOStringEditLink;
class TSOHeaderPopupMenu;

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

// The tag of every item the grid adds to its row menu; the host's items carry others.
inline constexpr int kSOGridMenuTag = 250;
// The tag of an action (0 when it has none).
int SOMenuTag(const QAction* action);

struct TSOGridPopupMenuOptions {
  std::vector<QIcon> Images;
  bool AllowChart = false;
  bool AllowDataExport = false;
  bool ShowAdvancedColumnsCustomize = false;
  int AllowChartImageIndex = -1;
  int AllowDataExportImageIndex = -1;
  int ShowAdvancedColumnsCustomizeImageIndex = -1;
  int FindTextImageIndex = -1;
  int FindNextImageIndex = -1;
  int CutToClipBoardImageIndex = -1;
  int CopyToClipBoardImageIndex = -1;
  int CopyCellToClipBoardImageIndex = -1;
  int CopySpecialToClipboardImageIndex = -1;
  int PasteImageIndex = -1;
  int DeleteRowsImageIndex = -1;
  int SelectAllRowsImageIndex = -1;
  int CustomizeColumnsImageIndex = -1;
};

struct TSOGridChartMostUsedValues {
  int Count = 10;
  bool Enabled = true;
};

struct TSOGridChartOptions {
  int MaxLabelLength = 30;
  TSOGridChartMostUsedValues MostUsedValues;
};

struct TJynChartChangeFlags {
  bool HasTitle = false;
  std::string Title;
  int ValuesColumnIndex = -1;
};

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
  TSOGridColumn* FocusedColumnObject();

  // ---- Keys, selection and focus
  std::string KeyFieldsNames() const { return state_.KeyFieldsNames(); }
  void SetKeyFieldsNames(const std::string& names) { state_.SetKeyFieldsNames(names); }
  std::vector<Json*> GetSelectedRows() const { return state_.GetSelectedRows(); }
  void SetSelectedRows(const Json& rows) { Guarded([&] { state_.SetSelectedRows(rows); }); }
  Json* FocusedRow() const { return state_.FocusedRow(); }
  void SetFocusedRow(const Json* row, bool scroll);
  // Focuses a node's cell (the column only when it is shown) and scrolls to it.
  void FocusNode(int node, int column);
  void SetMultiSelect(bool on);
  Json* GetNodeSOData(int viewRow) const { return state_.GetNodeSOData(state_.VisibleNode(viewRow)); }
  // The property of a node's row by that exact name (no path); defaultValue when
  // the node, its row or the property is missing.
  Json GetCellData(int node, const std::string& propertyName, const Json& defaultValue = Json()) const;
  // Repaints every node whose row is that very object.
  void InvalidateRow(const Json* row);

  // ---- Options
  bool ReadOnly = false;              // toReadOnly
  bool Editable = false;              // toEditable
  bool FullRowSelect = false;         // toFullRowSelect
  bool AutoAcceptEditChange = false;  // toAutoAcceptEditChange
  TSOGridPopupMenuOptions PopupMenuOptions;
  TSOGridExportFormatOptions ExportFormatOptions = kSODefaultExportFormats;
  TSOGridChartOptions ChartOptions;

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
  // The text of a cell as shown (OnGetText applied).
  std::string DisplayText(int node, int column) const;
  TSOCellTextFunc CellTextFunc() const;

  // ---- Hooks
  // (row, cell or null, column, text) may change the shown text.
  std::function<void(const Json* row, const Json* cell, int column, std::string& text)> OnGetText;
  // True to paste this row; it sees each row before it joins Data.
  std::function<bool(const Json& row)> OnBeforePaste;
  std::function<void()> OnCutToClipBoard;
  // Copies of the selected rows and their indices in Data; the grid does nothing else.
  std::function<void(const Json& rows, const std::vector<int>& dataIndices)> OnNodesDelete;
  // (column, current value, new value; nullopt = null, abort): abort keeps the old value.
  std::function<void(const TSOGridColumn& column, const std::optional<std::string>& current,
                     const std::optional<std::string>& newValue, bool& abort)>
      OnEditValidated;
  // (column, x, y, label, colour as 0xRRGGBB) may change the last four.
  std::function<void(const TSOGridColumn& column, double& x, double& y, std::string& label, uint32_t& color)>
      OnBeforeAddingChartSource;
  std::function<void(const TSOGridColumn& column, const TJynChartChangeFlags& flags, std::string& title)>
      OnChartTitle;
  std::function<void(const TSOGridColumn& column, const TJynChartChangeFlags& flags)> OnChartChange;
  // Header menu events: (column, cmd 0 normal / 1 disabled / 2 hidden) and (column, visible).
  std::function<void(int column, int& cmd)> OnAddHeaderPopupItem;
  std::function<void(int column, bool visible)> OnColumnChange;
  // (row, column, image index, -1 at first) picks the cell's icon in Images.
  std::function<void(const Json* row, int column, int& imageIndex)> OnGetImageIndex;
  std::vector<QIcon> Images;
  // The icon OnGetImageIndex picks for a cell; a null icon when none.
  QIcon CellImage(int node, int column) const;
  // Colour channels of chart slices (0-255); replaced in tests.
  std::function<int()> ChartRandom;

  // ---- User interface and clipboard (replaced in tests)
  void SetUI(ISOGridUI* ui);
  ISOGridUI* UI();
  void SetClipboard(ISOClipboard* clipboard) { clipboard_ = clipboard; }
  ISOClipboard* Clipboard() const;

  // ---- Menus
  // The row menu: the host's, or one the grid creates on first need.
  QMenu* PopupMenu();
  void SetPopupMenu(QMenu* menu);
  virtual void FillPopupMenu();
  virtual void ClearGridMenuItems();
  TSOHeaderPopupMenu* HeaderPopupMenu();

  // ---- Commands; the menus call them
  virtual void DoFindText();
  virtual void DoFindNext();
  // The find dialog's confirmation; true when a row was found.
  bool FindConfirmed(const std::string& text, bool wholeWord);
  TSOFindState& FindState() { return find_; }
  virtual void DoCutToClipboard();
  virtual void DoCopyToClipboard();
  virtual void DoCopyCellToClipboard();
  virtual void DoCopySpecialToClipboard();
  virtual void DoPaste();
  void PasteRows(Json rows);
  virtual void DoDeleteRows();
  virtual void DoSelectAllRows();
  virtual void DoExport();
  // Raises on a bad extension or a failed write.
  void ExportToFile(const std::string& fileName, TSOTextSource source);
  virtual void DoCustomizeColumns();
  virtual void DoAdvancedCustomizeColumns();
  virtual void DoShowChart();
  // "Chart per " and the focused column's caption; OnChartTitle may change it.
  virtual void DoChartTitle(const TJynChartChangeFlags& flags, std::string& title);
  virtual std::vector<TSOChartSlice> DoFillChartSource(const TJynChartFillSourceFlags& flags);
  virtual void DoReservedAction();

  // ---- Editing
  // Opens the editor on a node's cell; text replaces the cell's text. False when not editable.
  bool EditNode(int node, int column, const std::optional<QString>& text = std::nullopt);
  bool IsEditing() const;
  TSOStringEditLink* EditLink() const;
  // Called by the edit link when it is done.
  void EditFinished();
  void CancelEditNode();

  // Runs f; an exception shows its text through the UI and the grid stays usable.
  void Guarded(const std::function<void()>& f) const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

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
  QAction* AddGridItem(QMenu* menu, const std::string& caption, const QKeySequence& shortcut, int imageIndex,
                       void (TSOGrid::*command)());

  TSOGridState state_;
  TSOGridModel* model_;
  QPointer<QLabel> label_;
  ISOGridUI* ui_ = nullptr;
  std::unique_ptr<ISOGridUI> ownUI_;
  ISOClipboard* clipboard_ = nullptr;
  std::unique_ptr<ISOClipboard> ownClipboard_;
  QPointer<QMenu> popupMenu_;
  QPointer<TSOHeaderPopupMenu> headerMenu_;
  QPointer<TSOStringEditLink> editLink_;
  TSOFindState find_;
  bool inReset_ = false;
  bool pendingColumns_ = false;
  bool syncing_ = false;
  bool syncingHeader_ = false;
  bool destroying_ = false;
};

// The header's menu: auto-filter entries of the column under the pointer,
// column show/hide, restore and removal of custom columns.
class TSOHeaderPopupMenu : public QMenu {
  Q_OBJECT
 public:
  explicit TSOHeaderPopupMenu(TSOGrid* grid);
  bool OriginalOrder = false;  // poOriginalOrder
  bool AllowHideAll = false;   // poAllowHideAll
  // Frees the old items and builds them for a column (-1: none).
  void Rebuild(int column);

 private:
  TSOGrid* grid_;
};

// "&" shown as itself in a menu caption.
QString SOMenuCaption(const std::string& text);

// Focuses a control that may sit on a tab page not shown: each tab page on its
// way up becomes the current one first. Nothing for a hidden or disabled
// control; never raises.
void SetFocusSafe(QWidget* control);

}  // namespace zarn
