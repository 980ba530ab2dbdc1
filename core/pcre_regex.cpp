#include "core/pcre_regex.h"

#include <pcre2.h>

#include <memory>
#include <string>

#include "core/zarn_errors.h"

namespace zarn {

TPcreRegex::TPcreRegex(std::string_view pattern, uint32_t options) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err,
                        &offset, nullptr);
  if (!code_) {
    PCRE2_UCHAR text[256];
    pcre2_get_error_message(err, text, sizeof text);
    throw EZarnException("Bad regular expression " + std::string(pattern) + " at " +
                         std::to_string(offset) + ": " + reinterpret_cast<const char*>(text));
  }
}

TPcreRegex::~TPcreRegex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

bool TPcreRegex::Match(std::string_view text, uint32_t options) const {
  auto* code = static_cast<pcre2_code*>(code_);
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code, nullptr), pcre2_match_data_free);
  std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> context(
      pcre2_match_context_create(nullptr), pcre2_match_context_free);
  if (!data || !context) return false;
  pcre2_set_match_limit(context.get(), kMatchLimit);
  return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, options,
                     data.get(), context.get()) >= 0;
}

bool TPcreRegex::FullMatch(std::string_view text) const {
  return Match(text, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

bool TPcreRegex::Search(std::string_view text) const { return Match(text, 0); }

}  // namespace zarn
