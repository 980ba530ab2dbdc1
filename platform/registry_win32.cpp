/*
 * Maps the registry calls onto the Windows API, turning paths with KeyPath, names with Wide and
 * results with Utf8. A Key owns the open handle for the length of one call. A failed open leaves
 * it empty, which readers and deletes report as no value, an empty list or false, while
 * RegWriteValue throws through Check. No state is kept between calls, so each one sees the
 * registry as it is at that moment.
 */
#include "platform/registry.h"

#include <windows.h>
// The headers name the wide calls by these names too.
#undef RegDeleteKey
#undef RegDeleteValue

#include <system_error>

#include "platform/win32_support.h"

namespace zarn::platform {

using detail::Utf8;
using detail::Wide;

namespace {
HKEY Root(RegHive hive) {
  switch (hive) {
    case RegHive::LocalMachine: return HKEY_LOCAL_MACHINE;
    case RegHive::CurrentUser: return HKEY_CURRENT_USER;
    case RegHive::ClassesRoot: return HKEY_CLASSES_ROOT;
    case RegHive::Users: return HKEY_USERS;
  }
  return HKEY_LOCAL_MACHINE;
}

// Native adds no flag, which leaves the choice of view to Windows: that of the running process.
REGSAM ViewFlag(RegView view) {
  switch (view) {
    case RegView::Bits32: return KEY_WOW64_32KEY;
    case RegView::Bits64: return KEY_WOW64_64KEY;
    case RegView::Native: break;
  }
  return 0;
}

// The system rejects leading and doubled backslashes that the callers may write.
std::wstring KeyPath(const std::string& key) {
  // "\Software\\X\" becomes "Software\X". A "/" stays, as it is an ordinary character in Windows
  // key names.
  std::string out;
  for (char c : key) {
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return Wide(out);
}

class Key {
 public:
  Key(RegHive hive, const std::string& key, REGSAM access, RegView view) {
    if (RegOpenKeyExW(Root(hive), KeyPath(key).c_str(), 0, access | ViewFlag(view), &h_) != ERROR_SUCCESS)
      h_ = nullptr;
  }
  // Takes over a handle that is already open; the caller must not close it.
  Key(HKEY h) : h_(h) {}
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HKEY h_ = nullptr;
};

// Texts of a REG_MULTI_SZ block: NUL-separated, ended by an empty one.
std::vector<std::string> MultiTexts(const wchar_t* p, size_t chars) {
  std::vector<std::string> out;
  size_t i = 0;
  // "a", NUL, "bc", NUL, NUL is 6 characters: the texts start at 0 and 2, and the NUL at 5 ends
  // the loop. The bound covers blocks stored without a final NUL.
  while (i < chars && p[i]) {
    size_t start = i;
    while (i < chars && p[i]) ++i;
    out.push_back(Utf8(std::wstring_view(p + start, i - start)));
    ++i;
  }
  return out;
}

std::wstring TextOf(const BYTE* data, DWORD size) {
  // Stored texts may end in no NUL, one or several. 6 bytes holding "ab" and a NUL make 3
  // characters, then 2 after trimming; an odd last byte is dropped by the division.
  std::wstring_view w(reinterpret_cast<const wchar_t*>(data), size / sizeof(wchar_t));
  while (!w.empty() && w.back() == L'\0') w.remove_suffix(1);
  return std::wstring(w);
}

// Turns a failed status into a std::system_error with an errno value, with a text such as "Unable
// to create Software\X".
void Check(LSTATUS rc, const char* what, const std::string& key) {
  if (rc != ERROR_SUCCESS)
    throw std::system_error(detail::ErrnoOf(static_cast<unsigned long>(rc)), std::generic_category(),
                            std::string("Unable to ") + what + " " + key);
}
}  // namespace

bool RegKeyExists(RegHive hive, const std::string& key, RegView view) {
  return static_cast<bool>(Key(hive, key, KEY_READ, view));
}

std::optional<RegValue> RegReadValue(RegHive hive, const std::string& key, const std::string& name, RegView view) {
  Key k(hive, key, KEY_QUERY_VALUE, view);
  if (!k) return std::nullopt;
  std::wstring wname = Wide(name);
  std::vector<BYTE> data(256);
  DWORD type = 0;
  for (;;) {
    DWORD size = static_cast<DWORD>(data.size());
    LSTATUS rc = RegQueryValueExW(k.get(), wname.c_str(), nullptr, &type, data.data(), &size);
    if (rc == ERROR_MORE_DATA) {
      data.resize(size + sizeof(wchar_t));  // the value may grow meanwhile
      continue;
    }
    if (rc != ERROR_SUCCESS) return std::nullopt;
    data.resize(size);
    break;
  }
  switch (type) {
    case REG_SZ:
    // The variables in such a text, as in "%TEMP%\x", are returned unexpanded.
    case REG_EXPAND_SZ:
      return RegValue(Utf8(TextOf(data.data(), static_cast<DWORD>(data.size()))));
    case REG_DWORD:
      if (data.size() < 4) return std::nullopt;
      // Read as unsigned, so 0xFFFFFFFF gives 4294967295 and not -1.
      return RegValue(int64_t{*reinterpret_cast<const uint32_t*>(data.data())});
    case REG_QWORD:
      if (data.size() < 8) return std::nullopt;
      return RegValue(*reinterpret_cast<const int64_t*>(data.data()));
    case REG_MULTI_SZ:
      return RegValue(MultiTexts(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t)));
    default:
      return std::nullopt;
  }
}

std::string RegReadString(RegHive hive, const std::string& key, const std::string& name, RegView view) {
  auto v = RegReadValue(hive, key, name, view);
  if (v && std::holds_alternative<std::string>(*v)) return std::get<std::string>(*v);
  return "";
}

void RegWriteValue(RegHive hive, const std::string& key, const std::string& name, const RegValue& value,
                   RegView view) {
  HKEY h = nullptr;
  // Also opens a key that exists, and creates missing parents. Check comes before Key, so k only
  // ever owns a valid handle.
  Check(RegCreateKeyExW(Root(hive), KeyPath(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE | ViewFlag(view), nullptr, &h, nullptr),
        "create", key);
  Key k(h);
  std::wstring wname = Wide(name);
  LSTATUS rc;
  if (auto* s = std::get_if<std::string>(&value)) {
    std::wstring w = Wide(*s);
    // The size is in bytes and includes the NUL: "ab" is stored as 6 bytes.
    rc = RegSetValueExW(h, wname.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                        static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
  } else if (auto* i = std::get_if<int64_t>(&value)) {
    // A value that fits 32 bits is a DWORD, as the system's own readers expect.
    if (*i >= 0 && *i <= 0xFFFFFFFFLL) {
      // 4294967295 is still a DWORD; 4294967296 and -1 become QWORDs. RegReadValue returns both
      // kinds as int64_t.
      uint32_t d = static_cast<uint32_t>(*i);
      rc = RegSetValueExW(h, wname.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), sizeof d);
    } else {
      rc = RegSetValueExW(h, wname.c_str(), 0, REG_QWORD, reinterpret_cast<const BYTE*>(&*i), sizeof *i);
    }
  } else {
    // The texts "a" and "bc" give 6 characters, 12 bytes, with the extra NUL that ends the list.
    std::wstring block;
    for (const auto& t : std::get<std::vector<std::string>>(value)) block += Wide(t) + L'\0';
    block += L'\0';
    rc = RegSetValueExW(h, wname.c_str(), 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(block.data()),
                        static_cast<DWORD>(block.size() * sizeof(wchar_t)));
  }
  Check(rc, "write to", key);
}

bool RegDeleteValue(RegHive hive, const std::string& key, const std::string& name, RegView view) {
  Key k(hive, key, KEY_SET_VALUE, view);
  return k && RegDeleteValueW(k.get(), Wide(name).c_str()) == ERROR_SUCCESS;
}

bool RegDeleteKey(RegHive hive, const std::string& key, RegView view) {
  std::wstring path = KeyPath(key);
  // An empty path would name the hive itself, which must not be deleted.
  if (path.empty()) return false;
  auto slash = path.rfind(L'\\');
  // "A\B\C" splits into "A\B" and "C". The parent is opened because RegDeleteTreeW removes the
  // named sub-key itself along with its tree.
  std::wstring parent = slash == std::wstring::npos ? L"" : path.substr(0, slash);
  std::wstring leaf = slash == std::wstring::npos ? path : path.substr(slash + 1);
  HKEY h = nullptr;
  if (RegOpenKeyExW(Root(hive), parent.c_str(), 0, KEY_READ | KEY_SET_VALUE | DELETE | ViewFlag(view), &h) !=
      ERROR_SUCCESS)
    return false;
  Key p(h);
  return RegDeleteTreeW(h, leaf.c_str()) == ERROR_SUCCESS;
}

std::vector<std::string> RegValueNames(RegHive hive, const std::string& key, RegView view) {
  std::vector<std::string> names;
  Key k(hive, key, KEY_QUERY_VALUE, view);
  if (!k) return names;
  wchar_t name[16384];  // the longest value name the system allows
  for (DWORD i = 0;; ++i) {
    // The call overwrites len with the length of the name, so the capacity is set again for each
    // index.
    DWORD len = 16384;
    if (RegEnumValueW(k.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.push_back(Utf8(std::wstring_view(name, len)));
  }
  return names;
}

std::vector<std::string> RegSubKeys(RegHive hive, const std::string& key, RegView view) {
  std::vector<std::string> names;
  Key k(hive, key, KEY_ENUMERATE_SUB_KEYS, view);
  if (!k) return names;
  wchar_t name[256];  // the longest key name the system allows, and its NUL
  for (DWORD i = 0;; ++i) {
    DWORD len = 256;
    // The first status other than success ends the loop, which includes the normal end of the
    // list.
    if (RegEnumKeyExW(k.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.push_back(Utf8(std::wstring_view(name, len)));
  }
  return names;
}

}  // namespace zarn::platform
