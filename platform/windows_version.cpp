/*
 * Fills the version from a JSON file under the platform root, taking over each member only when
 * the file holds it with the right type, so a partial file still gives usable values.
 */
#include "platform/windows_version.h"

#include <string>

#include "core/json_reader.h"
#include "platform/process_info.h"

namespace zarn::platform {

WindowsVersion GetWindowsVersion() {
  WindowsVersion v;
  std::string text;
  if (!ReadWholeFile(PlatformRoot() + "/windows_version.json", text)) return v;
  auto doc = ReadGuardedJson<nlohmann::json>(text);
  if (!doc.is_object()) return v;
  auto number = [&](const char* name, int& out) {
    // Both 10.0 and "10" fail this test and leave the default in place.
    if (doc.contains(name) && doc[name].is_number_integer()) out = doc[name].get<int>();
  };
  number("major", v.major);
  number("minor", v.minor);
  number("build", v.build);
  if (doc.contains("server") && doc["server"].is_boolean()) v.server = doc["server"].get<bool>();
  return v;
}

}  // namespace zarn::platform
