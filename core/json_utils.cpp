/*
 * Wraps the guarded reader and nlohmann's dump, and builds comparison, sorting, searching and
 * conversion of JSON values on top of them. Comparison goes by kind; pairs without an order of
 * their own fall back to JsonText, which goes through DumpJson and so can raise on very deep
 * values. The three sorts share one QuickSort, whose exact swaps decide where equal items land.
 * The document bridge copies values through one of two key filters, which treat nested objects
 * differently.
 */
#include "core/json_utils.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

namespace zarn {

namespace {

// Signed and unsigned integers fold into Integer, so the storage nlohmann chose for a number does
// not matter; Other takes binary and discarded values.
enum class Kind { Null, Boolean, Integer, Double, String, Object, Array, Other };

Kind KindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return Kind::Null;
    case Json::value_t::boolean: return Kind::Boolean;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return Kind::Integer;
    case Json::value_t::number_float: return Kind::Double;
    case Json::value_t::string: return Kind::String;
    case Json::value_t::object: return Kind::Object;
    case Json::value_t::array: return Kind::Array;
    default: return Kind::Other;
  }
}

// 128 bits hold both the negative int64_t range and the upper uint64_t range, so -1 sorts below
// 18446744073709551615 instead of wrapping to it.
__int128 IntegerOf(const Json& v) {
  if (v.is_number_unsigned()) return static_cast<__int128>(v.get<uint64_t>());
  return static_cast<__int128>(v.get<int64_t>());
}

// long double holds every 64-bit integer exactly, so mixed pairs compare by value.
long double NumberOf(const Json& v) {
  if (v.is_number_float()) return static_cast<long double>(v.get<double>());
  if (v.is_number_unsigned()) return static_cast<long double>(v.get<uint64_t>());
  return static_cast<long double>(v.get<int64_t>());
}

// Compares instead of subtracting, so distant values cannot overflow. Unordered operands would
// answer 0, which is why OwnCompare turns NaN away beforehand.
template <typename T>
int Sign(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// The sign gives the order and the size carries the difference: "abc" against "abe" gives -2, "ab"
// against "abcde" gives -3. The unsigned casts put bytes from 0x80 up after ASCII.
int CompareBytes(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int d = static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
    if (d != 0) return d;
  }
  return static_cast<int>(static_cast<long long>(a.size()) - static_cast<long long>(b.size()));
}

// The values' own comparison; false when the pair cannot be compared this way.
bool OwnCompare(const Json& a, const Json& b, int& result) {
  Kind ka = KindOf(a), kb = KindOf(b);
  bool na = ka == Kind::Integer || ka == Kind::Double;
  bool nb = kb == Kind::Integer || kb == Kind::Double;
  if (na && nb) {
    if (ka == Kind::Integer && kb == Kind::Integer) {
      result = Sign(IntegerOf(a), IntegerOf(b));
      return true;
    }
    long double x = NumberOf(a), y = NumberOf(b);
    // NaN has no numeric order; the false sends CompareValues to the text forms, where NaN is
    // written as null.
    if (std::isnan(x) || std::isnan(y)) return false;
    result = Sign(x, y);
    return true;
  }
  if (ka != kb) return false;
  switch (ka) {
    case Kind::String: {
      int d = CompareBytes(a.get_ref<const std::string&>(), b.get_ref<const std::string&>());
      result = d < 0 ? -1 : (d > 0 ? 1 : 0);
      return true;
    }
    case Kind::Boolean: result = Sign(a.get<bool>(), b.get<bool>()); return true;
    case Kind::Null: result = 0; return true;
    default: return false;
  }
}

// An absent side counts 0 and a present one 1, so absent against present is -1. The text fallback
// returns byte differences, not just -1, 0 or 1: true against "abc" gives 't' - 'a' = 19.
int CompareValues(const Json* a, const Json* b) {
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  int r = 0;
  if (OwnCompare(*a, *b, r)) return r;
  return CompareBytes(JsonText(*a), JsonText(*b));
}

// Points into v, so the result lasts only while that member stays in place. A v that is not an
// object counts as lacking the name.
const Json* Member(const Json& v, const std::string& name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

// Kept recursive on the smaller side only, so the depth stays logarithmic; the
// partitioning (and so the order of equal items) is the classic one.
template <typename Items, typename Cmp>
void QuickSort(Items& a, ptrdiff_t lo, ptrdiff_t hi, const Cmp& cmp) {
  while (lo < hi) {
    // i and j walk towards each other, and p is the pivot's current index, not a copy of its
    // value. Take 3, 1, 2: p is 1, i stops at the 3, j at the 1, and the swap gives 1, 3, 2 with i
    // = 1 and j = 0, leaving 3, 2 for the next round.
    ptrdiff_t i = lo, j = hi, p = (lo + hi) >> 1;
    do {
      while (i < hi && cmp(a[i], a[p]) < 0) ++i;
      while (j > lo && cmp(a[j], a[p]) > 0) --j;
      // Both scans also stop at items equal to the pivot, so equal items do trade places: sorting
      // two equal items swaps them.
      if (i <= j) {
        if (i != j) std::swap(a[i], a[j]);
        // The swap may have moved the pivot; p has to follow it, or the later comparisons would
        // use another item.
        if (p == i)
          p = j;
        else if (p == j)
          p = i;
        ++i;
        --j;
      }
    } while (i <= j);
    // The smaller part recurses and the larger one continues in the loop, so a nested call gets at
    // most half of the range.
    if (j - lo < hi - i) {
      if (lo < j) QuickSort(a, lo, j, cmp);
      lo = i;
    } else {
      if (i < hi) QuickSort(a, i, hi, cmp);
      hi = j;
    }
  }
}

// A null list lets every name through, an empty list none.
bool InKeys(const std::vector<std::string>* keys, const std::string& name) {
  if (!keys) return true;
  for (const auto& k : *keys)
    if (k == name) return true;
  return false;
}

// Copy of a value with the key filter applied to every object met inside it.
Json FilteredCopy(const Json& v, const std::vector<std::string>* keys) {
  if (!keys) return v;
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it)
      if (InKeys(keys, it.key())) out[it.key()] = FilteredCopy(it.value(), keys);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(FilteredCopy(item, keys));
    return out;
  }
  return v;
}

// Objects inside arrays keep the filter; an object held by an object member does not.
Json ToDocValue(const Json& v, const std::vector<std::string>* keys) {
  if (v.is_object()) {
    Json out = Json::object();
    // The filter is dropped on stepping from one object into another, and stays off below. With
    // keys holding only "a", {"a":{"b":1},"c":2} becomes {"a":{"b":1}}, where FilteredCopy would
    // give {"a":{}}; {"a":[{"b":1}]} becomes {"a":[{}]} in both.
    for (auto it = v.begin(); it != v.end(); ++it)
      if (InKeys(keys, it.key()))
        out[it.key()] = ToDocValue(it.value(), it.value().is_object() ? nullptr : keys);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(ToDocValue(item, keys));
    return out;
  }
  return v;
}

std::vector<std::string> SplitAtCommas(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

}  // namespace

// Reading and writing

Json ParseJson(std::string_view text, size_t maxBytes) {
  std::string error;
  Json doc = ReadGuardedJson<Json>(text, &error, maxBytes);
  if (doc.is_discarded()) throw EJsonParseError(error);
  return doc;
}

std::optional<Json> TryParseJson(std::string_view text) {
  Json doc = ReadGuardedJson<Json>(text);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

Json ReadJson(std::string_view text, bool ignoreComments) {
  return ReadGuardedJson<Json>(text, nullptr, kJsonMaxBytes, ignoreComments);
}

size_t JsonDepth(const Json& value) {
  size_t deepest = 0;
  // Each pair holds a value and the number of containers around it. For {"a":[1]} the object goes
  // in with 0 and the array with 1, so the answer is 2.
  std::vector<std::pair<const Json*, size_t>> todo{{&value, 0}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *v)
      if (child.is_structured()) todo.emplace_back(&child, depth + 1);
  }
  return deepest;
}

std::string DumpJson(const Json& value, int indent, bool ensureAscii) {
  if (value.is_structured() && JsonDepth(value) > static_cast<size_t>(kJsonMaxDepth))
    throw EJsonParseError("JSON value nested deeper than " + std::to_string(kJsonMaxDepth) +
                          " levels cannot be written");
  return value.dump(indent, ' ', ensureAscii, Json::error_handler_t::replace);
}

// Strings come back without quotes or escapes. Null and an empty string share the same text, so
// CompareValues ranks them as equal.
std::string JsonText(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::null: return {};
    default: return DumpJson(value);
  }
}

// Equality and order

int CompareInt64(int64_t a, int64_t b) { return Sign(a, b); }

bool SOEquals(const Json* a, const Json* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  Kind ka = KindOf(*a);
  if (ka != KindOf(*b)) return false;
  switch (ka) {
    case Kind::Boolean: return a->get<bool>() == b->get<bool>();
    case Kind::Integer: return IntegerOf(*a) == IntegerOf(*b);
    case Kind::Double: return a->get<double>() == b->get<double>();
    case Kind::Object: {
      if (a->size() != b->size()) return false;
      for (auto it = a->begin(); it != a->end(); ++it)
        if (!SOEquals(&it.value(), Member(*b, it.key()))) return false;
      return true;
    }
    case Kind::Array: {
      if (a->size() != b->size()) return false;
      for (size_t i = 0; i < a->size(); ++i)
        if (!SOEquals(&(*a)[i], &(*b)[i])) return false;
      return true;
    }
    // Strings and nulls end here, and Kind::Other with them; the kinds already match, so null is
    // not confused with an empty string.
    default: return JsonText(*a) == JsonText(*b);
  }
}

int DefaultSOCompare(const Json* a, const Json* b) { return CompareValues(a, b); }

void SortSOArray(Json& array, const TSOCompare& compare, bool reverse) {
  if (!array.is_array() || array.size() < 2) return;
  auto& items = array.get_ref<Json::array_t&>();
  auto cmp = [&](const Json& x, const Json& y) {
    int r = compare ? compare(x, y) : DefaultSOCompare(&x, &y);
    return reverse ? -r : r;
  };
  QuickSort(items, 0, static_cast<ptrdiff_t>(items.size()) - 1, cmp);
}

void SortSOArrayByFields(Json& array, const std::vector<std::string>& fields, bool reverse) {
  if (!array.is_array() || array.size() < 2) return;
  auto& items = array.get_ref<Json::array_t&>();
  auto cmp = [&](const Json& x, const Json& y) {
    // The first field that differs decides. Items equal on all fields, or an empty field list,
    // give 0, and QuickSort may still reorder them.
    for (const auto& f : fields) {
      int r = CompareValues(Member(x, f), Member(y, f));
      if (r != 0) return reverse ? -r : r;
    }
    return 0;
  };
  QuickSort(items, 0, static_cast<ptrdiff_t>(items.size()) - 1, cmp);
}

void SortSOEntriesByFields(std::vector<std::shared_ptr<Json>>& entries, const std::vector<std::string>& fields,
                           bool reverse) {
  if (entries.size() < 2) return;
  // Each entry's members are looked up once, not at every comparison; two
  // strings, the common pair, compare as CompareValues does, without its
  // dispatch.
  struct Key {
    // value and text point into the Json that an entry holds. Sorting moves only the shared_ptr,
    // not that Json, so they stay valid throughout.
    const Json* value;
    std::string_view text;
    bool isString;
  };
  const size_t nf = fields.size();
  std::vector<Key> keys;
  keys.reserve(entries.size() * nf);
  struct Keyed {
    std::shared_ptr<Json> entry;
    // Index of the entry's block in keys: with two fields, row 3 owns keys[6] and keys[7]. It
    // travels with the entry through the swaps, so the keys themselves never move.
    size_t row;
  };
  std::vector<Keyed> items;
  items.reserve(entries.size());
  for (auto& e : entries) {
    for (const auto& f : fields) {
      const Json* v = e ? Member(*e, f) : nullptr;
      bool str = v && v->is_string();
      keys.push_back({v, str ? std::string_view(v->get_ref<const std::string&>()) : std::string_view(), str});
    }
    items.push_back({std::move(e), items.size()});
  }
  auto cmp = [&](const Keyed& x, const Keyed& y) {
    const Key* kx = &keys[x.row * nf];
    const Key* ky = &keys[y.row * nf];
    for (size_t i = 0; i < nf; ++i) {
      int r;
      if (kx[i].isString && ky[i].isString) {
        int d = CompareBytes(kx[i].text, ky[i].text);
        r = d < 0 ? -1 : (d > 0 ? 1 : 0);
      } else {
        r = CompareValues(kx[i].value, ky[i].value);
      }
      if (r != 0) return reverse ? -r : r;
    }
    return 0;
  };
  QuickSort(items, 0, static_cast<ptrdiff_t>(items.size()) - 1, cmp);
  for (size_t i = 0; i < items.size(); ++i) entries[i] = std::move(items[i].entry);
}

// Look-ups

const Json* FindSOByFields(const Json* pattern, const Json* array,
                           const std::vector<std::string>& keyFields) {
  if (!pattern || !array || !array->is_array()) return nullptr;
  for (const auto& item : *array) {
    if (keyFields.empty()) {
      if (SOEquals(&item, pattern)) return &item;
      continue;
    }
    bool all = true;
    // A field missing on both sides counts as equal, since SOEquals accepts two absent values: a
    // pattern without "id" finds the first element without "id".
    for (const auto& f : keyFields)
      if (!SOEquals(Member(item, f), Member(*pattern, f))) {
        all = false;
        break;
      }
    if (all) return &item;
  }
  return nullptr;
}

Json* FindSOByFields(const Json* pattern, Json* array, const std::vector<std::string>& keyFields) {
  return const_cast<Json*>(FindSOByFields(pattern, static_cast<const Json*>(array), keyFields));
}

bool StrInSOArray(std::string_view text, const Json* array) {
  if (!array || !array->is_array()) return false;
  for (const auto& item : *array)
    if (item.is_string() && item.get_ref<const std::string&>() == text) return true;
  return false;
}

std::optional<Json> ExtractField(const Json* value, std::string_view fieldName,
                                 bool nilWhenNotArray) {
  if (!value || !value->is_array()) {
    if (nilWhenNotArray) return std::nullopt;
    return Json(nullptr);
  }
  Json out = Json::array();
  for (const auto& item : *value) {
    if (item.is_object()) {
      auto it = item.find(std::string(fieldName));
      out.push_back(it == item.end() ? Json(nullptr) : *it);
    } else if (item.is_array()) {
      // The name must be a whole decimal index within range: "1x", "-1" or an index past the end
      // stores null. With fieldName "1", [[10,20],{"1":5},7] gives [20,5], so results need not
      // line up with the input by position.
      long long index = -1;
      auto [end, ec] = std::from_chars(fieldName.data(), fieldName.data() + fieldName.size(), index);
      bool ok = ec == std::errc() && end == fieldName.data() + fieldName.size() && index >= 0 &&
                static_cast<unsigned long long>(index) < item.size();
      out.push_back(ok ? item[static_cast<size_t>(index)] : Json(nullptr));
    }
  }
  return out;
}

// Arrays of texts

std::vector<std::string> SOArrayToStringArray(const Json* value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  out.reserve(value->size());
  for (const auto& item : *value) out.push_back(JsonText(item));
  return out;
}

std::vector<std::string> SOToStringArray(const Json* value) {
  if (!value) return {};
  if (value->is_array()) return SOArrayToStringArray(value);
  // An object is split as its compact JSON, so {"a":1,"b":2} gives the pieces {"a":1 and "b":2}.
  return SplitAtCommas(JsonText(*value));
}

Json SplitToSOArray(std::string_view text, std::string_view separator) {
  Json out = Json::array();
  while (!text.empty()) {
    // An empty separator would match at 0 and never shorten text, so it is treated as not found
    // and the whole text becomes one item.
    size_t pos = separator.empty() ? std::string_view::npos : text.find(separator);
    if (pos == std::string_view::npos) {
      out.push_back(std::string(text));
      break;
    }
    out.push_back(std::string(text.substr(0, pos)));
    text.remove_prefix(pos + separator.size());
  }
  return out;
}

std::vector<std::string> VariantToStringArray(const Json& value) {
  std::vector<std::string> out;
  if (value.is_array() || value.is_object()) {
    for (const auto& item : value) out.push_back(JsonText(item));
  } else {
    out = SplitAtCommas(JsonText(value));
  }
  // Applies to both branches: null members of an object vanish just as the gap in "a,,b" does.
  std::erase_if(out, [](const std::string& s) { return s.empty(); });
  return out;
}

void StringArrayToDocVariant(const std::vector<std::string>& items, Json& doc) {
  doc = Json::array();
  for (const auto& s : items) doc.push_back(s);
}

void RawStringArrayToDocVariant(const std::vector<std::string>& items, Json& doc) {
  StringArrayToDocVariant(items, doc);
}

// Document bridge

void DocVariantToSO(const Json& doc, Json& target, const std::vector<std::string>* keys) {
  // Scalars, null included, match neither branch and leave target as it was. A member that target
  // already has is overwritten, while array items are appended.
  if (doc.is_object()) {
    if (!target.is_object()) throw Exception("Bad Superobject target type. stObject expected");
    for (auto it = doc.begin(); it != doc.end(); ++it)
      if (InKeys(keys, it.key())) target[it.key()] = FilteredCopy(it.value(), keys);
  } else if (doc.is_array()) {
    if (!target.is_array()) throw Exception("Bad Superobject target type. stArray expected");
    for (const auto& item : doc) target.push_back(FilteredCopy(item, keys));
  }
}

void SOToDocVariant(const Json* value, Json& doc, const std::vector<std::string>* keys) {
  if (!value) return;
  if (!value->is_object() && !value->is_array())
    throw Exception("Unsupported source Superobject type. stObject or stArray expected");
  // An empty or unset document takes the source's kind.
  if (doc.is_null() || (doc.empty() && (doc.is_object() || doc.is_array())))
    doc = value->is_object() ? Json::object() : Json::array();
  // A separate copy, so its parts can be moved into doc while the source stays whole. A kind
  // mismatch raises before anything is added, leaving doc as it was.
  Json converted = ToDocValue(*value, keys);
  if (value->is_object()) {
    if (!doc.is_object()) throw Exception("Unsupported target document type. Object expected");
    for (auto it = converted.begin(); it != converted.end(); ++it) doc[it.key()] = std::move(it.value());
  } else {
    if (!doc.is_array()) throw Exception("Unsupported target document type. Array expected");
    for (auto& item : converted) doc.push_back(std::move(item));
  }
}

}  // namespace zarn
