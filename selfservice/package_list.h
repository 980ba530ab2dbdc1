// The rules of the self-service package list, apart from any widget: entries of
// the service's answer, their derived fields, list modes, search words, sort
// orders, the request path and the page arithmetic of the card view.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/zarn_json.h"

namespace zarn {

// One package of "packages.json", shared by the lists and the card showing it,
// so that a change made through one holder reaches all of them.
using TPackageEntry = std::shared_ptr<Json>;
using TPackageEntries = std::vector<TPackageEntry>;

// ---- Entries

// One entry per element of the answer; an answer that is not an array gives none.
TPackageEntries EntriesOfAnswer(Json&& answer);

// The shown name of a package id: the part after the first "-" unless that "-"
// opens the id, its first character upper-cased, "_" as spaces.
std::string NameOfPackageId(const std::string& package);
// ASCII lower case, then the accented Latin letters folded to their base letter.
std::string NameLowerOf(const std::string& name);
// The category name a part of "categories" stands for: trimmed, "system and
// network" is "System" and "dev" is "Development" (any case); "" for an empty part.
std::string CategoryOfPart(const std::string& part);
// Adds the missing name, namelower and localized_categories (category names,
// ASCII upper case) to an object entry; others are left alone.
void PrepareEntry(Json& entry);

// Text form of a member ("" when absent or not an object); dotted paths reach
// into objects ("installed.version").
std::string EntryText(const Json& entry, const std::string& path);

// ---- Filter, search and order

enum TListMode { lmAll = 0, lmNotInstalled = 1, lmUpgradable = 2, lmInstalled = 3 };
enum TSortMode { smDateDesc = 0, smDateAsc = 1, smNameAsc = 2, smNameDesc = 3 };

// The search text upper-cased (ASCII) and cut at spaces, empty parts dropped.
std::vector<std::string> SearchWordsOf(const std::string& text);
// Every word occurs in name, description, editor, package and keywords (ASCII case).
bool SearchTextMatches(const Json& entry, const std::vector<std::string>& words);

struct TPackageFilter {
  int listMode = lmAll;
  std::vector<std::string> words;  // from SearchWordsOf
  std::string category;            // "" for all categories
};
// Entries that are not objects never match.
bool PackageMatchesFilter(const Json& entry, const TPackageFilter& filter);
// What the repeated searches of one list need, made once for that list: its
// entries as last sorted and the mode they were sorted in (the list is sorted
// again only when it or the mode changes), and each entry's search text
// upper-cased, made at the first search with words. The entries are held weakly: a replaced list
// is not kept alive, and none of its entries can be taken for a new one. An
// entry's search fields must not change while it is in an indexed list.
class TPackageSearchIndex {
 public:
  void Clear();

 private:
  friend TPackageEntries FilterAndSortPackages(TPackageEntries&, int, const TPackageFilter&, TPackageSearchIndex*);
  bool Holds(const TPackageEntries& list) const;
  void Take(const TPackageEntries& list);
  void FollowSort(const TPackageEntries& list);
  void MakeTexts(const TPackageEntries& list);
  std::string_view TextOf(size_t i) const { return std::string_view(text_).substr(starts_[i], starts_[i + 1] - starts_[i]); }

  std::vector<std::weak_ptr<Json>> entries_;
  int sortedMode_ = -1;             // the mode the entries are sorted in, or -1
  std::string text_;                // the entries' search texts one after the other
  std::vector<uint32_t> starts_;    // where each one starts, and the end; empty until made
};

// Prepares every entry, sorts the list in place and answers the entries that
// pass the filter, in that order. With an index kept for the list, an unchanged
// list is neither prepared nor sorted again, and its search texts are made once.
TPackageEntries FilterAndSortPackages(TPackageEntries& list, int sortMode, const TPackageFilter& filter,
                                      TPackageSearchIndex* index = nullptr);
// Sorts in place by the mode's field (modes above 3 as 0).
void SortPackages(TPackageEntries& list, int sortMode);

// "packages.json?latest=1|0" with "&q=" and the percent-encoded text when the
// search text is not empty.
std::string PackagesPath(const std::string& searchText, bool showAllVariants);

// ---- Pages of cards (sizes in 96-DPI logical pixels)

inline constexpr int kCardDesignWidth = 380;
inline constexpr int kDefaultPageSize = 80;

// The card width that fits whole cards into the width W; W itself when W < S.
int CardWidthFor(int width, int cardWidth = kCardDesignWidth);
// Cards per row before any card is laid out: at least one.
int CardsPerRowFor(int width, int cardWidth = kCardDesignWidth);
// 80 cards scaled from 96 DPI, rounded, lowered to a multiple of perRow; the
// current size when perRow is not positive.
int PageSizeFor(int dpi, int perRow, int current = kDefaultPageSize);

// Entries [first, end) of a page (1-based); only valid indexes.
struct TPageRange {
  int first = 0;
  int end = 0;
};
TPageRange PageRangeOf(int page, int pageSize, int length);

// The paging frame under the cards.
struct TPageFrame {
  bool visible = false;
  std::string label;  // "Page : 1/2"
  bool prev = false;
  bool next = false;
};
TPageFrame PageFrameOf(bool hasList, int currentPage, int shownEnd, int length, int pageSize);

}  // namespace zarn
