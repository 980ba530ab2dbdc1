// The grid's search: a text matched against cells as shown, and find-next
// over the shown rows in display order. A walk covers one cycle at most, so
// it ends even when the row it started from went away.
#pragma once

#include <string>

#include "gridwidget/grid_export.h"
#include "gridwidget/grid_state.h"

namespace zarn {

struct TSOFindState {
  bool hasText = false;
  std::string text;
  bool wholeWord = false;  // frWholeWord: the whole cell equals the text
  int column = -1;         // -1: every column, hidden ones included
  int startNode = -1;
  bool found = false;

  void Reset() { *this = TSOFindState(); }
};

struct TSOFindHit {
  int node = -1;
  int column = -1;
};

// The first column (in index order, or only find.column) whose text matches;
// -1 when none. Case is ignored through SOFoldCase.
int SOMatchNode(const TSOGridState& state, int node, const TSOFindState& find, const std::string& foldedText,
                const TSOCellTextFunc& text);

// One find-next from the focused node; no hit forgets the start node.
TSOFindHit SOFindNext(const TSOGridState& state, TSOFindState& find, const TSOCellTextFunc& text);

}  // namespace zarn
