// The Packages index held compactly: the text kept whole, each entry a run of
// (key id, offset, length) fields into it. JSON objects are made only
// for the entries a caller asks for. Queries and requests read entries through
// TIndexSource, which a plain JSON array of entries offers too.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/jynstrings.h"
#include "core/progress_notification.h"
#include "core/zarn_json.h"
#include "platform/large_blocks.h"

namespace zarn {

// ---- Read access to entries, whatever holds them

class TIndexSource {
 public:
  virtual ~TIndexSource() = default;
  virtual size_t Count() const = 0;
  // Text of an attribute (numbers as decimal text); false when absent or null.
  // The view stays valid as long as the source.
  virtual bool Get(size_t entry, std::string_view key, std::string_view& value) const = 0;
  // Items of an attribute that is a JSON array; false when it is not one.
  virtual bool GetArray(size_t, std::string_view, TStringArray&) const { return false; }
  // The entry as a JSON object (a copy).
  virtual Json EntryJson(size_t entry) const = 0;

  std::string_view Text(size_t entry, std::string_view key) const {
    std::string_view v;
    return Get(entry, key, v) ? v : std::string_view();
  }
};

// Entries of a JSON array (or one object), read in place; the JSON must outlive it.
class TJsonIndexSource : public TIndexSource {
 public:
  explicit TJsonIndexSource(const Json& entries);  // array, or one object
  size_t Count() const override;
  bool Get(size_t entry, std::string_view key, std::string_view& value) const override;
  bool GetArray(size_t entry, std::string_view key, TStringArray& items) const override;
  Json EntryJson(size_t entry) const override;

 private:
  const Json& At(size_t entry) const;
  const Json& json_;
  bool single_;
  mutable std::map<std::pair<size_t, std::string>, std::string, std::less<>> scalars_;
};

// ---- The compact index

// Trust verdict of an entry: none asked (no signers store), untrusted, trusted.
enum class TIndexTrust : uint8_t { None, Untrusted, Trusted };

class TPackagesIndex : public TIndexSource {
 public:
  // How lines end: the list form ends a line at CR or LF, the document form only
  // at LF (dropping one CR before it). The parse rules are ParsePackagesIndex's
  // (core/control_block.h).
  enum class TLineEnds { CrOrLf, LfOnly };

  // The text is kept whole and parsed in place, in stretches split at empty
  // lines on up to `threads` threads (0: by size and cores); entries keep the
  // order of the text. ParseFile raises EOSError when the file cannot be read,
  // Exception when it is larger than maxBytes (> 0); both raise
  // EZarnUserCanceled on a cancel.
  static std::shared_ptr<TPackagesIndex> ParseFile(const std::string& path, TLineEnds lineEnds,
                                                   std::string_view repoName, std::string_view repoUrl,
                                                   std::string_view language,
                                                   IProgressNotification* progress = nullptr,
                                                   int64_t maxBytes = 0, unsigned threads = 0);
  static std::shared_ptr<TPackagesIndex> ParseText(std::string_view text, TLineEnds lineEnds,
                                                   std::string_view repoName, std::string_view repoUrl,
                                                   std::string_view language,
                                                   IProgressNotification* progress = nullptr,
                                                   unsigned threads = 0);

  size_t Count() const override { return entries_.size(); }
  bool Get(size_t entry, std::string_view key, std::string_view& value) const override;
  // The object ParsePackagesIndex makes for the entry, with trusted_signer
  // appended when the entry has a verdict.
  Json EntryJson(size_t entry) const override;

  // Id of a stored key for GetKey (UINT32_MAX when no entry has it): a key
  // looked up once for many entries.
  uint32_t KeyId(std::string_view key) const;
  bool GetKey(size_t entry, uint32_t id, std::string_view& value) const;

  // Keeps the entries for which keep(index) is true, in order.
  template <typename Pred>
  void Filter(Pred keep) {
    size_t out = 0;
    for (size_t i = 0; i < entries_.size(); ++i)
      if (keep(i)) entries_[out++] = entries_[i];
    entries_.resize(out);
  }
  void SetTrust(size_t entry, TIndexTrust trust) { entries_[entry].trust = trust; }
  TIndexTrust Trust(size_t entry) const { return entries_[entry].trust; }

  // Bytes held (text, fields, entries), for the benchmark's account.
  size_t HeldBytes() const;

 private:
  friend class TIndexBuilder;
  struct Field {
    uint32_t key, off, len;  // off: into the text
  };
  struct Entry {
    const Field* fields = nullptr;
    uint32_t count = 0;
    TIndexTrust trust = TIndexTrust::None;
  };
  struct TKeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using TKeyMap = std::unordered_map<std::string, uint32_t, TKeyHash, std::equal_to<>>;
  static constexpr uint32_t kSizeKey = 0, kInstalledSizeKey = 1;  // integers, or dropped

  static std::shared_ptr<TPackagesIndex> Parse(platform::TLargeBlock text, size_t size, TLineEnds lineEnds,
                                               std::string_view repoName, std::string_view repoUrl,
                                               std::string_view language, IProgressNotification* progress,
                                               unsigned threads);
  std::string_view ValueOf(const Field& f) const { return {text_.data() + f.off, f.len}; }

  platform::TLargeBlock text_;                      // values are views into it
  std::vector<platform::TLargeBlock> fieldBlocks_;  // one per stretch parsed
  std::vector<Entry> entries_;
  std::vector<std::string> keys_;
  TKeyMap keyIds_;
  std::string repoName_, repoUrl_, language_, localizedName_;
};

}  // namespace zarn
