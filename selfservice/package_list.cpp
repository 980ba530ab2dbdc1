/*
 * Takes packages from a JSON answer to one page of cards: EntriesOfAnswer makes shared entries,
 * FilterAndSortPackages completes, sorts and filters them, and the last functions work out card
 * width, page size and paging. Sorting reorders the caller's list in place, while the result is a
 * new list sharing the same entries. An optional TPackageSearchIndex remembers the list, its sort
 * mode and the upper-cased texts. It is matched to the list by position, so a reordering must be
 * passed on to it.
 */
#include "selfservice/package_list.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <string_view>

#include "core/json_utils.h"
#include "core/jynstrings.h"
#include "core/names_dates.h"
#include "core/zarnutils.h"

namespace zarn {

namespace {

// Accented letters and the letter each one folds to, at the same position.
constexpr std::string_view kAccented[] = {
    "À", "Á", "Â", "Ã", "Ä", "Å", "à", "á", "â", "ã", "ä", "å", "Ò", "Ó", "Ô", "Õ", "Ö", "Ø",
    "ò", "ó", "ô", "õ", "ö", "ø", "È", "É", "Ê", "Ë", "è", "é", "ê", "ë", "Ç", "ç", "Ì", "Í",
    "Î", "Ï", "ì", "í", "î", "ï", "Ù", "Ú", "Û", "Ü", "ù", "ú", "û", "ü", "ÿ", "Ñ", "ñ"};
constexpr std::string_view kFolded = "AAAAAAaaaaaaOOOOOOooooooEEEEeeeeCcIIIIiiiiUUUUuuuuyNn";
static_assert(std::size(kAccented) == kFolded.size());

const Json* MemberOf(const Json& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(std::string(name));
  return it == v.end() ? nullptr : &*it;
}

bool IsInstalled(const Json& entry) { return EntryText(entry, "installed.install_status") == "OK"; }

}  // namespace

// Items are moved, not copied, and the emptied answer is reset to free its storage at once. An
// answer that is not an array gives an empty list and is left as it came.
TPackageEntries EntriesOfAnswer(Json&& answer) {
  TPackageEntries out;
  if (!answer.is_array()) return out;
  out.reserve(answer.size());
  for (Json& item : answer) out.push_back(std::make_shared<Json>(std::move(item)));
  answer = Json();
  return out;
}

// The part up to the first dash is dropped, a first ASCII letter is raised and underscores become
// spaces: "abc-web_tool-x" gives "Web tool-x". A dash at the very start cuts nothing.
std::string NameOfPackageId(const std::string& package) {
  size_t dash = package.find('-');
  std::string name = dash != std::string::npos && dash >= 1 ? package.substr(dash + 1) : package;
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  for (char& c : name)
    if (c == '_') c = ' ';
  return name;
}

std::string NameLowerOf(const std::string& name) {
  std::string lower = LowerCase(name), out;
  out.reserve(lower.size());
  for (size_t i = 0; i < lower.size();) {
    // Only a byte of 0xC0 or more can start a listed accented letter in UTF-8, so plain text skips
    // the table. A listed letter is replaced whole, "café" giving "cafe"; others are copied byte
    // by byte.
    if (static_cast<unsigned char>(lower[i]) >= 0xC0) {
      bool folded = false;
      for (size_t k = 0; k < std::size(kAccented); ++k)
        if (std::string_view(lower).substr(i, kAccented[k].size()) == kAccented[k]) {
          out += kFolded[k];
          i += kAccented[k].size();
          folded = true;
          break;
        }
      if (folded) continue;
    }
    out += lower[i++];
  }
  return out;
}

std::string CategoryOfPart(const std::string& part) {
  std::string name = TrimControl(part);
  std::string lower = LowerCase(name);
  if (lower == "system and network") return "System";
  if (lower == "dev") return "Development";
  return name;
}

void PrepareEntry(Json& entry) {
  if (!entry.is_object()) return;
  // Prepared before (the common case of every later search): nothing to add.
  // Our two members, when we added them, are the last ones: no look-up.
  const auto& members = entry.get_ref<const Json::object_t&>();
  if (members.size() >= 2 && members.back().first == "localized_categories" &&
      std::prev(members.end(), 2)->first == "namelower") {
    auto name = entry.find("name");
    if (name != entry.end() && name->is_string() && !name->get_ref<const std::string&>().empty()) return;
  }
  auto name = entry.find("name");
  if (name != entry.end() && name->is_string() && !name->get_ref<const std::string&>().empty() &&
      entry.contains("namelower") && entry.contains("localized_categories"))
    return;
  // The order matters: namelower is made from name, which may itself have just been made from the
  // package id.
  if (EntryText(entry, "name").empty()) entry["name"] = NameOfPackageId(EntryText(entry, "package"));
  if (!entry.contains("namelower")) entry["namelower"] = NameLowerOf(EntryText(entry, "name"));
  if (!entry.contains("localized_categories")) {
    Json cats = Json::array();
    std::string text = EntryText(entry, "categories");
    size_t start = 0;
    // "dev,,Games" gives DEVELOPMENT and GAMES: the empty part is skipped. Upper case is what
    // CategoryMatches() compares with.
    while (!text.empty()) {
      size_t comma = text.find(',', start);
      std::string name = CategoryOfPart(text.substr(start, comma == std::string::npos ? comma : comma - start));
      if (!name.empty()) cats.push_back(UpperCase(name));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    entry["localized_categories"] = std::move(cats);
  }
  // The parser grew each object by doubling: a quarter of its members' room
  // would stay empty for the life of the list. The values move into a vector of
  // the right size (shrink_to_fit would copy each one: the keys are const).
  auto& own = entry.get_ref<Json::object_t&>();
  if (own.capacity() > own.size()) {
    Json::object_t tight;
    tight.reserve(own.size());
    for (auto& m : own) tight.emplace_back(m.first, std::move(m.second));
    own.swap(tight);
  }
}

// Walks a dotted path one member at a time: "installed.version" reads version inside installed. A
// missing step, or one that is not an object, gives an empty text, so callers cannot tell absent
// from empty.
std::string EntryText(const Json& entry, const std::string& path) {
  const Json* v = &entry;
  size_t start = 0;
  while (v) {
    size_t dot = path.find('.', start);
    v = MemberOf(*v, std::string_view(path).substr(start, dot == std::string::npos ? dot : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return v ? JsonText(*v) : std::string();
}

// Only the space separates words, and runs of spaces add none. Words are upper-cased here because
// both search paths expect them so.
std::vector<std::string> SearchWordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::string upper = UpperCase(text);
  size_t start = 0;
  while (start <= upper.size()) {
    size_t space = upper.find(' ', start);
    if (space == std::string::npos) space = upper.size();
    if (space > start) words.push_back(upper.substr(start, space - start));
    start = space + 1;
  }
  return words;
}

namespace {

// Bytes outside a-z stay as they are, so UTF-8 sequences and the text's length are preserved; the
// offsets made in MakeTexts() rely on that length.
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Where c next occurs in [from, end), or end.
const char* NextOf(const char* from, const char* end, char c) {
  const void* p = from < end ? std::memchr(from, c, static_cast<size_t>(end - from)) : nullptr;
  return p ? static_cast<const char*>(p) : end;
}

// An upper-case word inside a text, without regard to ASCII case. The first
// letter's places, in either case, are found by memchr.
bool ContainsUpper(std::string_view text, std::string_view word) {
  if (word.empty()) return true;
  if (text.size() < word.size()) return false;
  const char first = word[0], firstLower = LowerChar(first);
  // For FOX in "Firefox" the possible starts are 0 to 4. F at 0 fails on its second letter, then f
  // at 4 matches.
  const char* end = text.data() + (text.size() - word.size() + 1);  // the last place a match can start, + 1
  const char* up = NextOf(text.data(), end, first);
  const char* low = first == firstLower ? end : NextOf(text.data(), end, firstLower);
  while (up < end || low < end) {
    const char* at = std::min(up, low);
    size_t k = 1;
    while (k < word.size() && AsciiUpper(at[k]) == word[k]) ++k;
    if (k == word.size()) return true;
    if (at == up) up = NextOf(at + 1, end, first);
    else low = NextOf(at + 1, end, firstLower);
  }
  return false;
}

}  // namespace

// Each word must be found, but different words may lie in different fields.
bool SearchTextMatches(const Json& entry, const std::vector<std::string>& words) {
  if (words.empty()) return true;
  // The fields are joined by spaces and a word holds none, so a word matches
  // inside one field: each is searched where it lies, without copying.
  const Json* fields[5];
  // Values that are not strings are converted into these, and the views point at them, so they
  // must live until the search is over.
  std::string texts[5];
  std::string_view views[5];
  int n = 0;
  for (const char* key : {"name", "description", "editor", "package", "keywords"}) {
    const Json* v = MemberOf(entry, key);
    fields[n] = v;
    if (v && v->is_string()) views[n] = v->get_ref<const std::string&>();
    else if (v) views[n] = texts[n] = JsonText(*v);
    ++n;
  }
  for (const auto& w : words) {
    bool found = false;
    for (int i = 0; i < n && !found; ++i) found = fields[i] && ContainsUpper(views[i], w);
    if (!found) return false;
  }
  return true;
}

namespace {

// An entry whose install_status is anything but OK counts as not installed, and an unknown mode
// matches nothing. Upgradable asks for an installed version that compares below the offered one.
bool ListModeMatches(const Json& entry, int listMode) {
  switch (listMode) {
    case lmAll: return true;
    case lmInstalled: return IsInstalled(entry);
    case lmNotInstalled: return !IsInstalled(entry);
    case lmUpgradable:
      return IsInstalled(entry) &&
             CompareVersion(EntryText(entry, "installed.version"), EntryText(entry, "version"), -1, true) < 0;
    default: return false;
  }
}

// wanted: the category name upper-cased.
bool CategoryMatches(const Json& entry, const std::string& wanted) {
  const Json* cats = MemberOf(entry, "localized_categories");
  if (cats && cats->is_array())
    for (const Json& c : *cats)
      if (c.is_string() && c.get_ref<const std::string&>() == wanted) return true;
  return false;
}

// The same five fields as in SearchTextMatches(): if the two lists differ, a search with an index
// and one without give different results.
constexpr const char* kSearchFields[] = {"name", "description", "editor", "package", "keywords"};

// Unknown modes become smDateDesc before they are compared with the index's mode. The range test
// needs smDateDesc and smNameDesc to stay the lowest and highest values.
int SortModeOf(int sortMode) { return sortMode >= smDateDesc && sortMode <= smNameDesc ? sortMode : smDateDesc; }

}  // namespace

bool PackageMatchesFilter(const Json& entry, const TPackageFilter& filter) {
  if (!entry.is_object()) return false;
  if (!ListModeMatches(entry, filter.listMode) || !SearchTextMatches(entry, filter.words)) return false;
  return filter.category.empty() || CategoryMatches(entry, UpperCase(filter.category));
}

void SortPackages(TPackageEntries& list, int sortMode) {
  switch (sortMode) {
    case smDateAsc: SortSOEntriesByFields(list, {"signature_date"}); break;
    case smNameAsc: SortSOEntriesByFields(list, {"namelower"}); break;
    case smNameDesc: SortSOEntriesByFields(list, {"namelower"}, true); break;
    default: SortSOEntriesByFields(list, {"signature_date"}, true); break;
  }
}

// An empty starts_ means no texts are made yet, which is how FilterAndSortPackages() knows to
// build them.
void TPackageSearchIndex::Clear() {
  entries_.clear();
  sortedMode_ = -1;
  text_.clear();
  starts_.clear();
}

// True only for the same entries at the same positions. They are compared by owner, not address,
// so a new entry placed where a freed one lay is not taken for it.
bool TPackageSearchIndex::Holds(const TPackageEntries& list) const {
  if (entries_.size() != list.size()) return false;
  for (size_t i = 0; i < list.size(); ++i)
    if (entries_[i].owner_before(list[i]) || list[i].owner_before(entries_[i])) return false;
  return true;
}

// The index holds the entries weakly and does not keep them alive. The old texts and sort mode go,
// since they belong to another list.
void TPackageSearchIndex::Take(const TPackageEntries& list) {
  Clear();
  entries_.assign(list.begin(), list.end());
}

// Must run after the list is sorted but before entries_ is replaced, because entries_ still gives
// each text's old position. With texts of 4 and 3 bytes, swapping two entries turns starts_ from
// 0, 4, 7 into 0, 3, 7.
void TPackageSearchIndex::FollowSort(const TPackageEntries& list) {
  if (!starts_.empty()) {
    // The texts follow their entries into the new order.
    std::vector<std::pair<const Json*, uint32_t>> slots;
    slots.reserve(list.size());
    for (size_t i = 0; i < entries_.size(); ++i) {
      auto held = entries_[i].lock();
      slots.emplace_back(held.get(), static_cast<uint32_t>(i));
    }
    std::sort(slots.begin(), slots.end());
    std::string text;
    text.reserve(text_.size());
    std::vector<uint32_t> starts{0};
    starts.reserve(starts_.size());
    for (const auto& e : list) {
      auto at = std::lower_bound(slots.begin(), slots.end(), std::pair<const Json*, uint32_t>(e.get(), 0));
      if (at != slots.end() && at->first == e.get()) text += TextOf(at->second);
      starts.push_back(static_cast<uint32_t>(text.size()));
    }
    text_ = std::move(text);
    starts_ = std::move(starts);
  }
  entries_.assign(list.begin(), list.end());
}

// Entry i's text runs from starts_[i] to starts_[i + 1]. An entry that is null or not an object
// gets an empty range, so positions stay in step with the list.
void TPackageSearchIndex::MakeTexts(const TPackageEntries& list) {
  text_.clear();
  starts_.assign(1, 0);
  starts_.reserve(list.size() + 1);
  for (const auto& e : list) {
    if (e && e->is_object())
      // Joined by spaces: a word holds none, so it matches inside one field.
      for (const char* key : kSearchFields)
        if (const Json* v = MemberOf(*e, key)) {
          if (v->is_string()) text_ += v->get_ref<const std::string&>();
          else text_ += JsonText(*v);
          text_ += ' ';
        }
    starts_.push_back(static_cast<uint32_t>(text_.size()));
  }
  for (size_t i = 0; i < text_.size(); ++i) text_[i] = AsciiUpper(text_[i]);
  text_.shrink_to_fit();
}

TPackageEntries FilterAndSortPackages(TPackageEntries& list, int sortMode, const TPackageFilter& filter,
                                      TPackageSearchIndex* index) {
  const int mode = SortModeOf(sortMode);
  const bool known = index && index->Holds(list);
  if (!known) {
    for (auto& e : list)
      if (e) PrepareEntry(*e);
    if (index) index->Take(list);
  }
  if (!known || index->sortedMode_ != mode) {
    // The sort works in place, so the old order has to be noted first to tell whether the index
    // must follow.
    std::vector<const Json*> before;
    if (index) {
      before.reserve(list.size());
      for (const auto& e : list) before.push_back(e.get());
    }
    SortPackages(list, mode);
    if (index) {
      // Sorted once a list and mode: the same search again keeps this order
      // (the sort would swap equal neighbours back and forth at every search).
      bool same = std::equal(before.begin(), before.end(), list.begin(), list.end(),
                             [](const Json* a, const TPackageEntry& b) { return a == b.get(); });
      if (!same) index->FollowSort(list);
      index->sortedMode_ = mode;
    }
  }
  TPackageEntries out;
  if (!index) {
    for (const auto& e : list)
      if (e && PackageMatchesFilter(*e, filter)) out.push_back(e);
    return out;
  }
  // Texts are made at the first search with words, after the sort, so that they are in the list's
  // order.
  if (!filter.words.empty() && index->starts_.empty()) index->MakeTexts(list);
  using TSearcher = std::boyer_moore_horspool_searcher<std::string::const_iterator>;
  // Each searcher is built once for the whole list and keeps iterators into filter.words, which
  // must not change meanwhile.
  std::vector<TSearcher> searchers;
  for (const auto& w : filter.words) searchers.emplace_back(w.begin(), w.end());
  const std::string wanted = UpperCase(filter.category);
  for (size_t i = 0; i < list.size(); ++i) {
    const Json* e = list[i].get();
    if (!e || !e->is_object() || !ListModeMatches(*e, filter.listMode)) continue;
    if (!searchers.empty()) {
      std::string_view text = index->TextOf(i);
      bool all = true;
      for (const auto& s : searchers)
        if (std::search(text.begin(), text.end(), s) == text.end()) {
          all = false;
          break;
        }
      if (!all) continue;
    }
    if (!wanted.empty() && !CategoryMatches(*e, wanted)) continue;
    out.push_back(list[i]);
  }
  return out;
}

// "7zip" without all variants gives packages.json?latest=1&q=7zip. Encoding keeps a character such
// as & from ending the q value.
std::string PackagesPath(const std::string& searchText, bool showAllVariants) {
  std::string path = std::string("packages.json?latest=") + (showAllVariants ? "0" : "1");
  if (!searchText.empty()) path += "&q=" + PercentEncode(searchText);
  return path;
}

int CardWidthFor(int width, int cardWidth) {
  if (cardWidth <= 0 || width < cardWidth) return width;
  // The integer division counts the cards that fit, then they share the width less one pixel each:
  // 1000 with cards of 300 gives 3 cards of 332.
  return static_cast<int>(std::trunc(static_cast<double>(width) / (width / cardWidth) - 1));
}

int CardsPerRowFor(int width, int cardWidth) {
  int w = CardWidthFor(width, cardWidth);
  // Narrower than one card (before the first layout, or minimised): one per row.
  if (width < cardWidth || w <= 0) return 1;
  return std::max(1, width / w);
}

int PageSizeFor(int dpi, int perRow, int current) {
  if (perRow <= 0 || dpi <= 0) return current;
  // A higher DPI gives fewer cards: 192 halves the default. The size is then cut to full rows, 50
  // with 4 per row becoming 48, with one row as the least.
  int size = static_cast<int>(std::lround(96.0 / dpi * kDefaultPageSize));
  size -= size % perRow;
  return size > 0 ? size : perRow;
}

TPageRange PageRangeOf(int page, int pageSize, int length) {
  TPageRange r;
  if (page < 1 || pageSize < 1 || length < 1) return r;
  // Pages count from 1. Page 3 of 45 entries by 20 gives 40 to 45, and page 4 an empty range at
  // 45. The product is taken in 64 bits because a large page number would overflow int.
  int64_t first = static_cast<int64_t>(page - 1) * pageSize;
  if (first >= length) {
    r.first = r.end = length;
    return r;
  }
  r.first = static_cast<int>(first);
  r.end = static_cast<int>(std::min<int64_t>(length, first + pageSize));
  return r;
}

TPageFrame PageFrameOf(bool hasList, int currentPage, int shownEnd, int length, int pageSize) {
  TPageFrame f;
  // The frame shows when entries remain after this page, and from page 2 on so that there is a way
  // back.
  if (!((hasList && shownEnd < length) || currentPage >= 2)) return f;
  f.visible = true;
  // Rounds up: 45 entries by 20 give (45 + 19) / 20 = 3 pages.
  int pages = pageSize > 0 ? (length + pageSize - 1) / pageSize : 0;
  f.label = "Page : " + std::to_string(currentPage) + "/" + std::to_string(pages);
  f.prev = currentPage > 1;
  f.next = shownEnd < length;
  return f;
}

}  // namespace zarn
