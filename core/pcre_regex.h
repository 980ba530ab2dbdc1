// A compiled PCRE2 pattern matched with a match limit, so outside text can neither
// overflow the stack (std::regex recurses per character) nor run without end.
#pragma once

#include <cstdint>
#include <string_view>

namespace zarn {

class TPcreRegex {
 public:
  static constexpr uint32_t kMatchLimit = 1000000;
  // Raises EZarnException for a pattern that does not compile. options: PCRE2 flags.
  explicit TPcreRegex(std::string_view pattern, uint32_t options = 0);
  ~TPcreRegex();
  TPcreRegex(const TPcreRegex&) = delete;
  TPcreRegex& operator=(const TPcreRegex&) = delete;
  // True when the whole text matches; false on no match or past the limit. Thread-safe.
  bool FullMatch(std::string_view text) const;
  // True when some part of the text matches; false on no match or past the limit.
  bool Search(std::string_view text) const;

 private:
  bool Match(std::string_view text, uint32_t options) const;
  void* code_ = nullptr;
};

}  // namespace zarn
