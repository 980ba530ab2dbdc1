// Formatting of texts whose placeholder is a bare "%": each "%" takes the text of
// the next value (texts as they are, integers in decimal, booleans as true/false).
// Inserted texts are never re-scanned; a "%" with no value left stays "%"; extra
// values are dropped; it never throws, as translations may change the count.
#pragma once

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zarn {

class FormatArg {
 public:
  FormatArg(const std::string& s) : text_(s) {}
  FormatArg(std::string_view s) : text_(s) {}
  FormatArg(const char* s) : text_(s ? s : "") {}
  FormatArg(bool b) : text_(b ? "true" : "false") {}
  FormatArg(char c) : text_(1, c) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  FormatArg(T v) : text_(std::to_string(v)) {}
  FormatArg(double v);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

std::string FormatStrList(std::string_view fmt, std::initializer_list<FormatArg> args);

template <typename... Args>
std::string FormatStr(std::string_view fmt, const Args&... args) {
  return FormatStrList(fmt, {FormatArg(args)...});
}

}  // namespace zarn
