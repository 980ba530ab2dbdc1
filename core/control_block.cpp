/*
 * Turns blocks of key lines into an array of JSON records in one forward pass. A Scanner cuts the
 * text into tokens, IndexParser drives it and passes keys, values and blank lines to a
 * RecordBuilder, and the builder collects fields until a blank line or the end of input closes the
 * record. A key stays pending until the next key or blank line, because continuation lines may
 * still add to it. Text in memory and a file read in pieces take the same path; the kLfOnly flag
 * picks the line-end rule for both.
 */
#include "core/control_block.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/utf8.h"
#include "core/zarn_errors.h"
#include "platform/file.h"

namespace zarn {

namespace {

// Blank covers a whole run of line ends. Malformed is a line without a colon that is neither
// comment nor continuation, and the scanner does not move past it.
enum class Token { End, Blank, Comment, Continuation, Key, Malformed };

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// kLfOnly: the document form, where only LF ends a line and one CR before it is dropped.
template <bool kLfOnly>
class Scanner {
 public:
  Scanner(const char* begin, const char* end) : p_(begin), end_(end) {}

  size_t Offset(const char* begin) const { return static_cast<size_t>(p_ - begin); }

  // For Key: key_/value_ views; for Continuation: value_.
  Token Next() {
    if (p_ >= end_) return Token::End;
    char c = *p_;
    if (IsLineEnd(c)) {
      while (p_ < end_ && IsLineEnd(*p_)) ++p_;
      return Token::Blank;
    }
    const char* eol = FindLineEnd(p_);
    const char* next = eol < end_ ? eol + 1 : end_;
    const char* contentEnd = eol;
    if constexpr (kLfOnly) {
      if (contentEnd > p_ && contentEnd[-1] == '\r') --contentEnd;
    }
    if (c == '#') {
      p_ = next;
      return Token::Comment;
    }
    if (IsBlank(c)) {
      // Only the first blank is dropped, so deeper indentation stays in the value. A line holding
      // one blank gives an empty text, which still adds a line break.
      value_ = Trimmed(p_ + 1, contentEnd);
      p_ = next;
      return Token::Continuation;
    }
    // The search stops at the line end, so a colon on a later line cannot turn a bare word into a
    // key. The first colon splits: "a: b:c" gives key "a" and value "b:c".
    const char* colon = static_cast<const char*>(std::memchr(p_, ':', static_cast<size_t>(eol - p_)));
    if (!colon) return Token::Malformed;
    key_ = Trimmed(p_, colon);
    const char* v = colon + 1;
    while (v < contentEnd && IsBlank(*v)) ++v;
    value_ = Trimmed(v, contentEnd < v ? v : contentEnd);
    p_ = next;
    return Token::Key;
  }

  std::string_view key_, value_;

 private:
  static bool IsLineEnd(char c) {
    if constexpr (kLfOnly)
      return c == '\n';
    else
      return c == '\n' || c == '\r';
  }

  const char* FindLineEnd(const char* from) const {
    size_t n = static_cast<size_t>(end_ - from);
    const char* lf = static_cast<const char*>(std::memchr(from, '\n', n));
    if constexpr (kLfOnly) {
      return lf ? lf : end_;
    } else {
      // The CR is searched only up to the LF found, so whichever comes first ends the line.
      const char* limit = lf ? lf : end_;
      const char* cr = static_cast<const char*>(std::memchr(from, '\r', static_cast<size_t>(limit - from)));
      return cr ? cr : limit;
    }
  }

  static std::string_view Trimmed(const char* b, const char* e) {
    while (e > b && IsBlank(e[-1])) --e;
    return {b, static_cast<size_t>(e - b)};
  }

  const char* p_;
  const char* end_;
};

// Accepts a complete decimal number: "1024" passes, while "10 MB", " 5", "+5" and a value beyond
// 64 bits fail. On failure out may already hold the leading digits.
bool ParseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Collects one record at a time and appends it to the caller's array. Repository name, address and
// language are held as views, so their text must outlive the builder.
class RecordBuilder {
 public:
  RecordBuilder(Json& result, std::string_view repoName, std::string_view repoUrl,
                std::string_view language)
      : result_(result), repoName_(repoName), repoUrl_(repoUrl), language_(language) {
    if (!language_.empty()) localizedKey_ = "description_" + std::string(language_);
  }

  // Overwrites the pending pair, so StorePending has to run first or the earlier key is lost.
  void SetPending(std::string_view key, std::string_view value) {
    key_.assign(key);
    value_.assign(value);
    pending_ = true;
  }
  void AppendPending(std::string_view text) {
    value_.push_back('\n');
    value_.append(text);
    pending_ = true;
  }

  void StorePending() {
    if (!pending_) return;
    pending_ = false;
    // Continuation lines before the first key of a block have no key to extend; their text is
    // dropped here, as is a line such as ": x".
    if (key_.empty()) return;
    if (key_ == "size" || key_ == "installed_size") {
      int64_t n;
      // An invalid number stores nothing, so a valid value given earlier in the record under the
      // same key stays.
      if (ParseInt64(value_, n)) Put(key_, Json(n));
      return;
    }
    // Records are dumped as strict JSON later on.
    if (!IsValidUtf8(key_)) key_ = RepairUtf8(key_);
    Put(key_, Json(IsValidUtf8(value_) ? value_ : RepairUtf8(value_)));
  }

  // Adds the added attributes and hands the record over.
  void FinishRecord() {
    // Runs of blank lines must not yield records made of the added attributes alone.
    if (count_ == 0) return;
    // Put replaces a field of the same name read from the text, so the added attribute wins.
    if (!repoName_.empty()) Put("_repo", Json(repoName_));
    if (!repoUrl_.empty()) Put("_repo_url", Json(repoUrl_));
    if (!language_.empty()) {
      // The value is copied before Put runs: Put may grow fields_, and a pointer from Find would
      // then dangle.
      Json localized = nullptr;
      const Json* own = Find(localizedKey_);
      if (own && !(own->is_string() && own->get_ref<const std::string&>().empty())) {
        localized = *own;
      } else if (const Json* d = Find("description")) {
        localized = *d;
      }
      Put("_localized_description", std::move(localized));
    }
    // Built at its final size in one go: no regrowing, no search per member.
    Json rec = Json::object();
    // Appending to the underlying container skips the map's own duplicate check and relies on Put
    // having kept the keys unique.
    auto& members = static_cast<Json::object_t::Container&>(rec.get_ref<Json::object_t&>());
    members.reserve(count_);
    for (size_t i = 0; i < count_; ++i) members.emplace_back(fields_[i].key, std::move(fields_[i].value));
    // The index must be emptied together with the count, or a key of the next record would be sent
    // to an old slot.
    count_ = 0;
    index_.clear();
    result_.get_ref<Json::array_t&>().push_back(std::move(rec));
  }

  void ClearPending() {
    pending_ = false;
    key_.clear();
    value_.clear();
  }

 private:
  struct Field {
    std::string key;
    Json value;
  };

  // A repeated key keeps its first place and takes the last value. The index keeps a
  // record of many keys linear.
  void Put(std::string_view key, Json&& value) {
    auto [it, added] = index_.try_emplace(std::string(key), count_);
    if (!added) {
      fields_[it->second].value = std::move(value);
      return;
    }
    if (count_ == fields_.size()) fields_.emplace_back();
    fields_[count_].key.assign(key);
    fields_[count_].value = std::move(value);
    ++count_;
  }

  const Json* Find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &fields_[it->second].value;
  }

  Json& result_;
  std::string_view repoName_, repoUrl_, language_;
  std::string localizedKey_;
  std::string key_, value_;  // reused for the whole text
  bool pending_ = false;
  std::vector<Field> fields_;  // the current record; slots reused across records
  size_t count_ = 0;
  std::unordered_map<std::string, size_t> index_;
};

// Feeds whole lines to the scanner, so a text can come in pieces: the builder
// copies every key and value before the next piece arrives.
template <bool kLfOnly>
class IndexParser {
 public:
  IndexParser(std::string_view repoName, std::string_view repoUrl, IProgressNotification* progress,
              std::string_view language, size_t totalSize)
      : builder_(result_, repoName, repoUrl, language), progress_(progress) {
    // Progress counts in MiB, rounded down. The total goes out once; later calls pass -1 in its
    // place.
    if (progress_) progress_->UpdateProgress(0, static_cast<int64_t>(totalSize >> 20));
  }

  // Scans [begin, end), which ends at a line end unless it is the last piece;
  // false once a malformed line ended the parse.
  bool Feed(const char* begin, const char* end) {
    Scanner<kLfOnly> scanner(begin, end);
    for (;;) {
      if (progress_) {
        // The callback and the cancel check run only when a new MiB is reached, so a text shorter
        // than 1 MiB never polls for cancelling.
        size_t mib = (consumed_ + scanner.Offset(begin)) >> 20;
        if (mib != lastMiB_) {
          lastMiB_ = mib;
          progress_->UpdateProgress(static_cast<int64_t>(mib), -1);
          if (progress_->GetCanceled()) throw EZarnUserCanceled("Action canceled by user");
        }
      }
      Token t = scanner.Next();
      if (t == Token::End) break;
      // The pending key is still unstored at this point; Finish stores it, so what came before the
      // bad line is kept.
      if (t == Token::Malformed) return false;
      switch (t) {
        case Token::Key:
          builder_.StorePending();
          builder_.SetPending(scanner.key_, scanner.value_);
          break;
        case Token::Continuation: builder_.AppendPending(scanner.value_); break;
        case Token::Blank:
          builder_.StorePending();
          builder_.FinishRecord();
          // With the key cleared, a continuation line right after a blank line cannot attach to a
          // field of the closed record.
          builder_.ClearPending();
          break;
        // A comment leaves the pending key alone, so a continuation line after it still extends
        // the value.
        default: break;
      }
    }
    consumed_ += static_cast<size_t>(end - begin);
    return true;
  }

  // To be called once, after the last piece. The input need not end in a blank line, so the open
  // record is closed here before the array is moved out.
  Json Finish() {
    builder_.StorePending();
    builder_.FinishRecord();
    return std::move(result_);
  }

 private:
  // The builder refers to this array, so the parser must not be copied or moved while in use.
  Json result_ = Json::array();
  RecordBuilder builder_;
  IProgressNotification* progress_;
  size_t consumed_ = 0;
  size_t lastMiB_ = 0;
};

template <bool kLfOnly>
Json Parse(std::string_view text, std::string_view repoName, std::string_view repoUrl,
           IProgressNotification* progress, std::string_view language) {
  IndexParser<kLfOnly> parser(repoName, repoUrl, progress, language, text.size());
  parser.Feed(text.data(), text.data() + text.size());
  return parser.Finish();
}

template <bool kLfOnly>
Json ParseFile(const std::string& path, std::string_view repoName, std::string_view repoUrl,
               IProgressNotification* progress, std::string_view language) {
  platform::File file = platform::File::Open(path, platform::OpenMode::kRead);
  if (!file) throw EOSError("Unable to read " + path + ": " + std::strerror(errno), errno);
  int64_t size = file.Size();
  // The size serves the progress total alone; reading goes on until Read returns 0.
  size_t total = size > 0 ? static_cast<size_t>(size) : 0;
  IndexParser<kLfOnly> parser(repoName, repoUrl, progress, language, total);
  constexpr size_t kChunk = 1 << 20;
  std::string buf;
  size_t filled = 0;
  bool more = true, go = true;
  while (go && more) {
    if (buf.size() < filled + kChunk) buf.resize(filled + kChunk);
    int64_t n = file.Read(buf.data() + filled, kChunk);
    if (n < 0) {
      throw EOSError("Unable to read " + path + ": " + std::strerror(errno), errno);
    }
    more = n > 0;
    filled += static_cast<size_t>(n);
    // Hand over whole lines only; the rest waits for the next read.
    size_t cut = filled;
    // If a read stops after "Ver" of "Version: 1", those three bytes are held back and joined by
    // the next read. At the end of the file the rest is handed over even without a line end.
    if (more) {
      while (cut > 0 && buf[cut - 1] != '\n' && (kLfOnly || buf[cut - 1] != '\r')) --cut;
      if (cut == 0) continue;  // one line longer than the buffer: read on
    }
    go = parser.Feed(buf.data(), buf.data() + cut);
    buf.erase(0, cut);
    filled -= cut;
  }
  return parser.Finish();
}

}  // namespace

Json ParsePackagesIndex(std::string_view text, std::string_view repoName, std::string_view repoUrl,
                        IProgressNotification* progress, std::string_view language) {
  return Parse<false>(text, repoName, repoUrl, progress, language);
}

Json ParsePackagesIndexDV(std::string_view text, std::string_view repoName,
                          std::string_view repoUrl, IProgressNotification* progress,
                          std::string_view language) {
  return Parse<true>(text, repoName, repoUrl, progress, language);
}

Json ParsePackagesIndexFile(const std::string& path, std::string_view repoName,
                            std::string_view repoUrl, IProgressNotification* progress,
                            std::string_view language) {
  return ParseFile<false>(path, repoName, repoUrl, progress, language);
}

Json ParsePackagesIndexFileDV(const std::string& path, std::string_view repoName,
                              std::string_view repoUrl, IProgressNotification* progress,
                              std::string_view language) {
  return ParseFile<true>(path, repoName, repoUrl, progress, language);
}

}  // namespace zarn
