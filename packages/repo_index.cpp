/*
 * Turns a Packages index into compact entries that can be queried, and gives JSON entries the same
 * read interface. ParseFile and ParseText each fill a block of their own; Parse cuts it at empty
 * lines and runs one TIndexBuilder per stretch in parallel. The builders write to separate parts
 * of the shared text and record fields as key id, offset and length. Parse then merges their key
 * tables in text order and takes over their field blocks. Values read back are views into storage
 * the index owns, so the index must outlive them.
 */
#include "packages/repo_index.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <thread>

#include "core/format_str.h"
#include "core/run_parallel.h"
#include "core/zarn_errors.h"
#include "platform/file.h"

namespace zarn {

// ---- JSON entries

TJsonIndexSource::TJsonIndexSource(const Json& entries) : json_(entries), single_(entries.is_object()) {}

size_t TJsonIndexSource::Count() const {
  if (single_) return 1;
  return json_.is_array() ? json_.size() : 0;
}

// For an array the entry must be below Count(); nothing here checks it.
const Json& TJsonIndexSource::At(size_t entry) const { return single_ ? json_ : json_[entry]; }

// Strings are viewed in place. Numbers and booleans have no text in the JSON, so their dump is
// kept in scalars_ under entry and key; map nodes do not move on later inserts, so earlier views
// stay valid. Null, arrays and objects give false.
bool TJsonIndexSource::Get(size_t entry, std::string_view key, std::string_view& value) const {
  const Json& e = At(entry);
  if (!e.is_object()) return false;
  auto it = e.find(key);
  if (it == e.end() || it->is_null()) return false;
  if (it->is_string()) {
    value = it->get_ref<const std::string&>();
    return true;
  }
  if (it->is_array() || it->is_object()) return false;
  auto k = std::make_pair(entry, std::string(key));
  auto s = scalars_.find(k);
  if (s == scalars_.end()) s = scalars_.emplace(std::move(k), it->dump()).first;
  value = s->second;
  return true;
}

// The list is cleared only once the attribute proves to be an array, so on false it keeps its old
// contents. Items that are not strings are added as their JSON text.
bool TJsonIndexSource::GetArray(size_t entry, std::string_view key, TStringArray& items) const {
  const Json& e = At(entry);
  if (!e.is_object()) return false;
  auto it = e.find(key);
  if (it == e.end() || !it->is_array()) return false;
  items.clear();
  for (const Json& v : *it) items.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  return true;
}

Json TJsonIndexSource::EntryJson(size_t entry) const { return At(entry); }

// ---- Compact index

namespace {

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Cuts blanks at the tail only; callers move the start themselves. Needs b <= e.
std::string_view Trimmed(const char* b, const char* e) {
  while (e > b && IsBlank(e[-1])) --e;
  return {b, static_cast<size_t>(e - b)};
}

// The whole text must be one number in range: "-5" passes, while "12k", "+5", an empty text or a
// value beyond 64 bits does not.
bool IsInt64(std::string_view s) {
  if (s.empty()) return false;
  int64_t n;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && ptr == s.data() + s.size();
}

constexpr size_t kProgressStep = size_t{1} << 20;

// Shared by the threads of one parse; only the calling thread talks to the notification.
struct TParseProgress {
  IProgressNotification* progress = nullptr;
  std::atomic<size_t> done{0};
  std::atomic<bool> canceled{false};
  size_t lastMiB = 0;

  // False once the parse is to stop.
  bool Advance(size_t bytes, bool caller) {
    // fetch_add returns the count before the addition, so bytes is added again to get the total
    // including this step. Relaxed order is enough because the counter guards no other data.
    size_t total = done.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (caller && progress) {
      size_t mib = total >> 20;
      // lastMiB is not atomic: only the caller's branch touches it. Cancel is polled here too, so
      // at most once per change of the MiB number.
      if (mib != lastMiB) {
        lastMiB = mib;
        progress->UpdateProgress(static_cast<int64_t>(mib), -1);
        if (progress->GetCanceled()) canceled = true;
      }
    }
    return !canceled.load(std::memory_order_relaxed);
  }
};

// An explicit request is taken as it is. Otherwise there is one thread per full 8 MiB, at least 1
// and at most 8 or the core count: 20 MiB gives 2. hardware_concurrency may return 0, hence the
// max.
unsigned ThreadsFor(size_t bytes, unsigned asked) {
  if (asked > 0) return asked;
  constexpr size_t kPerThread = size_t{8} << 20;
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::clamp<size_t>(bytes / kPerThread, 1, std::min(8u, cores)));
}

}  // namespace

// Parses whole lines of one stretch of the text in place: values stay where they
// are (continuation lines are joined over the bytes they came from).
class TIndexBuilder {
 public:
  using Field = TPackagesIndex::Field;

  TIndexBuilder(char* text, bool lfOnly, size_t bytes)
      : text_(text), lfOnly_(lfOnly), fields_((bytes / 3 + 2) * sizeof(Field)) {
    // These must be added first and in this order: they get ids 0 and 1, which StorePending tests
    // with "< 2" and EntryJson knows as kSizeKey and kInstalledSizeKey.
    for (const char* k : {"size", "installed_size"}) AddKey(k);
    entries_.reserve(bytes / 1024 + 16);
  }

  // False when a malformed line ended the parse. Stops early when the progress
  // says so.
  bool Parse(char* begin, char* end, TParseProgress& progress, bool caller) {
    // A stretch without CR reads the same in both forms: take the faster LF-only scan.
    lf_ = lfOnly_ || !std::memchr(begin, '\r', static_cast<size_t>(end - begin));
    char* p = begin;
    char* reported = begin;
    while (p < end) {
      if (static_cast<size_t>(p - reported) >= kProgressStep) {
        bool go = progress.Advance(static_cast<size_t>(p - reported), caller);
        reported = p;
        // A cancel is not a malformed line, so the result is true. Fields are left unfinished;
        // Parse throws on the canceled flag before it looks at them.
        if (!go) return true;
      }
      char c = *p;
      if (IsLineEnd(c)) {
        while (p < end && IsLineEnd(*p)) ++p;
        // The last value of a record is still pending when the empty line comes. It has to be
        // stored first, since FinishRecord clears hasPending_ and counts only stored fields.
        StorePending();
        FinishRecord();
        continue;
      }
      char* eol = FindLineEnd(p, end);
      char* next = eol < end ? eol + 1 : end;
      char* contentEnd = eol;
      if (lfOnly_ && contentEnd > p && contentEnd[-1] == '\r') --contentEnd;
      // The pending value is left alone, so a continuation line after a comment still joins the
      // key before it.
      if (c == '#') {
        p = next;
        continue;
      }
      // A line of blanks only counts as a continuation, not as the end of a record. Just the first
      // blank is removed, so deeper indentation stays in the value.
      if (IsBlank(c)) {
        Continue(Trimmed(p + 1, contentEnd));
        p = next;
        continue;
      }
      // The first colon splits the line; later ones belong to the value, so "k: a:b" gives "a:b".
      char* colon = static_cast<char*>(std::memchr(p, ':', static_cast<size_t>(eol - p)));
      if (!colon) {
        // What was read before the malformed line is kept, including the fields of the record it
        // stands in.
        Finish();
        return false;
      }
      // Must come before KeyId: storing the previous field advances recordFields_, which KeyId
      // uses to guess the next key, and the pending members are overwritten below.
      StorePending();
      std::string_view key = Trimmed(p, colon);
      const char* v = colon + 1;
      while (v < contentEnd && IsBlank(*v)) ++v;
      pendingKey_ = key.empty() ? kNoKey : KeyId(key);
      std::string_view value = Trimmed(v, contentEnd < v ? v : contentEnd);
      // Offsets count from the start of the whole text, not of this stretch. They fit 32 bits
      // because Parse refuses larger texts.
      pendingOff_ = static_cast<uint32_t>(value.data() - text_);
      pendingLen_ = static_cast<uint32_t>(value.size());
      hasPending_ = true;
      p = next;
    }
    Finish();
    return true;
  }

  platform::TLargeBlock& FieldBlock() { return fields_; }
  size_t FieldCount() const { return fieldCount_; }
  const std::vector<std::pair<uint32_t, uint32_t>>& Entries() const { return entries_; }
  const std::vector<std::string>& Keys() const { return keys_; }

 private:
  static constexpr uint32_t kNoKey = UINT32_MAX;

  bool IsLineEnd(char c) const { return c == '\n' || (!lf_ && c == '\r'); }

  // The CR search stops at the LF already found, so it never runs past the current line. Without
  // any line end the result is end.
  char* FindLineEnd(char* from, char* end) const {
    size_t n = static_cast<size_t>(end - from);
    char* lf = static_cast<char*>(std::memchr(from, '\n', n));
    if (lf_) return lf ? lf : end;
    char* limit = lf ? lf : end;
    char* cr = static_cast<char*>(std::memchr(from, '\r', static_cast<size_t>(limit - from)));
    return cr ? cr : limit;
  }

  // The id is the index into keys_, seenRecord_ and seenField_ alike, so all three must grow
  // together. The 0 in seenRecord_ means "in no record yet", as records are stamped from 1.
  uint32_t AddKey(std::string_view key) {
    auto id = static_cast<uint32_t>(keys_.size());
    keys_.emplace_back(key);
    keyIds_.emplace(keys_.back(), id);
    seenRecord_.push_back(0);
    seenField_.push_back(0);
    return id;
  }

  uint32_t KeyId(std::string_view key) {
    // Entries mostly repeat the previous entry's key order.
    if (recordFields_ < lastOrder_.size()) {
      // Tries the key that last stood at this position, which saves the hash lookup when it
      // matches. A wrong guess costs one string compare.
      uint32_t id = lastOrder_[recordFields_];
      if (keys_[id] == key) return id;
    }
    auto it = keyIds_.find(key);
    return it != keyIds_.end() ? it->second : AddKey(key);
  }

  // The joined value never outgrows the lines it came from, so it is written over them.
  void Continue(std::string_view more) {
    if (!hasPending_) {
      hasPending_ = true;
      pendingKey_ = kNoKey;  // a continuation before any key stores nothing
    }
    if (pendingKey_ == kNoKey) return;
    // With "k: ab\n cd" the value starts at offset 3 with length 2. The newline goes to offset 5,
    // "cd" moves from 7 to 6, and the length becomes 5. The ranges can overlap, hence memmove.
    char* to = text_ + pendingOff_ + pendingLen_;
    *to = '\n';
    std::memmove(to + 1, more.data(), more.size());
    pendingLen_ += static_cast<uint32_t>(1 + more.size());
  }

  void StorePending() {
    if (!hasPending_) return;
    hasPending_ = false;
    if (pendingKey_ == kNoKey) return;
    // A size that is no integer is dropped before the repeat check, so an earlier valid size in
    // the same record survives. EntryJson relies on this when it converts without checking.
    if (pendingKey_ < 2 && !IsInt64({text_ + pendingOff_, pendingLen_})) return;  // size, installed_size
    Field f{pendingKey_, pendingOff_, pendingLen_};
    Field* fields = reinterpret_cast<Field*>(fields_.data());
    // A repeated key keeps its first place and takes the last value.
    if (seenRecord_[pendingKey_] == recordNo_ + 1) {
      // recordFields_ stays as it is, because the record gains no new field.
      fields[seenField_[pendingKey_]] = f;
      return;
    }
    seenRecord_[pendingKey_] = recordNo_ + 1;
    seenField_[pendingKey_] = fieldCount_;
    if (recordFields_ < lastOrder_.size()) lastOrder_[recordFields_] = pendingKey_;
    else lastOrder_.push_back(pendingKey_);
    fields[fieldCount_++] = f;
    ++recordFields_;
  }

  // A record's fields lie next to each other at the end of the block: with 7 stored in total and 3
  // in this record, it starts at 4. A record without stored fields makes no entry.
  void FinishRecord() {
    hasPending_ = false;
    if (recordFields_ == 0) return;
    entries_.emplace_back(static_cast<uint32_t>(fieldCount_ - recordFields_), recordFields_);
    recordFields_ = 0;
    ++recordNo_;
  }

  void Finish() {
    StorePending();
    FinishRecord();
    // The block was sized for the shortest possible lines, so usually far more than the fields in
    // use.
    fields_.Trim(fieldCount_ * sizeof(Field));
  }

  char* text_;
  bool lfOnly_;
  bool lf_ = false;
  bool hasPending_ = false;
  uint32_t pendingKey_ = kNoKey, pendingOff_ = 0, pendingLen_ = 0;
  uint32_t recordFields_ = 0, recordNo_ = 0;
  // Room for every line: a stored field takes 3 bytes of text at least ("k:\n").
  platform::TLargeBlock fields_;
  size_t fieldCount_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> entries_;  // first field, count
  std::vector<std::string> keys_;
  TPackagesIndex::TKeyMap keyIds_;
  std::vector<uint32_t> lastOrder_, seenRecord_;
  std::vector<size_t> seenField_;
};

uint32_t TPackagesIndex::KeyId(std::string_view key) const {
  auto it = keyIds_.find(key);
  return it == keyIds_.end() ? UINT32_MAX : it->second;
}

// A linear scan over ids, without string compares. The first match is the only one, since the
// builder keeps each key once per record. UINT32_MAX from KeyId matches nothing.
bool TPackagesIndex::GetKey(size_t entry, uint32_t id, std::string_view& value) const {
  const Entry& e = entries_[entry];
  for (const Field *f = e.fields, *end = e.fields + e.count; f < end; ++f)
    if (f->key == id) {
      value = ValueOf(*f);
      return true;
    }
  return false;
}

// A repository name or URL given to Parse wins over a field of that name in the text; if it was
// empty, the stored field is read instead. With language "de" the localized text is
// description_de, and description when that is absent or empty.
bool TPackagesIndex::Get(size_t entry, std::string_view key, std::string_view& value) const {
  if (!key.empty() && key[0] == '_') {
    if (key == "_repo" && !repoName_.empty()) return value = repoName_, true;
    if (key == "_repo_url" && !repoUrl_.empty()) return value = repoUrl_, true;
    if (key == "_localized_description" && !language_.empty()) {
      if (Get(entry, localizedName_, value) && !value.empty()) return true;
      return Get(entry, "description", value);
    }
  }
  uint32_t id = KeyId(key);
  return id != UINT32_MAX && GetKey(entry, id, value);
}

Json TPackagesIndex::EntryJson(size_t entry) const {
  const Entry& e = entries_[entry];
  Json rec = Json::object();
  // Appends straight to the underlying container, which skips the search for an existing key on
  // each insert. That is correct only while no key is added twice: record keys are unique, and the
  // has flags guard the added ones.
  auto& members = static_cast<Json::object_t::Container&>(rec.get_ref<Json::object_t&>());
  members.reserve(e.count + 4);
  bool hasRepo = false, hasUrl = false, hasLocalized = false;
  Json localized = nullptr;
  if (!language_.empty()) {
    std::string_view v;
    // If neither description exists, the member is still written, as null.
    if (Get(entry, "_localized_description", v)) localized = std::string(v);
  }
  for (const Field *f = e.fields, *end = e.fields + e.count; f < end; ++f) {
    const std::string& key = keys_[f->key];
    if (!key.empty() && key[0] == '_') {
      if (key == "_repo" && !repoName_.empty()) {
        members.emplace_back(key, repoName_);
        hasRepo = true;
        continue;
      }
      if (key == "_repo_url" && !repoUrl_.empty()) {
        members.emplace_back(key, repoUrl_);
        hasUrl = true;
        continue;
      }
      if (key == "_localized_description" && !language_.empty()) {
        members.emplace_back(key, localized);
        hasLocalized = true;
        continue;
      }
    }
    std::string_view v = ValueOf(*f);
    if (f->key == kSizeKey || f->key == kInstalledSizeKey) {
      int64_t n = 0;
      std::from_chars(v.data(), v.data() + v.size(), n);
      members.emplace_back(key, n);
    } else {
      members.emplace_back(key, std::string(v));
    }
  }
  if (!repoName_.empty() && !hasRepo) members.emplace_back("_repo", repoName_);
  if (!repoUrl_.empty() && !hasUrl) members.emplace_back("_repo_url", repoUrl_);
  if (!language_.empty() && !hasLocalized) members.emplace_back("_localized_description", std::move(localized));
  // Assigned by key rather than appended, so a verdict replaces a trusted_signer field that came
  // from the text.
  if (e.trust != TIndexTrust::None) rec["trusted_signer"] = e.trust == TIndexTrust::Trusted;
  return rec;
}

size_t TPackagesIndex::HeldBytes() const {
  size_t n = text_.size() + entries_.capacity() * sizeof(Entry);
  for (const auto& b : fieldBlocks_) n += b.size();
  return n;
}

namespace {

// Start of the first record at or after `from`: the second of two line ends
// in a row (an empty line), or `size`.
size_t RecordStart(const char* text, size_t size, size_t from, bool lfOnly) {
  // The search begins one character early, so an empty line whose second line end lies exactly at
  // from is found. In "a:1\n\nb:2", from 4 gives 4, while from 5 finds no later empty line and
  // gives the size, 8.
  if (from == 0) return 0;
  auto isEnd = [lfOnly](char c) { return c == '\n' || (!lfOnly && c == '\r'); };
  for (size_t i = from - 1; i + 1 < size; ++i) {
    if (lfOnly) {
      const void* lf = std::memchr(text + i, '\n', size - 1 - i);
      if (!lf) break;
      i = static_cast<size_t>(static_cast<const char*>(lf) - text);
    }
    if (isEnd(text[i]) && isEnd(text[i + 1])) return i + 1;
  }
  return size;
}

}  // namespace

std::shared_ptr<TPackagesIndex> TPackagesIndex::Parse(platform::TLargeBlock text, size_t size, TLineEnds lineEnds,
                                                      std::string_view repoName, std::string_view repoUrl,
                                                      std::string_view language, IProgressNotification* progress,
                                                      unsigned threads) {
  if (size > UINT32_MAX - 1) throw Exception("Packages index too large");
  auto ix = std::make_shared<TPackagesIndex>();
  ix->repoName_ = repoName;
  ix->repoUrl_ = repoUrl;
  ix->language_ = language;
  ix->localizedName_ = "description_" + ix->language_;
  ix->text_ = std::move(text);
  bool lfOnly = lineEnds == TLineEnds::LfOnly;
  char* base = ix->text_.data();
  // Never more stretches than bytes, and at least one, so the divisions below are defined for an
  // empty text too.
  unsigned n = static_cast<unsigned>(std::min<size_t>(ThreadsFor(size, threads), std::max<size_t>(size, 1)));
  // Stretches split at empty lines: each parses as it would within the whole text.
  std::vector<size_t> cuts(n + 1, size);
  // With size 100 and 3 threads the searches start at 0, 33 and 66, and each moves on to the next
  // empty line. One long record can make neighbouring cuts equal, which leaves an empty stretch.
  // The last cut stays at size.
  for (unsigned i = 0; i < n; ++i) cuts[i] = RecordStart(base, size, size / n * i, lfOnly);
  TParseProgress shared;
  shared.progress = progress;
  if (progress) progress->UpdateProgress(0, static_cast<int64_t>(size >> 20));
  std::vector<std::unique_ptr<TIndexBuilder>> parts(n);
  // Bytes rather than vector<bool>: threads write neighbouring elements at once, and packed bits
  // would share memory.
  std::vector<uint8_t> complete(n, 1);
  RunParallel(n, [&](unsigned i) {
    parts[i] = std::make_unique<TIndexBuilder>(base, lfOnly, cuts[i + 1] - cuts[i]);
    complete[i] = parts[i]->Parse(base + cuts[i], base + cuts[i + 1], shared, i == 0);
  });
  if (shared.canceled) throw EZarnUserCanceled("Action canceled by user");

  // One key table; a stretch that met its keys in another order is renumbered.
  size_t count = 0;
  for (unsigned i = 0; i < n; ++i) {
    count += parts[i]->Entries().size();
    // A parse in one pass would have stopped at the malformed line, so later stretches are ignored
    // here and in the merge below.
    if (!complete[i]) break;
  }
  ix->entries_.reserve(count);
  std::vector<uint32_t> ids;
  for (unsigned i = 0; i < n; ++i) {
    TIndexBuilder& part = *parts[i];
    ids.clear();
    bool same = true;
    for (const std::string& key : part.Keys()) {
      auto it = ix->keyIds_.find(key);
      uint32_t id;
      if (it != ix->keyIds_.end()) {
        id = it->second;
      } else {
        id = static_cast<uint32_t>(ix->keys_.size());
        ix->keys_.push_back(key);
        ix->keyIds_.emplace(key, id);
      }
      // Stays true while local and merged ids agree, and then the fields need no rewriting. If the
      // table has A=2, B=3 and this stretch met B first, ids becomes 0, 1, 3, 2.
      same = same && id == ids.size();
      ids.push_back(id);
    }
    auto* fields = reinterpret_cast<Field*>(part.FieldBlock().data());
    if (!same)
      for (size_t f = 0; f < part.FieldCount(); ++f) fields[f].key = ids[fields[f].key];
    // Entries point into the field block that is moved on the next line, so a move must leave its
    // data at the same address.
    for (auto [first, fieldCount] : part.Entries()) ix->entries_.push_back(Entry{fields + first, fieldCount});
    ix->fieldBlocks_.push_back(std::move(part.FieldBlock()));
    if (!complete[i]) break;
  }
  return ix;
}

std::shared_ptr<TPackagesIndex> TPackagesIndex::ParseText(std::string_view text, TLineEnds lineEnds,
                                                          std::string_view repoName, std::string_view repoUrl,
                                                          std::string_view language,
                                                          IProgressNotification* progress, unsigned threads) {
  // Parsing joins continuation lines by writing into the text, so it needs a copy of its own.
  platform::TLargeBlock block(text.size() + 1);
  if (!text.empty()) std::memcpy(block.data(), text.data(), text.size());
  return Parse(std::move(block), text.size(), lineEnds, repoName, repoUrl, language, progress, threads);
}

namespace {

[[noreturn]] void RaiseRead(const std::string& path, int err) {
  throw EOSError("Unable to read " + path + ": " + std::strerror(err), err);
}

[[noreturn]] void RaiseTooLarge(const std::string& path, int64_t maxBytes) {
  throw Exception(FormatStr("Packages index % larger than % bytes", path, maxBytes));
}

// pread until `size` bytes or the end; the count read.
size_t ReadAt(platform::File& file, char* to, size_t size, size_t at, const std::string& path) {
  int64_t got = file.ReadAt(to, size, at);
  if (got < 0) RaiseRead(path, errno);
  return static_cast<size_t>(got);
}

}  // namespace

std::shared_ptr<TPackagesIndex> TPackagesIndex::ParseFile(const std::string& path, TLineEnds lineEnds,
                                                          std::string_view repoName, std::string_view repoUrl,
                                                          std::string_view language,
                                                          IProgressNotification* progress, int64_t maxBytes,
                                                          unsigned threads) {
  platform::File fd = platform::File::Open(path, platform::OpenMode::kRead);
  if (!fd) RaiseRead(path, errno);
  int64_t length = fd.Size();
  if (length < 0) RaiseRead(path, errno);
  auto size = static_cast<size_t>(length);
  if (maxBytes > 0 && static_cast<int64_t>(size) > maxBytes) RaiseTooLarge(path, maxBytes);
  // The whole file in one block, read in stretches side by side; one byte more
  // tells a file that grew meanwhile.
  platform::TLargeBlock block(size + 1);
  unsigned n = ThreadsFor(size, threads);
  std::vector<size_t> got(n);
  RunParallel(n, [&](unsigned i) {
    // With size 100 and 3 threads the ranges are 0-33, 33-66 and 66-101; the last one asks for the
    // extra byte.
    size_t from = size / n * i, to = i + 1 == n ? size + 1 : size / n * (i + 1);
    got[i] = ReadAt(fd, block.data() + from, to - from, from, path);
  });
  size_t filled = 0;
  bool whole = true;
  for (unsigned i = 0; i < n && whole; ++i) {
    size_t from = size / n * i, to = i + 1 == n ? size + 1 : size / n * (i + 1);
    filled += got[i];
    // Only the last stretch may come up one byte short, which is the normal case of an unchanged
    // length. A gap in any other means the file shrank.
    whole = got[i] == to - from || (i + 1 == n && got[i] == to - from - 1);
  }
  if (!whole || filled > size) {
    // Changed while read: read it again from the start, as it comes.
    filled = 0;
    for (;;) {
      // The length is no longer known, so a full block doubles and reading goes on; a block left
      // partly empty means the end was reached. The limit is checked after each read, because the
      // first check used the old length.
      if (filled == block.size()) {
        platform::TLargeBlock bigger(block.size() * 2);
        std::memcpy(bigger.data(), block.data(), filled);
        block = std::move(bigger);
      }
      size_t r = ReadAt(fd, block.data() + filled, block.size() - filled, filled, path);
      filled += r;
      if (maxBytes > 0 && static_cast<int64_t>(filled) > maxBytes) RaiseTooLarge(path, maxBytes);
      if (r == 0 || filled < block.size()) break;
    }
  }
  return Parse(std::move(block), filled, lineEnds, repoName, repoUrl, language, progress, threads);
}

}  // namespace zarn
