/*
 * Keeps each hive as one flat JSON object whose members are full key paths, so the key tree exists
 * only through prefixes of those paths. Each public call takes StoreLock, loads the hive, maps the
 * path with ViewKey and compares it without case; RegReadString leaves all that to RegReadValue.
 * Writers hold the lock from load to save, so that no change by another holder is lost in between.
 * A path has to pass through ViewKey before it is matched against the document.
 */
#include "platform/registry.h"

#include "platform/json_store.h"
#include "platform/process_info.h"

namespace zarn::platform {

using detail::FindNoCase;
using detail::StoreJson;

namespace {
std::string HivePath(RegHive hive) { return PlatformRoot() + "/registry/" + RegHiveName(hive) + ".json"; }

// Windows ignores leading, trailing and doubled backslashes in key paths.
std::string NormalKey(const std::string& key) {
  // "\Software\\X/" comes out as "Software\X"; the separator left at the end is cut last.
  std::string out;
  for (char c : key) {
    if (c == '/') c = '\\';
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

// The 32-bit view of HKEY_LOCAL_MACHINE\Software lies below its WOW6432Node.
std::string ViewKey(RegHive hive, const std::string& key, RegView view) {
  std::string k = NormalKey(key);
  if (view != RegView::Bits32 || hive != RegHive::LocalMachine) return k;
  const std::string software = "Software";
  // The next character decides, so "SoftwareX" is left alone while "Software" and "Software\X" are
  // redirected.
  if (k.size() < software.size() || !detail::EqualsNoCase(k.substr(0, software.size()), software) ||
      (k.size() > software.size() && k[software.size()] != '\\'))
    return k;
  std::string rest = k.substr(software.size());
  // The 12 characters include the backslash. A path already below the node is returned as it is,
  // so it is not redirected twice.
  if (detail::EqualsNoCase(rest.substr(0, 12), "\\WOW6432Node") && (rest.size() == 12 || rest[12] == '\\'))
    return k;
  // "Software\X" becomes "Software\WOW6432Node\X".
  return k.substr(0, software.size()) + "\\WOW6432Node" + rest;
}

// The separator check keeps "AB" from counting as below "A". An empty parent has nothing below it,
// as normalised paths start without a backslash; RegSubKeys handles that case itself.
bool IsBelow(const std::string& child, const std::string& parent) {
  return child.size() > parent.size() + 1 && child[parent.size()] == '\\' &&
         detail::EqualsNoCase(child.substr(0, parent.size()), parent);
}

// Fractions, booleans, null and objects have no matching registry type and give false, as does an
// array with an item that is not text; out may then be partly filled.
bool ToValue(const StoreJson& v, RegValue& out) {
  if (v.is_string()) {
    out.emplace<std::string>(v.get<std::string>());
  } else if (v.is_number_integer()) {
    out.emplace<int64_t>(v.get<int64_t>());
  } else if (v.is_array()) {
    auto& items = out.emplace<std::vector<std::string>>();
    for (const auto& item : v) {
      if (!item.is_string()) return false;
      items.push_back(item.get<std::string>());
    }
  } else {
    return false;
  }
  return true;
}
}  // namespace

bool RegKeyExists(RegHive hive, const std::string& key, RegView view) {
  std::lock_guard guard(detail::StoreLock());
  auto doc = detail::LoadStore(HivePath(hive));
  std::string k = ViewKey(hive, key, view);
  if (FindNoCase(doc, k) != doc.end()) return true;
  // Writing "A\B" stores no entry for "A", so such a parent is found only through the keys below
  // it.
  for (auto it = doc.begin(); it != doc.end(); ++it)
    if (IsBelow(it.key(), k)) return true;
  return false;
}

std::optional<RegValue> RegReadValue(RegHive hive, const std::string& key, const std::string& name, RegView view) {
  std::lock_guard guard(detail::StoreLock());
  auto doc = detail::LoadStore(HivePath(hive));
  auto k = FindNoCase(doc, ViewKey(hive, key, view));
  if (k == doc.end() || !k->is_object()) return std::nullopt;
  auto v = FindNoCase(*k, name);
  if (v == k->end()) return std::nullopt;
  std::optional<RegValue> out(std::in_place);
  if (!ToValue(*v, *out)) out.reset();
  return out;
}

std::string RegReadString(RegHive hive, const std::string& key, const std::string& name, RegView view) {
  auto v = RegReadValue(hive, key, name, view);
  if (v && std::holds_alternative<std::string>(*v)) return std::get<std::string>(*v);
  return "";
}

void RegWriteValue(RegHive hive, const std::string& key, const std::string& name, const RegValue& value, RegView view) {
  std::lock_guard guard(detail::StoreLock());
  std::string path = HivePath(hive);
  auto doc = detail::LoadStore(path);
  std::string k = ViewKey(hive, key, view);
  // An existing entry keeps its first spelling: writing to "software\x" changes "Software\X" and
  // adds no second entry.
  auto kit = FindNoCase(doc, k);
  StoreJson& values = kit == doc.end() ? (doc[k] = StoreJson::object()) : *kit;
  // An entry of another JSON kind is replaced, since the value lookup below needs an object.
  if (!values.is_object()) values = StoreJson::object();
  StoreJson v;
  if (auto* s = std::get_if<std::string>(&value)) v = *s;
  else if (auto* i = std::get_if<int64_t>(&value)) v = *i;
  else v = std::get<std::vector<std::string>>(value);
  auto vit = FindNoCase(values, name);
  if (vit == values.end()) values[name] = v;
  else *vit = v;
  detail::SaveStore(path, doc);
}

bool RegDeleteValue(RegHive hive, const std::string& key, const std::string& name, RegView view) {
  std::lock_guard guard(detail::StoreLock());
  std::string path = HivePath(hive);
  auto doc = detail::LoadStore(path);
  auto k = FindNoCase(doc, ViewKey(hive, key, view));
  if (k == doc.end() || !k->is_object()) return false;
  auto v = FindNoCase(*k, name);
  if (v == k->end()) return false;
  // The key itself stays, even with no values left.
  k->erase(v);
  detail::SaveStore(path, doc);
  return true;
}

bool RegDeleteKey(RegHive hive, const std::string& key, RegView view) {
  std::lock_guard guard(detail::StoreLock());
  std::string path = HivePath(hive);
  auto doc = detail::LoadStore(path);
  std::string k = ViewKey(hive, key, view);
  // An empty path names the hive itself, which is never deleted.
  if (k.empty()) return false;
  // The rest is copied, because erasing during the loop would upset the iterator.
  StoreJson kept = StoreJson::object();
  bool removed = false;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (detail::EqualsNoCase(it.key(), k) || IsBelow(it.key(), k)) removed = true;
    else kept[it.key()] = it.value();
  }
  if (removed) detail::SaveStore(path, kept);
  return removed;
}

std::vector<std::string> RegValueNames(RegHive hive, const std::string& key, RegView view) {
  std::lock_guard guard(detail::StoreLock());
  auto doc = detail::LoadStore(HivePath(hive));
  std::vector<std::string> names;
  auto k = FindNoCase(doc, ViewKey(hive, key, view));
  if (k == doc.end() || !k->is_object()) return names;
  for (auto it = k->begin(); it != k->end(); ++it) names.push_back(it.key());
  return names;
}

std::vector<std::string> RegSubKeys(RegHive hive, const std::string& key, RegView view) {
  std::lock_guard guard(detail::StoreLock());
  auto doc = detail::LoadStore(HivePath(hive));
  std::string k = ViewKey(hive, key, view);
  std::vector<std::string> names;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    std::string child;
    if (k.empty()) child = it.key();
    else if (IsBelow(it.key(), k)) child = it.key().substr(k.size() + 1);
    else continue;
    // With k as "A", the entries "A\B\C" and "A\B\D" both give "B", which is listed once.
    child = child.substr(0, child.find('\\'));
    bool seen = false;
    for (const auto& n : names) seen = seen || detail::EqualsNoCase(n, child);
    if (!seen && !child.empty()) names.push_back(child);
  }
  return names;
}

}  // namespace zarn::platform
