/*
 * Helpers for JSON values: reading and writing members by dotted path, comparing, extracting
 * fields, converting to text, and turning CSV text into an array of objects. Lookups return
 * pointers into the caller's value, or null when nothing is found. The path functions are the base
 * for field extraction and for the CSV import, so a dotted name produces nested objects in both.
 * Comparison reports values it cannot order as cpError instead of guessing.
 */
#include "gridwidget/soutils.h"

#include <cstdint>

#include "core/json_utils.h"

namespace zarn {

namespace {

constexpr char kCR = '\r';

}  // namespace

// On failure out is left untouched, so a caller can keep a default in it.
bool SOParse(std::string_view text, Json& out) {
  Json parsed = ReadJson(text);
  if (parsed.is_discarded()) return false;
  out = std::move(parsed);
  return true;
}

std::string SODump(const Json& value, bool ensureAscii) { return DumpJson(value, -1, ensureAscii); }

// Strings come back bare, without JSON quotes, and null as empty text. Floats, arrays and objects
// take the default branch and become JSON text.
std::string SOAsString(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get_ref<const std::string&>();
    case Json::value_t::null:
    case Json::value_t::discarded:
      return {};
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    // Kept apart from the signed case, because values above the int64 range would come out
    // negative there.
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    default:
      return SODump(value);
  }
}

// The pointer refers into obj and is valid only while that member exists. A value that is no
// object has no members and gives null.
const Json* SOGetMember(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  for (const auto& [key, val] : obj.get_ref<const Json::object_t&>())
    if (key == name) return &val;
  return nullptr;
}

// Takes one step per dot: for "a.b" it first looks up a, then b inside it. A missing member or a
// step into a non-object ends in null. A member whose own name contains a dot cannot be reached
// this way.
const Json* SOGetPath(const Json& obj, std::string_view path) {
  const Json* cur = &obj;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string_view step = path.substr(start, dot == std::string_view::npos ? path.npos : dot - start);
    cur = SOGetMember(*cur, step);
    if (!cur || dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

// Creates missing objects on the way: setting "a.b" to 1 in {} gives {"a":{"b":1}}. A null root
// becomes an object, but an existing non-object further down, null included, stops the walk with
// false. In that case nothing has been changed, since everything below a newly created object is
// new as well.
bool SOSetPath(Json& obj, std::string_view path, Json value) {
  if (obj.is_null()) obj = Json::object();
  Json* cur = &obj;
  size_t start = 0;
  while (true) {
    if (!cur->is_object()) return false;
    size_t dot = path.find('.', start);
    std::string step(path.substr(start, dot == std::string_view::npos ? path.npos : dot - start));
    if (dot == std::string_view::npos) {
      (*cur)[step] = std::move(value);
      return true;
    }
    auto it = cur->find(step);
    if (it == cur->end()) {
      cur = &((*cur)[step] = Json::object());
    } else {
      cur = &*it;
    }
    start = dot + 1;
  }
}

// Orders numbers, strings and booleans among their own kind; any other pairing, null with null
// included, is cpError. Strings compare by their bytes, not by locale.
TSOCompareResult SOCompareValues(const Json& a, const Json& b) {
  auto sign = [](auto x, auto y) {
    return x < y ? TSOCompareResult::cpLess : (y < x ? TSOCompareResult::cpGreater : TSOCompareResult::cpEqual);
  };
  if (a.is_number() && b.is_number()) {
    // One float is enough to compare both as double, so 2 and 2.5 order as expected.
    if (a.is_number_float() || b.is_number_float()) return sign(a.get<double>(), b.get<double>());
    // Integers may be stored signed or unsigned. The signs are settled first, because -1 read as
    // uint64_t would be greater than 5. After that both are negative and fit int64_t, or both are
    // non-negative and fit uint64_t.
    bool aNeg = a.is_number_integer() && !a.is_number_unsigned() && a.get<int64_t>() < 0;
    bool bNeg = b.is_number_integer() && !b.is_number_unsigned() && b.get<int64_t>() < 0;
    if (aNeg != bNeg) return aNeg ? TSOCompareResult::cpLess : TSOCompareResult::cpGreater;
    if (aNeg) return sign(a.get<int64_t>(), b.get<int64_t>());
    return sign(a.get<uint64_t>(), b.get<uint64_t>());
  }
  if (a.is_string() && b.is_string()) {
    int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
    return c < 0 ? TSOCompareResult::cpLess : (c > 0 ? TSOCompareResult::cpGreater : TSOCompareResult::cpEqual);
  }
  if (a.is_boolean() && b.is_boolean()) return sign(a.get<bool>(), b.get<bool>());
  return TSOCompareResult::cpError;
}

TStringArray SOPropertyNames(const Json& obj) {
  TStringArray names;
  if (obj.is_object())
    for (const auto& [key, val] : obj.get_ref<const Json::object_t&>()) names.push_back(key);
  return names;
}

// Compares key by key and returns the first result that is not equal, which may be cpError.
// Without keys it uses the property names both objects share. A missing object sorts before a
// present one; two missing ones, or no key to compare, give cpError.
TSOCompareResult SOCompareByKeys(const Json* first, const Json* second, const TStringArray& keys,
                                 bool exactName, const TSOCompareFunc& compare) {
  if (!first && second) return TSOCompareResult::cpLess;
  if (first && !second) return TSOCompareResult::cpGreater;
  if (!first || !first->is_object() || !second->is_object()) return TSOCompareResult::cpError;
  TStringArray common;
  if (keys.empty()) common = CommonKeys(SOPropertyNames(*first), SOPropertyNames(*second));
  const TStringArray& used = keys.empty() ? common : keys;
  if (used.empty()) return TSOCompareResult::cpError;
  for (const auto& key : used) {
    const Json* a = SOGet(*first, key, exactName);
    const Json* b = SOGet(*second, key, exactName);
    // A missing member and an explicit null count as the same and sort before any value. Handling
    // them here keeps nulls away from the compare function.
    bool aNone = !a || a->is_null();
    bool bNone = !b || b->is_null();
    TSOCompareResult r;
    if (aNone && bNone)
      r = TSOCompareResult::cpEqual;
    else if (aNone)
      r = TSOCompareResult::cpLess;
    else if (bNone)
      r = TSOCompareResult::cpGreater;
    else
      r = compare ? compare(*a, *b) : SOCompareValues(*a, *b);
    if (r != TSOCompareResult::cpEqual) return r;
  }
  return TSOCompareResult::cpEqual;
}

// No keys means the whole value. Otherwise the result has an entry for a key even if obj lacks it,
// set to null, and "a.b" is rebuilt as a nested object.
Json SOExtractFields(const Json& obj, const TStringArray& keys) {
  if (keys.empty()) return obj;
  Json result = Json::object();
  for (const auto& key : keys) {
    const Json* v = SOGetPath(obj, key);
    SOSetPath(result, key, v ? *v : Json());
  }
  return result;
}

// Null rows give no value at all, whereas an empty array gives an empty array; anything but an
// array throws.
std::optional<Json> ExtractFieldsFromRows(const Json* rows, const TStringArray& keys) {
  if (!rows) return std::nullopt;
  if (!rows->is_array()) throw EZarnException("Need a TSuperObject Array");
  Json result = Json::array();
  for (const auto& row : *rows) result.push_back(SOExtractFields(row, keys));
  return result;
}

// Keeps the order of first. A key repeated in either list appears once per matching pair.
TStringArray CommonKeys(const TStringArray& first, const TStringArray& second) {
  TStringArray result;
  for (const auto& a : first)
    for (const auto& b : second)
      if (a == b) result.push_back(a);
  return result;
}

// A null item adds empty text but still gets its separator: ["a",null,"b"] joined with "," gives
// "a,,b". A value that is no array is returned as its own text.
std::string JoinSO(std::string_view separator, const Json* value) {
  if (!value) return {};
  if (!value->is_array()) return SOAsString(*value);
  std::string out;
  bool first = true;
  for (const auto& item : *value) {
    if (!first) out += separator;
    first = false;
    out += SOAsString(item);
  }
  return out;
}

Json SplitTextLines(std::string_view text) {
  Json result = Json::array();
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == kCR) {
      // CR LF counts as one line end; without the extra step it would add an empty line.
      if (c == kCR && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      result.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  // A final line end adds no empty line, but blank lines in between stay: "a\n\nb\n" gives "a", ""
  // and "b".
  if (!line.empty()) result.push_back(line);
  return result;
}

// Fills each %d from left to right: "%d of %d" with 2 and 5 gives "2 of 5". Placeholders beyond
// the values stay in the text, and surplus values are ignored.
std::string SOFormatD(std::string_view fmt, std::initializer_list<long long> values) {
  std::string out;
  auto next = values.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '%' && i + 1 < fmt.size() && fmt[i + 1] == 'd' && next != values.end()) {
      out += std::to_string(*next++);
      ++i;
    } else {
      out += fmt[i];
    }
  }
  return out;
}

// Same scheme for %s. Inserted text is not scanned again, so a %s inside a value stays as it is.
std::string SOFormatS(std::string_view fmt, std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '%' && i + 1 < fmt.size() && fmt[i + 1] == 's' && next != values.end()) {
      out += *next++;
      ++i;
    } else {
      out += fmt[i];
    }
  }
  return out;
}

// ---- CSV ----------------------------------------------------------------------

namespace {

struct CsvField {
  std::string text;
  // Remembered so that CSVToSO leaves a quoted "12" a string, while a bare 12 may become a number.
  bool quoted = false;
};

struct CsvRecord {
  std::vector<CsvField> fields;
  // A view into the parsed text without the line end; it must not outlive that text.
  std::string_view raw;
};

bool IsLineEnd(char c) { return c == kCR || c == '\n'; }

// One record from pos; a quoted field may hold separators and line ends,
// which it keeps as they are. Outside quotes CR LF, CR and LF end a record.
CsvRecord ReadRecord(std::string_view text, size_t& pos, char sep) {
  CsvRecord rec;
  size_t start = pos;
  const size_t n = text.size();
  if (pos < n && !IsLineEnd(text[pos])) {
    while (true) {
      CsvField f;
      if (pos < n && text[pos] == '"') {
        f.quoted = true;
        ++pos;
        while (pos < n) {
          if (text[pos] == '"') {
            // A doubled quote inside quotes stands for one quote character: "x,""y""" is read as
            // x,"y" with the comma kept.
            if (pos + 1 < n && text[pos + 1] == '"') {
              f.text += '"';
              pos += 2;
              continue;
            }
            // The closing quote is dropped, and whatever follows it up to the separator or line
            // end is still appended, so "ab"c gives abc.
            ++pos;
            break;
          }
          f.text += text[pos++];
        }
      }
      while (pos < n && text[pos] != sep && !IsLineEnd(text[pos])) f.text += text[pos++];
      rec.fields.push_back(std::move(f));
      if (pos < n && text[pos] == sep) {
        ++pos;
        if (pos >= n || IsLineEnd(text[pos])) break;  // a trailing separator adds no field
        continue;
      }
      break;
    }
  }
  rec.raw = text.substr(start, pos - start);
  if (pos < n && text[pos] == kCR) ++pos;
  if (pos < n && text[pos] == '\n') ++pos;
  return rec;
}

}  // namespace

// The first record names the properties and each later one becomes an object. Fields beyond the
// names are dropped, and a short record simply lacks the remaining properties.
Json CSVToSO(std::string_view text, char separator, bool parseValues) {
  // Used only to guess the separator, with tab before semicolon before comma: "a;b,c" splits into
  // a and "b,c". The names themselves come from the first parsed record.
  std::string_view header = text.substr(0, text.find_first_of("\r\n"));
  if (separator == 0) {
    if (header.find('\t') != header.npos)
      separator = '\t';
    else if (header.find(';') != header.npos)
      separator = ';';
    else if (header.find(',') != header.npos)
      separator = ',';
  }
  std::vector<CsvRecord> records;
  // Ends because ReadRecord consumes at least one character per call, if only the line end of a
  // blank line.
  for (size_t pos = 0; pos < text.size();) records.push_back(ReadRecord(text, pos, separator));

  TStringArray names;
  if (!records.empty())
    for (auto& f : records[0].fields) names.push_back(f.text);

  Json result = Json::array();
  // A header alone still gives one object with empty strings, so its property names are not lost.
  // Empty text gives one empty object.
  if (records.size() < 2) {
    Json obj = Json::object();
    for (const auto& name : names) SOSetPath(obj, name, "");
    result.push_back(std::move(obj));
    return result;
  }
  for (size_t r = 1; r < records.size(); ++r) {
    const CsvRecord& rec = records[r];
    // Skips blank lines and lines made of a single zero character.
    if (rec.raw.empty() || rec.raw == std::string_view("\0", 1)) continue;
    Json obj = Json::object();
    for (size_t i = 0; i < rec.fields.size() && i < names.size(); ++i) {
      const CsvField& f = rec.fields[i];
      Json value;
      // Text that is not valid JSON, such as a plain word, stays a string.
      if (f.quoted || !parseValues || !SOParse(f.text, value)) value = f.text;
      SOSetPath(obj, names[i], std::move(value));
    }
    result.push_back(std::move(obj));
  }
  return result;
}

}  // namespace zarn
