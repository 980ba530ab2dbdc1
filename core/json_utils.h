// JSON helpers on zarn::Json: reading outside text safely, text forms, kind-aware
// equality and ordering, in-place sorts, look-ups by key fields, and the bridge
// between the two document forms (one C++ type, so the bridge copies).
//
// Absent values are `const Json*` equal to nullptr; they differ from JSON null.
// Integer kinds (signed and unsigned) are one kind; double is the only float kind.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/zarn_errors.h"
#include "core/zarn_json.h"

namespace zarn {

// Invalid JSON text, or nesting deeper than kJsonMaxDepth.
ZARN_DECLARE_EXCEPTION(EJsonParseError, EZarnException);

// Reading and writing (core/json_reader.h holds the limits)

// Parses outside JSON text; raises EJsonParseError on a syntax error, when arrays
// and objects nest deeper than kJsonMaxDepth (recursive helpers rely on it) or when
// the text is larger than maxBytes.
Json ParseJson(std::string_view text, size_t maxBytes = kJsonMaxBytes);
// The same, answering nullopt instead of raising.
std::optional<Json> TryParseJson(std::string_view text);
// The same, answering a discarded value (is_discarded()) instead of raising.
Json ReadJson(std::string_view text, bool ignoreComments = false);

// JSON text of a value (indent < 0: compact); invalid UTF-8 in strings becomes U+FFFD.
// A value nested deeper than kJsonMaxDepth raises EJsonParseError: the writer recurses.
std::string DumpJson(const Json& value, int indent = -1, bool ensureAscii = false);
// Nesting depth of a value (a scalar is 0), measured without recursion.
size_t JsonDepth(const Json& value);

// Text form: a string's bytes, integers in decimal, doubles shortest round-trip
// ("1.0" when whole), true/false, "" for null, compact JSON for objects and arrays.
std::string JsonText(const Json& value);

// Equality and order

int CompareInt64(int64_t a, int64_t b);

// Deep equality: kinds must match (1 differs from 1.0), NaN is never equal,
// object member order is ignored; two absent values are equal.
bool SOEquals(const Json* a, const Json* b);
inline bool SOEquals(const Json& a, const Json& b) { return SOEquals(&a, &b); }

// Default order: absent first; numbers by value (integers and doubles alike),
// strings by bytes, false < true, null = null; other pairs by their text forms
// byte by byte (the difference of the first differing bytes or of the lengths).
int DefaultSOCompare(const Json* a, const Json* b);
inline int DefaultSOCompare(const Json& a, const Json& b) { return DefaultSOCompare(&a, &b); }

using TSOCompare = std::function<int(const Json& a, const Json& b)>;

// In-place middle-pivot quicksort (not stable: callers rely on its exact order
// of equal items). Nothing happens for a non-array or fewer than two items.
void SortSOArray(Json& array, const TSOCompare& compare = nullptr, bool reverse = false);

// Sorts objects field by field; an element lacking a field sorts first.
void SortSOArrayByFields(Json& array, const std::vector<std::string>& fields,
                         bool reverse = false);
// The same over entries shared with other holders: same comparison and partitioning,
// so equal entries end in the order an array would give them.
void SortSOEntriesByFields(std::vector<std::shared_ptr<Json>>& entries, const std::vector<std::string>& fields,
                           bool reverse = false);

// Look-ups

// First element of `array` equal to `pattern` on every key field (SOEquals), or
// equal to the whole pattern when no fields are given; nullptr when none or either is absent.
const Json* FindSOByFields(const Json* pattern, const Json* array,
                           const std::vector<std::string>& keyFields = {});
Json* FindSOByFields(const Json* pattern, Json* array,
                     const std::vector<std::string>& keyFields = {});

// True when a string item of `array` equals `text` exactly.
bool StrInSOArray(std::string_view text, const Json* array);

// For an array: a new array of each element's `fieldName` member (objects) or item
// at that index (arrays); a missing one is stored as null, other elements add nothing.
// For anything else: nullopt when `nilWhenNotArray`, else null.
std::optional<Json> ExtractField(const Json* value, std::string_view fieldName,
                                 bool nilWhenNotArray = true);

// Arrays of texts

std::vector<std::string> SOArrayToStringArray(const Json* value);
// Items of an array, or the value's text form split at every comma (empty items kept).
std::vector<std::string> SOToStringArray(const Json* value);
// Cuts at every `separator`; empty pieces kept, a trailing separator adds none.
Json SplitToSOArray(std::string_view text, std::string_view separator);
// Values of an array or object, or the text form split at commas; empty texts removed.
std::vector<std::string> VariantToStringArray(const Json& value);
void StringArrayToDocVariant(const std::vector<std::string>& items, Json& doc);
void RawStringArrayToDocVariant(const std::vector<std::string>& items, Json& doc);

// Document bridge

// Copies `doc` into `target` (object into object, array appended to array); only
// members named in `keys` are kept, at every level, when keys are given.
// Raises Exception "Bad Superobject target type. stObject expected" (or stArray).
void DocVariantToSO(const Json& doc, Json& target, const std::vector<std::string>* keys = nullptr);

// Adds an object's members to `doc` or appends an array's items; `keys` filters the
// top object and objects inside arrays. Absent adds nothing; other kinds raise
// Exception "Unsupported source Superobject type. stObject or stArray expected".
void SOToDocVariant(const Json* value, Json& doc, const std::vector<std::string>* keys = nullptr);

}  // namespace zarn
