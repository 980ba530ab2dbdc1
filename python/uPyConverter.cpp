/*
 * Converts single values, dates and flat lists between native types and Python objects. Functions
 * towards Python return a new reference and keep partly built results in PyRef until the final
 * release, so an exception on the way frees them. Functions from Python test the object's type
 * first, throwing EInvalidArgument on a mismatch in most cases, and hand errors of the runtime
 * itself to CheckPyErrorQuiet. Dates pass through EncodeDateTime and DecodeDateTime, which share
 * kEpochDays. JSON values are left to the generic converters of uPythonClass.
 */
#include "python/uPyConverter.h"

#include "core/names_dates.h"

#include <cmath>
#include <limits>

namespace zarn {

namespace {

const TPythonApi& A() { return Py(); }

// Callers use the result without another test, so they rely on CheckPyErrorQuiet not returning
// when the API gave null.
PPyObject Checked(PPyObject o) {
  if (!o) CheckPyErrorQuiet();
  return o;
}


// DaysFromCivil counts from 1970-01-01, so this is -25569; subtracting it turns such a count into
// a TDateTime day.
const int64_t kEpochDays = DaysFromCivil(1899, 12, 30);

// Gives a borrowed reference. If the import throws, the static stays uninitialised and the next
// call tries again.
PPyObject DateTimeType() {
  // Kept for the life of the interpreter.
  static PPyObject type = [] {
    PyRef module(Checked(A().PyImport_ImportModule("datetime")));
    return Checked(A().PyObject_GetAttrString(module.get(), "datetime"));
  }();
  return type;
}

// -1 is also a legal value, so only a pending error tells a failure from a number.
int PartOf(PPyObject obj, const char* name) {
  PyRef v(Checked(A().PyObject_GetAttrString(obj, name)));
  long long i = A().PyLong_AsLongLong(v.get());
  if (i == -1 && A().PyErr_Occurred()) CheckPyErrorQuiet();
  return static_cast<int>(i);
}

}  // namespace

// 1900-01-01 12:00 gives 2.5. 1899-12-29 06:00 has date -1 and time 0.25 and gives -1.25, not
// -0.75.
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int ms) {
  double date = static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
                                    kEpochDays);
  double time = (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + ms) / 86400000.0;
  // Before the epoch the time of day still counts forward from midnight.
  return date >= 0 ? date + time : date - time;
}

TDateTimeParts DecodeDateTime(TDateTime dt) {
  double whole = std::trunc(dt);
  auto ms = static_cast<int64_t>(std::llround(std::fabs(dt - whole) * 86400000.0));
  auto days = static_cast<int64_t>(whole);
  // Rounding can reach a full day, which would decode as hour 24: 2.9999999999 rounds to 86400000
  // ms and becomes day 3 at 00:00.
  if (ms >= 86400000) {
    ms -= 86400000;
    days += dt >= 0 ? 1 : -1;
  }
  TDateTimeParts p{};
  CivilFromDays(days + kEpochDays, p.year, p.month, p.day);
  p.hour = static_cast<int>(ms / 3600000);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.ms = static_cast<int>(ms % 1000);
  return p;
}

PPyObject StringToPy(const std::string& s) { return Checked(PyStrFromUtf8(s)); }

PPyObject IntegerToPy(int32_t i) { return Checked(A().PyLong_FromLongLong(i)); }

PPyObject BooleanToPy(bool b) { return Checked(A().PyBool_FromLong(b ? 1 : 0)); }

// Milliseconds are dropped, as the tuple has no place for them.
PPyObject DateTimeToPy(TDateTime dt) {
  TDateTimeParts p = DecodeDateTime(dt);
  int64_t days = DaysFromCivil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day));
  // Adding 7 keeps the remainder of a negative day count from going below zero: day 0 gives 3
  // (Thursday), day -1 gives (-1 + 10) % 7 = 2 (Wednesday).
  int weekday = static_cast<int>(((days % 7) + 7 + 3) % 7);  // 1970-01-01 was a Thursday
  int yday = static_cast<int>(days - DaysFromCivil(p.year, 1, 1) + 1);
  const int parts[9] = {p.year, p.month, p.day, p.hour, p.minute, p.second, weekday, yday, -1};
  PyRef t(Checked(A().PyTuple_New(9)));
  for (int i = 0; i < 9; ++i) {
    PPyObject v = Checked(A().PyLong_FromLongLong(parts[i]));
    // SetItem takes over the reference to v even when it fails, so v must not be released here.
    if (A().PyTuple_SetItem(t.get(), i, v) < 0) CheckPyErrorQuiet();
  }
  return t.release();
}

PPyObject VariantToPy(const Json& v) { return VariantToPyObject(v, true); }

PPyObject StringArrayToPyList(const TStringArray& items, bool noneIfEmpty) {
  if (items.empty() && noneIfEmpty) {
    // None is counted like other objects, and the caller will release what it gets.
    A().Py_IncRef(A().Py_None);
    return A().Py_None;
  }
  return StringArrayToPyObjectList(items);
}

PPyObject Utf8ArrayToPyList(const TStringArray& items, bool noneIfEmpty) {
  return StringArrayToPyList(items, noneIfEmpty);
}

PPyObject Int64ArrayToPyList(const std::vector<int64_t>& items, bool noneIfEmpty) {
  if (items.empty() && noneIfEmpty) {
    A().Py_IncRef(A().Py_None);
    return A().Py_None;
  }
  PyRef list(Checked(A().PyList_New(0)));
  // One item out of range, such as 2147483648, fails the whole call; the list built so far is
  // freed by its PyRef.
  for (int64_t v : items) {
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
      throw ERangeError("Range check error");
    PyRef item(Checked(A().PyLong_FromLongLong(v)));
    // Append adds its own reference, unlike SetItem, so item still releases ours.
    if (A().PyList_Append(list.get(), item.get()) < 0) CheckPyErrorQuiet();
  }
  return list.release();
}

std::string StringFromPy(PPyObject obj) {
  if (!obj || obj == A().Py_None) return {};
  if (!PyHasTypeFlag(obj, Py_TPFLAGS_UNICODE_SUBCLASS)) throw EInvalidArgument("Invalid value for str argument");
  std::string out;
  if (!PyStrToUtf8(obj, out)) CheckPyErrorQuiet();
  return out;
}

// Null and None give an empty array; a None item inside the list gives an empty string.
TStringArray StringArrayFromPy(PPyObject obj) {
  TStringArray out;
  if (!obj || obj == A().Py_None) return out;
  bool list = PyHasTypeFlag(obj, Py_TPFLAGS_LIST_SUBCLASS);
  if (!list && !PyHasTypeFlag(obj, Py_TPFLAGS_TUPLE_SUBCLASS))
    throw EInvalidArgument("Invalid value for list argument");
  Py_ssize_t n = list ? A().PyList_Size(obj) : A().PyTuple_Size(obj);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::Borrow(list ? A().PyList_GetItem(obj, i) : A().PyTuple_GetItem(obj, i));
    out.push_back(StringFromPy(item.get()));
  }
  return out;
}

// A dict key that is neither str nor None throws, as StringFromPy checks it.
TStringArray Utf8ArrayFromPy(PPyObject obj) {
  if (obj && PyHasTypeFlag(obj, Py_TPFLAGS_DICT_SUBCLASS)) {
    TStringArray out;
    Py_ssize_t pos = 0;
    PPyObject key = nullptr, value = nullptr;
    while (A().PyDict_Next(obj, &pos, &key, &value)) out.push_back(StringFromPy(key));
    return out;
  }
  return StringArrayFromPy(obj);
}

// A tuple is refused here, and items pass through IntegerFromPy, so values beyond 32 bits throw
// despite the 64-bit result type.
std::vector<int64_t> Int64ArrayFromPy(PPyObject obj) {
  std::vector<int64_t> out;
  if (!obj || obj == A().Py_None) return out;
  if (!PyHasTypeFlag(obj, Py_TPFLAGS_LIST_SUBCLASS))
    throw EInvalidArgument("Invalid value for LdapClientEntry argument");
  // The size is read again on each pass because converting an item may run its own Python code,
  // which can shrink the list.
  for (Py_ssize_t i = 0; i < A().PyList_Size(obj); ++i) {
    PyRef item = PyRef::Borrow(A().PyList_GetItem(obj, i));
    out.push_back(IntegerFromPy(item.get()));
  }
  return out;
}

TDateTime DateTimeFromPy(PPyObject obj) {
  // The match is exact: an instance of a datetime subclass is refused.
  if (!obj || !PyIsExactType(obj, DateTimeType())) throw Exception("Value is not a datetime");
  return EncodeDateTime(PartOf(obj, "year"), PartOf(obj, "month"), PartOf(obj, "day"), PartOf(obj, "hour"),
                        PartOf(obj, "minute"), PartOf(obj, "second"));
}

Json VariantFromPy(PPyObject obj) {
  if (!obj) return Json(nullptr);
  // Tested first, since the generic conversion would turn a datetime into its str() text.
  if (PyIsExactType(obj, DateTimeType())) return Json(DateTimeFromPy(obj));
  Json out;
  if (PyScalarToJson(obj, out)) return out;
  return PyObjectToDocVariant(obj);
}

int32_t IntegerFromPy(PPyObject obj) {
  if (!obj) throw EInvalidArgument("Invalid value for int argument");
  long v = A().PyLong_AsLong(obj);
  // -1 alone is a valid result; 3000000000 passes this test and is refused by the range check
  // below.
  if (v == -1 && A().PyErr_Occurred()) CheckPyErrorQuiet();
  // A C long is 64 bits here: refuse what a 32-bit one would not hold.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    throw EPythonError("OverflowError: Python int too large to convert to C long", "OverflowError");
  return static_cast<int32_t>(v);
}

// Follows Python truth, not text: the str "0" is true, an empty list is false.
bool BooleanFromPy(PPyObject obj) {
  if (!obj) return false;
  int r = A().PyObject_IsTrue(obj);
  if (r < 0) CheckPyErrorQuiet();
  return r == 1;
}

// Compares exactly, including case.
bool IsOneOfNames(const std::string& name, const TStringArray& names) {
  for (const std::string& n : names)
    if (n == name) return true;
  return false;
}

}  // namespace zarn
