/*
 * Keeps the state of a grid over a shared JSON array, where a node is an index into that array.
 * order_ holds all nodes as sorted, visibleOrder_ the ones the filters let through, and
 * viewRowOfNode_ leads back from node to shown row. LoadData rebuilds all of this and carries
 * selection, focus and top row over; SortBy redoes both orders, ApplyFilters just the visible one.
 * Changes to rows run between BeginRows and EndRows, so the listener hears of a nested series
 * once. Settings go out and come back as JSON.
 */
#include "gridwidget/grid_state.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "core/zarn_errors.h"

namespace zarn {

// The caption follows the name as long as it is empty or equal to it: renaming "id" to "key" turns
// the caption "id" into "key", but leaves "Number" alone. The test needs the old PropertyName, so
// that is replaced last.
void TSOGridColumn::SetPropertyName(const std::string& name) {
  if (name == PropertyName) return;
  if (Text.empty() || Text == PropertyName) Text = name;
  PropertyName = name;
}

// ---- Settings conversions -------------------------------------------------------

int SOSettingInt(const Json* value, int defaultValue) {
  // The default stands in for an absent setting only; a null or a value of an unusable kind gives
  // 0.
  if (!value) return defaultValue;
  constexpr double lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
  // Clamped while still a double, because converting an out-of-range double to int is undefined.
  // 2.9 becomes 2, and -2.9 becomes -2.
  if (value->is_number_float()) {
    double d = std::trunc(value->get<double>());
    return std::isnan(d) ? 0 : int(std::clamp(d, lo, hi));
  }
  // Must come before the signed case: is_number_integer is also true for unsigned values, and a
  // huge one would turn negative as int64_t.
  if (value->is_number_unsigned()) return int(std::min<uint64_t>(value->get<uint64_t>(), uint64_t(hi)));
  if (value->is_number_integer()) return int(std::clamp<int64_t>(value->get<int64_t>(), int64_t(lo), int64_t(hi)));
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_string()) {
    const std::string& s = value->get_ref<const std::string&>();
    size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    // Only an optional sign followed by digits counts as a number, so "12.5", "+" and "" all give
    // 0.
    if (i == s.size() || s.find_first_not_of("0123456789", i) != s.npos) return 0;
    double d = 0;
    // Stopping at 1e10 keeps a long digit string from growing without end; the cap lies above the
    // int range, so the clamp still ends at the limit.
    for (size_t k = i; k < s.size(); ++k) d = std::min(d * 10 + (s[k] - '0'), 1e10);
    if (s[0] == '-') d = -d;
    return int(std::clamp(d, lo, hi));
  }
  return 0;
}

bool SOSettingBool(const Json* value) {
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0;
  // Of all strings just "true", in any case, is true; the string "1" is false although the number
  // 1 is true.
  if (value->is_string()) {
    std::string s = value->get<std::string>();
    // The cast matters: tolower is undefined for a negative char, which bytes past ASCII can be.
    for (auto& c : s) c = char(std::tolower((unsigned char)c));
    return s == "true";
  }
  return false;
}

std::string SOSettingText(const Json* value) { return SOAsString(value); }

// ---- Construction and notifications ---------------------------------------------------

TSOGridState::TSOGridState() : defaultSettings_(Json::object()) {}

// Calls may nest; only the outermost pair reaches the listener. The announcement goes out before
// the first change, so the listener can still read the old rows.
void TSOGridState::BeginRows() {
  if (rowsDepth_++ == 0 && listener_) listener_->RowsAboutToChange();
}

// Each BeginRows needs its EndRows on every way out, or the depth never returns to 0 and the
// listener hears nothing more about rows.
void TSOGridState::EndRows() {
  if (--rowsDepth_ == 0 && listener_) {
    listener_->RowsChanged();
    listener_->SelectionChanged();
  }
}

// Silent inside a rows block, since the closing EndRows reports the selection anyway.
void TSOGridState::SelectionNotify() {
  if (rowsDepth_ == 0 && listener_) listener_->SelectionChanged();
}

void TSOGridState::NotifyColumns() {
  if (listener_) listener_->ColumnsChanged();
}

// ---- Data -------------------------------------------------------------------------------

bool TSOGridState::SetData(std::shared_ptr<Json> rows) {
  // Compares the pointers, not the contents. An array edited in place counts as unchanged here and
  // needs LoadData to be picked up.
  if (rows == data_) return false;
  data_ = std::move(rows);
  LoadData();
  return true;
}

// Checks the node count and the present size, because the shared array may have shrunk since the
// last load. The pointer leads into the array itself and lasts until its elements move.
Json* TSOGridState::GetNodeSOData(int node) const {
  if (!nodesData_ || !nodesData_->is_array() || node < 0 || node >= nodeCount_ ||
      size_t(node) >= nodesData_->size())
    return nullptr;
  return &(*nodesData_)[size_t(node)];
}

// Turns a row's address into its index, which works because the array keeps its elements side by
// side. A copy of a row lies elsewhere and gives -1, however equal it is.
int TSOGridState::NodeOfPointer(const Json* row) const {
  if (!row || !nodesData_ || !nodesData_->is_array() || nodesData_->empty()) return -1;
  const Json* first = &(*nodesData_)[0];
  const Json* last = first + nodesData_->size();
  if (row < first || row >= last) return -1;
  int node = int(row - first);
  return node < nodeCount_ ? node : -1;
}

// Reads the array anew. What must survive is copied out first, then the nodes are reset, then
// selection, focus and top row are looked up again, and the filters run last.
void TSOGridState::LoadData() {
  BeginRows();
  if (!data_ || !data_->is_array()) {
    // Data that is null or no array still becomes the current data, but with no nodes, so
    // selection and focus have nothing to return to.
    nodesData_ = data_;
    nodeCount_ = 0;
    visible_.clear();
    selected_.clear();
    selectedCount_ = 0;
    focusedNode_ = -1;
    TopNode = -1;
    RebuildOrder();
    EndRows();
    return;
  }
  // With key fields the selection is remembered as key values, which still find their rows when
  // the new array has another order.
  std::optional<Json> selectedKeys;
  if (!keyFields_.empty()) {
    Json selected = GetSelectedRowsCopy();
    selectedKeys = ExtractFieldsFromRows(&selected, keyFields_);
  }
  // Copies, not pointers: replacing nodesData_ below can free the old array along with its rows.
  std::optional<Json> focusCopy, topCopy;
  if (Json* f = FocusedRow()) focusCopy = *f;
  if (Json* t = GetNodeSOData(TopNode)) topCopy = *t;
  bool sameArray = nodesData_ == data_;
  int oldTop = TopNode;

  // The arrays must have their new size, and nodesData_ its new value, before RebuildOrder, which
  // reads all of them. All nodes start visible.
  nodeCount_ = int(data_->size());
  visible_.assign(size_t(nodeCount_), 1);
  selected_.assign(size_t(nodeCount_), 0);
  selectedCount_ = 0;
  focusedNode_ = -1;
  TopNode = -1;
  nodesData_ = data_;
  RebuildOrder();

  // This also moves the focus to a found row; the lookup of the old focus below comes later and
  // therefore wins.
  if (selectedKeys && !selectedKeys->empty()) SetSelectedRows(*selectedKeys);
  // Focus and top row in one walk: only the first node of each counts.
  const bool topByKeys = topCopy && !keyFields_.empty();
  // A null entry keeps its slot with an empty result, so firsts[0] is always the focus and
  // firsts[1] the top row.
  auto firsts = FindNodesByKeysMany({focusCopy ? &*focusCopy : nullptr, topByKeys ? &*topCopy : nullptr}, true);
  if (!firsts[0].empty()) {
    focusedNode_ = firsts[0][0];
    SetSelected(focusedNode_, true);
  }
  if (topByKeys && !firsts[1].empty())
    TopNode = firsts[1][0];
  else if (topCopy && keyFields_.empty() && sameArray && oldTop < nodeCount_)
    TopNode = oldTop;
  // Both branches end in ApplyFilters, which drops hidden rows from the selection and finds
  // another focus when the restored one is hidden. Restoring after it would bring hidden rows
  // back.
  if (FilterOptions.ClearAfterLoadingData)
    ClearFilters();
  else
    ApplyFilters();
  EndRows();
}

void TSOGridState::Clear() {
  // Without data LoadData takes its branch for no rows and resets selection, focus and top row;
  // the columns stay.
  data_.reset();
  LoadData();
}

const Json* TSOGridState::GetCellData(int node, const std::string& propertyName) const {
  const Json* row = GetNodeSOData(node);
  return row ? SOGetMember(*row, propertyName) : nullptr;
}

// A bad column gives an empty text, while a node without a row gives "uninitialized", so a caller
// can tell the two apart.
std::string TSOGridState::CellText(int node, int column) const {
  if (column < 0 || column >= int(columns_.size())) return {};
  const Json* row = GetNodeSOData(node);
  if (!row) return "uninitialized";
  return SOAsString(SOGetMember(*row, columns_[size_t(column)].PropertyName));
}

// ---- Columns -------------------------------------------------------------------------------

int TSOGridState::AddColumn(const std::string& propertyName, const std::string& text, int width) {
  TSOGridColumn col;
  // Sets the caption to the name as well; a given text then replaces it.
  col.SetPropertyName(propertyName);
  if (!text.empty()) col.Text = text;
  col.Position = int(columns_.size());
  col.Width = std::clamp(width, col.MinWidth, col.MaxWidth);
  // May move the columns in memory, so pointers and references to a TSOGridColumn taken earlier
  // must not be used afterwards.
  columns_.push_back(std::move(col));
  NotifyColumns();
  return int(columns_.size()) - 1;
}

// Exact comparison; of several columns with the same name the first one is found.
int TSOGridState::FindColumnByPropertyName(const std::string& name) const {
  for (size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i].PropertyName == name) return int(i);
  return -1;
}

TSOGridColumn* TSOGridState::FindColumnByIndex(int index) {
  return index >= 0 && index < int(columns_.size()) ? &columns_[size_t(index)] : nullptr;
}

std::vector<int> TSOGridState::ColumnsInDisplayOrder() const {
  std::vector<int> cols(columns_.size());
  std::iota(cols.begin(), cols.end(), 0);
  // Columns with equal positions keep their index order, so the result is the same each time.
  std::stable_sort(cols.begin(), cols.end(),
                   [&](int a, int b) { return columns_[size_t(a)].Position < columns_[size_t(b)].Position; });
  return cols;
}

// The column keeps its index; just the Position values are dealt out again as 0, 1, 2 and so on.
// The position counts without the moved column: in the order 0, 1, 2, moving column 0 to 2 gives
// 1, 2, 0. The listener is not told here, so that is up to the caller.
void TSOGridState::SetColumnPosition(int column, int position) {
  if (column < 0 || column >= int(columns_.size())) return;
  std::vector<int> cols = ColumnsInDisplayOrder();
  cols.erase(std::find(cols.begin(), cols.end(), column));
  position = std::clamp(position, 0, int(cols.size()));
  cols.insert(cols.begin() + position, column);
  for (size_t i = 0; i < cols.size(); ++i) columns_[size_t(cols[i])].Position = int(i);
}

void TSOGridState::SetColumnWidth(int column, int width) {
  if (TSOGridColumn* col = FindColumnByIndex(column)) col->Width = std::clamp(width, col->MinWidth, col->MaxWidth);
}

void TSOGridState::DeleteColumn(int column) {
  if (column < 0 || column >= int(columns_.size())) return;
  BeginRows();
  // Taken before the erase, while indexes and positions still belong together.
  std::vector<int> order = ColumnsInDisplayOrder();
  order.erase(std::find(order.begin(), order.end(), column));
  columns_.erase(columns_.begin() + column);
  for (size_t pos = 0; pos < order.size(); ++pos) {
    // Columns behind the deleted one move down by one index. With the order 2, 0, 1 and column 0
    // deleted, old column 2 is now 1 at position 0, and old column 1 is now 0 at position 1.
    int c = order[pos] > column ? order[pos] - 1 : order[pos];
    columns_[size_t(c)].Position = int(pos);
  }
  // The sort column is an index too and has to move along; deleting it ends the sorting.
  if (sortColumn_ == column)
    sortColumn_ = -1;
  else if (sortColumn_ > column)
    --sortColumn_;
  if (FocusedColumn >= int(columns_.size())) FocusedColumn = columns_.empty() ? -1 : 0;
  RebuildOrder();
  NotifyColumns();
  EndRows();
}

void TSOGridState::ReplaceColumns(const std::vector<TSOGridColumn>& columns) {
  BeginRows();
  columns_ = columns;
  for (size_t i = 0; i < columns_.size(); ++i) {
    // Replaced columns are no default columns, and their filter marks wait for the next
    // ApplyFilters.
    columns_[i].IsDefaultColumn = false;
    columns_[i].FilterMarked = false;
  }
  if (sortColumn_ >= int(columns_.size())) sortColumn_ = -1;
  if (FocusedColumn >= int(columns_.size())) FocusedColumn = columns_.empty() ? -1 : 0;
  // A sort index that is still in range may now name another property, so the rows are sorted
  // again.
  RebuildOrder();
  NotifyColumns();
  EndRows();
}

// Marks the present columns as defaults and keeps the present settings as the default ones, so it
// belongs after the columns are set up.
void TSOGridState::FinishDesign() {
  for (auto& col : columns_) col.IsDefaultColumn = true;
  defaultSettings_ = SaveSettings();
}

// ---- View order and sorting -----------------------------------------------------------------

int TSOGridState::VisibleNode(int viewRow) const {
  return viewRow >= 0 && viewRow < int(visibleOrder_.size()) ? visibleOrder_[size_t(viewRow)] : -1;
}

int TSOGridState::ViewRowOfNode(int node) const {
  // The reverse of VisibleNode; a hidden node gives -1 as an unknown one does.
  return node >= 0 && node < int(viewRowOfNode_.size()) ? viewRowOfNode_[size_t(node)] : -1;
}

namespace {

// A single lasting object, so pointers to it can stand in for missing cells while sorting.
const Json& EmptyText() {
  static const Json empty = "";
  return empty;
}

int CompareSortValues(const Json& a, const Json& b) {
  switch (SOCompareValues(a, b)) {
    case TSOCompareResult::cpLess:
      return -1;
    case TSOCompareResult::cpGreater:
      return 1;
    case TSOCompareResult::cpEqual:
      return 0;
    default: {
      // Values that SOCompareValues cannot rank are compared as text, so a column of mixed kinds
      // still gets an order.
      int c = CompareStrCase(SOAsString(a), SOAsString(b), false);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
  }
}

}  // namespace

// Asks OnSOCompareNodes first; its result counts only when it returns true, otherwise the cells
// are compared. A column without a property passes the key fields to the handler and has nothing
// else to compare, hence 0.
int TSOGridState::CompareNodes(int node1, int node2, int column) const {
  if (column < 0 || column >= int(columns_.size())) return 0;
  const std::string& prop = columns_[size_t(column)].PropertyName;
  const Json* r1 = GetNodeSOData(node1);
  const Json* r2 = GetNodeSOData(node2);
  if (OnSOCompareNodes && r1 && r2) {
    int result = 0;
    if (OnSOCompareNodes(*r1, *r2, prop.empty() ? keyFields_ : TStringArray{prop}, result)) return result;
  }
  if (prop.empty()) return 0;
  const Json* v1 = r1 ? SOGetPath(*r1, prop) : nullptr;
  const Json* v2 = r2 ? SOGetPath(*r2, prop) : nullptr;
  // A missing row or cell sorts as an empty text.
  return CompareSortValues(v1 ? *v1 : EmptyText(), v2 ? *v2 : EmptyText());
}

void TSOGridState::RebuildOrder() {
  order_.resize(size_t(nodeCount_));
  // Starts from data order each time, so equal rows fall back to it and not to the previous
  // sorting.
  std::iota(order_.begin(), order_.end(), 0);
  if (sortColumn_ >= 0 && sortColumn_ < int(columns_.size()) && nodeCount_ > 1) {
    // Descending swaps the two operands instead of reversing the result, which keeps equal rows in
    // data order. For the cells b, a, b ascending gives nodes 1, 0, 2 and descending 0, 2, 1.
    const bool desc = sortDirection_ == 1;
    // A handler needs the whole rows, so each comparison goes through CompareNodes. Without one,
    // each cell is looked up once, not again for each comparison.
    if (OnSOCompareNodes) {
      std::stable_sort(order_.begin(), order_.end(), [&](int a, int b) {
        return desc ? CompareNodes(b, a, sortColumn_) < 0 : CompareNodes(a, b, sortColumn_) < 0;
      });
    } else {
      const std::string& prop = columns_[size_t(sortColumn_)].PropertyName;
      std::vector<const Json*> values(size_t(nodeCount_), &EmptyText());
      if (!prop.empty())
        for (int n = 0; n < nodeCount_; ++n)
          if (const Json* r = GetNodeSOData(n))
            if (const Json* v = SOGetPath(*r, prop)) values[size_t(n)] = v;
      // Columns of one kind skip the general comparison; the order is the same.
      bool allText = true, allInt = true, allNum = true;
      constexpr double kExact = 9007199254740992.0;  // 2^53
      for (const Json* v : values) {
        if (!v->is_string()) allText = false;
        // An unsigned value above INT64_MAX would wrap to a negative key, so it rules out the
        // integer sort.
        if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)))
          allInt = false;
        // Doubles do not hold every integer past 2^53; integers that convert to more than that
        // leave the column to the general comparison.
        if (!v->is_number() || (!v->is_number_float() && std::fabs(v->get<double>()) > kExact)) allNum = false;
        if (!allText && !allInt && !allNum) break;
      }
      // The keys are indexed by node and stay in place; only order_ is rearranged.
      auto sortBy = [&](const auto& keys) {
        std::stable_sort(order_.begin(), order_.end(), [&](int a, int b) {
          return desc ? keys[size_t(b)] < keys[size_t(a)] : keys[size_t(a)] < keys[size_t(b)];
        });
      };
      if (allText) {
        // Views into the cells, without copying the texts; they hold because sorting does not
        // touch the rows.
        std::vector<std::string_view> keys(values.size());
        for (size_t i = 0; i < values.size(); ++i) keys[i] = values[i]->get_ref<const std::string&>();
        sortBy(keys);
      } else if (allInt) {
        std::vector<int64_t> keys(values.size());
        for (size_t i = 0; i < values.size(); ++i) keys[i] = values[i]->get<int64_t>();
        sortBy(keys);
      } else if (allNum) {
        std::vector<double> keys(values.size());
        for (size_t i = 0; i < values.size(); ++i) keys[i] = values[i]->get<double>();
        sortBy(keys);
      } else {
        std::stable_sort(order_.begin(), order_.end(), [&](int a, int b) {
          return desc ? CompareSortValues(*values[size_t(b)], *values[size_t(a)]) < 0
                      : CompareSortValues(*values[size_t(a)], *values[size_t(b)]) < 0;
        });
      }
    }
  }
  RebuildVisibleOrder();
}

// Keeps both directions in step: with order_ 2, 0, 1 and node 0 hidden, visibleOrder_ is 2, 1 and
// viewRowOfNode_ is -1, 1, 0. visible_ must already have one entry per node.
void TSOGridState::RebuildVisibleOrder() {
  visibleOrder_.clear();
  viewRowOfNode_.assign(size_t(nodeCount_), -1);
  for (int node : order_)
    if (visible_[size_t(node)]) {
      viewRowOfNode_[size_t(node)] = int(visibleOrder_.size());
      visibleOrder_.push_back(node);
    }
}

void TSOGridState::SortBy(int column, int direction) {
  BeginRows();
  // A column out of range becomes -1, which means data order; a direction other than 1 means
  // ascending.
  sortColumn_ = column >= 0 && column < int(columns_.size()) ? column : -1;
  sortDirection_ = direction == 1 ? 1 : 0;
  RebuildOrder();
  EndRows();
}

// Clicking the sorted column flips its direction, another column starts ascending.
void TSOGridState::HeaderClick(int column) {
  if (column == sortColumn_)
    SortBy(column, sortDirection_ == 1 ? 0 : 1);
  else
    SortBy(column, 0);
}

// ---- Keys -------------------------------------------------------------------------------------

namespace {

// Equality on the key fields as SOCompareByKeys decides it, with the
// pattern's values read once.
bool KeysEqual(const Json& row, const TStringArray& keys, const std::vector<const Json*>& pattern) {
  for (size_t k = 0; k < keys.size(); ++k) {
    const Json* a = SOGetPath(row, keys[k]);
    const Json* b = pattern[k];
    // An absent key and a null key are the same: two of them match, one against a real value does
    // not.
    bool aNone = !a || a->is_null(), bNone = !b || b->is_null();
    if (aNone || bNone) {
      if (aNone != bNone) return false;
      continue;
    }
    if (SOCompareValues(*a, *b) != TSOCompareResult::cpEqual) return false;
  }
  return true;
}

}  // namespace

// Finds the nodes for several rows in one walk. The result has a slot for each input row, empty
// for a null or a non-object, with the nodes in sorted order.
std::vector<std::vector<int>> TSOGridState::FindNodesByKeysMany(const std::vector<const Json*>& rows,
                                                                bool firstOnly) const {
  std::vector<std::vector<int>> found(rows.size());
  std::vector<Json> reduced(rows.size());
  // Holds pointers into reduced, which therefore gets its full size beforehand and is not resized
  // again.
  std::vector<std::vector<const Json*>> values(rows.size());
  std::vector<size_t> live;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i] || !rows[i]->is_object()) continue;
    reduced[i] = SOExtractFields(*rows[i], keyFields_);
    for (const auto& key : keyFields_) values[i].push_back(SOGetPath(reduced[i], key));
    live.push_back(i);
  }
  for (int node : order_) {
    if (live.empty()) break;
    const Json* r = GetNodeSOData(node);
    if (!r) continue;
    for (size_t j = 0; j < live.size();) {
      size_t i = live[j];
      bool match = keyFields_.empty()
                       ? SOCompareByKeys(r, &reduced[i], keyFields_) == TSOCompareResult::cpEqual
                       : r->is_object() && KeysEqual(*r, keyFields_, values[i]);
      if (match) {
        found[i].push_back(node);
        if (firstOnly) {
          // The next entry slides into place j, so j must not advance. Once no row is left to look
          // for, the walk ends early.
          live.erase(live.begin() + long(j));
          continue;
        }
      }
      ++j;
    }
  }
  return found;
}

std::vector<int> TSOGridState::FindNodesByKeys(const Json& row) const {
  return FindNodesByKeysMany({&row}, false)[0];
}

std::vector<int> TSOGridState::FindNodesByRow(const Json* row) const {
  int node = NodeOfPointer(row);
  return node >= 0 ? std::vector<int>{node} : std::vector<int>{};
}

std::vector<int> TSOGridState::FindNodesByKeyValue(const std::string& key, const std::string& text) const {
  std::vector<int> nodes;
  for (int node : order_) {
    const Json* r = GetNodeSOData(node);
    // Compares texts, so a number and a string that read the same both match.
    if (r && SOAsString(SOGetPath(*r, key)) == text) nodes.push_back(node);
  }
  return nodes;
}

// ---- Selection and focus -------------------------------------------------------------------------

void TSOGridState::SetSelected(int node, bool on) {
  if (node < 0 || node >= nodeCount_ || bool(selected_[size_t(node)]) == on) return;
  selected_[size_t(node)] = on;
  selectedCount_ += on ? 1 : -1;
}

void TSOGridState::ClearSelection() {
  std::fill(selected_.begin(), selected_.end(), 0);
  selectedCount_ = 0;
  SelectionNotify();
}

std::vector<int> TSOGridState::SelectedNodes() const {
  std::vector<int> nodes;
  if (selectedCount_ == 0) return nodes;
  // Goes by order_, so the rows come out as sorted and not in the order they were selected.
  for (int node : order_)
    if (selected_[size_t(node)]) nodes.push_back(node);
  return nodes;
}

std::vector<Json*> TSOGridState::GetSelectedRows() const {
  std::vector<Json*> rows;
  for (int node : SelectedNodes())
    if (Json* r = GetNodeSOData(node)) rows.push_back(r);
  return rows;
}

// Copies the rows, for callers such as LoadData that outlive the array the pointers lead into.
Json TSOGridState::GetSelectedRowsCopy() const {
  Json rows = Json::array();
  for (Json* r : GetSelectedRows()) rows.push_back(*r);
  return rows;
}

namespace {

// Text that equal key tuples share (numbers by value); candidates are then
// checked with the exact comparison.
bool KeyHash(const Json& row, const TStringArray& keys, std::string& out) {
  out.clear();
  // Each part has a letter for its kind, and strings also their length, so neighbouring keys
  // cannot run together: "ab" and 5 give "s2:ab|d5.0|". Numbers go through double, so that 5 and
  // 5.0 share a text.
  for (const auto& key : keys) {
    const Json* v = SOGetPath(row, key);
    if (!v || v->is_null()) {
      out += "n|";
    } else if (v->is_number()) {
      out += "d" + Json(v->get<double>()).dump() + "|";
    } else if (v->is_string()) {
      const auto& s = v->get_ref<const std::string&>();
      out += "s" + std::to_string(s.size()) + ":" + s + "|";
    } else if (v->is_boolean()) {
      out += v->get<bool>() ? "b1|" : "b0|";
    } else {
      return false;  // objects and arrays never compare equal
    }
  }
  return true;
}

}  // namespace

void TSOGridState::SetSelectedRows(const std::vector<const Json*>& rows) {
  // Only the address is used, to recognise the focused row among the given ones.
  Json* focusedRow = FocusedRow();
  std::fill(selected_.begin(), selected_.end(), 0);
  selectedCount_ = 0;
  // found[i]: the nodes of rows[i], in display order.
  std::vector<std::vector<int>> found(rows.size());
  if (keyFields_.empty()) {
    // Without key fields a row is found by address, so copies select nothing.
    for (size_t i = 0; i < rows.size(); ++i) found[i] = FindNodesByRow(rows[i]);
  } else {
    // One walk over the nodes for all rows: the wanted key texts are hashed.
    const bool oneKey = keyFields_.size() == 1;
    auto keyText = [&](const Json& row, std::string& out) {
      // A single key is compared by its text alone, and no exact check follows. With several keys
      // KeyHash picks the candidates and SOCompareByKeys confirms them.
      if (oneKey) {
        out = SOAsString(SOGetPath(row, keyFields_[0]));
        return true;
      }
      return row.is_object() && KeyHash(row, keyFields_, out);
    };
    // One text can lead to several entries, as the same key may be asked for more than once.
    std::unordered_map<std::string, std::vector<size_t>> wanted;
    std::vector<Json> reduced(oneKey ? 0 : rows.size());
    std::string text;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!rows[i] || !keyText(*rows[i], text)) continue;
      wanted[text].push_back(i);
      if (!oneKey) reduced[i] = SOExtractFields(*rows[i], keyFields_);
    }
    if (!wanted.empty()) {
      // Walking order_ fills each found list in sorted order, which the choice of the last node
      // below relies on.
      for (int node : order_) {
        const Json* r = GetNodeSOData(node);
        if (!r || !keyText(*r, text)) continue;
        auto it = wanted.find(text);
        if (it == wanted.end()) continue;
        for (size_t i : it->second)
          if (oneKey || SOCompareByKeys(r, &reduced[i], keyFields_) == TSOCompareResult::cpEqual)
            found[i].push_back(node);
      }
    }
  }
  int last = -1, focusFound = -1;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (found[i].empty()) continue;
    for (int n : found[i]) SetSelected(n, true);
    last = found[i].back();
    if (rows[i] == focusedRow) focusFound = last;
  }
  // The row that had the focus keeps it when it is among the given ones; otherwise the last node
  // of the last row found gets it. When nothing is found the focus stays.
  if (focusFound >= 0)
    focusedNode_ = focusFound;
  else if (last >= 0)
    focusedNode_ = last;
  SelectionNotify();
}

// Null clears selection and focus; an empty array, or a value that is no array, clears the
// selection but leaves the focus.
void TSOGridState::SetSelectedRows(const Json& rows) {
  if (rows.is_null()) {
    std::fill(selected_.begin(), selected_.end(), 0);
    selectedCount_ = 0;
    focusedNode_ = -1;
    SelectionNotify();
    return;
  }
  std::vector<const Json*> list;
  if (rows.is_array())
    for (const auto& r : rows) list.push_back(&r);
  SetSelectedRows(list);
}

void TSOGridState::SelectAllRows() {
  if (!MultiSelect) return;
  // Takes shown rows only, so nothing the filters hide gets selected.
  for (int node : visibleOrder_) SetSelected(node, true);
  SelectionNotify();
}

// Moves the focus alone; the selection stays as it is.
void TSOGridState::SetFocusedNode(int node) {
  focusedNode_ = node >= 0 && node < nodeCount_ ? node : -1;
  SelectionNotify();
}

void TSOGridState::SetFocusedRow(const Json* row) {
  if (!row) {
    focusedNode_ = -1;
    SelectionNotify();
    return;
  }
  std::vector<int> nodes = FindNodesByKeys(*row);
  // A row that is not found changes nothing, unlike null, which drops the focus. A found one is
  // added to the selection and does not replace it.
  if (nodes.empty()) return;
  focusedNode_ = nodes[0];
  SetSelected(nodes[0], true);
  SelectionNotify();
}

void TSOGridState::DeleteNodes(std::vector<int> nodes, int focusAfter) {
  // Node numbers must be indexes into data_, which holds only while the loaded array is still the
  // current one.
  if (!data_ || !data_->is_array() || nodesData_ != data_) return;
  // From the highest index down, so an erase does not shift the nodes still to come. Duplicates go
  // first, since a second erase at one index would take the row that moved there.
  std::sort(nodes.begin(), nodes.end(), std::greater<int>());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  BeginRows();
  // focusAfter counts in the rows before the deletion, so it drops by one for each deleted row in
  // front of it: 5 with nodes 1 and 3 deleted becomes 3.
  int newFocus = focusAfter;
  if (newFocus >= 0)
    for (int n : nodes)
      if (n < focusAfter) --newFocus;
  // Cleared before the erase, or LoadData would remember the rows that moved into the old places
  // as focused and selected.
  std::fill(selected_.begin(), selected_.end(), 0);
  selectedCount_ = 0;
  focusedNode_ = -1;
  for (int n : nodes)
    if (n >= 0 && size_t(n) < data_->size()) data_->erase(data_->begin() + n);
  LoadData();
  // LoadData may have focused the first shown row; that is undone so that only the wanted focus
  // remains, or none if it is hidden.
  std::fill(selected_.begin(), selected_.end(), 0);
  selectedCount_ = 0;
  focusedNode_ = -1;
  if (focusAfter >= 0 && newFocus >= 0 && newFocus < nodeCount_ && IsVisible(newFocus)) {
    focusedNode_ = newFocus;
    SetSelected(newFocus, true);
  }
  EndRows();
}

// ---- Filters ------------------------------------------------------------------------------------

bool TSOGridState::DoNodeFiltering(int node) { return OnNodeFiltering ? OnNodeFiltering(node) : false; }

void TSOGridState::SetNodeVisible(int node, bool on) {
  // When the handler returns true it has settled the node, and visible_ is not written here.
  if (DoNodeFiltering(node)) return;
  visible_[size_t(node)] = on;
}

void TSOGridState::ApplyFilters() {
  BeginRows();
  // The marks are worked out anew from the filters that name an existing column.
  for (auto& col : columns_) col.FilterMarked = false;
  struct Usable {
    std::string field;
    TSOFilterMatcher matcher;
  };
  std::vector<Usable> usable;
  for (const auto& f : FilterOptions.Filters) {
    int col = FindColumnByPropertyName(f.field);
    if (col < 0) continue;
    usable.push_back({f.field, TSOFilterMatcher(f.value, FilterOptions.CaseInsensitive)});
    columns_[size_t(col)].FilterMarked = true;
    // A usable filter switches the auto-filter on; having none does not switch it off here.
    FilterOptions.AutoFilterActive = true;
  }
  // Entries that name no column are ignored, so they must not hide every row.
  for (int node = 0; node < nodeCount_; ++node) {
    const Json* row = GetNodeSOData(node);
    if (!row) continue;
    if (usable.empty()) {
      SetNodeVisible(node, true);
      continue;
    }
    bool vis = false;
    // Runs in list order. An entry on the first entry's field can make the row visible; one on
    // another field is tested only while it is visible and can hide it. With city=Rome, city=Oslo,
    // year=2020, an Oslo row of 2020 fails the first, passes the second and stays through the
    // third.
    for (const auto& u : usable) {
      const Json* cell = SOGetPath(*row, u.field);
      if (u.field == usable[0].field) {
        if (!vis && u.matcher.Matches(cell)) vis = true;
      } else if (vis) {
        vis = u.matcher.Matches(cell);
      }
    }
    SetNodeVisible(node, vis);
  }
  // Hidden rows lose their selection, so actions on selected rows do not reach rows the user
  // cannot see.
  for (int node = 0; node < nodeCount_; ++node)
    if (!visible_[size_t(node)]) SetSelected(node, false);
  // Has to precede the focus step, as VisibleNode reads the new order.
  RebuildVisibleOrder();
  if (!IsVisible(focusedNode_)) {
    // With the focused row hidden, the selection shrinks to the first shown row. If none is shown
    // VisibleNode gives -1, which SetSelected ignores.
    std::fill(selected_.begin(), selected_.end(), 0);
    selectedCount_ = 0;
    focusedNode_ = VisibleNode(0);
    SetSelected(focusedNode_, true);
  }
  EndRows();
}

// Empties the active filters and shows the rows again; the recent expressions stay.
void TSOGridState::ClearFilters() {
  FilterOptions.Filters.clear();
  ApplyFilters();
}

bool TSOGridState::HasFilter(const std::string& field, const std::string& value) const {
  for (const auto& f : FilterOptions.Filters)
    if (f.field == field && f.value == value) return true;
  return false;
}

std::vector<TSOFilterValue> TSOGridState::FilterValueList(int column) const {
  if (column < 0 || column >= int(columns_.size())) return {};
  std::vector<const Json*> rows;
  rows.reserve(size_t(nodeCount_));
  // Takes all rows and not just the shown ones, so values that are filtered away can still be
  // picked.
  for (int node = 0; node < nodeCount_; ++node)
    if (const Json* r = GetNodeSOData(node)) rows.push_back(r);
  return SOFilterValueList(rows, columns_[size_t(column)].PropertyName, FilterOptions);
}

std::vector<TSOFilterMenuEntry> TSOGridState::FilterMenuEntries(int column) const {
  using A = TSOFilterMenuAction;
  std::vector<TSOFilterMenuEntry> entries;
  // The menu grows in steps: nothing while filters are disabled, then the switch, and the column's
  // entries only when the auto-filter is on, the column allows it and there are rows.
  if (!FilterOptions.Enabled) return entries;
  entries.push_back({A::ToggleAutoFilter, SOGridText("gsconst_gridfilterenabled"), true,
                     FilterOptions.AutoFilterActive, {}, {}});
  entries.push_back({A::Separator, {}, false, false, {}, {}});
  if (column < 0 || column >= int(columns_.size())) return entries;
  const TSOGridColumn& col = columns_[size_t(column)];
  bool hasRows = data_ && data_->is_array() && !data_->empty();
  if (!FilterOptions.AutoFilterActive || !col.AllowFilter || !hasRows) return entries;
  const std::string& prop = col.PropertyName;
  if (col.FilterMarked) {
    entries.push_back({A::ClearColumnFilter, SOGridText("gsconst_gridfilterclear"), false, false, {}, {}});
    entries.push_back({A::Separator, {}, false, false, {}, {}});
  }
  for (const auto& v : FilterValueList(column))
    entries.push_back({A::ToggleValue, v.value, true, HasFilter(prop, v.value), v.value, {}});
  // Read once, so the entries to tick and the entries to remove below come from the same list.
  std::vector<std::string> mru = GetMRUValues(prop);
  for (const auto& v : mru) entries.push_back({A::ToggleValue, v, true, HasFilter(prop, v), v, {}});
  entries.push_back({A::Separator, {}, false, false, {}, {}});
  entries.push_back({A::CustomExpression, SOGridText("gsconst_gridfiltercustomexpression") + "...", false, false, {}, {}});
  if (!mru.empty()) {
    TSOFilterMenuEntry sub{A::RemoveCustomExpressions, SOGridText("gsconst_gridfiltercustomexpressionremove"),
                           false, false, {}, {}};
    for (const auto& v : mru) sub.children.push_back({A::RemoveCustomExpression, v, false, false, v, {}});
    entries.push_back(std::move(sub));
  }
  entries.push_back({A::ClearAllFilters, SOGridText("gsconst_gridfilterclearall"), false, false, {}, {}});
  entries.push_back({A::Separator, {}, false, false, {}, {}});
  return entries;
}

// Carries out a chosen entry. The entries that belong to a column do nothing when the column is
// out of range.
void TSOGridState::RunFilterMenuEntry(int column, const TSOFilterMenuEntry& entry) {
  using A = TSOFilterMenuAction;
  auto& filters = FilterOptions.Filters;
  const bool ci = FilterOptions.CaseInsensitive;
  const TSOGridColumn* col = column >= 0 && column < int(columns_.size()) ? &columns_[size_t(column)] : nullptr;
  std::string prop = col ? col->PropertyName : std::string();
  auto removeEqual = [&](const std::string& value) {
    std::erase_if(filters, [&](const TSOGridFilter& f) {
      return f.field == prop && SOFilterValueEquals(f.value, value, ci);
    });
  };
  switch (entry.action) {
    case A::ToggleAutoFilter:
      FilterOptions.AutoFilterActive = !FilterOptions.AutoFilterActive;
      // Switching off also removes the filters, or rows would stay hidden with the auto-filter
      // off.
      if (!FilterOptions.AutoFilterActive) ClearFilters();
      break;
    case A::ToggleValue:
      if (!col) return;
      // checked is the state from when the menu was built, so choosing a ticked value removes it
      // and an unticked one adds it.
      if (entry.checked)
        removeEqual(entry.value);
      else
        filters.push_back({prop, entry.value});
      ApplyFilters();
      break;
    case A::ClearColumnFilter:
      if (!col) return;
      std::erase_if(filters, [&](const TSOGridFilter& f) { return f.field == prop; });
      ApplyFilters();
      break;
    case A::CustomExpression: {
      if (!col || !ui_) return;
      std::string value;
      if (!ui_->InputCombo(SOGridText("gsconst_gridfiltercustomexpression"),
                           SOGridText("gsconst_gridfiltercustomexpressioncaption"), GetMRUValues(prop), value))
        return;
      // Outer blanks are cut, so " a* " is kept as "a*"; an entry of blanks alone is dropped like
      // a cancelled dialog.
      size_t b = value.find_first_not_of(" \t\r\n"), e = value.find_last_not_of(" \t\r\n");
      if (b == value.npos) return;
      value = value.substr(b, e - b + 1);
      AddMRUFilter(prop, value, ci);
      filters.push_back({prop, value});
      ApplyFilters();
      break;
    }
    case A::RemoveCustomExpression:
      if (!col) return;
      // An expression taken off the recent list also stops filtering, since its menu entry for
      // switching it off may vanish with it.
      RemoveMRUFilter(prop, entry.value, ci);
      removeEqual(entry.value);
      ApplyFilters();
      break;
    case A::ClearAllFilters:
      ClearFilters();
      break;
    default:
      break;
  }
}

// ---- Settings ------------------------------------------------------------------------------------

Json TSOGridState::SaveSettings() const {
  Json s = Json::object();
  s["sortcolumn"] = sortColumn_;
  s["sortdirection"] = sortDirection_;
  // Fixed columns are saved as one number, the highest position among them, with -1 for none.
  int lastFixed = -1;
  Json cols = Json::array();
  for (const auto& c : columns_) {
    Json col = Json::object();
    col["propertyname"] = c.PropertyName;
    col["text"] = c.Text;
    col["position"] = c.Position;
    col["width"] = c.Width;
    col["visible"] = c.Visible;
    col["chartsettings"] = c.ChartSettings;
    cols.push_back(std::move(col));
    if (c.Fixed && c.Position > lastFixed) lastFixed = c.Position;
  }
  // LoadSettings reads this exact spelling, so changing it here alone would lose the fixed
  // columns.
  s["last_fixed_colunm_pos"] = lastFixed;
  s["columns"] = std::move(cols);
  auto list = [](const TSOGridFilterList& filters) {
    Json a = Json::array();
    for (const auto& f : filters) a.push_back(Json{{"field", f.field}, {"value", f.value}});
    return a;
  };
  // Written only when there are filters; LoadSettings leaves the current ones alone when the key
  // is absent.
  if (!FilterOptions.Filters.empty()) s["filters"] = list(FilterOptions.Filters);
  TSOGridFilterList mru = MRUFiltersSnapshot();
  if (!mru.empty()) s["mrufilters"] = list(mru);
  return s;
}

// Applies just the settings that are present. Columns come first, because sorting and filtering
// refer to them.
void TSOGridState::LoadSettings(const Json& settings) {
  if (!settings.is_object()) return;
  BeginRows();
  if (const Json* cols = SOGetMember(settings, "columns"); cols && cols->is_array()) {
    const Json* lastFixed = SOGetMember(settings, "last_fixed_colunm_pos");
    int lastFixedPos = lastFixed ? SOSettingInt(lastFixed) : -1;
    // Collected first and applied after the loop, since each SetColumnPosition renumbers all
    // columns.
    std::vector<std::pair<int, int>> positions;  // (position, column)
    for (const auto& el : *cols) {
      if (!el.is_object()) continue;
      std::string prop = SOSettingText(SOGetMember(el, "propertyname"));
      int ci = FindColumnByPropertyName(prop);
      // AddColumn can move the columns in memory, so the reference below is taken only after it.
      if (ci < 0) ci = AddColumn(prop, SOSettingText(SOGetMember(el, "text")), 100);
      TSOGridColumn& col = columns_[size_t(ci)];
      int position = col.Position;
      if (const Json* p = SOGetMember(el, "position")) {
        position = std::max(0, SOSettingInt(p));
        positions.emplace_back(position, ci);
      }
      if (const Json* w = SOGetMember(el, "width")) col.Width = std::clamp(SOSettingInt(w), col.MinWidth, col.MaxWidth);
      // With a saved value of 1 the columns at positions 0 and 1 become fixed. The flag is only
      // set here, never cleared.
      if (lastFixed && lastFixedPos >= 0 && lastFixedPos >= position) col.Fixed = true;
      if (const Json* v = SOGetMember(el, "visible")) col.Visible = SOSettingBool(v);
      if (const Json* c = SOGetMember(el, "chartsettings")) col.ChartSettings = SOSettingText(c);
    }
    // Ascending positions restore a saved display order exactly.
    std::stable_sort(positions.begin(), positions.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [pos, ci] : positions) SetColumnPosition(ci, pos);
  }
  auto readList = [](const Json& arr) {
    TSOGridFilterList list;
    for (const auto& el : arr)
      if (el.is_object())
        list.push_back({SOSettingText(SOGetMember(el, "field")), SOSettingText(SOGetMember(el, "value"))});
    return list;
  };
  bool reapply = false;
  if (const Json* f = SOGetMember(settings, "filters"); f && f->is_array()) {
    FilterOptions.Filters = readList(*f);
    reapply = true;
  }
  if (const Json* m = SOGetMember(settings, "mrufilters"); m && m->is_array()) ReplaceMRUFilters(readList(*m));
  // If just one of the two sort settings is present, the other keeps its current value.
  int sortCol = sortColumn_, sortDir = sortDirection_;
  bool resort = false;
  if (const Json* sc = SOGetMember(settings, "sortcolumn")) {
    sortCol = SOSettingInt(sc, -1);
    resort = true;
  }
  if (const Json* sd = SOGetMember(settings, "sortdirection")) {
    sortDir = SOSettingInt(sd);
    resort = true;
  }
  if (resort) SortBy(sortCol, sortDir);
  // Filters find their column by name, so this waits until the saved columns have been added.
  if (reapply) ApplyFilters();
  // Needed because moving and resizing columns above does not notify by itself.
  NotifyColumns();
  EndRows();
}

std::string TSOGridState::GridSettings() const { return SODump(SaveSettings(), true); }

void TSOGridState::SetGridSettings(const std::string& text) {
  if (text.empty()) return;
  Json settings;
  // Text that cannot be parsed is ignored like an empty one, and the settings stay as they are.
  if (SOParse(text, settings)) LoadSettings(settings);
}

// ---- Label -----------------------------------------------------------------------------------------

std::string TSOGridState::SelectedAndTotalText() const {
  // The total counts all rows of the data, including those the filters hide.
  long long total = data_ && data_->is_array() ? (long long)data_->size() : 0;
  if (selectedCount_ < 1) return SOFormatD(SOGridText("gsconst_total_elements"), {total});
  return SOFormatD(SOGridText("gsconst_selected_total"), {(long long)selectedCount_, total});
}

void TSOGridState::DoReservedAction() { throw EZarnException("Not implemented"); }

}  // namespace zarn
