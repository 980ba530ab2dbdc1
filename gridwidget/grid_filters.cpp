/*
 * Decides which rows an auto-filter keeps and which values its menu offers. A TSOFilterMatcher
 * prepares one filter value once and then tests many cells; SOFilterValueList counts the distinct
 * texts of a column. Both take a JSON array, or a text that holds one, element by element. The
 * recent custom expressions form a single list for the process, so each function that touches it
 * holds its lock and passes copies.
 */
#include "gridwidget/grid_filters.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "gridwidget/soutils.h"
#include "gridwidget/text_fold.h"

namespace zarn {

void TSOGridFilterOptions::AssignTo(TSOGridFilterOptions& target) const {
  target.Filters = Filters;
  target.CaseInsensitive = CaseInsensitive;
  target.DisplayedCount = DisplayedCount;
  target.Enabled = Enabled;
  target.Sort = Sort;
}

bool SOFilterValueEquals(const std::string& a, const std::string& b, bool caseInsensitive) {
  return caseInsensitive ? SOFoldCase(a) == SOFoldCase(b) : a == b;
}

// ---- Recent custom expressions ---------------------------------------------------

namespace {

struct MRUList {
  std::mutex lock;
  TSOGridFilterList items;
};

// A function-local static is built on the first call, and C++ makes that step thread-safe, so the
// lock exists before anyone can need it.
MRUList& MRU() {
  static MRUList list;
  return list;
}

}  // namespace

void AddMRUFilter(const std::string& field, const std::string& value, bool caseInsensitive) {
  auto& mru = MRU();
  std::lock_guard guard(mru.lock);
  // The field is compared exactly, the value by the case option: adding "ROME" after "rome"
  // without case changes nothing, and the older spelling stays.
  for (const auto& f : mru.items)
    if (f.field == field && SOFilterValueEquals(f.value, value, caseInsensitive)) return;
  mru.items.push_back({field, value});
}

void RemoveMRUFilter(const std::string& field, const std::string& value, bool caseInsensitive) {
  auto& mru = MRU();
  std::lock_guard guard(mru.lock);
  std::erase_if(mru.items, [&](const TSOGridFilter& f) {
    return f.field == field && SOFilterValueEquals(f.value, value, caseInsensitive);
  });
}

std::vector<std::string> GetMRUValues(const std::string& field) {
  auto& mru = MRU();
  std::lock_guard guard(mru.lock);
  std::vector<std::string> values;
  for (const auto& f : mru.items)
    if (f.field == field) values.push_back(f.value);
  return values;
}

TSOGridFilterList MRUFiltersSnapshot() {
  auto& mru = MRU();
  std::lock_guard guard(mru.lock);
  return mru.items;
}

// Takes the list as given, without looking for duplicates as AddMRUFilter does.
void ReplaceMRUFilters(TSOGridFilterList list) {
  auto& mru = MRU();
  std::lock_guard guard(mru.lock);
  mru.items = std::move(list);
}

// ---- Matching ----------------------------------------------------------------------

TSOFilterMatcher::TSOFilterMatcher(const std::string& pattern, bool caseInsensitive)
    : pattern_(caseInsensitive ? SOFoldCase(pattern) : pattern),
      caseInsensitive_(caseInsensitive),
      glob_(SOHasWildcards(pattern)) {}

// The constructor has already folded pattern_, so only the cell is folded here. Without a wildcard
// the whole text must be equal, not just a part.
bool TSOFilterMatcher::MatchesText(const std::string& text) const {
  if (caseInsensitive_) {
    std::string folded = SOFoldCase(text);
    return glob_ ? SOGlobMatch(folded, pattern_) : folded == pattern_;
  }
  return glob_ ? SOGlobMatch(text, pattern_) : text == pattern_;
}

bool SOCellArrayElements(const Json* cell, Json& elements) {
  if (!cell) return false;
  if (cell->is_array()) {
    elements = *cell;
    return true;
  }
  if (!cell->is_string()) return false;
  const std::string& s = cell->get_ref<const std::string&>();
  // Only a text that starts with a bracket after blanks goes to the parser: " [1,2]" gives two
  // elements, "a[1]" gives none. On false, elements keeps its old content.
  size_t first = s.find_first_not_of(" \t\r\n");
  if (first == s.npos || s[first] != '[') return false;
  Json parsed;
  if (!SOParse(s, parsed) || !parsed.is_array()) return false;
  elements = std::move(parsed);
  return true;
}

bool TSOFilterMatcher::Matches(const Json* cell) const {
  if (cell && cell->is_array()) {
    for (const auto& e : *cell)
      if (MatchesText(SOAsString(e))) return true;
    // An empty array has no element to test, so not even an empty filter value matches it.
    return false;
  }
  if (cell && cell->is_string()) {
    const std::string& s = cell->get_ref<const std::string&>();
    if (!s.empty() && s.find('[') != s.npos) {
      Json elements;
      if (SOCellArrayElements(cell, elements)) {
        for (const auto& e : elements)
          if (MatchesText(SOAsString(e))) return true;
        return false;
      }
    }
    return MatchesText(s);
  }
  return MatchesText(SOAsString(cell));
}

// ---- Value list ----------------------------------------------------------------------

std::vector<TSOFilterValue> SOFilterValueList(const std::vector<const Json*>& rows, const std::string& property,
                                              const TSOGridFilterOptions& options) {
  std::vector<TSOFilterValue> values;
  std::unordered_map<std::string, size_t> index;
  const size_t maxLen = size_t(std::max(0, options.MaxCaptionLength));
  auto add = [&](std::string text, bool fromArray) {
    // The key decides what counts as the same value, while the entry keeps the spelling met first.
    std::string key = options.CaseInsensitive ? SOFoldCase(text) : text;
    auto [it, inserted] = index.try_emplace(std::move(key), values.size());
    if (inserted)
      values.push_back({std::move(text), 1, fromArray});
    else
      ++values[it->second].count;
  };
  Json elements;
  for (const Json* row : rows) {
    if (!row) continue;
    const Json* cell = SOGetPath(*row, property);
    if (SOCellArrayElements(cell, elements)) {
      for (const auto& e : elements) add(SOAsString(e), true);
      continue;
    }
    std::string text = SOAsString(cell);
    // Cut before counting, so long texts with the same start share an entry: with a limit of 3,
    // "abcd" and "abce" become one "abc*" with count 2. Array elements are not cut.
    if (SOUtf8Length(text) > maxLen) text = std::string(SOUtf8Left(text, maxLen)) + "*";
    add(std::move(text), false);
  }
  // Array elements come first, then higher counts when sorting by use; ties fall to descending
  // text.
  auto before = [&](const TSOFilterValue& a, const TSOFilterValue& b) {
    if (a.fromArray != b.fromArray) return a.fromArray;
    if (options.Sort == gfsMostUsedValues && a.count != b.count) return a.count > b.count;
    return a.value > b.value;
  };
  // partial_sort orders just the first limit entries; the rest are dropped unsorted.
  size_t limit = std::min(values.size(), size_t(std::max(1, options.DisplayedCount)));
  std::partial_sort(values.begin(), values.begin() + limit, values.end(), before);
  values.resize(limit);
  return values;
}

}  // namespace zarn
