/*
 * Reads and writes JSON object files and finds their members regardless of case. LoadStore and
 * SaveStore do not take StoreLock themselves: a caller has to hold it from load to save, or a
 * change made by another thread in between is lost.
 */
#include "platform/json_store.h"

#include <cctype>

#include "platform/process_info.h"
#include "core/json_reader.h"

namespace zarn::platform::detail {

std::mutex& StoreLock() {
  static std::mutex lock;
  return lock;
}

StoreJson LoadStore(const std::string& path) {
  std::string text;
  if (!ReadWholeFile(path, text)) return StoreJson::object();
  auto doc = zarn::ReadGuardedJson<StoreJson>(text);
  return doc.is_object() ? doc : StoreJson::object();
}

void SaveStore(const std::string& path, const StoreJson& doc) {
  // A slash at position 0, as in "/a.json", means the root folder, which needs no creating.
  if (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0)
    ForceDirectories(path.substr(0, slash), 0755);
  WriteFileAtomic(path, doc.dump(2) + "\n", 0644);
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

StoreJson::iterator FindNoCase(StoreJson& obj, const std::string& name) {
  if (!obj.is_object()) return obj.end();
  // Members are visited in insertion order, so of keys that differ only in case the first inserted
  // is found.
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (EqualsNoCase(it.key(), name)) return it;
  return obj.end();
}

}  // namespace zarn::platform::detail
