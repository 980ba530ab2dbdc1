// Helpers callable from mustache tags: {{NAME value}} or {{NAME a, b, c}}.
// A helper receives one value (the single argument, or an array of several) and
// returns one value; it never raises into the renderer (errors become null).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/zarn_json.h"

namespace zarn {

using TMustacheHelper = Json (*)(const Json& value);

// Helpers by name, compared without regard to case.
class TMustacheHelpers {
 public:
  // Replaces a helper whose name is equal without regard to case.
  void Register(std::string_view name, TMustacheHelper helper);
  TMustacheHelper Find(std::string_view name) const;
  std::vector<std::string> Names() const;

 private:
  struct TEntry {
    std::string name;
    std::string key;  // lower-case name
    TMustacheHelper helper;
  };
  std::vector<TEntry> entries_;
};

// The standard helpers followed by the product's 30, which replace their
// namesakes (JOIN replaces Join, GET replaces Get, ...). Built on first use.
const TMustacheHelpers& ZarnMustacheHelpers();

// The short size text: 1536 -> "1.5 KB", 0 -> "0 B", negative -> "".
std::string HumanSizeText(int64_t size, bool noSpace);

// Calls a helper, turning any exception into null.
Json CallMustacheHelper(TMustacheHelper helper, const Json& value) noexcept;

}  // namespace zarn
