// Auto-filters: options, the process-wide list of recent custom expressions,
// cell matching and the value list of a column.
#pragma once

#include <string>
#include <vector>

#include "core/zarn_json.h"

namespace zarn {

struct TSOGridFilter {
  std::string field;
  std::string value;
  bool operator==(const TSOGridFilter&) const = default;
};
using TSOGridFilterList = std::vector<TSOGridFilter>;

enum TSOGridFilterSort { gfsMostUsedValues, gfsFirstValues };

struct TSOGridFilterOptions {
  bool CaseInsensitive = false;
  bool ClearAfterLoadingData = false;
  int DisplayedCount = 10;
  bool Enabled = false;
  int MaxCaptionLength = 45;
  TSOGridFilterSort Sort = gfsMostUsedValues;
  TSOGridFilterList Filters;
  bool AutoFilterActive = false;

  // Copies filters, case, count, enabled and sort; the rest stays.
  void AssignTo(TSOGridFilterOptions& target) const;
};

// Filter values compare without case when caseInsensitive.
bool SOFilterValueEquals(const std::string& a, const std::string& b, bool caseInsensitive);

// ---- Recent custom expressions (one list for the process) --------------------
void AddMRUFilter(const std::string& field, const std::string& value, bool caseInsensitive = false);
void RemoveMRUFilter(const std::string& field, const std::string& value, bool caseInsensitive = false);
std::vector<std::string> GetMRUValues(const std::string& field);
TSOGridFilterList MRUFiltersSnapshot();
void ReplaceMRUFilters(TSOGridFilterList list);

// ---- Matching ------------------------------------------------------------------

// A filter value prepared for many cells.
class TSOFilterMatcher {
 public:
  TSOFilterMatcher(const std::string& pattern, bool caseInsensitive);
  // The cell (absent = "") matches itself or, for a JSON array, by any element.
  bool Matches(const Json* cell) const;
  bool MatchesText(const std::string& text) const;

 private:
  std::string pattern_;
  bool caseInsensitive_;
  bool glob_;
};

// Array elements of a cell: its own array, or a text that parses as one.
bool SOCellArrayElements(const Json* cell, Json& elements);

// ---- Value list ----------------------------------------------------------------

struct TSOFilterValue {
  std::string value;
  int count = 0;
  bool fromArray = false;
};

// Distinct cell texts of the rows under a property (by path), ordered as the
// menu lists them and cut to at most limit entries (at least one when any).
std::vector<TSOFilterValue> SOFilterValueList(const std::vector<const Json*>& rows, const std::string& property,
                                              const TSOGridFilterOptions& options);

}  // namespace zarn
