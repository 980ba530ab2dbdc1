#include "packages/repo_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/format_str.h"
#include "core/zarn_errors.h"

namespace zarn {

// ---- JSON entries

TJsonIndexSource::TJsonIndexSource(const Json& entries) : json_(entries), single_(entries.is_object()) {}

size_t TJsonIndexSource::Count() const {
  if (single_) return 1;
  return json_.is_array() ? json_.size() : 0;
}

const Json& TJsonIndexSource::At(size_t entry) const { return single_ ? json_ : json_[entry]; }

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

std::string_view Trimmed(const char* b, const char* e) {
  while (e > b && IsBlank(e[-1])) --e;
  return {b, static_cast<size_t>(e - b)};
}

bool IsInt64(std::string_view s) {
  if (s.empty()) return false;
  int64_t n;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

// Fills an index from whole lines, in pieces; every value is copied before the
// next piece comes.
class TIndexBuilder {
 public:
  TIndexBuilder(TPackagesIndex& index, bool lfOnly, IProgressNotification* progress, size_t total)
      : ix_(index), lfOnly_(lfOnly), progress_(progress) {
    if (progress_) progress_->UpdateProgress(0, static_cast<int64_t>(total >> 20));
    ix_.fields_.reserve(total / 40 + 16);
    seenRecord_.resize(ix_.keys_.size());
    seenField_.resize(ix_.keys_.size());
  }

  // False once a malformed line ended the parse.
  bool Feed(const char* begin, const char* end) {
    // A piece without CR reads the same in both forms: take the faster LF-only scan.
    lf_ = lfOnly_ || !std::memchr(begin, '\r', static_cast<size_t>(end - begin));
    const char* p = begin;
    while (p < end) {
      if (progress_) {
        size_t mib = (consumed_ + static_cast<size_t>(p - begin)) >> 20;
        if (mib != lastMiB_) {
          lastMiB_ = mib;
          progress_->UpdateProgress(static_cast<int64_t>(mib), -1);
          if (progress_->GetCanceled()) throw EZarnUserCanceled("Action canceled by user");
        }
      }
      char c = *p;
      if (IsLineEnd(c)) {
        while (p < end && IsLineEnd(*p)) ++p;
        StorePending();
        FinishRecord();
        continue;
      }
      const char* eol = FindLineEnd(p, end);
      const char* next = eol < end ? eol + 1 : end;
      const char* contentEnd = eol;
      if (lfOnly_ && contentEnd > p && contentEnd[-1] == '\r') --contentEnd;
      if (c == '#') {
        p = next;
        continue;
      }
      if (IsBlank(c)) {
        std::string_view v = Trimmed(p + 1, contentEnd);
        if (!hasPending_) {
          pending_.clear();
          hasPending_ = true;
          pendingKey_ = UINT32_MAX;  // a continuation before any key stores nothing
        } else if (pendingIsView_) {
          pending_.assign(pendingView_);
          pendingIsView_ = false;
        }
        pending_.push_back('\n');
        pending_.append(v);
        p = next;
        continue;
      }
      const char* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(eol - p)));
      if (!colon) {
        consumed_ += static_cast<size_t>(end - begin);
        return false;
      }
      StorePending();
      std::string_view key = Trimmed(p, colon);
      const char* v = colon + 1;
      while (v < contentEnd && IsBlank(*v)) ++v;
      pendingKey_ = key.empty() ? UINT32_MAX : KeyId(key);
      pendingView_ = Trimmed(v, contentEnd < v ? v : contentEnd);
      pendingIsView_ = true;
      hasPending_ = true;
      p = next;
    }
    // The piece's buffer goes away: keep the pending value.
    if (hasPending_ && pendingIsView_) {
      pending_.assign(pendingView_);
      pendingIsView_ = false;
    }
    consumed_ += static_cast<size_t>(end - begin);
    return true;
  }

  void Finish() {
    StorePending();
    FinishRecord();
  }

 private:
  bool IsLineEnd(char c) const { return c == '\n' || (!lf_ && c == '\r'); }

  const char* FindLineEnd(const char* from, const char* end) const {
    size_t n = static_cast<size_t>(end - from);
    const char* lf = static_cast<const char*>(std::memchr(from, '\n', n));
    if (lf_) return lf ? lf : end;
    const char* limit = lf ? lf : end;
    const char* cr = static_cast<const char*>(std::memchr(from, '\r', static_cast<size_t>(limit - from)));
    return cr ? cr : limit;
  }

  uint32_t KeyId(std::string_view key) {
    // Entries mostly repeat the previous entry's key order.
    size_t pos = recordFields_;
    if (pos < lastOrder_.size()) {
      uint32_t id = lastOrder_[pos];
      if (ix_.keys_[id] == key) return id;
    }
    auto it = ix_.keyIds_.find(key);
    if (it != ix_.keyIds_.end()) return it->second;
    auto id = static_cast<uint32_t>(ix_.keys_.size());
    ix_.keys_.emplace_back(key);
    ix_.keyIds_.emplace(ix_.keys_.back(), id);
    seenRecord_.push_back(0);
    seenField_.push_back(0);
    return id;
  }

  uint32_t Store(std::string_view value) {
    if (value.empty()) return 0;
    constexpr size_t kBlock = size_t{1} << TPackagesIndex::kBlockBits;
    constexpr size_t kMaxSlots = size_t{1} << (32 - TPackagesIndex::kBlockBits);
    if (value.size() > kBlock) {
      // Blocks of its own, one offset slot per 4 MiB; the next value starts a new block.
      size_t slots = (value.size() + kBlock - 1) / kBlock;
      if (ix_.blocks_.size() + slots >= kMaxSlots) throw Exception("Packages index too large");
      size_t first = ix_.blocks_.size();
      ix_.blocks_.push_back(platform::AllocLargeBlock(value.size()));
      ix_.blockSizes_.push_back(value.size());
      for (size_t i = 1; i < slots; ++i) {
        ix_.blocks_.emplace_back();
        ix_.blockSizes_.push_back(0);
      }
      std::memcpy(ix_.blocks_[first].get(), value.data(), value.size());
      used_ = kBlock;
      return static_cast<uint32_t>(first << TPackagesIndex::kBlockBits);
    }
    if (ix_.blocks_.empty() || value.size() > kBlock - used_) {
      if (ix_.blocks_.size() + 1 >= kMaxSlots) throw Exception("Packages index too large");
      ix_.blocks_.push_back(platform::AllocLargeBlock(kBlock));
      ix_.blockSizes_.push_back(kBlock);
      current_ = ix_.blocks_.size() - 1;
      used_ = 0;
    }
    std::memcpy(ix_.blocks_[current_].get() + used_, value.data(), value.size());
    auto off = static_cast<uint32_t>((current_ << TPackagesIndex::kBlockBits) | used_);
    used_ += value.size();
    return off;
  }

  void StorePending() {
    if (!hasPending_) return;
    hasPending_ = false;
    if (pendingKey_ == UINT32_MAX) return;
    std::string_view value = pendingIsView_ ? pendingView_ : std::string_view(pending_);
    if ((pendingKey_ == ix_.sizeKey_ || pendingKey_ == ix_.installedSizeKey_) && !IsInt64(value)) return;
    TPackagesIndex::Field f{pendingKey_, Store(value), static_cast<uint32_t>(value.size())};
    // A repeated key keeps its first place and takes the last value.
    if (seenRecord_[pendingKey_] == recordNo_ + 1) {
      ix_.fields_[seenField_[pendingKey_]] = f;
      return;
    }
    seenRecord_[pendingKey_] = recordNo_ + 1;
    seenField_[pendingKey_] = ix_.fields_.size();
    if (recordFields_ < lastOrder_.size()) lastOrder_[recordFields_] = pendingKey_;
    else lastOrder_.push_back(pendingKey_);
    ix_.fields_.push_back(f);
    ++recordFields_;
  }

  void FinishRecord() {
    hasPending_ = false;
    if (recordFields_ == 0) return;
    TPackagesIndex::Entry e;
    e.first = static_cast<uint32_t>(ix_.fields_.size() - recordFields_);
    e.count = static_cast<uint32_t>(recordFields_);
    ix_.entries_.push_back(e);
    recordFields_ = 0;
    ++recordNo_;
  }

  TPackagesIndex& ix_;
  bool lfOnly_;
  bool lf_ = false;
  IProgressNotification* progress_;
  size_t consumed_ = 0, lastMiB_ = 0;
  bool hasPending_ = false, pendingIsView_ = false;
  uint32_t pendingKey_ = UINT32_MAX;
  std::string_view pendingView_;
  std::string pending_;
  size_t recordFields_ = 0;
  uint32_t recordNo_ = 0;
  std::vector<uint32_t> lastOrder_, seenRecord_;
  std::vector<size_t> seenField_;
  size_t current_ = 0, used_ = 0;
};

uint32_t TPackagesIndex::FindKey(std::string_view key) const {
  auto it = keyIds_.find(key);
  return it == keyIds_.end() ? UINT32_MAX : it->second;
}

bool TPackagesIndex::Get(size_t entry, std::string_view key, std::string_view& value) const {
  if (!key.empty() && key[0] == '_') {
    if (key == "_repo" && !repoName_.empty()) return value = repoName_, true;
    if (key == "_repo_url" && !repoUrl_.empty()) return value = repoUrl_, true;
    if (key == "_localized_description" && !language_.empty()) {
      if (Get(entry, localizedName_, value) && !value.empty()) return true;
      return Get(entry, "description", value);
    }
  }
  uint32_t id = FindKey(key);
  if (id == UINT32_MAX) return false;
  const Entry& e = entries_[entry];
  for (uint32_t i = e.first, end = e.first + e.count; i < end; ++i)
    if (fields_[i].key == id) {
      value = ValueOf(fields_[i]);
      return true;
    }
  return false;
}

Json TPackagesIndex::EntryJson(size_t entry) const {
  const Entry& e = entries_[entry];
  Json rec = Json::object();
  auto& members = static_cast<Json::object_t::Container&>(rec.get_ref<Json::object_t&>());
  members.reserve(e.count + 4);
  bool hasRepo = false, hasUrl = false, hasLocalized = false;
  Json localized = nullptr;
  if (!language_.empty()) {
    std::string_view v;
    if (Get(entry, "_localized_description", v)) localized = std::string(v);
  }
  for (uint32_t i = e.first, end = e.first + e.count; i < end; ++i) {
    const Field& f = fields_[i];
    const std::string& key = keys_[f.key];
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
    std::string_view v = ValueOf(f);
    if (f.key == sizeKey_ || f.key == installedSizeKey_) {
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
  if (e.trust != TIndexTrust::None) rec["trusted_signer"] = e.trust == TIndexTrust::Trusted;
  return rec;
}

size_t TPackagesIndex::HeldBytes() const {
  size_t n = fields_.capacity() * sizeof(Field) + entries_.capacity() * sizeof(Entry);
  for (size_t s : blockSizes_) n += s;
  return n;
}

void TPackagesIndex::Init(std::string_view repoName, std::string_view repoUrl, std::string_view language) {
  repoName_ = repoName;
  repoUrl_ = repoUrl;
  language_ = language;
  localizedName_ = "description_" + language_;
  for (const char* k : {"size", "installed_size"}) {
    keyIds_.emplace(k, static_cast<uint32_t>(keys_.size()));
    keys_.emplace_back(k);
  }
  sizeKey_ = 0;
  installedSizeKey_ = 1;
}

std::shared_ptr<TPackagesIndex> TPackagesIndex::ParseText(std::string_view text, TLineEnds lineEnds,
                                                          std::string_view repoName, std::string_view repoUrl,
                                                          std::string_view language,
                                                          IProgressNotification* progress) {
  auto ix = std::make_shared<TPackagesIndex>();
  ix->Init(repoName, repoUrl, language);
  TIndexBuilder b(*ix, lineEnds == TLineEnds::LfOnly, progress, text.size());
  b.Feed(text.data(), text.data() + text.size());
  b.Finish();
  return ix;
}

std::shared_ptr<TPackagesIndex> TPackagesIndex::ParseFile(const std::string& path, TLineEnds lineEnds,
                                                          std::string_view repoName, std::string_view repoUrl,
                                                          std::string_view language,
                                                          IProgressNotification* progress, int64_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw EOSError("Unable to read " + path + ": " + std::strerror(errno), errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  size_t total = ::fstat(fd, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  if (maxBytes > 0 && static_cast<int64_t>(total) > maxBytes)
    throw Exception(FormatStr("Packages index % larger than % bytes", path, maxBytes));
  auto ix = std::make_shared<TPackagesIndex>();
  ix->Init(repoName, repoUrl, language);
  bool lfOnly = lineEnds == TLineEnds::LfOnly;
  TIndexBuilder b(*ix, lfOnly, progress, total);
  constexpr size_t kChunk = 1 << 20;
  std::unique_ptr<char[]> buf;
  size_t cap = 0, filled = 0;
  int64_t read = 0;
  bool more = true, go = true;
  while (go && more) {
    if (cap < filled + kChunk) {
      // Grows only for one line longer than the buffer.
      size_t ncap = filled + kChunk;
      std::unique_ptr<char[]> nbuf(new char[ncap]);
      if (filled) std::memcpy(nbuf.get(), buf.get(), filled);
      buf = std::move(nbuf);
      cap = ncap;
    }
    ssize_t n = ::read(fd, buf.get() + filled, kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EOSError("Unable to read " + path + ": " + std::strerror(errno), errno);
    }
    more = n > 0;
    read += n;
    if (maxBytes > 0 && read > maxBytes)
      throw Exception(FormatStr("Packages index % larger than % bytes", path, maxBytes));
    filled += static_cast<size_t>(n);
    size_t cut = filled;
    if (more) {
      while (cut > 0 && buf[cut - 1] != '\n' && (lfOnly || buf[cut - 1] != '\r')) --cut;
      if (cut == 0) continue;
    }
    go = b.Feed(buf.get(), buf.get() + cut);
    std::memmove(buf.get(), buf.get() + cut, filled - cut);
    filled -= cut;
  }
  b.Finish();
  return ix;
}

}  // namespace zarn
