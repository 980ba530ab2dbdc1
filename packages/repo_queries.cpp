// Index queries of TZarnRepo: ordering, search, look-ups (declared in packages/uZarnRepo.h).
#include "packages/uZarnRepo.h"

#include <openssl/evp.h>
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <unordered_map>

#include "core/jynstrings.h"
#include "core/zarnutils.h"

namespace zarn {

namespace {

// The order is the weight of the keys in sorting, and the positions are used as numbers by
// KeyDefault and kArchKey. Moving or adding a key means changing those too, along with the array
// size in TSortItem.
constexpr std::array<std::string_view, 7> kSortKeys = {"package",      "target_os", "min_os_version",
                                                       "max_os_version", "architecture", "locale",
                                                       "maturity"};
constexpr size_t kArchKey = 4;

// The case numbers are positions in kSortKeys: 1 target_os, 4 architecture, 5 locale, 6 maturity.
// An entry without a locale thus sorts and groups with one that says "all". The package name and
// the OS version bounds have no default and stay empty.
std::string_view KeyDefault(size_t k) {
  switch (k) {
    case 1:
    case 4:
    case 5: return "all";
    case 6: return "PROD";
    default: return {};
  }
}

// A higher number sorts nearer the front. An architecture not listed gets -1 and so comes after
// the listed ones within the same version.
int ArchPreference(std::string_view a) {
  if (a == "armhf") return 0;
  if (a == "arm") return 1;
  if (a == "x86") return 2;
  if (a == "arm64") return 3;
  if (a == "x64") return 4;
  if (a == "all") return 5;
  return -1;
}

int Sign(int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }

// Sort keys of one entry, read once.
struct TSortItem {
  uint32_t entry;
  // These are views, not copies: the text they point to has to outlive the item, so items must not
  // be kept beyond the index source they were read from.
  std::array<std::string_view, 7> keys;
  std::string_view version;
  int arch;
};

TSortItem MakeItem(const TIndexSource& s, uint32_t i) {
  TSortItem it;
  it.entry = i;
  for (size_t k = 0; k < kSortKeys.size(); ++k) {
    std::string_view v = s.Text(i, kSortKeys[k]);
    // Defaults are filled in here, before both comparison and grouping, so that the two treat a
    // missing value alike.
    it.keys[k] = v.empty() ? KeyDefault(k) : v;
  }
  it.version = s.Text(i, "version");
  it.arch = ArchPreference(it.keys[kArchKey]);
  return it;
}

// The sort keys but architecture, then the version, then the architecture's
// preference: newest first, a host's candidates of one package come from the
// highest version down, and within one version x64 before x86.
int CompareItems(const TSortItem& a, const TSortItem& b) {
  for (size_t k = 0; k < kSortKeys.size(); ++k) {
    // Architecture is left for the last line, after the version. Compared at its place in the list
    // it would outrank the version, and an x64 1.0 could come before an x86 2.0.
    if (k == kArchKey) continue;
    if (int c = Sign(a.keys[k].compare(b.keys[k]))) return c;
  }
  if (int c = Sign(CompareVersion(a.version, b.version, -1, true))) return c;
  return a.arch < b.arch ? -1 : a.arch > b.arch ? 1 : 0;
}

// The group of an entry: its sort keys, architecture by text (list form) or by
// preference (document form).
std::string GroupKey(const TSortItem& it, bool documentForm) {
  std::string key;
  for (size_t k = 0; k < kSortKeys.size(); ++k) {
    // In document form the number stands for the architecture, so the unlisted ones, all -1, fall
    // into one group; in list form each different text has its own.
    if (k == kArchKey && documentForm) key += std::to_string(it.arch);
    else key.append(it.keys[k]);
    // The zero byte closes each part, so that "ab" with "c" and "a" with "bc" do not give the same
    // key.
    key.push_back('\0');
  }
  return key;
}

// Bottom-up merge sort, newest first. Each merge step advances one index within
// its run, so no answer of the comparison can lead outside the array; equal
// entries keep their order.
void MergeSortNewestFirst(std::vector<TSortItem>& items) {
  size_t n = items.size();
  if (n < 2) return;
  std::vector<TSortItem> buf(n);
  // With 5 items, width 1 merges the pairs 0-1 and 2-3, width 2 merges 0-3, and width 4 merges
  // those four with item 4. A run without a partner has mid equal to hi and is just copied.
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid, o = lo;
      while (i < mid && j < hi) {
        // The right item goes first only when strictly newer. On a tie the left one is taken,
        // which is what keeps equal entries in order.
        if (CompareItems(items[j], items[i]) > 0) buf[o++] = items[j++];
        else buf[o++] = items[i++];
      }
      while (i < mid) buf[o++] = items[i++];
      while (j < hi) buf[o++] = items[j++];
    }
    // buf now holds the merged runs, so it becomes the input of the next width; after the last
    // swap the result is in items.
    items.swap(buf);
  }
}

std::vector<TSortItem> SortedItems(const TIndexSource& s, const std::vector<uint32_t>& entries) {
  std::vector<TSortItem> items;
  items.reserve(entries.size());
  for (uint32_t e : entries) items.push_back(MakeItem(s, e));
  MergeSortNewestFirst(items);
  return items;
}

std::string Sha256Hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return HexLower(md, len);
}

// Changes ASCII letters only. Bytes of other UTF-8 characters stay as they are, so the plain
// search ignores case for A to Z but not for accented letters.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "(?i)" + keywords, compiled once per search; none when it does not compile.
class TKeywordMatcher {
 public:
  // lowered_ is filled even for a regular expression, because Matches falls back to the plain
  // search when code_ is null. A pattern such as "a(" does not compile and is then looked up as
  // literal text.
  TKeywordMatcher(const std::string& keywords, bool useRegExp) : lowered_(Lower(keywords)) {
    if (!useRegExp || keywords.empty()) return;
    std::string pattern = "(?i)" + keywords;
    int err = 0;
    PCRE2_SIZE off = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF, &err, &off,
                          nullptr);
    if (code_) {
      data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
      context_ = pcre2_match_context_create(nullptr);
      // Bounds the backtracking of one match, so that a costly pattern ends with an error for that
      // entry instead of holding up the whole search.
      pcre2_set_match_limit(context_, 1000000);
    }
  }
  ~TKeywordMatcher() {
    if (data_) pcre2_match_data_free(data_);
    if (context_) pcre2_match_context_free(context_);
    if (code_) pcre2_code_free(code_);
  }
  // The object owns three raw PCRE2 pointers; a copy would free them twice.
  TKeywordMatcher(const TKeywordMatcher&) = delete;
  TKeywordMatcher& operator=(const TKeywordMatcher&) = delete;

  // Although const, this writes into the shared data_ block, so one matcher must not be used by
  // two threads at once.
  bool Matches(const std::string& text) const {
    if (code_) {
      // Any error, a match limit included, counts as no match for this entry.
      int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data_, context_);
      return rc >= 0;
    }
    return Lower(text).find(lowered_) != std::string::npos;
  }

 private:
  std::string lowered_;
  pcre2_code* code_ = nullptr;
  pcre2_match_data* data_ = nullptr;
  pcre2_match_context* context_ = nullptr;
};

// The fields are joined by single spaces, so a keyword can span neighbours: "Editor 2.1" finds an
// entry with name "Editor" and version "2.1". Changing the order of the fields changes such
// matches.
std::string SearchText(const TIndexSource& s, size_t i) {
  std::string t;
  bool first = true;
  for (std::string_view k : {"package_uuid", "package", "name", "version", "description", "_localized_description"}) {
    if (!first) t.push_back(' ');
    first = false;
    t.append(s.Text(i, k));
  }
  return t;
}

}  // namespace

// The entries may belong to different sources. A positive result means that the first one sorts
// nearer the front, as in SortNewestFirst.
int CompareIndexEntries(const TIndexSource& a, size_t ia, const TIndexSource& b, size_t ib) {
  return CompareItems(MakeItem(a, static_cast<uint32_t>(ia)), MakeItem(b, static_cast<uint32_t>(ib)));
}

void SortNewestFirst(const TIndexSource& source, std::vector<uint32_t>& entries) {
  auto items = SortedItems(source, entries);
  for (size_t i = 0; i < items.size(); ++i) entries[i] = items[i].entry;
}

// Gives entries without a package_uuid a key built from their own fields. Empty fields keep their
// dash: "foo", "1.0", "x64", no locale and "PROD" make "foo-1.0-x64--PROD", which is then hashed.
// Changing the fields or their order changes the keys that callers look up.
std::string IndexEntryFallbackKey(const TIndexSource& s, size_t i) {
  std::string t;
  for (std::string_view k : {"package", "version", "architecture", "locale", "maturity"}) {
    if (!t.empty() || k != "package") t.push_back('-');
    t.append(s.Text(i, k));
  }
  return "fb-" + Sha256Hex(t);
}

// Drops the package name up to and including its first dash, so "acme-editor" becomes "editor"; a
// name without a dash stays whole. With target_os "windows", no OS bounds, "x64" and "fr" the key
// is "editor+windows+++x64+fr". No defaults are filled in here, unlike in the sort keys.
std::string IndexEntryVersionKey(const TIndexSource& s, size_t i) {
  std::string_view name = s.Text(i, "package");
  size_t dash = name.find('-');
  if (dash == 0) name.remove_prefix(1);
  else if (dash != std::string_view::npos) name.remove_prefix(dash + 1);
  std::string key(name);
  for (std::string_view k : {"target_os", "min_os_version", "max_os_version", "architecture", "locale"}) {
    key.push_back('+');
    key.append(s.Text(i, k));
  }
  return key;
}

// ---- TZarnRepo queries

std::vector<uint32_t> TZarnRepo::Matching(const TForm& form, const TPackageRequest* request, bool documentForm) {
  // Takes no lock itself; its callers here hold lock_ while they use the form. A null request
  // accepts every entry.
  std::vector<uint32_t> out;
  const TIndexSource& s = *form.source;
  for (size_t i = 0; i < s.Count(); ++i)
    if (!request || request->Matches(s, i, documentForm)) out.push_back(static_cast<uint32_t>(i));
  SortNewestFirst(s, out);
  return out;
}

Json TZarnRepo::GetMatchingPackages(const TPackageRequest* request) {
  std::lock_guard g(lock_);
  TForm& f = LoadedForm(false);
  Json out = Json::array();
  for (uint32_t e : Matching(f, request, false)) out.push_back(f.source->EntryJson(e));
  return out;
}

// Adds to an array the caller already has; anything that is not an array is replaced. The answer
// is about the whole array, so it is true when entries were there before, even if this call adds
// none.
bool TZarnRepo::FillMatchingPackagesDV(const TPackageRequest* request, Json& result) {
  std::lock_guard g(lock_);
  TForm& f = LoadedForm(true);
  if (!result.is_array()) result = Json::array();
  for (uint32_t e : Matching(f, request, true)) result.push_back(f.source->EntryJson(e));
  return !result.empty();
}

bool TZarnRepo::GetMatchingPackagesDV(const TPackageRequest* request, Json& result) {
  // FillMatchingPackagesDV takes lock_ again while it is held here, so the mutex has to be a
  // recursive one.
  std::lock_guard g(lock_);
  result = Json::array();
  return FillMatchingPackagesDV(request, result);
}

Json TZarnRepo::Search(bool doc, const std::string& keywords, bool useRegExp, const TStringArray& sections,
                       const TPackageRequest* request, const TStringArray& dependsOn, bool newestOnly,
                       bool markNewest, bool olderVersionsOnly) {
  std::lock_guard g(lock_);
  TForm& f = LoadedForm(doc);
  const TIndexSource& s = *f.source;
  TKeywordMatcher matcher(keywords, useRegExp);
  std::shared_ptr<IProgressNotification> step;
  // Progress is reported for the list form only; step stays null otherwise, hence the tests before
  // each use.
  if (!doc && progress_)
    step = progress_->NewStep("Loading private repo packages index", "Parsing Packages index",
                              static_cast<int64_t>(s.Count()));
  std::vector<uint32_t> kept;
  for (size_t i = 0; i < s.Count(); ++i) {
    if (step && i % 1000 == 0) step->UpdateProgress(static_cast<int64_t>(i), -1);
    // Sections are compared as whole text, case included. An empty list lets everything through,
    // as do empty keywords, a null request and an empty dependsOn.
    if (!sections.empty() && std::find(sections.begin(), sections.end(), s.Text(i, "section")) == sections.end())
      continue;
    if (request && !request->Matches(s, i, doc)) continue;
    if (!keywords.empty() && !matcher.Matches(SearchText(s, i))) continue;
    if (!dependsOn.empty()) {
      // One common name is enough; the entry need not depend on all the names in dependsOn.
      bool any = false;
      for (const auto& d : StrSplit(s.Text(i, "depends"), ","))
        if (std::find(dependsOn.begin(), dependsOn.end(), d) != dependsOn.end()) any = true;
      if (!any) continue;
    }
    kept.push_back(static_cast<uint32_t>(i));
  }
  auto entryJson = [&](uint32_t e) {
    Json j = s.EntryJson(e);
    if (j.is_object()) {
      // Marks already present in the index entry are removed, so that these three keys appear in a
      // result only when markNewest writes them below.
      j.erase("newest_version");
      j.erase("newest_package_uuid");
      j.erase("newest");
    }
    return j;
  };
  Json out = Json::array();
  // Without any of the three options there is nothing to group, so the entries go out in index
  // order, unsorted.
  if (!newestOnly && !markNewest && !olderVersionsOnly) {
    for (uint32_t e : kept) out.push_back(entryJson(e));
    if (step) step->Finish();
    return out;
  }
  auto items = SortedItems(s, kept);
  if (step) step->Progress("Filtering Packages index", 0, static_cast<int64_t>(items.size()));
  // Architectures of one version follow each other, so a group's entries need not
  // be neighbours: its newest is the first of them met.
  std::unordered_map<std::string, const TSortItem*> newestOfGroup;
  for (size_t n = 0; n < items.size(); ++n) {
    if (step && n % 100 == 0) step->UpdateProgress(static_cast<int64_t>(n), -1);
    const TSortItem& it = items[n];
    // try_emplace leaves an existing slot alone, so the first entry met, the newest by sort order,
    // stays the group's reference. The map holds pointers into items, which must not grow or be
    // reordered during this loop.
    auto [slot, isNewest] = newestOfGroup.try_emplace(GroupKey(it, doc), &it);
    const TSortItem* newest = slot->second;
    // For versions 2.0 and 1.0 of one group, newestOnly takes 2.0 and olderVersionsOnly takes 1.0.
    // With both set, or with markNewest alone, the two are taken.
    bool take = (newestOnly && isNewest) || (olderVersionsOnly && !isNewest) || (!newestOnly && !olderVersionsOnly);
    if (!take) continue;
    Json j = entryJson(it.entry);
    if (markNewest && j.is_object()) {
      std::string newestVersion(newest->version);
      j["newest_version"] = newestVersion;
      j["newest_package_uuid"] = std::string(s.Text(newest->entry, "package_uuid"));
      // Compares versions, not positions: a second entry of the same group with the same version
      // is marked newest as well, while newest_package_uuid names the first one.
      j["newest"] = it.version == newestVersion;
    }
    out.push_back(std::move(j));
  }
  if (step) step->Finish();
  return out;
}

Json TZarnRepo::PackagesAsJson(const std::string& keywords, bool useRegExp, const TStringArray& sections,
                               const TPackageRequest* request, const TStringArray& dependsOn, bool newestOnly,
                               bool markNewest, bool olderVersionsOnly) {
  return Search(false, keywords, useRegExp, sections, request, dependsOn, newestOnly, markNewest,
                olderVersionsOnly);
}

Json TZarnRepo::SearchPackagesDV(const std::string& keywords, bool useRegExp, const TStringArray& sections,
                                 const TPackageRequest* request, const TStringArray& dependsOn, bool newestOnly,
                                 bool markNewest, bool olderVersionsOnly) {
  return Search(true, keywords, useRegExp, sections, request, dependsOn, newestOnly, markNewest,
                olderVersionsOnly);
}

Json TZarnRepo::SearchPackages(const std::string& keywords, bool useRegExp, const TStringArray& sections,
                               const TPackageRequest* request, const TStringArray& dependsOn, bool newestOnly,
                               bool markNewest, bool olderVersionsOnly) {
  return SearchPackagesDV(keywords, useRegExp, sections, request, dependsOn, newestOnly, markNewest,
                          olderVersionsOnly);
}

// Built on the first look-up and kept in the form. Entries without a package_uuid are filed under
// their fallback key, so a look-up with that "fb-" key finds them.
void TZarnRepo::BuildByUuid(TForm& f, bool doc) {
  if (f.byUuidBuilt) return;
  const TIndexSource& s = *f.source;
  for (size_t i = 0; i < s.Count(); ++i) {
    std::string_view u = s.Text(i, "package_uuid");
    std::string key = u.empty() ? IndexEntryFallbackKey(s, i) : std::string(u);
    // The list form keeps the last entry of a key, the document form the first.
    if (doc) f.byUuid.emplace(std::move(key), static_cast<uint32_t>(i));
    else f.byUuid[std::move(key)] = static_cast<uint32_t>(i);
  }
  f.byUuidBuilt = true;
}

void TZarnRepo::BuildByName(TForm& f) {
  if (f.byNameBuilt) return;
  const TIndexSource& s = *f.source;
  for (size_t i = 0; i < s.Count(); ++i) f.byName[std::string(s.Text(i, "package"))].push_back(static_cast<uint32_t>(i));
  // Sorting once here lets the look-ups by name walk a list from the front and stop at the first
  // match.
  for (auto& [name, list] : f.byName) SortNewestFirst(s, list);
  f.byNameBuilt = true;
}

std::optional<Json> TZarnRepo::GetPackageByUUID(const std::string& uuid) {
  std::lock_guard g(lock_);
  TForm& f = LoadedForm(false);
  BuildByUuid(f, false);
  auto it = f.byUuid.find(uuid);
  // An unknown key gives nullopt, not an empty object as in GetPackageByUUIDDV.
  if (it == f.byUuid.end()) return std::nullopt;
  return f.source->EntryJson(it->second);
}

// entry is written only when the key is found; on false it keeps what the caller had in it.
bool TZarnRepo::FindPackageByUUIDDV(const std::string& uuid, Json& entry) {
  std::lock_guard g(lock_);
  TForm& f = LoadedForm(true);
  BuildByUuid(f, true);
  auto it = f.byUuid.find(uuid);
  if (it == f.byUuid.end()) return false;
  entry = f.source->EntryJson(it->second);
  return true;
}

// The result of the look-up is ignored on purpose: e starts as an empty object and stays so when
// nothing is found.
Json TZarnRepo::GetPackageByUUIDDV(const std::string& uuid) {
  Json e = Json::object();
  FindPackageByUUIDDV(uuid, e);
  return e;
}

std::optional<Json> TZarnRepo::GetLatestPackage(const std::string& name, const TPackageRequest* request) {
  std::lock_guard g(lock_);
  TForm& f = LoadedForm(false);
  BuildByName(f);
  auto it = f.byName.find(name);
  if (it == f.byName.end()) return std::nullopt;
  // The list is in CompareItems order, so the first entry the request accepts is the answer. A
  // null request gives the first of the list.
  for (uint32_t e : it->second)
    if (!request || request->Matches(*f.source, e, false)) return f.source->EntryJson(e);
  return std::nullopt;
}

// Same walk as GetLatestPackage, but it goes on to the end and keeps the sorted order. An unknown
// name gives an empty array.
Json TZarnRepo::GetPackageVersions(const std::string& name, const TPackageRequest* request) {
  std::lock_guard g(lock_);
  TForm& f = LoadedForm(false);
  BuildByName(f);
  Json out = Json::array();
  auto it = f.byName.find(name);
  if (it == f.byName.end()) return out;
  for (uint32_t e : it->second)
    if (!request || request->Matches(*f.source, e, false)) out.push_back(f.source->EntryJson(e));
  return out;
}

// Document form of GetLatestPackage, on which GetLatestPackageDV and GetLatestZarnPackage rest.
// entry is left alone when the name is unknown or no entry suits the request.
bool TZarnRepo::FindLatestPackageDV(const std::string& name, Json& entry, const TPackageRequest* request) {
  std::lock_guard g(lock_);
  TForm& f = LoadedForm(true);
  BuildByName(f);
  auto it = f.byName.find(name);
  if (it == f.byName.end()) return false;
  for (uint32_t e : it->second)
    if (!request || request->Matches(*f.source, e, true)) {
      entry = f.source->EntryJson(e);
      return true;
    }
  return false;
}

std::optional<Json> TZarnRepo::GetLatestPackageDV(const std::string& name, const TPackageRequest* request) {
  Json e;
  if (!FindLatestPackageDV(name, e, request)) return std::nullopt;
  return e;
}

IZarnPackagePtr TZarnRepo::GetLatestZarnPackage(const std::string& name, const TPackageRequest* request) {
  Json e;
  // Null means that the name is unknown or that no entry suits the request, so callers have to
  // test the pointer.
  if (!FindLatestPackageDV(name, e, request)) return nullptr;
  return TZarnPackage::CreateFromDoc(e);
}

// versionKey must be spelled as IndexEntryVersionKey builds it, since the table is filled with
// those keys. version is left alone when the key is not found.
bool TZarnRepo::GetLatestVersion(const std::string& versionKey, std::string& version) {
  std::lock_guard g(lock_);
  TForm& f = LoadedForm(true);
  if (!f.latestBuilt) {
    const TIndexSource& s = *f.source;
    for (size_t i = 0; i < s.Count(); ++i) {
      std::string_view v = s.Text(i, "version");
      auto [it, added] = f.latest.emplace(IndexEntryVersionKey(s, i), std::string(v));
      // emplace does not overwrite, so a key seen again reaches this comparison, and the stored
      // version is replaced only by a higher one.
      if (!added && CompareVersion(v, it->second, -1, true) > 0) it->second = std::string(v);
    }
    f.latestBuilt = true;
  }
  auto it = f.latest.find(versionKey);
  if (it == f.latest.end()) return false;
  version = it->second;
  return true;
}

Json TZarnRepo::PackagesByNameDV() {
  std::lock_guard g(lock_);
  TForm& f = LoadedForm(true);
  BuildByName(f);
  // Puts the names in byte order through pointers to the lists, so the lists themselves are not
  // copied. The pointers hold because byName is not changed while they are in use.
  std::map<std::string, const std::vector<uint32_t>*> sorted;
  for (const auto& [name, list] : f.byName) sorted.emplace(name, &list);
  Json out = Json::object();
  for (const auto& [name, list] : sorted) {
    Json arr = Json::array();
    for (uint32_t e : *list) arr.push_back(f.source->EntryJson(e));
    out[name] = std::move(arr);
  }
  return out;
}

}  // namespace zarn
