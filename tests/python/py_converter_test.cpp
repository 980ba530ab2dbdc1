/*
 * Drives the converters between Python objects and C++ values in both directions: JSON documents,
 * JSON text, argument lists, string and integer arrays, dates and plain scalars. PyEval supplies
 * Python values for the reading direction, while converter results are stored as names in __main__
 * and compared there by Python code. Converters that return a Python object hand over a new
 * reference, which each test gives to WrapNew or PyRef. Many cases also check that no Python error
 * stays pending after a failure. The closing tests cover the case conversion of names and need no
 * engine.
 */
#include "python/uPyConverter.h"

#include <gtest/gtest.h>

#include "core/json_utils.h"

#include "tests/python/python_fixture.h"

namespace zarn {
namespace {

using test::PyEval;
using test::PyExec;

// PyImport_AddModule returns a borrowed reference; WrapNew here would release a module reference
// that the caller does not own.
PPythonClass Main() { return WrapBorrowed(Py().PyImport_AddModule("__main__")); }

// Takes over the reference in value. The type is compared as well because Python holds 1 == True
// == 1.0; the check covers just the outermost object, so [1] still equals [True].
void ExpectPy(PPyObject value, const std::string& expr) {
  Main()->SetAttribute("_v", WrapNew(value));
  EXPECT_NO_THROW(PyExec("assert _v == " + expr + " and type(_v) is type(" + expr + "), repr(_v)")) << expr;
}

class PyConverter : public ::testing::Test {
 protected:
  // Runs before each test, and the engine has to be up before the first PyExec. The names land in
  // __main__, which is why later expressions can use datetime and AsDict directly.
  void SetUp() override {
    test::TestEngine();
    PyExec(R"(
import datetime
class AsDict:
    def as_dict(self):
        return {'k': 2}
class S(str):
    pass
)");
  }
};

TEST_F(PyConverter, PythonToJson) {
  // 2**70 exceeds 64 bits and becomes a string, while -2**63 just fits and stays a number. In
  // {'a': 1, 1: 2, '1': 3} the integer key turns into "1" and collides with the string key; the
  // later value 3 wins.
  struct Row {
    const char* expr;
    const char* json;
  } rows[] = {
      {"True", "true"},
      {"2**70", R"("1180591620717411303424")"},
      {"-2**63", "-9223372036854775808"},
      {"(1, 'a')", R"([1,"a"])"},
      {"{1: None}", R"({"1":null})"},
      {"{'a': 1, 1: 2, '1': 3}", R"({"a":1,"1":3})"},
      {"AsDict()", R"({"k":2})"},
      {"S('x')", R"("x")"},
      {"1.5", "1.5"},
      {"None", "null"},
      {"b'ab'", R"("ab")"},
      {"datetime.date(2023, 1, 2)", R"("2023-01-02")"},
  };
  // Comparing the dumped text makes key order and the kind of each number count too.
  for (const auto& r : rows) EXPECT_EQ(PyObjectToSuperObject(PyEval(r.expr)->PyObject()).dump(), r.json) << r.expr;
  EXPECT_TRUE(PyObjectToSuperObject(nullptr).is_null());
}

TEST_F(PyConverter, HostileContainersNeverCrash) {
  PyExec("l = []; l.append(l)");
  // The list's own repr is [[...]]. The converter opens the outer list, meets the same list again
  // and puts that text in its place instead of descending forever.
  EXPECT_EQ(PyObjectToSuperObject(PyEval("l")->PyObject()).dump(), R"(["[[...]]"])");
  EXPECT_EQ(PyObjectToDocVariant(PyEval("l")->PyObject()).dump(), R"(["[[...]]"])");
  // x moves one level down per round, so deep ends up nested 100000 levels. The result must be an
  // array, with no recursion error left pending.
  PyExec("deep = []\nx = deep\nfor _ in range(100000):\n    x.append([]); x = x[0]");
  Json j = PyObjectToSuperObject(PyEval("deep")->PyObject());
  EXPECT_TRUE(j.is_array());
  EXPECT_EQ(Py().PyErr_Occurred(), nullptr);

  Json deepJson = Json::array();
  Json* cur = &deepJson;
  // Each array receives one element, so no later push_back reallocates the storage that cur points
  // into.
  for (int i = 0; i < 100000; ++i) {
    cur->push_back(Json::array());
    cur = &(*cur)[0];
  }
  try {
    PyRef r(SuperObjectToPyObject(deepJson));
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "JSON nesting too deep");
  }
  // The document route has to refuse the same nesting; here just the exception type is checked,
  // not the message.
  EXPECT_THROW(PyRef(DocVariantToPyObject(deepJson, true)), Exception);
  EXPECT_EQ(Py().PyErr_Occurred(), nullptr);
}

TEST_F(PyConverter, BytesThatAreNotUtf8ComeBackUnchanged) {
  // These bytes cannot be decoded as UTF-8, so the JSON string carries them raw.
  Json j = PyObjectToSuperObject(PyEval("b'\\xff\\xfe'")->PyObject());
  EXPECT_EQ(j.get<std::string>(), "\xff\xfe");
  PPythonClass back = WrapNew(SuperObjectToPyObject(j));
  Main()->SetAttribute("_v", back);
  // On the way back each undecodable byte becomes the lone surrogate 0xDC00 plus its value: 0xFF
  // gives U+DCFF and 0xFE gives U+DCFE. StringFromPy reverses this.
  EXPECT_NO_THROW(PyExec("assert _v == '\\udcff\\udcfe', repr(_v)"));
  EXPECT_EQ(StringFromPy(back->PyObject()), "\xff\xfe");
}

TEST_F(PyConverter, JsonToPython) {
  // Arrays become tuples on the SuperObject route, at every depth shown here, but lists on the
  // DocVariant and Variant routes. 18446744073709551615 is 2**64 - 1 and must arrive without
  // rounding.
  ExpectPy(SuperObjectToPyObject(Json::parse(R"([1, 2.5, "x", null])")), "(1, 2.5, 'x', None)");
  ExpectPy(SuperObjectToPyObject(Json::parse(R"({"a": [true], "b": {"c": 18446744073709551615}})")),
           "{'a': (True,), 'b': {'c': 18446744073709551615}}");
  ExpectPy(SuperObjectToPyObject(nullptr), "None");
  ExpectPy(DocVariantToPyObject(Json::parse(R"({"a": [1, "t"]})"), true), "{'a': [1, 't']}");
  // A bare scalar is no document, so this route answers None, whereas VariantToPyObject keeps the
  // scalar.
  ExpectPy(DocVariantToPyObject(Json(5), true), "None");
  ExpectPy(VariantToPyObject(Json("s"), true), "'s'");
  ExpectPy(VariantToPy(Json::parse("[1]")), "[1]");
}

// The text reader gives what the document route gives, and refuses what ParseJson refuses.
TEST_F(PyConverter, JsonTextToPythonMatchesTheDocumentRoute) {
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const char* same[] = {
      R"([1, -2, 2.5, 1e300, "x", null, true, false, 18446744073709551615, 99999999999999999999])",
      R"({"a": [{"b": [[], {}]}], "a2": {"a": 1}, "a": 3, "\u00e9\ud83d\ude00": "caf\u00e9"})",
      R"([{"k": 1}, {"k": 2}, {"k": [3, {"k": 4}]}])",
      R"("top")", "7", "null"};
  for (const char* text : same) {
    Main()->SetAttribute("_a", WrapNew(JsonTextToPyObject(text)));
    Main()->SetAttribute("_b", WrapNew(SuperObjectToPyObject(ParseJson(text))));
    // repr is compared besides equality because == overlooks dict order and the difference between
    // 1 and 1.0 inside containers.
    EXPECT_NO_THROW(PyExec("assert _a == _b and repr(_a) == repr(_b), (_a, _b)")) << text;
  }
  // Missing end, missing colon, empty text, a number too large for a double, and 600 levels that
  // are well-formed but too deep.
  for (const std::string& text :
       {std::string("[1,"), std::string("{\"a\" 1}"), std::string(""), std::string("[1e400]"), deep}) {
    EXPECT_THROW(PyRef(JsonTextToPyObject(text)), EJsonParseError) << text.substr(0, 20);
    EXPECT_THROW(ParseJson(text), EJsonParseError) << text.substr(0, 20);
  }
}

TEST_F(PyConverter, ArgumentLists) {
  ExpectPy(VarRecsToPyTuple({1, "a", true, 2.5, nullptr, TPyArg::Document(Json::parse(R"({"x":1})"))}),
           "(1, 'a', True, 2.5, None, {'x': 1})");
  // Names and values alternate in one flat list; a null name turns into the empty string.
  ExpectPy(VarRecsToPyDict({"a", 1, std::string("b"), "x", nullptr, 0}), "{'a': 1, 'b': 'x', '': 0}");
  try {
    PyRef r(VarRecsToPyDict({"a", 1, "b"}));
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "You must provide an even number of arguments");
  }
  try {
    // The count is even, so it is the integer used as a name that gets refused.
    PyRef r(VarRecsToPyDict({5, 1}));
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Argument type not allowed");
  }
  ExpectPy(StringArrayToPyObjectList({"a", "b"}), "['a', 'b']");
  // With true an empty array becomes None, with false an empty list.
  ExpectPy(StringArrayToPyList({}, true), "None");
  ExpectPy(StringArrayToPyList({}, false), "[]");
  ExpectPy(Int64ArrayToPyList({}, true), "None");
  ExpectPy(Int64ArrayToPyList({-1, 1}), "[-1, 1]");
  try {
    // 2**33 fits int64_t but is still out of range for this converter.
    PyRef r(Int64ArrayToPyList({int64_t{1} << 33}));
    FAIL();
  } catch (const ERangeError& e) {
    EXPECT_STREQ(e.what(), "Range check error");
  }
}

TEST_F(PyConverter, PythonArguments) {
  struct Row {
    const char* expr;
    std::string want;
  } errs[] = {
      {"5", "Invalid value for str argument"},
  };
  for (const auto& r : errs) {
    try {
      StringFromPy(PyEval(r.expr)->PyObject());
      FAIL();
    } catch (const EInvalidArgument& e) {
      EXPECT_EQ(e.what(), r.want);
    }
  }
  EXPECT_EQ(StringFromPy(PyEval("None")->PyObject()), "");
  EXPECT_EQ(StringArrayFromPy(PyEval("['a', None]")->PyObject()), (TStringArray{"a", ""}));
  // A str is a sequence in Python, yet it is refused rather than split into 'a', 'b', 'c'.
  EXPECT_THROW(StringArrayFromPy(PyEval("'abc'")->PyObject()), EInvalidArgument);
  // A dict yields its keys in insertion order.
  EXPECT_EQ(Utf8ArrayFromPy(PyEval("{'k': 1, 'j': 2}")->PyObject()), (TStringArray{"k", "j"}));
  EXPECT_EQ(Int64ArrayFromPy(PyEval("None")->PyObject()), std::vector<int64_t>{});
  // Int64ArrayFromPy takes a list or None but refuses a tuple.
  EXPECT_THROW(Int64ArrayFromPy(PyEval("(1,)")->PyObject()), EInvalidArgument);
  EXPECT_EQ(Int64ArrayFromPy(PyEval("[-3, 4]")->PyObject()), (std::vector<int64_t>{-3, 4}));

  try {
    // The value does not fit 32 bits; the Python error is turned into a C++ exception that keeps
    // its class name.
    IntegerFromPy(PyEval("2**40")->PyObject());
    FAIL();
  } catch (const EPythonError& e) {
    EXPECT_EQ(e.PythonClassName(), "OverflowError");
  }
  try {
    IntegerFromPy(PyEval("'x'")->PyObject());
    FAIL();
  } catch (const EPythonError& e) {
    EXPECT_EQ(e.PythonClassName(), "TypeError");
  }
  EXPECT_EQ(Py().PyErr_Occurred(), nullptr);
  EXPECT_EQ(IntegerFromPy(PyEval("-2**31")->PyObject()), INT32_MIN);
  EXPECT_TRUE(BooleanFromPy(PyEval("[1]")->PyObject()));
  // Day 0 is 1899-12-30, so noon on the 31st is one day plus 12/24, which is 1.5.
  EXPECT_TRUE(VariantFromPy(PyEval("datetime.datetime(1899, 12, 31, 12)")->PyObject()) == Json(1.5));
  EXPECT_EQ(VariantFromPy(PyEval("{'a': (1,)}")->PyObject()).dump(), R"({"a":[1]})");
}

TEST_F(PyConverter, DateTimes) {
  // The last three fields are the weekday with Monday as 0, the day of the year and -1 for unknown
  // daylight saving: a Thursday gives 3, and 31 + 23 gives 54.
  ExpectPy(DateTimeToPy(EncodeDateTime(2023, 2, 23, 10, 20, 30)), "(2023, 2, 23, 10, 20, 30, 3, 54, -1)");
  ExpectPy(DateTimeToPy(0), "(1899, 12, 30, 0, 0, 0, 5, 364, -1)");
  ExpectPy(DateTimeToPy(EncodeDateTime(2024, 12, 31, 23, 59, 59)), "(2024, 12, 31, 23, 59, 59, 1, 366, -1)");
  // The half second is dropped, not rounded up.
  EXPECT_DOUBLE_EQ(DateTimeFromPy(PyEval("datetime.datetime(2023, 2, 23, 10, 20, 30, 500000)")->PyObject()),
                   EncodeDateTime(2023, 2, 23, 10, 20, 30));
  struct Row {
    int y, mo, d, h, mi, s;
  } rows[] = {{1899, 12, 30, 0, 0, 0}, {1899, 12, 29, 6, 0, 0}, {1600, 3, 1, 23, 59, 59}, {9999, 12, 31, 12, 0, 1}};
  for (const auto& r : rows) {
    TDateTimeParts p = DecodeDateTime(EncodeDateTime(r.y, r.mo, r.d, r.h, r.mi, r.s));
    EXPECT_EQ((std::vector<int>{p.year, p.month, p.day, p.hour, p.minute, p.second}),
              (std::vector<int>{r.y, r.mo, r.d, r.h, r.mi, r.s}));
  }
  // Before day 0 the time still counts away from zero: the 29th is day -1 and 06:00 adds .25 to
  // the magnitude, giving -1.25 and not -0.75.
  EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 29, 6, 0, 0), -1.25);
  // A plain date is refused like text and None, although the JSON converter accepts dates.
  for (const char* e : {"datetime.date(2023, 1, 1)", "'2023-01-01'", "None"}) {
    try {
      DateTimeFromPy(PyEval(e)->PyObject());
      FAIL() << e;
    } catch (const Exception& ex) {
      EXPECT_STREQ(ex.what(), "Value is not a datetime");
    }
  }
}

TEST_F(PyConverter, BigDictKeepsOrder) {
  PyExec("big = {('k%d' % i): i for i in range(100000)}");
  Json j = PyObjectToSuperObject(PyEval("big")->PyObject());
  // Stops the test here on a wrong size, before begin() is read from what could be an empty
  // document.
  ASSERT_EQ(j.size(), 100000u);
  EXPECT_EQ(j.begin().key(), "k0");
  EXPECT_EQ(j["k99999"].get<int>(), 99999);
}

TEST(Names, SnakeCase) {
  // The last capital of a run opens the next word, so XMLParser splits as XML and Parser, and
  // sAMAccountName as s, AM and Account. Digits form words of their own, and repeated separators
  // collapse into one.
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {
      {"XMLParser", "xml_parser"}, {"userPrincipalName", "user_principal_name"}, {"a1b", "a_1_b"},
      {"sAMAccountName", "s_am_account_name"}, {"a__b", "a_b"}, {"a-b", "a_b"}, {"-abc", "_abc"},
      {"a-bC", "a_bc"}, {"", ""}, {"ABC", "abc"}, {"_x", "_x"},
  };
  for (const auto& r : rows) EXPECT_EQ(ToSnakeCase(r.in), r.want) << r.in;
}

TEST(Names, CamelCase) {
  // first chooses whether the first word gets a capital. Capitals after a word's first letter are
  // lowered, so XML gives Xml.
  struct Row {
    const char* in;
    bool first;
    const char* want;
  } rows[] = {
      {"user_principal_name", true, "UserPrincipalName"}, {"tls_1_2", true, "Tls12"}, {"XML", true, "Xml"},
      {"user_name", false, "userName"}, {"", true, ""}, {"a-b c", true, "ABC"},
  };
  for (const auto& r : rows) EXPECT_EQ(ToCamelCase(r.in, r.first), r.want) << r.in;
  EXPECT_TRUE(IsOneOfNames("b", {"a", "b"}));
  EXPECT_FALSE(IsOneOfNames("B", {"a", "b"}));
}

}  // namespace
}  // namespace zarn
