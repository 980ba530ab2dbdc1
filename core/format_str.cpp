/*
 * Walks the format once and appends to a separate output, so a "%" inside a value takes no
 * argument: "%-%" with "a%" and 1 gives "a%-1".
 */
#include "core/format_str.h"

#include <fmt/format.h>

namespace zarn {

FormatArg::FormatArg(double v) : text_(fmt::format("{}", v)) {}

std::string FormatStrList(std::string_view fmt, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  auto next = args.begin();
  for (char c : fmt) {
    if (c == '%' && next != args.end()) {
      out += next->text();
      ++next;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace zarn
