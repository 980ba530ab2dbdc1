// Argument converters of the native Python modules (native values to Python
// objects and back), identifier forms, and EInvalidArgument.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/name_case.h"
#include "core/zarn_errors.h"
#include "core/zarn_json.h"
#include "python/python_errors.h"
#include "python/uPythonClass.h"

namespace zarn {

// Days since 1899-12-30, the time of day as the fraction.
using TDateTime = double;

// A Python argument of the wrong type.
ZARN_DECLARE_EXCEPTION(EInvalidArgument, EPyException);
// An integer outside the range its target holds.
ZARN_DECLARE_EXCEPTION(ERangeError, EZarnException);

// Native to Python: new references.
PPyObject StringToPy(const std::string& s);
PPyObject IntegerToPy(int32_t i);
PPyObject BooleanToPy(bool b);
// (year, month, day, hour, minute, second, weekday Monday 0, day of year, -1).
PPyObject DateTimeToPy(TDateTime dt);
PPyObject VariantToPy(const Json& v);
// An empty array gives None when NoneIfEmpty is set.
PPyObject StringArrayToPyList(const TStringArray& items, bool noneIfEmpty = false);
PPyObject Utf8ArrayToPyList(const TStringArray& items, bool noneIfEmpty = false);
// Items must lie in the signed 32-bit range (ERangeError "Range check error").
PPyObject Int64ArrayToPyList(const std::vector<int64_t>& items, bool noneIfEmpty = false);
// As VarRecsToPyDict, values by the generic conversion only.
PPyObject KeyValuesToPyDict(const TPyArgs& pairs);

// Python to native. Errors of the runtime's own conversions are raised at once.
// str -> its text, None -> ""; else EInvalidArgument "Invalid value for str argument".
std::string StringFromPy(PPyObject obj);
TStringArray StringArrayFromPy(PPyObject obj);
// As StringArrayFromPy; a dict gives its keys in order.
TStringArray Utf8ArrayFromPy(PPyObject obj);
std::vector<int64_t> Int64ArrayFromPy(PPyObject obj);
// Only datetime.datetime itself; microseconds and time zone are ignored.
TDateTime DateTimeFromPy(PPyObject obj);
// A datetime gives its TDateTime as a number; documents and scalars as usual.
Json VariantFromPy(PPyObject obj);
// The runtime's C long conversion; outside the 32-bit range an OverflowError.
int32_t IntegerFromPy(PPyObject obj);
bool BooleanFromPy(PPyObject obj);

// Date parts
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int ms = 0);
struct TDateTimeParts {
  int year, month, day, hour, minute, second, ms;
};
TDateTimeParts DecodeDateTime(TDateTime dt);

// Identifier forms
bool IsOneOfNames(const std::string& name, const TStringArray& names);
// ToSnakeCase and ToCamelCase are core's (core/name_case.h).

}  // namespace zarn
