// The direct writers and the text reader against the routes they replace: the
// document converters plus DumpJson, and nlohmann's own parse of the same text.
#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "python/uPythonClass.h"

#include "tests/python/python_fixture.h"

namespace zarn {
namespace {

using test::PyEval;
using test::PyExec;

// The module reference is borrowed, so the wrapper takes its own instead of adopting it.
PPythonClass Main() { return WrapBorrowed(Py().PyImport_AddModule("__main__")); }

class PyJsonText : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestEngine();
    // nest(n) wraps an empty list n times, so nest(512) holds 513 lists, one inside the other. cyc
    // and cycd contain themselves; BadStr and Bomb raise while they are being converted.
    PyExec(R"(
import datetime, enum
class AsDict:
    def as_dict(self):
        return {'k': 2, 'n': [1.5, None]}
class AsList:
    def as_dict(self):
        return [1, 'x']
class S(str):
    pass
class F(float):
    pass
class E(enum.IntEnum):
    A = 3
class BadStr:
    def __str__(self):
        raise ValueError('no text')
class Bomb:
    def as_dict(self):
        raise RuntimeError('boom')
cyc = []; cyc.append(cyc)
cycd = {}; cycd['me'] = cycd
def nest(n):
    v = []
    for _ in range(n): v = [v]
    return v
deep600 = nest(600)
deep1200 = nest(1200)
deepd = {'a': nest(1100)}
)");
  }
};

TEST_F(PyJsonText, SameTextAsTheDocumentConverters) {
  const char* exprs[] = {
      "None", "True", "False", "0", "-2**63", "2**63", "2**70", "-2**70", "1.5", "-0.0", "1e300", "5e-324",
      "float('nan')", "float('inf')", "float('-inf')", "12345.5", "0.1", "'plain'", "''",
      "'caf\\u00e9 \\U0001F600 \\u20ac'", "'\"\\\\/\\b\\f\\n\\r\\t\\x00\\x1f\\x7f'", "'\\ud800 lone'",
      "'\\udcff\\udcfe'", "b'ab'", "b'\\xff\\xfe'", "b'caf\\xc3\\xa9'", "(1, 'a')", "[1, [2, (3,)], {}]", "[]", "{}",
      "{'a': 1, 'b': {'c': [True, None]}}", "{1: None}", "{'a': 1, 1: 2, '1': 3}", "{'\\u00e9': 1, '\\udcc3\\udca9': 2}",
      "{S('k'): 1, 'k': 2}", "{(1, 2): 'tuple key'}", "AsDict()", "AsList()", "[AsDict(), {'x': AsDict()}]",
      "S('x')", "F(2.5)", "E.A", "datetime.date(2023, 1, 2)", "BadStr()", "[BadStr(), 1]", "Bomb()",
      "[Bomb(), 2]", "{'b': Bomb()}", "cyc", "cycd", "[cyc, cycd]", "deep1200", "deepd", "nest(512)",
      "{'k%d' % i: [i, str(i)] for i in range(50)}",
  };
  for (const char* e : exprs) {
    PPythonClass v = PyEval(e);
    // Runs both ways of producing the text and compares text and error message. An exception of
    // another type is not caught and fails the test.
    auto expect = [&](auto convert, auto write, const char* route) {
      std::string want, got, wantError, gotError;
      try {
        // Converting and dumping share one try because the direct writer does both at once, so a
        // failure in either step has to match.
        want = DumpJson(convert(v->PyObject()));
      } catch (const EJsonParseError& ex) {
        wantError = ex.what();
      }
      try {
        got = write(v->PyObject());
      } catch (const EJsonParseError& ex) {
        gotError = ex.what();
      }
      EXPECT_EQ(got, want) << route << " " << e;
      EXPECT_EQ(gotError, wantError) << route << " " << e;
      // A pending Python error would leak into the next row, so it is checked after each one.
      EXPECT_EQ(Py().PyErr_Occurred(), nullptr) << e;
    };
    expect([](PPyObject o) { return PyObjectToSuperObject(o); }, PyObjectToJsonText, "super");
    expect([](PPyObject o) { return PyObjectToDocVariant(o); }, PyObjectToDocVariantJsonText, "doc");
  }
  // The rows above just compare two routes and would also pass if neither had a depth limit; this
  // one demands the refusal.
  EXPECT_THROW(PyObjectToJsonText(PyEval("deep600")->PyObject()), EJsonParseError);
  EXPECT_EQ(PyObjectToJsonText(nullptr), "null");
}

// JsonTextToPyObject gives what the document route over nlohmann's own parse gave.
TEST_F(PyJsonText, TextReaderMatchesNlohmannsParse) {
  // The row with a NUL passes its length, 3 + 1 + 4 = 8 bytes, since a C string would end after
  // "[1]". Both readers must stop at that NUL.
  const std::string texts[] = {
      R"(["\"\\\/\b\f\n\r\t", "\u0000\u00e9\ud83d\ude00", "caf)" "\xc3\xa9" R"("])",
      "[0, -0, 9223372036854775807, -9223372036854775808, 18446744073709551615, 18446744073709551616]",
      "[-9223372036854775809, 1e-400, 5e-324, 0.1, -0.0, 1E2, 123456789012345678901234567890]",
      R"({"a": {"b": [[], {}]}, "a": 2, "": null, "k": [true, false]})", "\xef\xbb\xbf{\"bom\": 1}",
      std::string("[1]\0tail", 8), "\"top\"", "  7  ",
  };
  for (const std::string& text : texts) {
    // Without lists the arrays become tuples, as on the SuperObject route; with it they become
    // lists, as on the DocVariant route.
    for (bool lists : {false, true}) {
      Json doc = Json::parse(text);
      if (!doc.is_structured() && lists) continue;  // the document route answers None there
      Main()->SetAttribute("_a", WrapNew(JsonTextToPyObject(text, lists)));
      Main()->SetAttribute("_b", WrapNew(lists ? DocVariantToPyObject(doc, true) : SuperObjectToPyObject(doc)));
      // repr tells 0 from -0.0 and a tuple from a list at any depth, and it shows key order.
      EXPECT_NO_THROW(PyExec("assert repr(_a) == repr(_b), (_a, _b)")) << text;
    }
  }
  // Among these are a lone surrogate written as an escape, an overlong UTF-8 form, a surrogate
  // encoded as UTF-8, a leading zero and a raw tab inside a string.
  const std::string refused[] = {"[\"\\ud800\"]", "[\"\xc0\xaf\"]", "[\"\xed\xa0\x80\"]", "[1e400]", "[01]",
                                 "[1,]", "[1] x", "", "[\"a\tb\"]", std::string(600, '[') + std::string(600, ']')};
  for (const std::string& text : refused) {
    std::string want;
    try {
      // The parser has no objection to the 600 brackets, so want stays empty for that row and just
      // the exception type is checked.
      Json ignored = Json::parse(text);
    } catch (const Json::exception& e) {
      want = e.what();
    }
    try {
      // PyRef releases the object should the reader accept the text after all.
      PyRef r(JsonTextToPyObject(text));
      ADD_FAILURE() << text;
    } catch (const EJsonParseError& e) {
      if (!want.empty()) {
        EXPECT_EQ(e.what(), want) << text;
      }
    }
    EXPECT_EQ(Py().PyErr_Occurred(), nullptr);
  }
}

}  // namespace
}  // namespace zarn
