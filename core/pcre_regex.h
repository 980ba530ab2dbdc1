// A compiled PCRE2 pattern matched with a match limit, so outside text can neither
// overflow the stack (std::regex recurses per character) nor run without end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn {

class TPcreRegex {
 public:
  static constexpr uint32_t kMatchLimit = 1000000;
  // UTF-8 patterns and subjects; invalid sequences in a subject never match
  // instead of failing the call.
  static const uint32_t kUtf8;
  // Raises EZarnException for a pattern that does not compile. options: PCRE2 flags;
  // jit: compiled to machine code where the library can.
  explicit TPcreRegex(std::string_view pattern, uint32_t options = 0, bool jit = false);
  ~TPcreRegex();
  TPcreRegex(const TPcreRegex&) = delete;
  TPcreRegex& operator=(const TPcreRegex&) = delete;
  // True when the whole text matches; false on no match or past the limit. Thread-safe.
  bool FullMatch(std::string_view text) const;
  // True when some part of the text matches; false on no match or past the limit.
  bool Search(std::string_view text) const;
  // The first match anywhere in text: the whole match, then the groups up to the
  // highest one set ("" for one before it that is unset); nullopt without a match.
  // Past matchLimit steps or heapLimitKiB of backtracking memory it raises, as it
  // does for any other matching error.
  std::optional<std::vector<std::string>> Find(std::string_view text, uint32_t matchLimit,
                                               uint32_t heapLimitKiB) const;

 private:
  bool Match(std::string_view text, uint32_t options) const;
  void* code_ = nullptr;
};

}  // namespace zarn
