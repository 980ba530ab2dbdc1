/*
 * Loads and saves the pinned list as one JSON document. Reading replaces the caller's items and
 * tolerates odd entries, while writing replaces the whole file.
 */
#include "platform/taskbar.h"

#include <sys/stat.h>

#include "platform/json_store.h"
#include "platform/process_info.h"
#include "core/json_reader.h"

namespace zarn::platform {

namespace {
std::string PinsFile() { return PlatformRoot() + "/taskbar_pins.json"; }
}  // namespace

bool ReadPinnedItems(std::vector<PinnedItem>& items) {
  items.clear();
  std::string text;
  struct stat st {};
  if (::stat(PinsFile().c_str(), &st) != 0) return true;
  if (!ReadWholeFile(PinsFile(), text)) return false;
  auto doc = zarn::ReadGuardedJson<detail::StoreJson>(text);
  if (!doc.is_array()) return false;
  for (const auto& e : doc) {
    // Entries that are not objects are dropped. An object whose name or path is absent or no
    // string is kept with that field empty.
    if (!e.is_object()) continue;
    PinnedItem item;
    if (auto n = e.find("name"); n != e.end() && n->is_string()) item.name = n->get<std::string>();
    if (auto p = e.find("path"); p != e.end() && p->is_string()) item.path = p->get<std::string>();
    items.push_back(std::move(item));
  }
  return true;
}

bool WritePinnedItems(const std::vector<PinnedItem>& items) {
  auto doc = detail::StoreJson::array();
  for (const auto& i : items) doc.push_back({{"name", i.name}, {"path", i.path}});
  try {
    // The folder comes first, since the file cannot be created without it. Standard exceptions
    // from these steps become false.
    ForceDirectories(PlatformRoot());
    WriteFileAtomic(PinsFile(), doc.dump(2));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace zarn::platform
