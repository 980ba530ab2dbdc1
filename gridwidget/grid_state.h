// The grid without a window: rows bound to a shared JSON array, columns,
// sorting, selection and focus kept across reloads by key fields, auto-filters
// and the settings text. TSOGrid shows it; tests drive it directly.
//
// A node is the index of an element of Data. The display order holds every
// node (hidden ones included); the visible order is what the view shows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "core/zarn_json.h"
#include "gridwidget/grid_filters.h"
#include "gridwidget/grid_ui.h"
#include "gridwidget/soutils.h"

namespace zarn {

struct TSOGridColumn {
  std::string Text;
  std::string PropertyName;
  int Position = 0;
  int Width = 100;
  int MinWidth = 10;
  int MaxWidth = 10000;
  bool Visible = true;
  bool Fixed = false;  // coFixed: saved and loaded, not drawn frozen
  bool AllowChart = true;
  bool AllowFilter = true;
  std::string ChartSettings;
  bool IsDefaultColumn = false;
  bool RightAligned = false;
  bool FilterMarked = false;  // the last ApplyFilters named it: the header draws the marker

  // Also sets Text when it is empty or still the old property name.
  void SetPropertyName(const std::string& name);
};

// The filter marker drawn after a filtered column's caption.
inline constexpr const char* kSOFilterMarker = " \xE2\x86\x93";

// Entries of the auto-filter part of the header menu, for the UI to show.
enum class TSOFilterMenuAction {
  None,
  Separator,
  ToggleAutoFilter,
  ClearColumnFilter,
  ToggleValue,
  CustomExpression,
  RemoveCustomExpressions,  // a sub-menu; children are RemoveCustomExpression
  RemoveCustomExpression,
  ClearAllFilters,
};

struct TSOFilterMenuEntry {
  TSOFilterMenuAction action = TSOFilterMenuAction::None;
  std::string caption;
  bool checkable = false;
  bool checked = false;
  std::string value;  // held apart from the caption
  std::vector<TSOFilterMenuEntry> children;
};

// What the view must refresh after a change of the state.
class ISOGridStateListener {
 public:
  virtual ~ISOGridStateListener() = default;
  virtual void RowsAboutToChange() = 0;
  virtual void RowsChanged() = 0;
  virtual void SelectionChanged() = 0;
  virtual void ColumnsChanged() = 0;
};

class TSOGridState {
 public:
  TSOGridState();

  void SetListener(ISOGridStateListener* listener) { listener_ = listener; }
  void SetUI(ISOGridUI* ui) { ui_ = ui; }
  ISOGridUI* UI() const { return ui_; }

  // ---- Data --------------------------------------------------------------------
  const std::shared_ptr<Json>& Data() const { return data_; }
  // Reloads only when rows is another array than Data; true then.
  bool SetData(std::shared_ptr<Json> rows);
  void LoadData();
  void Clear();
  int NodeCount() const { return nodeCount_; }
  // The row of a node; null past the array's end (the host shrank it).
  Json* GetNodeSOData(int node) const;
  const Json* GetCellData(int node, const std::string& propertyName) const;
  // The text of a cell; "uninitialized" for a node without a row.
  std::string CellText(int node, int column) const;

  // ---- Columns -------------------------------------------------------------------
  std::vector<TSOGridColumn>& Columns() { return columns_; }
  const std::vector<TSOGridColumn>& Columns() const { return columns_; }
  int AddColumn(const std::string& propertyName, const std::string& text = {}, int width = 100);
  int FindColumnByPropertyName(const std::string& name) const;
  TSOGridColumn* FindColumnByIndex(int index);
  // Column indices by display position.
  std::vector<int> ColumnsInDisplayOrder() const;
  // Moves a column to a display position (past the last means the last).
  void SetColumnPosition(int column, int position);
  void SetColumnWidth(int column, int width);
  // Removes a column; positions close up and a sort on it ends.
  void DeleteColumn(int column);
  // Replaces every column (copies); none stays a default column.
  void ReplaceColumns(const std::vector<TSOGridColumn>& columns);
  void NotifyColumns();
  // After the host added its designed columns: marks them default and
  // captures DefaultSettings.
  void FinishDesign();
  const Json& DefaultSettings() const { return defaultSettings_; }
  void RestoreDefaultColumns() { LoadSettings(defaultSettings_); }

  // ---- View order and sorting --------------------------------------------------------
  int VisibleCount() const { return int(visibleOrder_.size()); }
  int VisibleNode(int viewRow) const;
  int ViewRowOfNode(int node) const;  // -1 when hidden
  const std::vector<int>& DisplayOrder() const { return order_; }
  bool IsVisible(int node) const { return node >= 0 && node < nodeCount_ && visible_[node]; }

  int SortColumn() const { return sortColumn_; }
  int SortDirection() const { return sortDirection_; }  // 0 ascending, 1 descending
  void SortBy(int column, int direction);
  // A new column sorts ascending, the same one again flips.
  void HeaderClick(int column);
  int CompareNodes(int node1, int node2, int column) const;
  // Replaces the comparison; (row1, row2, property names, result): true when handled.
  std::function<bool(const Json&, const Json&, const TStringArray&, int&)> OnSOCompareNodes;

  // ---- Keys ---------------------------------------------------------------------------
  const TStringArray& KeyFieldsList() const { return keyFields_; }
  std::string KeyFieldsNames() const { return StrJoin(";", keyFields_); }
  void SetKeyFieldsNames(const std::string& names) { keyFields_ = StrSplit(names, ";"); }
  std::vector<int> FindNodesByKeys(const Json& row) const;
  std::vector<int> FindNodesByRow(const Json* row) const;
  std::vector<int> FindNodesByKeyValue(const std::string& key, const std::string& text) const;

  // ---- Selection and focus --------------------------------------------------------------
  bool MultiSelect = false;
  bool IsSelected(int node) const { return node >= 0 && node < nodeCount_ && selected_[node]; }
  void SetSelected(int node, bool on);
  void ClearSelection();
  int SelectedCount() const { return selectedCount_; }
  // Selected nodes in display order.
  std::vector<int> SelectedNodes() const;
  // Row pointers in display order; valid until Data changes.
  std::vector<Json*> GetSelectedRows() const;
  Json GetSelectedRowsCopy() const;
  // Selects the nodes of the rows (by key text, by reference or by keys); an
  // empty list clears selection and focus.
  void SetSelectedRows(const std::vector<const Json*>& rows);
  void SetSelectedRows(const Json& rows);
  void SelectAllRows();
  int FocusedNode() const { return focusedNode_; }
  void SetFocusedNode(int node);
  Json* FocusedRow() const { return GetNodeSOData(focusedNode_); }
  void SetFocusedRow(const Json* row);
  // Erases the nodes' rows from Data, highest index first, reloads, then
  // focuses and selects the row that was node focusAfter (-1: no focus).
  void DeleteNodes(std::vector<int> nodes, int focusAfter);
  int FocusedColumn = -1;
  // The node at the top of the viewport, kept across reloads.
  int TopNode = -1;

  // ---- Filters ---------------------------------------------------------------------------
  TSOGridFilterOptions FilterOptions;
  void ApplyFilters();
  void ClearFilters();
  bool HasFilter(const std::string& field, const std::string& value) const;
  // Handled when the handler returns true; the grid then leaves the node alone.
  std::function<bool(int node)> OnNodeFiltering;
  std::vector<TSOFilterValue> FilterValueList(int column) const;
  std::vector<TSOFilterMenuEntry> FilterMenuEntries(int column) const;
  void RunFilterMenuEntry(int column, const TSOFilterMenuEntry& entry);

  // ---- Settings -----------------------------------------------------------------------------
  Json SaveSettings() const;
  void LoadSettings(const Json& settings);
  std::string GridSettings() const;
  void SetGridSettings(const std::string& text);

  // ---- Label -----------------------------------------------------------------------------------
  std::string SelectedAndTotalText() const;

  [[noreturn]] void DoReservedAction();

 private:
  void BeginRows();
  void EndRows();
  void SelectionNotify();
  void RebuildOrder();
  void RebuildVisibleOrder();
  bool DoNodeFiltering(int node);
  void SetNodeVisible(int node, bool on);
  int NodeOfPointer(const Json* row) const;
  // FindNodesByKeys for several rows in one walk; firstOnly stops at each row's first node.
  std::vector<std::vector<int>> FindNodesByKeysMany(const std::vector<const Json*>& rows, bool firstOnly) const;

  std::shared_ptr<Json> data_;
  std::shared_ptr<Json> nodesData_;  // the array the nodes were loaded from, as nodes hold their rows
  int nodeCount_ = 0;
  std::vector<TSOGridColumn> columns_;
  std::vector<int> order_;
  std::vector<int> visibleOrder_;
  std::vector<int> viewRowOfNode_;
  std::vector<uint8_t> visible_;
  std::vector<uint8_t> selected_;
  int selectedCount_ = 0;
  int focusedNode_ = -1;
  int sortColumn_ = -1;
  int sortDirection_ = 0;
  TStringArray keyFields_;
  Json defaultSettings_;
  ISOGridStateListener* listener_ = nullptr;
  ISOGridUI* ui_ = nullptr;
  int rowsDepth_ = 0;
};

// Conversions of settings values; they never throw.
int SOSettingInt(const Json* value, int defaultValue = 0);
bool SOSettingBool(const Json* value);
std::string SOSettingText(const Json* value);

}  // namespace zarn
