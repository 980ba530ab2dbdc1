/*
 * Looks up the names of an error value by binary search in a compiled-in table.
 */
#include "platform/win_error_names.h"

#include <algorithm>
#include <iterator>

namespace zarn::platform {

namespace {
struct ErrorName {
  uint32_t code;
  const char* name;
};

constexpr ErrorName kErrorNames[] = {
#include "win_error_names.inc"
};
}  // namespace

std::vector<std::string> WinErrorNames(uint32_t code) {
  // equal_range needs the included table sorted by code; names that share a value are neighbours
  // and come back in table order.
  auto range = std::equal_range(std::begin(kErrorNames), std::end(kErrorNames), ErrorName{code, nullptr},
                                [](const ErrorName& a, const ErrorName& b) { return a.code < b.code; });
  std::vector<std::string> out;
  for (auto it = range.first; it != range.second; ++it) out.emplace_back(it->name);
  return out;
}

}  // namespace zarn::platform
