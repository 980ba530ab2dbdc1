/*
 * Exercises the wrapper around Python objects: reads, writes, calls, iteration and creation of
 * instances, and above all who owns which reference. The fixture defines a class, a dict and a
 * marker object in __main__, and the tests reach them through Main() or PyEval. The leak tests
 * share one table of operations, which runs against the marker's own reference count and, under a
 * debug runtime, against the total of all references. That debug run happens in a child process
 * started from this same test program. The last tests release wrappers on another thread and after
 * the engine has been finalised.
 */
#include "python/uPythonClass.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "python/python_module.h"
#include "python/uPyConverter.h"
#include "tests/python/python_fixture.h"

namespace zarn {
namespace {

using test::PyEval;
using test::PyExec;

// The reference to __main__ is borrowed, so the wrapper must take one of its own and not adopt it.
PPythonClass Main() { return WrapBorrowed(Py().PyImport_AddModule("__main__")); }

// Asserts in Python that the object equals the expression.
void ExpectPy(const PPythonClass& value, const std::string& expr) {
  Main()->SetAttribute("_v", value);
  // Equality alone would let True pass for 1 and 1 for 1.0, so the type of the outer object is
  // compared too.
  EXPECT_NO_THROW(PyExec("assert _v == " + expr + " and type(_v) is type(" + expr + "), repr(_v)")) << expr;
}

// getrefcount also counts the reference held by its own argument, so the number is higher than the
// real one. Callers compare two readings and do not rely on a single value.
int64_t RefCount(const char* expr) { return PyEval("sys.getrefcount(" + std::string(expr) + ")")->AsInteger(); }

class PythonClass : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestEngine();
    // Runs again for each test, so each starts with a new marker and d. The marker is a bare
    // object that nothing else in the runtime shares, so its count moves just with the references
    // these tests handle.
    PyExec(R"(
import sys
class Obj:
    x = 5
    def __init__(self, a=0, b=0):
        self.a, self.b = a, b
    def add(self, a, b=10):
        return a + b
    def boom(self):
        raise ValueError("boom")
    def need(self, a):
        return a
    def same(self):
        return marker
marker = object()
d = {"a": None, "n": 3, "t": True, "big": 2**32 + 5, "f": 1.5, "s": "x", "b": b"\xff", "l": [1]}
)");
  }
};

TEST_F(PythonClass, CreateRefusesNull) {
  try {
    TPythonClass::Create(nullptr, true);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid PPyObject: not assigned");
  }
}

TEST_F(PythonClass, DictAwareReads) {
  PPythonClass d = Main()->GetAttribute("d");
  EXPECT_TRUE(d->IsDict());
  // On a dict, None and a missing key both read as empty text.
  EXPECT_EQ(d->GetAttributeAsString("a"), "");
  EXPECT_EQ(d->GetAttributeAsString("missing"), "");
  EXPECT_TRUE(d->GetAttribute("missing")->IsNone());
  // Typed reads do not convert freely: the int 3 read as a float gives 0, and the text "x" read as
  // an integer gives 0. True does count as the integer 1.
  EXPECT_EQ(d->GetAttributeAsFloat("n"), 0);
  EXPECT_EQ(d->GetAttributeAsFloat("f"), 1.5);
  EXPECT_EQ(d->GetAttributeAsInteger("t"), 1);
  // The low 32 bits are kept: 2**32 + 5 gives 5.
  EXPECT_EQ(d->GetAttributeAsInteger("big"), 5);
  EXPECT_EQ(d->GetAttributeAsInteger("s"), 0);
  EXPECT_EQ(d->GetAttributeAsString("b"), "\xff");
  EXPECT_EQ(d->GetAttributeAsString("n"), "3");
  EXPECT_FALSE(d->GetAttributeAsBoolean("missing"));
  EXPECT_TRUE(d->GetAttributeAsBoolean("t"));
  EXPECT_EQ(d->GetAttributeAsSuperObject("l").dump(), "[1]");
  EXPECT_TRUE(d->GetAttributeAsVariant("missing").is_null());
  EXPECT_TRUE(d->HasKey("a"));
  EXPECT_FALSE(d->HasKey("x"));
  EXPECT_EQ(Py().PyErr_Occurred(), nullptr);

  PPythonClass obj = PyEval("Obj()");
  // x lives on the class, and ordinary attribute lookup finds it. HasKey still says no because the
  // object is not a dict.
  EXPECT_EQ(obj->GetAttributeAsInteger("x"), 5);
  EXPECT_TRUE(obj->HasAttribute("add"));
  EXPECT_FALSE(obj->HasKey("x"));
  try {
    // Unlike a missing dict key, which reads as None, a missing attribute on another object
    // raises.
    obj->GetAttribute("nope");
    FAIL();
  } catch (const EPythonError& e) {
    EXPECT_EQ(e.PythonClassName(), "AttributeError");
  }
  EXPECT_EQ(Py().PyErr_Occurred(), nullptr);
}

TEST_F(PythonClass, Writes) {
  PPythonClass d = PyEval("{}");
  d->SetAttribute("s", "text");  // a literal is a str, never True
  d->SetAttribute("i", int32_t{-3});
  d->SetAttribute("f", 2.5);
  d->SetAttribute("b", false);
  // An empty wrapper is written as None.
  d->SetAttribute("o", PPythonClass());
  // A bare number on the variant route ends up as None. The same document below becomes a list
  // through the variant route and a tuple through the SuperObject route.
  d->SetAttributeVariant("v", Json(7));
  d->SetAttributeVariant("doc", Json::parse(R"({"x":[1,"a"]})"));
  Json js = Json::parse(R"({"x":[1,"a"]})");
  d->SetAttributeSuperObject("js", &js);
  d->SetAttributeSuperObject("none", nullptr);
  ExpectPy(d, R"({"s": "text", "i": -3, "f": 2.5, "b": False, "o": None, "v": None, "doc": {"x": [1, "a"]},
                  "js": {"x": (1, "a")}, "none": None})");

  PPythonClass obj = PyEval("Obj()");
  // On an object that is not a dict the same call sets a real attribute.
  obj->SetAttribute("a", "z");
  EXPECT_EQ(obj->GetAttributeAsString("a"), "z");

  Json arr = Json::parse("[1]");
  try {
    // Updating needs name and value pairs, so an array is refused. A null document, further down,
    // changes nothing.
    d->UpdateFromSuperObject(&arr);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid SuperObject datatype for TPythonClass.UpdateFromSuperObject");
  }
  PPythonClass e = PyEval("{}");
  Json upd = Json::parse(R"({"a":1,"b":"x"})");
  e->UpdateFromSuperObject(&upd);
  e->UpdateFromSuperObject(nullptr);
  ExpectPy(e, R"({"a": 1, "b": "x"})");
}

TEST_F(PythonClass, ValuesAndItems) {
  PPythonClass t = PyEval("('a', 1, None)");
  EXPECT_EQ(t->AsStringArray(), (TStringArray{"a", "1", ""}));
  EXPECT_EQ(t->Length(), 3);
  EXPECT_TRUE(t->IsTuple());
  EXPECT_EQ(t->GetItem(0)->AsString(), "a");
  // An index past the end gives None instead of raising, and -1 does not count from the end as it
  // would in Python. An object without items answers None as well.
  EXPECT_TRUE(t->GetItem(3)->IsNone());
  EXPECT_TRUE(t->GetItem(-1)->IsNone());
  EXPECT_TRUE(PyEval("5")->GetItem(0)->IsNone());
  EXPECT_EQ(Py().PyErr_Occurred(), nullptr);
  // -1 means the object has no length; the TypeError behind it must already be cleared, as the
  // next line checks.
  EXPECT_EQ(PyEval("5")->Length(), -1);
  EXPECT_EQ(Py().PyErr_Occurred(), nullptr);
  EXPECT_THROW(PyEval("5")->AsStringArray(), EPythonError);

  // Truncated to 32 bits like the attribute read, but text raises here where GetAttributeAsInteger
  // gives 0.
  EXPECT_EQ(PyEval("2**32 + 7")->AsInteger(), 7);
  EXPECT_THROW(PyEval("'x'")->AsInteger(), EPythonError);
  EXPECT_THROW(PyEval("'x'")->AsFloat(), EPythonError);
  EXPECT_EQ(Py().PyErr_Occurred(), nullptr);
  EXPECT_EQ(PyEval("1.25")->AsFloat(), 1.25);
  EXPECT_TRUE(PyEval("[0]")->AsBoolean());
  EXPECT_EQ(PyEval("'\\u00e9'")->AsUnicodeString(), u"\u00e9");
  EXPECT_EQ(PyEval("b'ab'")->AsString(), "ab");
  EXPECT_EQ(PyEval("None")->AsString(), "");
  EXPECT_EQ(PyEval("[1, 'a']")->Str(), "[1, 'a']");
  EXPECT_EQ(PyEval("(1, 'a')")->AsSuperObject()->dump(), R"([1,"a"])");
  EXPECT_EQ(PyEval("(1, 'a')")->AsVariant().dump(), R"([1,"a"])");
  // bool is a subclass of int. The last case passes 5, which is not a type, so Python raises.
  EXPECT_TRUE(PyEval("True")->IsInstanceOf(PyEval("int")));
  EXPECT_FALSE(PyEval("1")->IsInstanceOf(PyEval("str")));
  EXPECT_THROW(PyEval("1")->IsInstanceOf(PyEval("5")), EPythonError);
  EXPECT_EQ(Py().PyErr_Occurred(), nullptr);
}

TEST_F(PythonClass, Iteration) {
  // The wrapper from PyEval is gone at the end of this statement, so the iteration must keep the
  // list alive by itself. MoveNext has to be called before the first Current.
  TPythonClassEnumerator e = PyEval("[1, 'b']")->GetEnumerator();
  TStringArray seen;
  while (e.MoveNext()) seen.push_back(e.Current()->Str());
  EXPECT_EQ(seen, (TStringArray{"1", "b"}));
  try {
    PyEval("5")->GetEnumerator();
    FAIL();
  } catch (const Exception& ex) {
    EXPECT_STREQ(ex.what(), "Object <class 'int'> is not iterable");
  }
}

TEST_F(PythonClass, Calls) {
  PPythonClass obj = PyEval("Obj()");
  EXPECT_EQ(obj->Call("add", {1, 2})->AsInteger(), 3);
  // The second list alternates names and values: a is 1 and b is 5, so the sum is 6.
  EXPECT_EQ(obj->CallWithKeywords("add", {1}, {"b", 5})->AsInteger(), 6);
  EXPECT_EQ(obj->CallAsVariant("add", {"a", "b"}, {}).dump(), R"("ab")");
  Json args = Json::parse("[1, 2]");
  EXPECT_EQ(obj->CallWithSuperObjects("add", &args, nullptr)->AsInteger(), 3);
  Json kw = Json::parse(R"({"a": 4})");
  // The JSON object supplies keywords: a is 4 and b keeps its default 10, giving 14.
  EXPECT_EQ(obj->CallWithSuperObjects("add", nullptr, &kw)->AsInteger(), 14);
  // Positional arguments have to come as an array, so an object in that place throws.
  EXPECT_THROW(obj->CallWithSuperObjects("add", &kw, nullptr), Exception);
  try {
    obj->CallMethod("need");
    FAIL();
  } catch (const EPythonError& e) {
    EXPECT_EQ(e.PythonClassName(), "TypeError");
  }
  try {
    // A missing method is reported by the wrapper's own message, which names the type, and not as
    // a Python AttributeError.
    PyEval("{}")->CallMethod("x");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Pyobject <class 'dict'> has no x callable");
  }
  try {
    obj->CallMethod("boom");
    FAIL();
  } catch (const EPythonError& e) {
    EXPECT_STREQ(e.what(), "ValueError: boom");
  }
  EXPECT_EQ(Py().PyErr_Occurred(), nullptr);
}

TEST_F(PythonClass, CreateInstanceImportsTheModuleOfADottedName) {
  // The part before the last dot is a module that has to be imported first. A name without a dot,
  // as in the next call, is found among the definitions the fixture made.
  PPythonClass c = TPythonClass::CreateInstance("collections.OrderedDict", {}, {"k", 1});
  ExpectPy(c, "__import__('collections').OrderedDict(k=1)");
  EXPECT_EQ(NewPythonObject("Obj", {1, 2})->GetAttributeAsInteger("b"), 2);
  EXPECT_THROW(NewPythonObject("nosuchname", {}), EPythonError);
  EXPECT_THROW(NewPythonObject("nosuchmod_zz.X", {}), EPythonError);
}

TEST_F(PythonClass, SetPyObjectOnAnUnownedWrapper) {
  // PySys_GetObject returns a borrowed reference that belongs to the runtime.
  PPyObject path = Py().PySys_GetObject("path");
  int64_t before = RefCount("sys.path");
  {
    PPythonClass w = TPythonClass::Create(path, false);
    EXPECT_GT(w->Length(), 0);
    // The wrapper was created without ownership, so replacing its object must not release
    // sys.path. Its count has to be the same here and again after the wrapper is destroyed.
    w->SetPyObject(PyEval("marker")->PyObject());
    EXPECT_EQ(RefCount("sys.path"), before);
  }
  EXPECT_EQ(RefCount("sys.path"), before);
  // Uses the list once more to show that it is still alive.
  EXPECT_NO_THROW(PyExec("sys.path.append('/nonexistent'); sys.path.pop()"));
}

// Tracebacks of the raising rows go nowhere (a StringIO would keep every chunk).
constexpr const char* kMuteStderr = R"(
class _Sink:
    def write(self, s): pass
    def flush(self): pass
_saved_err = sys.stderr
sys.stderr = _Sink()
)";

// One operation that must leave all reference counts as it found them, however often it runs.
struct LeakRow {
  const char* name;
  std::function<void()> run;
};

// Rows that take and drop references: every returned wrapper kind, the error paths,
// SetPyObject on an unowned sys.path wrapper and a drop on another thread.
std::vector<LeakRow> LeakRows() {
  PyExec("holder = {'m': marker}; seq = [marker]; tup = (marker,)");
  PPythonClass main = Main();
  PPythonClass obj = PyEval("Obj()");
  PPythonClass holder = main->GetAttribute("holder"), seq = main->GetAttribute("seq");
  // A raw pointer that outlives its temporary wrapper; it stays valid because __main__ keeps the
  // marker. Wrappers captured by the rows hold a constant number of references, so they do not
  // disturb the counts.
  PPyObject marker = main->GetAttribute("marker")->PyObject();
  // The rows hold const copies, and operator[] on a const document requires the key to exist. "a"
  // does.
  Json doc = Json::parse(R"({"a":[1,"x",{"b":null}],"c":2.5})");
  return {
      {"wrap borrowed", [=] { WrapBorrowed(marker); }},
      {"GetAttribute", [=] { main->GetAttribute("marker"); }},
      {"dict GetAttribute", [=] { holder->GetAttribute("m"); }},
      {"dict GetAttribute missing", [=] { holder->GetAttribute("nope"); }},
      {"GetItem", [=] { seq->GetItem(0); }},
      {"GetItem out of range", [=] { seq->GetItem(5); }},
      {"CallMethod", [=] { obj->CallMethod("same"); }},
      {"CallRaw raising", [=] {
         try {
           // boom takes nothing besides self, so the extra argument raises a TypeError before its
           // body runs. The argument tuple holding the marker must be released all the same.
           PyRef r(obj->CallRaw("boom", {TPyArg::Object(marker)}, {}));
         } catch (const EPythonError&) {
         }
       }},
      {"missing method", [=] {
         try {
           obj->CallMethod("nope");
         } catch (const Exception&) {
         }
       }},
      {"Call with object", [=] { obj->Call("need", {TPyArg::Object(marker)}); }},
      {"keywords", [=] { obj->CallWithKeywords("add", {TPyArg::Document(doc["a"])}, {"b", TPyArg::Document(doc["a"])}); }},
      {"SetAttribute wrapper", [=] { holder->SetAttribute("m", WrapBorrowed(marker)); }},
      {"enumerate", [=] {
         auto e = seq->GetEnumerator();
         while (e.MoveNext()) {
         }
       }},
      {"SetPyObject", [=] {
         PPythonClass w = WrapBorrowed(marker);
         // Moves from the marker to seq and back, so each replacement has to give up what the
         // wrapper held before.
         w->SetPyObject(seq->PyObject());
         w->SetPyObject(marker);
       }},
      {"SetPyObject on unowned sys.path", [=] {
         PPythonClass w = TPythonClass::Create(Py().PySys_GetObject("path"), false);
         w->SetPyObject(marker);
       }},
      {"converters", [=] {
         // The converters to Python return new references, and PyRef releases each at the end of
         // the row.
         PyRef p(SuperObjectToPyObject(doc));
         PyObjectToSuperObject(p.get());
         PyRef d(DocVariantToPyObject(doc, true));
         PyObjectToDocVariant(d.get());
         PyRef t(VarRecsToPyTuple({1, "a", TPyArg::Object(marker), WrapBorrowed(marker)}));
         PyRef k(VarRecsToPyDict({"a", TPyArg::Object(marker)}));
       }},
      {"drop on a thread without the GIL", [=] {
         PPythonClass w = WrapBorrowed(marker);
         // Gives up the interpreter lock after the wrapper is made, since making it needs the
         // lock. The join stays inside this scope: waiting with the lock held would block the
         // other thread, which needs it to drop the reference.
         TPyAllowThreads unlocked;
         std::thread([w = std::move(w)]() mutable { w.reset(); }).join();
       }},
  };
}

// Each row runs many times; the marker's reference count must not move.
TEST_F(PythonClass, NoReferenceLeakOverManyCycles) {
  // Keep the runtime's error output of the raising rows off the test log.
  PyExec(kMuteStderr);
  // The fixture's engine is shared by the rows, so one row's leak would also shift later readings;
  // hence the new baseline per row.
  for (const auto& r : LeakRows()) {
    r.run();  // warm caches
    int64_t before = RefCount("marker");
    for (int i = 0; i < 2000; ++i) r.run();
    EXPECT_EQ(RefCount("marker"), before) << r.name;
  }
  // The runtime outlives this test, so the real stderr has to be put back.
  PyExec("sys.stderr = _saved_err");
  EXPECT_NO_THROW(PyExec("sys.path.append('/nonexistent'); sys.path.pop()"));
}

// Under the debug runtime every reference counts: the total must not grow with the
// number of runs, and an over-release must abort.
class DebugRuntime : public PythonClass {
 protected:
  void SetUp() override {
    // The base must run first because it imports sys into __main__, where the next line looks for
    // gettotalrefcount. Just a debug build of Python has that function.
    PythonClass::SetUp();
    if (!Main()->GetAttribute("sys")->HasAttribute("gettotalrefcount"))
      GTEST_SKIP() << "needs the debug runtime (run through PythonClass.DebugRuntimeRows)";
  }
};

TEST_F(DebugRuntime, TotalReferenceCountStaysFlat) {
  PyExec(kMuteStderr);
  for (const auto& r : LeakRows()) {
    // Fills caches first, so that one-time allocations do not count as growth.
    for (int i = 0; i < 10; ++i) r.run();
    int64_t t0 = PyEval("sys.gettotalrefcount()")->AsInteger();
    for (int i = 0; i < 1000; ++i) r.run();
    int64_t t1 = PyEval("sys.gettotalrefcount()")->AsInteger();
    // Twice as many runs as before, so a leak cannot cancel out: one reference per run gives 1000
    // and then 2000, a difference of 1000 against the limit of 50.
    for (int i = 0; i < 2000; ++i) r.run();
    int64_t t2 = PyEval("sys.gettotalrefcount()")->AsInteger();
    EXPECT_LT(std::llabs((t2 - t1) - (t1 - t0)), 50) << r.name << " " << t0 << " " << t1 << " " << t2;
    EXPECT_LT(std::llabs(t1 - t0), 50) << r.name;
  }
  PyExec("sys.stderr = _saved_err");
}

TEST_F(DebugRuntime, OverReleaseAborts) {
  // The statement runs in a child process, so the abort spares this one. The string starts with a
  // single reference: the first release frees it and the second takes the count below zero.
  EXPECT_DEATH(
      {
        PPyObject o = PyStrFromUtf8("a string of its own, not cached");
        Py().Py_DecRef(o);
        Py().Py_DecRef(o);
      },
      "_Py_NegativeRefcount");
}

TEST_F(PythonClass, DebugRuntimeRows) {
  if (!std::filesystem::exists(test::kSystemPythonDebugLib)) GTEST_SKIP() << "libpython3.11-dbg not installed";
  char self[4096];
  // readlink does not terminate the text, so one byte is kept back for the zero written below.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"},
                                         {"ZARN_TEST_PYTHONLIBNAME", "libpython3.11d.so.1.0"}};
  // Passes these on by hand because the child's environment is built from scratch here.
  for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TMPDIR"})
    if (const char* v = std::getenv(k)) env[k] = v;
  // The filter matches just the DebugRuntime tests, not this one, so the child does not start
  // another child.
  test::ProcessResult r = test::RunProgram({self, "--gtest_filter=DebugRuntime.*"}, env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The number has to follow when a DebugRuntime test is added or removed. Skipped tests also end
  // with status 0, which is why the output is searched for them.
  EXPECT_NE(r.out.find("[  PASSED  ] 2 tests"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << r.out;
}

TEST_F(PythonClass, HundredThousandWrapReleaseCycles) {
  int64_t before = RefCount("marker");
  int64_t blocks = PyEval("sys.getallocatedblocks()")->AsInteger();
  PPyObject marker = Main()->GetAttribute("marker")->PyObject();
  for (int i = 0; i < 100000; ++i) {
    PPythonClass w = WrapBorrowed(marker);
    // A new string whose sole reference the wrapper adopts; leaking it would add at least one
    // block per round, far beyond the 100 allowed below.
    PPythonClass s = WrapNew(PyStrFromUtf8(std::to_string(i)));
  }
  EXPECT_EQ(RefCount("marker"), before);
  EXPECT_LT(PyEval("sys.getallocatedblocks()")->AsInteger() - blocks, 100);
}

TEST_F(PythonClass, ReleaseOnAnotherThreadTakesTheLock) {
  PyExec("import threading");
  int64_t before = RefCount("marker");
  PPythonClass w = WrapBorrowed(Main()->GetAttribute("marker")->PyObject());
  // The wrapper holds exactly one reference of its own.
  EXPECT_EQ(RefCount("marker"), before + 1);
  {
    TPyAllowThreads unlocked;
    // Moving w in makes the thread the last owner, so the release happens there and has to take
    // the lock first.
    std::thread t([w = std::move(w)]() mutable { w.reset(); });
    t.join();
  }
  EXPECT_EQ(RefCount("marker"), before);
}

TEST_F(PythonClass, ReleaseAfterFinalisationOnlyForgets) {
  // Finalising happens in a child process, which leaves the engine usable for other tests. The
  // child reaches exit code 0 just if dropping the wrapper afterwards does not crash.
  EXPECT_EXIT(
      {
        PPythonClass w = PyEval("[1, 2]");
        test::TestEngine().Finalize();
        w.reset();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zarn
