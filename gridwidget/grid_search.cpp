/*
 * Finds the next shown row with a cell that contains, or equals, the wanted text. SOFindNext folds
 * the text once and tests rows through SOMatchNode, wrapping at the end. TSOFindState carries the
 * start of the cycle between calls, and the caller has to focus a hit before asking for the one
 * after it.
 */
#include "gridwidget/grid_search.h"

#include "gridwidget/text_fold.h"

namespace zarn {

int SOMatchNode(const TSOGridState& state, int node, const TSOFindState& find, const std::string& foldedText,
                const TSOCellTextFunc& text) {
  const int count = int(state.Columns().size());
  auto matches = [&](int column) {
    std::string cell = SOFoldCase(text(node, column));
    return find.wholeWord ? cell == foldedText : cell.find(foldedText) != std::string::npos;
  };
  // An index past the last column counts as no match.
  if (find.column >= 0) return find.column < count && matches(find.column) ? find.column : -1;
  for (int c = 0; c < count; ++c)
    if (matches(c)) return c;
  return -1;
}

TSOFindHit SOFindNext(const TSOGridState& state, TSOFindState& find, const TSOCellTextFunc& text) {
  find.found = false;
  const std::string folded = SOFoldCase(find.text);
  const int focused = state.FocusedNode();
  if (!state.IsVisible(focused)) {
    find.startNode = -1;
    return {};
  }
  auto hit = [&](int node, int column) {
    find.found = true;
    return TSOFindHit{node, column};
  };
  // A new cycle tests the focused row first; later calls go on behind it.
  if (!state.IsVisible(find.startNode)) {
    find.startNode = focused;
    if (int c = SOMatchNode(state, focused, find, folded, text); c >= 0) return hit(focused, c);
  }
  const int n = state.VisibleCount();
  const int from = state.ViewRowOfNode(focused);
  for (int k = 1; k < n; ++k) {
    // With 5 rows and focus on row 3 this visits 4, 0, 1, 2.
    int node = state.VisibleNode((from + k) % n);
    if (node == find.startNode) break;
    if (int c = SOMatchNode(state, node, find, folded, text); c >= 0) return hit(node, c);
  }
  find.startNode = -1;
  return {};
}

}  // namespace zarn
