// The registry. On Windows the system's; on POSIX file-backed:
// <platform root>/registry/<HIVE>.json holds {key path → {value name → text |
// integer | array of texts}}, writes are atomic. Key paths and value names compare
// without case; "\" separates key levels.
//
// Views: a 32-bit program sees HKEY_LOCAL_MACHINE\Software\X at
// Software\WOW6432Node\X of the 64-bit view (the file-backed registry redirects the
// same way). Native is the view of this build (64-bit).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zarn::platform {

enum class RegHive { LocalMachine, CurrentUser, ClassesRoot, Users };

using RegValue = std::variant<std::string, int64_t, std::vector<std::string>>;

enum class RegView { Native, Bits32, Bits64 };

// "HKEY_LOCAL_MACHINE" and so on: also the file name of the hive.
const char* RegHiveName(RegHive hive);

bool RegKeyExists(RegHive hive, const std::string& key, RegView view = RegView::Native);
std::optional<RegValue> RegReadValue(RegHive hive, const std::string& key, const std::string& name, RegView view = RegView::Native);
// Text of a string value; "" when missing or of another type.
std::string RegReadString(RegHive hive, const std::string& key, const std::string& name, RegView view = RegView::Native);

// Creates the key when missing. Raise std::system_error when the file cannot be written.
void RegWriteValue(RegHive hive, const std::string& key, const std::string& name, const RegValue& value, RegView view = RegView::Native);
bool RegDeleteValue(RegHive hive, const std::string& key, const std::string& name, RegView view = RegView::Native);
// Deletes the key and every key below it.
bool RegDeleteKey(RegHive hive, const std::string& key, RegView view = RegView::Native);

// Value names of a key, and names of its direct sub-keys, as first written.
std::vector<std::string> RegValueNames(RegHive hive, const std::string& key, RegView view = RegView::Native);
std::vector<std::string> RegSubKeys(RegHive hive, const std::string& key, RegView view = RegView::Native);

}  // namespace zarn::platform
