// Small JSON documents of the platform root shared by the file-backed
// registry, service manager and identity. Internal to platform/.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace zarn::platform::detail {

using StoreJson = nlohmann::ordered_json;

// Serialises read-modify-write cycles of the process.
std::mutex& StoreLock();

// The object in the file; an empty object when missing or not a JSON object.
StoreJson LoadStore(const std::string& path);
// Atomic write; creates the folder.
void SaveStore(const std::string& path, const StoreJson& doc);

// Member of an object whose name matches without ASCII case; end() when none.
StoreJson::iterator FindNoCase(StoreJson& obj, const std::string& name);
bool EqualsNoCase(const std::string& a, const std::string& b);

}  // namespace zarn::platform::detail
