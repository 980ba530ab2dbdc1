// JSON helpers of the grid: text forms, property paths, the grid's value
// comparison, row projection and comparison by key fields, and CSV reading.
// Everything here is plain C++ over zarn::Json; the Qt classes sit on top.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/jynstrings.h"
#include "core/zarn_errors.h"
#include "core/zarn_json.h"

namespace zarn {

// ---- Parsing and writing outside JSON -------------------------------------

// Core's reader and writer of outside JSON (core/json_utils.h): false (out
// untouched) when the text does not parse, nests deeper than kJsonMaxDepth or is
// too large. Never throws.
bool SOParse(std::string_view text, Json& out);
// Compact text; invalid UTF-8 in strings is replaced.
std::string SODump(const Json& value, bool ensureAscii = false);

// ---- Text form and properties ---------------------------------------------

// Strings as they are, numbers as JSON numbers, true/false, null as "",
// objects and arrays as compact JSON.
std::string SOAsString(const Json& value);
// Same, for a value that may be absent ("" then).
inline std::string SOAsString(const Json* value) { return value ? SOAsString(*value) : std::string(); }

// One member by its exact name; null when obj is not an object or lacks it.
const Json* SOGetMember(const Json& obj, std::string_view name);
// Steps through objects at each "."; null when a step is missing or not an object.
const Json* SOGetPath(const Json& obj, std::string_view path);
inline const Json* SOGet(const Json& obj, std::string_view name, bool exactName) {
  return exactName ? SOGetMember(obj, name) : SOGetPath(obj, name);
}
// Stores by path, creating missing objects; false (nothing stored) when a
// non-object stands in the way.
bool SOSetPath(Json& obj, std::string_view path, Json value);

// ---- Comparison ------------------------------------------------------------

enum class TSOCompareResult { cpLess, cpEqual, cpGreater, cpError };

// Numbers by value across integer and double, texts by bytes, false before
// true; any other pair is cpError (not comparable).
TSOCompareResult SOCompareValues(const Json& a, const Json& b);

using TSOCompareFunc = std::function<TSOCompareResult(const Json&, const Json&)>;

// Compares two rows (either may be absent) on the keys, or on their common
// property names when keys is empty.
TSOCompareResult SOCompareByKeys(const Json* first, const Json* second, const TStringArray& keys,
                                 bool exactName = false, const TSOCompareFunc& compare = {});

// ---- Rows and keys -----------------------------------------------------------

// The object itself for an empty key list, else a new object with each key's
// value read by path (null when missing).
Json SOExtractFields(const Json& obj, const TStringArray& keys);
// nullopt for absent input; raises "Need a TSuperObject Array" for a non-array.
std::optional<Json> ExtractFieldsFromRows(const Json* rows, const TStringArray& keys);
TStringArray CommonKeys(const TStringArray& first, const TStringArray& second);
TStringArray SOPropertyNames(const Json& obj);
std::string JoinSO(std::string_view separator, const Json* value);

// ---- Texts -------------------------------------------------------------------

// CR LF and LF become CR, then the text is cut at CR; a final line end adds no line.
Json SplitTextLines(std::string_view text);
// Each "%d" in turn takes the next number.
std::string SOFormatD(std::string_view fmt, std::initializer_list<long long> values);
// Each "%s" in turn takes the next text; inserted texts are not scanned again.
std::string SOFormatS(std::string_view fmt, std::initializer_list<std::string_view> values);

// ---- CSV ---------------------------------------------------------------------

// Array of objects from CSV text; separator 0 detects tab, ";" or "," from the
// header. A field starting with a quote runs to its closing quote ("" is one
// quote) and stays text; with parseValues other fields that are strict JSON
// are stored parsed.
Json CSVToSO(std::string_view text, char separator = 0, bool parseValues = true);

}  // namespace zarn
