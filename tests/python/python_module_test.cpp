/*
 * Exercises the conversions between native values and Python objects, and the turning of native
 * exceptions into Python ones, from the script's side. RegisterTestModule publishes small native
 * functions as the module zarntest, and TestEngine calls it once, right after the interpreter
 * starts. The tests then run Python scripts whose assert statements do the checking. A failed
 * assert leaves PyExec as a C++ exception, which EXPECT_NO_THROW reports. All tests share one
 * interpreter, so modules stay registered from one test to the next.
 */
#include "python/python_module.h"

#include <gtest/gtest.h>

#include "python/uPyConverter.h"
#include "tests/python/python_fixture.h"

namespace zarn {

namespace test {

namespace {
// The single argument of a call, borrowed.
PPyObject Arg0(PPyObject args) {
  PPyObject o = nullptr;
  // The null entry ends the list, as Python's argument parser requires.
  static const char* const kw[] = {"value", nullptr};
  // Keywords are not passed on, so functions built on Arg0 take their value by position.
  PyParseArgs(args, nullptr, "O", kw, &o);
  return o;
}
}  // namespace

void RegisterTestModule() {
  // Static, because scripts call into the module long after this function has returned.
  static TPythonModule module("zarntest");
  // Adapts a function of arguments and keywords to the three-parameter form by dropping the first
  // parameter. fn is captured by value since the wrapper outlives this call. With no policy given,
  // the default one puts "Exception occured: " before the message.
  auto add = [](const char* name, auto fn, TPyErrorPolicy policy = {}) {
    module.AddFunction(name, [fn](PPyObject, PPyObject args, PPyObject kw) { return fn(args, kw); },
                       std::move(policy));
  };
  // This and the next two functions throw the same error and differ only in policy: "x" arrives as
  // "Exception occured: x", as "x", or behind the given prefix.
  add("raise_zarn", [](PPyObject a, PPyObject) -> PPyObject { throw EZarnException(StringFromPy(Arg0(a))); });
  add("raise_plain", [](PPyObject a, PPyObject) -> PPyObject { throw EZarnException(StringFromPy(Arg0(a))); },
      TPyErrorPolicy::MessageOnly());
  add("raise_prefixed", [](PPyObject a, PPyObject) -> PPyObject { throw EZarnException(StringFromPy(Arg0(a))); },
      TPyErrorPolicy::WithPrefix("Error loading json data: "));
  // An int is no exception class and carries no message, so the script sees the text "Unknown
  // native exception".
  add("raise_unknown", [](PPyObject, PPyObject) -> PPyObject { throw 42; });
  add("parse_s", [](PPyObject a, PPyObject kw) {
    const char* s = nullptr;
    static const char* const names[] = {"text", nullptr};
    // Passing kw lets the script write text="kw". A bad argument does not come back here: it
    // reaches the script as a TypeError, so s needs no check.
    PyParseArgs(a, kw, "s", names, &s);
    return StringToPy(s);
  });
  // Native work without the GIL, then a failure converted with it taken back.
  add("raise_without_gil", [](PPyObject, PPyObject) -> PPyObject {
    TPyAllowThreads unlocked;
    throw EZarnException("late");
  });
  add("samples", [](PPyObject, PPyObject) {
    PyRef d(Py().PyDict_New());
    // Takes over a new reference. PyDict_SetItemString adds its own instead of stealing this one,
    // so the PyRef has to drop it or the value would leak.
    auto put = [&](const char* k, PPyObject v) {
      PyRef value(v);
      Py().PyDict_SetItemString(d.get(), k, value.get());
    };
    put("str", StringToPy("\xc3\xa9t\xc3\xa9"));
    put("int", IntegerToPy(-7));
    put("bool", BooleanToPy(true));
    // The script gets nine numbers laid out like time.struct_time: weekday 3 is Thursday counted
    // from Monday as 0, day 54 of the year is 31 + 23, and -1 leaves daylight saving unknown.
    put("date", DateTimeToPy(EncodeDateTime(2023, 2, 23, 10, 20, 30)));
    put("variant", VariantToPy(Json::parse(R"({"x":[1,"a",null,2.5,true]})")));
    put("strings", StringArrayToPyList({"a", "b"}));
    // The second argument turns an empty list into None.
    put("no_strings", StringArrayToPyList({}, true));
    put("ints", Int64ArrayToPyList({1, -2}));
    // Arrays become tuples on this route, while VariantToPy above makes lists of them.
    put("json", SuperObjectToPyObject(Json::parse(R"([1,2.5,"x",null])")));
    // The items alternate between key and value.
    put("kv", KeyValuesToPyDict({"a", 1, "b", "x"}));
    put("args", VarRecsToPyTuple({true, 3, 1.5, "s", nullptr, TPyArg::Document(Json::parse("[1]"))}));
    // Hands the dictionary's reference to the caller; without release, d would drop it on return.
    return d.release();
  });
  // The round trip is not exact: lists come back as tuples, and the integer key 2 becomes "2".
  add("echo_json", [](PPyObject a, PPyObject) { return SuperObjectToPyObject(PyObjectToSuperObject(Arg0(a))); });
  // Here tuples come back as lists, the reverse of echo_json.
  add("echo_doc", [](PPyObject a, PPyObject) { return DocVariantToPyObject(PyObjectToDocVariant(Arg0(a)), true); });
  // A value such as 2**40 is refused with an OverflowError in the message instead of being cut
  // down.
  add("int_from", [](PPyObject a, PPyObject) { return IntegerToPy(IntegerFromPy(Arg0(a))); });
  add("str_from", [](PPyObject a, PPyObject) { return StringToPy(StringFromPy(Arg0(a))); });
  // None inside the list becomes an empty string, but a plain string is not accepted as a list.
  add("strs_from", [](PPyObject a, PPyObject) { return StringArrayToPyList(StringArrayFromPy(Arg0(a))); });
  // A dictionary yields its keys.
  add("utf8s_from", [](PPyObject a, PPyObject) { return Utf8ArrayToPyList(Utf8ArrayFromPy(Arg0(a))); });
  // None gives an empty list, whereas a tuple is refused.
  add("ints_from", [](PPyObject a, PPyObject) { return Int64ArrayToPyList(Int64ArrayFromPy(Arg0(a))); });
  // Microseconds are lost, and a plain date is refused.
  add("datetime_from", [](PPyObject a, PPyObject) { return DateTimeToPy(DateTimeFromPy(Arg0(a))); });
  // Follows Python truthiness: an empty list is False, a non-empty string True.
  add("bool_from", [](PPyObject a, PPyObject) { return BooleanToPy(BooleanFromPy(Arg0(a))); });
  add("variant_from", [](PPyObject a, PPyObject) { return VariantToPy(VariantFromPy(Arg0(a))); });
  module.Initialize();
}

}  // namespace test

namespace {

using test::PyExec;

TEST(NativeModule, ScriptSeesEveryConvertedType) {
  EXPECT_NO_THROW(PyExec(R"(
import zarntest
s = zarntest.samples()
assert s["str"] == "\u00e9t\u00e9"
assert s["int"] == -7 and type(s["int"]) is int
assert s["bool"] is True
assert s["date"] == (2023, 2, 23, 10, 20, 30, 3, 54, -1), s["date"]
assert s["variant"] == {"x": [1, "a", None, 2.5, True]}
assert s["strings"] == ["a", "b"] and s["no_strings"] is None
assert s["ints"] == [1, -2]
assert s["json"] == (1, 2.5, "x", None)
assert s["kv"] == {"a": 1, "b": "x"}
assert s["args"] == (True, 3, 1.5, "s", None, [1])
assert zarntest.echo_json({"a": (1, [True, None]), 2: "x"}) == {"a": (1, (True, None)), "2": "x"}
assert zarntest.echo_doc({"a": (1, [True, None])}) == {"a": [1, [True, None]]}
assert zarntest.strs_from(["a", None]) == ["a", ""]
assert zarntest.utf8s_from({"k1": 1, "k2": 2}) == ["k1", "k2"]
assert zarntest.ints_from([1, -5]) == [1, -5] and zarntest.ints_from(None) == []
import datetime
assert zarntest.datetime_from(datetime.datetime(2023, 2, 23, 10, 20, 30, 999)) == (2023, 2, 23, 10, 20, 30, 3, 54, -1)
assert zarntest.bool_from([]) is False and zarntest.bool_from("x") is True
assert zarntest.variant_from({"a": [1]}) == {"a": [1]}
)"));
}

// The calls of parse_s("ok") between failures show that the interpreter is still usable, with no
// error left pending by the call before. The helper err catches BaseException and hands it back,
// so type and text can both be checked; a call that raises nothing fails the test.
TEST(NativeModule, NativeErrorsFollowTheConvention) {
  EXPECT_NO_THROW(PyExec(R"(
import zarntest
def err(f, *a):
    try:
        f(*a)
    except BaseException as e:
        return e
    raise AssertionError("no error")
e = err(zarntest.raise_zarn, "x")
assert type(e) is Exception and str(e) == "Exception occured: x", repr(e)
e = err(zarntest.raise_plain, "x")
assert type(e) is Exception and str(e) == "x", repr(e)
e = err(zarntest.raise_prefixed, "bad")
assert str(e) == "Error loading json data: bad", repr(e)
assert zarntest.parse_s("ok") == "ok"
e = err(zarntest.raise_unknown)
assert type(e) is Exception and str(e) == "Exception occured: Unknown native exception", repr(e)
assert zarntest.parse_s("ok") == "ok"
e = err(zarntest.parse_s, 1)
assert type(e) is TypeError, repr(e)
assert zarntest.parse_s(text="kw") == "kw"
e = err(zarntest.parse_s)
assert type(e) is TypeError, repr(e)
e = err(zarntest.raise_without_gil)
assert str(e) == "Exception occured: late", repr(e)
assert zarntest.parse_s("ok") == "ok"
e = err(zarntest.str_from, 5)
assert str(e) == "Exception occured: Invalid value for str argument", repr(e)
e = err(zarntest.strs_from, "abc")
assert str(e) == "Exception occured: Invalid value for list argument", repr(e)
e = err(zarntest.ints_from, (1,))
assert str(e) == "Exception occured: Invalid value for LdapClientEntry argument", repr(e)
import datetime
e = err(zarntest.datetime_from, datetime.date(2023, 1, 1))
assert str(e) == "Exception occured: Value is not a datetime", repr(e)
e = err(zarntest.int_from, 2**40)
assert "OverflowError" in str(e), repr(e)
e = err(zarntest.int_from, "x")
assert "TypeError" in str(e), repr(e)
assert zarntest.int_from(-12) == -12
)"));
}

TEST(NativeModule, FunctionsAddedAfterInitialisation) {
  // The interpreter has to be running before a module can be initialised.
  test::TestEngine();
  static TPythonModule late("zarntest_late");
  late.Initialize();
  late.AddFunction("answer", [](PPyObject, PPyObject, PPyObject) { return IntegerToPy(42); });
  EXPECT_NO_THROW(PyExec("import zarntest_late\nassert zarntest_late.answer() == 42"));
}

}  // namespace
}  // namespace zarn

// LeakSanitizer looks this hook up by name, hence the C linkage. It ignores leaks whose stack
// passes through libpython3, and the hook below keeps the matched suppressions out of the output.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
