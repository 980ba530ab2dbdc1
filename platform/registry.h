// The registry, file-backed: <platform root>/registry/<HIVE>.json holds
// {key path → {value name → text | integer | array of texts}}. Key paths and value
// names compare without case; "\" separates key levels. Writes are atomic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zarn::platform {

enum class RegHive { LocalMachine, CurrentUser, ClassesRoot, Users };

using RegValue = std::variant<std::string, int64_t, std::vector<std::string>>;

// "HKEY_LOCAL_MACHINE" and so on: also the file name of the hive.
const char* RegHiveName(RegHive hive);

bool RegKeyExists(RegHive hive, const std::string& key);
std::optional<RegValue> RegReadValue(RegHive hive, const std::string& key, const std::string& name);
// Text of a string value; "" when missing or of another type.
std::string RegReadString(RegHive hive, const std::string& key, const std::string& name);

// Creates the key when missing. Raise std::system_error when the file cannot be written.
void RegWriteValue(RegHive hive, const std::string& key, const std::string& name, const RegValue& value);
bool RegDeleteValue(RegHive hive, const std::string& key, const std::string& name);
// Deletes the key and every key below it.
bool RegDeleteKey(RegHive hive, const std::string& key);

// Value names of a key, and names of its direct sub-keys, as first written.
std::vector<std::string> RegValueNames(RegHive hive, const std::string& key);
std::vector<std::string> RegSubKeys(RegHive hive, const std::string& key);

}  // namespace zarn::platform
