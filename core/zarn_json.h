// The one JSON type of the code base: member order is kept, as documents are
// rendered and signed in the order their members were written.
#pragma once

#include <nlohmann/json.hpp>

namespace zarn {

using Json = nlohmann::ordered_json;

}  // namespace zarn
