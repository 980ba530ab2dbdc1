/*
 * Compiles a pattern once with PCRE2 and then runs it under limits on matching work. FullMatch and
 * Search go through Match, which turns any failure into false; Find sets the limits its caller
 * gives, tells no match from an error, and returns copies of the groups. Each call creates its own
 * match data and context, so the calls share only the compiled code and do not change it.
 */
#include "core/pcre_regex.h"

#include <pcre2.h>

#include <memory>
#include <string>

#include "core/zarn_errors.h"

namespace zarn {

const uint32_t TPcreRegex::kUtf8 = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;

TPcreRegex::TPcreRegex(std::string_view pattern, uint32_t options, bool jit) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  // The length is passed explicitly, so the pattern needs no terminating zero and may hold zero
  // bytes. After a failure code_ is null and the exception leaves the constructor, so the
  // destructor does not run and nothing is left to free.
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err,
                        &offset, nullptr);
  if (!code_) {
    PCRE2_UCHAR text[256];
    pcre2_get_error_message(err, text, sizeof text);
    throw EZarnException("Bad regular expression " + std::string(pattern) + " at " +
                         std::to_string(offset) + ": " + reinterpret_cast<const char*>(text));
  }
  // Without JIT support the interpreter runs the same pattern.
  if (jit) pcre2_jit_compile(static_cast<pcre2_code*>(code_), PCRE2_JIT_COMPLETE);
}

TPcreRegex::~TPcreRegex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

bool TPcreRegex::Match(std::string_view text, uint32_t options) const {
  auto* code = static_cast<pcre2_code*>(code_);
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code, nullptr), pcre2_match_data_free);
  std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> context(
      pcre2_match_context_create(nullptr), pcre2_match_context_free);
  // Running out of memory also counts as no match here, while Find raises for it.
  if (!data || !context) return false;
  pcre2_set_match_limit(context.get(), kMatchLimit);
  // No match, the limit being reached and other errors are all negative codes, so each of them
  // gives false.
  return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, options,
                     data.get(), context.get()) >= 0;
}

// Anchoring at both ends makes the engine backtrack until a match spans the text: "a|ab" matches
// "ab", although the first alternative stops after "a". PCRE2 uses its interpreter for these
// match-time options, even when the pattern was compiled with jit.
bool TPcreRegex::FullMatch(std::string_view text) const {
  return Match(text, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

bool TPcreRegex::Search(std::string_view text) const { return Match(text, 0); }

std::optional<std::vector<std::string>> TPcreRegex::Find(std::string_view text, uint32_t matchLimit,
                                                         uint32_t heapLimitKiB) const {
  auto* code = static_cast<pcre2_code*>(code_);
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code, nullptr), pcre2_match_data_free);
  std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> context(
      pcre2_match_context_create(nullptr), pcre2_match_context_free);
  if (!data || !context) throw EZarnException("Out of memory for a regular expression match");
  pcre2_set_match_limit(context.get(), matchLimit);
  pcre2_set_heap_limit(context.get(), heapLimitKiB);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(),
                       context.get());
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(rc, message, sizeof message);
    throw EZarnException(reinterpret_cast<const char*>(message));
  }
  // These offsets belong to the match data, so the groups are copied out before it is freed on
  // return.
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  std::vector<std::string> groups;
  // rc is one more than the highest group set (the ovector is large enough here).
  for (int i = 0; i < rc; ++i) {
    // \K in a lookahead can end a match before its start.
    if (ovector[2 * i] == PCRE2_UNSET || ovector[2 * i + 1] < ovector[2 * i]) groups.emplace_back();
    else groups.emplace_back(text.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]));
  }
  // For "(a)|(b)", the text "a" gives {"a", "a"} without an entry for group 2, while "b" gives
  // {"b", "", "b"}. Callers must check the size before reading a late group.
  return groups;
}

}  // namespace zarn
