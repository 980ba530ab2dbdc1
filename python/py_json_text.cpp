// JSON text of the two Python-to-JSON converters, written while the objects are
// walked: the rules of ToSuperObject / ToDocVariant (python/uPythonClass.cpp) in
// their order, so the Python code they run (as_dict(), str()) runs in the same
// order, and a step that raises rewinds the text to the object's str() text.
// Neither the document nor a second copy of the text is held.
#include <algorithm>
#include <string>
#include <vector>

#include "core/json_text_writer.h"
#include "core/json_utils.h"
#include "python/py_kinds.h"
#include "python/uPythonClass.h"

namespace zarn {

namespace {

const TPythonApi& A() { return Py(); }

using namespace py_kinds;

// The runtime's own UTF-8 of a str, without a copy; null (error cleared) when it
// holds lone surrogates, which take the converters' encoding path.
const char* Utf8View(PPyObject s, Py_ssize_t& size) {
  if (!A().PyUnicode_AsUTF8AndSize) return nullptr;
  const char* data = A().PyUnicode_AsUTF8AndSize(s, &size);
  if (!data) A().PyErr_Clear();
  return data;
}

struct PathGuard {
  std::vector<PPyObject>& path;
  PathGuard(std::vector<PPyObject>& p, PPyObject o) : path(p) { path.push_back(o); }
  ~PathGuard() { path.pop_back(); }
};

// kSuper: PyObjectToSuperObject's rules; else PyObjectToDocVariant's.
template <bool kSuper>
class TPyJsonWriter {
 public:
  std::string out;

  // Writes one value; answers the JSON nesting of what it wrote (a scalar is 0).
  size_t Value(PPyObject o) {
    if (!o) {
      out += "null";
      return 0;
    }
    const size_t mark = out.size();
    try {
      size_t depth = Inner(o);
      if (A().PyErr_Occurred()) CheckPyErrorQuiet();
      return depth;
    } catch (const std::exception&) {
      out.resize(mark);
      A().PyErr_Clear();
      Text(PyStrOf(o));
      return 0;
    }
  }

 private:
  void Text(const std::string& s) { AppendJsonString(out, s); }

  void Str(PPyObject s) {
    Py_ssize_t size = 0;
    if (const char* data = Utf8View(s, size))
      AppendJsonString(out, std::string_view(data, static_cast<size_t>(size)));
    else
      Text(PyStrToUtf8Lossy(s));
  }

  void Bytes(PPyObject o) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (A().PyBytes_AsStringAndSize(o, &data, &size) < 0) CheckPyErrorQuiet();
    AppendJsonString(out, std::string_view(data, static_cast<size_t>(size)));
  }

  void Int(PPyObject o) {
    long long v = A().PyLong_AsLongLong(o);
    if (v == -1 && A().PyErr_Occurred()) {
      A().PyErr_Clear();
      Text(PyStrOf(o));
    } else {
      AppendJsonInt(out, v);
    }
  }

  bool Blocked(PPyObject o) const {
    return std::find(path_.begin(), path_.end(), o) != path_.end() ||
           static_cast<int>(path_.size()) >= kPyToJsonMaxDepth;
  }

  size_t Inner(PPyObject o) {
    const TPythonApi& py = A();
    if constexpr (kSuper) {
      // Exact types first (the common case), then the subclass rules in their order.
      if (PyIsExactType(o, py.PyUnicode_Type)) return Str(o), 0;
      if (PyIsExactType(o, py.PyLong_Type)) return Int(o), 0;
      if (PyIsExactType(o, py.PyFloat_Type)) return AppendJsonDouble(out, py.PyFloat_AsDouble(o)), 0;
      if (PyIsExactType(o, py.PyBool_Type)) return out += o == py.Py_True ? "true" : "false", 0;
      if (o == py.Py_None) return out += "null", 0;
      if (PyIsExactType(o, py.PyBytes_Type)) return Bytes(o), 0;
    }
    const bool seq = IsListObj(o) || IsTupleObj(o);
    const bool dict = !seq && IsDictObj(o);
    if constexpr (kSuper) {
      if (!seq && !dict && IsFloatObj(o)) {
        double d = py.PyFloat_AsDouble(o);
        if (d == -1.0 && py.PyErr_Occurred()) CheckPyErrorQuiet();
        return AppendJsonDouble(out, d), 0;
      }
    }
    if ((seq || dict) && Blocked(o)) return Text(PyStrOf(o)), 0;
    if (seq) return Sequence(o);
    if (dict) return Dict(o);
    if constexpr (!kSuper) {
      if (o == py.Py_None) return out += "null", 0;
      if (PyIsExactType(o, py.PyBool_Type)) return out += o == py.Py_True ? "true" : "false", 0;
      if (IsIntObj(o)) return Int(o), 0;
      if (IsFloatObj(o)) return AppendJsonDouble(out, py.PyFloat_AsDouble(o)), 0;
      if (IsStr(o)) return Str(o), 0;
      if (IsBytes(o)) return Bytes(o), 0;
    }
    if (py.PyObject_HasAttrString(o, "as_dict") == 1) {
      PyRef d(PyCallMethodNoArgs(o, "as_dict"));
      if (!d) CheckPyErrorQuiet();
      if (kSuper && IsDictObj(d.get()) && Blocked(d.get())) return Text(PyStrOf(d.get())), 0;
      if (IsDictObj(d.get()) && !Blocked(d.get())) return Dict(d.get());
      return Value(d.get());
    }
    if constexpr (kSuper) {
      if (o == py.Py_None) return out += "null", 0;
    }
    return Text(PyStrOf(o)), 0;
  }

  size_t Sequence(PPyObject o) {
    const TPythonApi& py = A();
    PathGuard g(path_, o);
    out += '[';
    size_t deepest = 0;
    const bool list = IsListObj(o);
    // The size is read each time: converting an item may run code that changes it.
    for (Py_ssize_t i = 0; i < (list ? py.PyList_Size(o) : py.PyTuple_Size(o)); ++i) {
      PyRef item = PyRef::Borrow(list ? py.PyList_GetItem(o, i) : py.PyTuple_GetItem(o, i));
      if (!item) CheckPyErrorQuiet();
      if (i) out += ',';
      deepest = std::max(deepest, Value(item.get()));
      if (kSuper && py.PyErr_Occurred()) CheckPyErrorQuiet();
    }
    out += ']';
    return deepest + 1;
  }

  // Keys that are exact str with UTF-8 of their own are distinct texts: written as
  // they come. Any other key may collide with another one after conversion, which
  // the converters resolve in their document: that rare dict goes through them.
  size_t Dict(PPyObject d) {
    const TPythonApi& py = A();
    Py_ssize_t pos = 0, size = 0;
    PPyObject key = nullptr, value = nullptr;
    while (py.PyDict_Next(d, &pos, &key, &value))
      if (!PyIsExactType(key, py.PyUnicode_Type) || !Utf8View(key, size)) return Tree(d);
    PathGuard g(path_, d);
    out += '{';
    size_t deepest = 0;
    pos = 0;
    bool first = true;
    while (py.PyDict_Next(d, &pos, &key, &value)) {
      if (!first) out += ',';
      first = false;
      Str(key);
      out += ':';
      // Borrowed items: keep them alive while converting (as_dict may run code).
      PyRef v = PyRef::Borrow(value);
      deepest = std::max(deepest, Value(v.get()));
    }
    out += '}';
    return deepest + 1;
  }

  size_t Tree(PPyObject d) {
    Json j = kSuper ? PyObjectToSuperObject(d, path_) : PyObjectToDocVariant(d, path_);
    out += j.dump(-1, ' ', false, Json::error_handler_t::replace);
    return JsonDepth(j);
  }

  std::vector<PPyObject> path_;
};

template <bool kSuper>
std::string WriteJsonText(PPyObject obj) {
  TPyJsonWriter<kSuper> writer;
  if (writer.Value(obj) > static_cast<size_t>(kJsonMaxDepth))
    throw EJsonParseError("JSON value nested deeper than " + std::to_string(kJsonMaxDepth) +
                          " levels cannot be written");
  return std::move(writer.out);
}

}  // namespace

std::string PyObjectToJsonText(PPyObject obj) { return WriteJsonText<true>(obj); }
std::string PyObjectToDocVariantJsonText(PPyObject obj) { return WriteJsonText<false>(obj); }

}  // namespace zarn
