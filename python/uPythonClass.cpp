#include "python/uPythonClass.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json_utils.h"
#include "core/zarn_errors.h"
#include "python/py_kinds.h"
#include "python/uPyConverter.h"

namespace zarn {

namespace {

// Bounds the nesting in both directions, with different outcomes: Python to JSON writes the str()
// text of a container that lies too deep, JsonToPy and DocToPy throw. JSON text has its own limit,
// kJsonMaxDepth.
constexpr int kMaxDepth = kPyToJsonMaxDepth;

const TPythonApi& A() { return Py(); }

// Drops one reference from any thread; after finalisation began it only forgets.
void ReleaseRef(PPyObject o) noexcept {
  // These tests must come before the GIL calls, which cannot be relied on once the interpreter is
  // shutting down. The reference is then simply leaked.
  if (!o || !PythonApiLoaded() || PythonFinalizing() || !A().Py_IsInitialized()) return;
  if (A().PyGILState_Check()) {
    A().Py_DecRef(o);
    return;
  }
  // Dropping the last reference may run Python code, so the GIL has to be held for the whole
  // DecRef.
  PyGILState_STATE st = A().PyGILState_Ensure();
  A().Py_DecRef(o);
  A().PyGILState_Release(st);
}

// Turns a borrowed reference into one that its receiver must release or hand on.
PPyObject NewRef(PPyObject o) {
  A().Py_IncRef(o);
  return o;
}

PPyObject NoneRef() { return NewRef(A().Py_None); }

// Takes over the new reference it is given; a null is reported before it can be used.
PyRef Checked(PPyObject o) {
  if (!o) CheckPyError();
  return PyRef(o);
}

PyRef StrChecked(std::string_view s) {
  PPyObject o = PyStrFromUtf8(s);
  if (!o) CheckPyErrorQuiet();
  return PyRef(o);
}

using namespace py_kinds;

// The size comes with the pointer, so embedded NUL bytes survive. The bytes are copied as they
// are, with no check that they form UTF-8 text.
std::string BytesText(PPyObject o) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (A().PyBytes_AsStringAndSize(o, &data, &size) < 0) CheckPyErrorQuiet();
  return std::string(data, static_cast<size_t>(size));
}

std::string StrText(PPyObject o) { return PyStrToUtf8Lossy(o); }

// Appends a member: a dict's str keys are unique, so only keys that may collide
// (after a non-str key was seen) need the linear search of the ordered map.
void PutMember(Json& obj, std::string key, Json value, bool search) {
  auto& map = obj.get_ref<Json::object_t&>();
  // Replaces the value of a name already present, so the later of two colliding keys wins.
  if (search) {
    map[key] = std::move(value);
    return;
  }
  using Base = std::vector<std::pair<const std::string, Json>>;
  // The ordered map's own insertion compares the new key with those already stored. Calling
  // emplace_back of the underlying vector skips that and keeps large dicts linear, but a duplicate
  // name would then be stored twice.
  static_cast<Base&>(map).emplace_back(std::move(key), std::move(value));
}

struct PathGuard {
  std::vector<PPyObject>& path;
  PathGuard(std::vector<PPyObject>& p, PPyObject o) : path(p) { path.push_back(o); }
  ~PathGuard() { path.pop_back(); }
};

// Compares by identity. A list that occurs twice side by side is converted twice; only one that
// lies inside itself is found here.
bool OnPath(const std::vector<PPyObject>& path, PPyObject o) {
  return std::find(path.begin(), path.end(), o) != path.end();
}

// Failures of the never-failing converters: the object's str() text.
Json TextFallback(PPyObject o) {
  // Cleared first because PyStrOf runs Python code, which must not start with an error pending.
  A().PyErr_Clear();
  return Json(PyStrOf(o));
}

Json ToSuperObject(PPyObject o, std::vector<PPyObject>& path);

// The caller has already put dict on the path, so a value that refers back to it is recognised.
Json DictToJson(PPyObject dict, std::vector<PPyObject>& path, bool superObject) {
  Json out = Json::object();
  Py_ssize_t pos = 0;
  PPyObject key = nullptr, value = nullptr;
  bool search = false;
  while (A().PyDict_Next(dict, &pos, &key, &value)) {
    bool strKey = IsStr(key);
    // Stays set for the rest of the dict. In {1: "a", "1": "b"} both keys are named "1": the first
    // sets the flag, the second finds the member and leaves {"1": "b"}.
    if (!strKey) search = true;
    std::string name = strKey ? StrText(key) : PyStrOf(key);
    // Borrowed items: keep them alive while converting (as_dict may run code).
    PyRef v = PyRef::Borrow(value);
    Json converted = superObject ? ToSuperObject(v.get(), path) : PyObjectToDocVariant(v.get());
    PutMember(out, std::move(name), std::move(converted), search || !superObject);
  }
  return out;
}

Json ToSuperObjectInner(PPyObject o, std::vector<PPyObject>& path) {
  const TPythonApi& py = A();
  // Exact types first (the common case), then the subclass rules in their order.
  if (PyIsExactType(o, py.PyUnicode_Type)) return Json(StrText(o));
  // Subclasses of int do not match here or in a later numeric test; they end as their as_dict()
  // result or str() text.
  if (PyIsExactType(o, py.PyLong_Type)) {
    long long v = py.PyLong_AsLongLong(o);
    // An int beyond 64 bits is kept as decimal text instead of failing: 2**63 becomes
    // "9223372036854775808".
    if (v == -1 && py.PyErr_Occurred()) {
      py.PyErr_Clear();
      return Json(PyStrOf(o));
    }
    return Json(static_cast<int64_t>(v));
  }
  if (PyIsExactType(o, py.PyFloat_Type)) return Json(py.PyFloat_AsDouble(o));
  if (PyIsExactType(o, py.PyBool_Type)) return Json(o == py.Py_True);
  if (o == py.Py_None) return Json(nullptr);
  if (PyIsExactType(o, py.PyBytes_Type)) return Json(BytesText(o));
  bool seq = IsListObj(o) || IsTupleObj(o);
  bool dict = !seq && IsDictObj(o);
  if (!seq && !dict && IsFloatObj(o)) {
    double d = py.PyFloat_AsDouble(o);
    if (d == -1.0 && py.PyErr_Occurred()) CheckPyErrorQuiet();
    return Json(d);
  }
  // Ends cycles and excessive depth with text. For a list a whose only item is a itself, the outer
  // call opens an array, the inner one finds a on the path, and the result is ["[[...]]"].
  if ((seq || dict) && (OnPath(path, o) || static_cast<int>(path.size()) >= kMaxDepth))
    return Json(PyStrOf(o));
  if (seq) {
    PathGuard g(path, o);
    Json out = Json::array();
    bool list = IsListObj(o);
    // The size is read each time: converting an item may run code that changes it.
    for (Py_ssize_t i = 0; i < (list ? py.PyList_Size(o) : py.PyTuple_Size(o)); ++i) {
      PyRef item = PyRef::Borrow(list ? py.PyList_GetItem(o, i) : py.PyTuple_GetItem(o, i));
      // Covers an index that no longer exists, as converting an earlier item may have changed the
      // list.
      if (!item) CheckPyErrorQuiet();
      out.push_back(ToSuperObject(item.get(), path));
      if (py.PyErr_Occurred()) CheckPyErrorQuiet();
    }
    return out;
  }
  if (dict) {
    PathGuard g(path, o);
    return DictToJson(o, path, true);
  }
  // Reached by objects that are no container or exact basic type, so such objects can supply their
  // own representation.
  if (py.PyObject_HasAttrString(o, "as_dict") == 1) {
    PyRef d(PyCallMethodNoArgs(o, "as_dict"));
    if (!d) CheckPyErrorQuiet();
    if (IsDictObj(d.get())) {
      // The dict goes on the path, not the object. If as_dict() builds a new dict holding the
      // object again, identity never matches and the depth limit is what ends the recursion.
      if (OnPath(path, d.get()) || static_cast<int>(path.size()) >= kMaxDepth) return Json(PyStrOf(d.get()));
      PathGuard g(path, d.get());
      return DictToJson(d.get(), path, true);
    }
    // A result that is not a dict is converted by the same rules as any other value.
    return ToSuperObject(d.get(), path);
  }
  if (o == py.Py_None) return Json(nullptr);
  return Json(PyStrOf(o));
}

// Errors are caught at each level, so one item that fails becomes text while its siblings and the
// containers around it keep their structure.
Json ToSuperObject(PPyObject o, std::vector<PPyObject>& path) {
  if (!o) return Json(nullptr);
  try {
    Json j = ToSuperObjectInner(o, path);
    // A value may come back while a Python error is still pending; it is treated as a failure so
    // that the error does not surface in a later, unrelated call.
    if (A().PyErr_Occurred()) CheckPyErrorQuiet();
    return j;
  } catch (const EPySystemExit&) {
    return TextFallback(o);
  } catch (const std::exception&) {
    return TextFallback(o);
  }
}

// Scalars of the generic conversion, Python to JSON; false when O is no scalar.
bool GenericToJson(PPyObject o, Json& out) {
  const TPythonApi& py = A();
  if (o == py.Py_None) { out = nullptr; return true; }
  // bool derives from int in Python, so it is tested before the integers; otherwise True could
  // come out as 1.
  if (PyIsExactType(o, py.PyBool_Type)) { out = (o == py.Py_True); return true; }
  if (IsIntObj(o)) {
    long long v = py.PyLong_AsLongLong(o);
    // As in ToSuperObjectInner, an int that does not fit 64 bits becomes its decimal text.
    if (v == -1 && py.PyErr_Occurred()) {
      py.PyErr_Clear();
      out = PyStrOf(o);
    } else {
      out = static_cast<int64_t>(v);
    }
    return true;
  }
  if (IsFloatObj(o)) {
    out = py.PyFloat_AsDouble(o);
    return true;
  }
  if (IsStr(o)) { out = StrText(o); return true; }
  if (IsBytes(o)) { out = BytesText(o); return true; }
  return false;
}

Json ToDocVariant(PPyObject o, std::vector<PPyObject>& path);

// Differs from ToSuperObjectInner in its order: containers first, then the scalars of
// GenericToJson, then as_dict(), and str() text last.
Json ToDocVariantInner(PPyObject o, std::vector<PPyObject>& path) {
  const TPythonApi& py = A();
  bool seq = IsListObj(o) || IsTupleObj(o);
  bool dict = !seq && IsDictObj(o);
  // A container met again inside itself, or nested too deep, is written as text and not entered.
  if ((seq || dict) && (OnPath(path, o) || static_cast<int>(path.size()) >= kMaxDepth))
    return Json(PyStrOf(o));
  if (seq) {
    PathGuard g(path, o);
    Json out = Json::array();
    bool list = IsListObj(o);
    for (Py_ssize_t i = 0; i < (list ? py.PyList_Size(o) : py.PyTuple_Size(o)); ++i) {
      PyRef item = PyRef::Borrow(list ? py.PyList_GetItem(o, i) : py.PyTuple_GetItem(o, i));
      if (!item) CheckPyErrorQuiet();
      out.push_back(ToDocVariant(item.get(), path));
    }
    return out;
  }
  // Serves real dicts and as_dict() results alike. It puts the dict on the path itself, so callers
  // must have done the cycle and depth test before.
  auto dictToDoc = [&](PPyObject d) {
    PathGuard g(path, d);
    Json out = Json::object();
    Py_ssize_t pos = 0;
    PPyObject key = nullptr, value = nullptr;
    while (py.PyDict_Next(d, &pos, &key, &value)) {
      std::string name = IsStr(key) ? StrText(key) : PyStrOf(key);
      PyRef v = PyRef::Borrow(value);
      out[name] = ToDocVariant(v.get(), path);  // a repeated name keeps the last value
    }
    return out;
  };
  if (dict) return dictToDoc(o);
  Json scalar;
  if (GenericToJson(o, scalar)) return scalar;
  if (py.PyObject_HasAttrString(o, "as_dict") == 1) {
    PyRef d(PyCallMethodNoArgs(o, "as_dict"));
    if (!d) CheckPyErrorQuiet();
    // When the dict is already open or too deep, the call below repeats the test and returns its
    // text.
    if (IsDictObj(d.get()) && !OnPath(path, d.get()) && static_cast<int>(path.size()) < kMaxDepth)
      return dictToDoc(d.get());
    return ToDocVariant(d.get(), path);
  }
  return Json(PyStrOf(o));
}

// The same catching at each level as ToSuperObject: a failing item costs only its own structure,
// and no Python error is left pending on success.
Json ToDocVariant(PPyObject o, std::vector<PPyObject>& path) {
  if (!o) return Json(nullptr);
  try {
    Json j = ToDocVariantInner(o, path);
    if (A().PyErr_Occurred()) CheckPyErrorQuiet();
    return j;
  } catch (const std::exception&) {
    return TextFallback(o);
  }
}

// Used in the JSON to Python direction, where stopping early would silently lose data and there is
// no text fallback.
[[noreturn]] void TooDeep() { throw Exception("JSON nesting too deep"); }

// Member names repeat across the objects of a document: one str per distinct name
// (bounded), as json.loads does.
struct KeyMemo {
  // Holds one reference for each str. The destructor releases them directly, so a memo must be
  // destroyed while the GIL is held.
  std::unordered_map<std::string, PPyObject> keys;
  ~KeyMemo() {
    for (auto& [k, v] : keys) A().Py_DecRef(v);
  }
  // The result has its own reference and stays valid after the memo is gone.
  PyRef Get(const std::string& k) {
    auto it = keys.find(k);
    if (it != keys.end()) return PyRef::Borrow(it->second);
    PyRef s = StrChecked(k);
    // Past the cap, new names still convert correctly; they just get a fresh str each time. This
    // bounds the memo for documents whose keys hardly repeat.
    if (keys.size() < 4096) keys.emplace(k, NewRef(s.get()));
    return s;
  }
};

// Builds the values of JsonToPy from parser events, with no document in between:
// arrays gather their items and become tuples at their end.
class PySaxBuilder {
 public:
  explicit PySaxBuilder(bool lists) : lists_(lists) {}
  // Array items are raw owned pointers, so a parse that stops halfway must release them here. The
  // loop covers all frames, not just the first depth_, because end_array lowers depth_ before the
  // items have been handed over.
  ~PySaxBuilder() {
    for (auto& f : frames_)
      for (PPyObject o : f.items) A().Py_DecRef(o);
  }

  bool null() { return Put(NoneRef()); }
  bool boolean(bool v) { return Put(Checked(A().PyBool_FromLong(v ? 1 : 0)).release()); }
  bool number_integer(Json::number_integer_t v) { return Put(Checked(A().PyLong_FromLongLong(v)).release()); }
  // The parser reports non-negative integers here and negative ones through number_integer, so
  // values up to 18446744073709551615 stay exact.
  bool number_unsigned(Json::number_unsigned_t v) {
    return Put(Checked(A().PyLong_FromUnsignedLongLong(v)).release());
  }
  bool number_float(Json::number_float_t v, const std::string&) {
    return Put(Checked(A().PyFloat_FromDouble(v)).release());
  }
  bool string(std::string& v) { return Put(StrChecked(v).release()); }
  // JSON text has no binary values; the parser's event interface just requires the method.
  bool binary(Json::binary_t&) { return Put(NoneRef()); }
  bool start_object(size_t) {
    if (!Open()) return false;
    // A dict in the frame is what marks it as an object; Put takes a frame without one for an
    // array.
    frames_[depth_ - 1].dict = Checked(A().PyDict_New());
    return true;
  }
  bool key(std::string& k) {
    // Kept in the frame until its value arrives. A nested container uses the next frame, so the
    // key is still there when that container closes.
    frames_[depth_ - 1].key = memo_.Get(k);
    return true;
  }
  // depth_ drops before Put runs, so the finished dict lands in its parent. The release also
  // leaves the frame without a dict, ready to serve an array next.
  bool end_object() { return Put(frames_[--depth_].dict.release()); }
  bool start_array(size_t) { return Open(); }
  bool end_array() {
    Frame& f = frames_[--depth_];
    const auto n = static_cast<Py_ssize_t>(f.items.size());
    PyRef t = Checked(lists_ ? A().PyList_New(n) : A().PyTuple_New(n));
    // SetItem takes over each reference, so nothing is counted up or down while the items move.
    for (Py_ssize_t i = 0; i < n; ++i) (lists_ ? A().PyList_SetItem : A().PyTuple_SetItem)(t.get(), i, f.items[i]);
    // Without this the destructor would release the items a second time.
    f.items.clear();  // the tuple holds them now
    return Put(t.release());
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  // Hands the reference to the caller, so it yields the value once. Meaningful only after a parse
  // that succeeded.
  PPyObject Result() { return root_.release(); }
  const std::string& Error() const { return error_; }

 private:
  struct Frame {
    // Both are empty in an array frame; key belongs to the member whose value is still to come.
    PyRef dict, key;
    std::vector<PPyObject> items;  // owned until the tuple takes them
  };

  bool Open() {
    // Checked before a frame is taken. Returning false makes the parser stop, and the text in
    // error_ reaches the caller through JsonTextToPyObject.
    if (depth_ >= kJsonMaxDepth) {
      error_ = "JSON nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels";
      return false;
    }
    // Frames are reused, along with their item storage: [[1],[2]] needs two frames, as the second
    // inner array takes over that of the first.
    if (frames_.size() == depth_) frames_.emplace_back();
    frames_[depth_].items.clear();
    ++depth_;
    return true;
  }

  // Takes over a new reference.
  bool Put(PPyObject v) {
    // No container is open, so this is the complete document, be it a scalar or the outermost
    // container.
    if (depth_ == 0) {
      root_.reset(v);
      return true;
    }
    Frame& f = frames_[depth_ - 1];
    if (!f.dict) {
      f.items.push_back(v);
      return true;
    }
    // PyDict_SetItem adds its own reference, so ours is dropped at the end of the scope. A
    // repeated member name overwrites the earlier value.
    PyRef value(v);
    if (A().PyDict_SetItem(f.dict.get(), f.key.get(), value.get()) < 0) CheckPyErrorQuiet();
    return true;
  }

  bool lists_;
  std::vector<Frame> frames_;
  // Number of open containers. It can be smaller than frames_.size(), since closed frames are kept
  // for reuse.
  size_t depth_ = 0;
  PyRef root_;
  KeyMemo memo_;
  // Stays empty when reading fails without a parser event or a depth error, which
  // JsonTextToPyObject uses to choose its message.
  std::string error_;
};

// Arrays become tuples here, where DocToPy makes lists. depth counts the containers around j, and
// the memo is shared by the whole recursion.
PPyObject JsonToPy(const Json& j, int depth, KeyMemo& memo) {
  const TPythonApi& py = A();
  switch (j.type()) {
    case Json::value_t::array: {
      if (depth >= kMaxDepth) TooDeep();
      PyRef t(py.PyTuple_New(static_cast<Py_ssize_t>(j.size())));
      if (!t) CheckPyErrorQuiet();
      Py_ssize_t i = 0;
      for (const Json& item : j) {
        PPyObject v = JsonToPy(item, depth + 1, memo);
        // The tuple takes over v. If a later item throws, t frees the partly filled tuple together
        // with the items already in it.
        if (py.PyTuple_SetItem(t.get(), i++, v) < 0) CheckPyErrorQuiet();
      }
      return t.release();
    }
    case Json::value_t::object: {
      if (depth >= kMaxDepth) TooDeep();
      PyRef d(py.PyDict_New());
      if (!d) CheckPyErrorQuiet();
      for (const auto& [k, v] : j.items()) {
        PyRef key = memo.Get(k);
        // Held in a PyRef because a dict, unlike a tuple, does not take over the reference.
        PyRef value(JsonToPy(v, depth + 1, memo));
        if (py.PyDict_SetItem(d.get(), key.get(), value.get()) < 0) CheckPyErrorQuiet();
      }
      return d.release();
    }
    default:
      return JsonScalarToPy(j);
  }
}

// Expects an array or object. A scalar passed in directly gives None, which is why the loops send
// scalar items to JsonScalarToPy.
PPyObject DocToPy(const Json& doc, int depth) {
  const TPythonApi& py = A();
  if (doc.is_array()) {
    if (depth >= kMaxDepth) TooDeep();
    PyRef l(py.PyList_New(static_cast<Py_ssize_t>(doc.size())));
    if (!l) CheckPyErrorQuiet();
    Py_ssize_t i = 0;
    for (const Json& item : doc) {
      PPyObject v = item.is_structured() ? DocToPy(item, depth + 1) : JsonScalarToPy(item);
      if (py.PyList_SetItem(l.get(), i++, v) < 0) CheckPyErrorQuiet();
    }
    return l.release();
  }
  if (doc.is_object()) {
    if (depth >= kMaxDepth) TooDeep();
    PyRef d(py.PyDict_New());
    if (!d) CheckPyErrorQuiet();
    for (const auto& [k, v] : doc.items()) {
      PyRef key = StrChecked(k);
      PyRef value(v.is_structured() ? DocToPy(v, depth + 1) : JsonScalarToPy(v));
      if (py.PyDict_SetItem(d.get(), key.get(), value.get()) < 0) CheckPyErrorQuiet();
    }
    return d.release();
  }
  return NoneRef();
}

// Code points from U+10000 up need two units. U+1F600 minus 0x10000 is 0xF600: its upper bits give
// 0xD800 + 0x3D = 0xD83D and its low ten bits 0xDC00 + 0x200 = 0xDE00.
std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  for (wchar_t w : Utf8ToWide(s)) {
    auto cp = static_cast<uint32_t>(w);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace

// Converters

bool PyScalarToJson(PPyObject obj, Json& out) { return obj && GenericToJson(obj, out); }

// Arrays, objects and binary values are not converted: like null they give None. Callers that may
// hold a container must branch before calling, as VariantToPyObject does.
PPyObject JsonScalarToPy(const Json& j) {
  const TPythonApi& py = A();
  PPyObject o = nullptr;
  switch (j.type()) {
    case Json::value_t::boolean:
      o = py.PyBool_FromLong(j.get<bool>() ? 1 : 0);
      break;
    case Json::value_t::number_integer:
      o = py.PyLong_FromLongLong(j.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      o = py.PyLong_FromUnsignedLongLong(j.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      o = py.PyFloat_FromDouble(j.get<double>());
      break;
    case Json::value_t::string:
      o = PyStrFromUtf8(j.get_ref<const std::string&>());
      break;
    default:
      return NoneRef();
  }
  if (!o) CheckPyErrorQuiet();
  return o;
}

Json PyObjectToSuperObject(PPyObject obj) {
  std::vector<PPyObject> path;
  return ToSuperObject(obj, path);
}

// The memo lives for one conversion, so no strings are kept between calls.
PPyObject SuperObjectToPyObject(const Json* json) {
  if (!json) return NoneRef();
  KeyMemo memo;
  return JsonToPy(*json, 0, memo);
}

PPyObject JsonTextToPyObject(std::string_view text, bool arraysAsLists) {
  PySaxBuilder builder(arraysAsLists);
  // On failure the exception leaves with the builder still holding the partial result, which its
  // destructor frees.
  if (!ReadGuardedJsonSax<Json>(text, &builder))
    throw EJsonParseError(builder.Error().empty() ? "JSON text larger than allowed" : builder.Error());
  return builder.Result();
}

Json PyObjectToDocVariant(PPyObject obj) {
  std::vector<PPyObject> path;
  return ToDocVariant(obj, path);
}

// These overloads continue a path the caller has already begun, so containers opened outside count
// towards cycle detection and depth.
Json PyObjectToSuperObject(PPyObject obj, std::vector<PPyObject>& path) { return ToSuperObject(obj, path); }
Json PyObjectToDocVariant(PPyObject obj, std::vector<PPyObject>& path) { return ToDocVariant(obj, path); }

// Meant for arrays and objects; a scalar document comes back as None. VariantToPyObject is the
// entry that accepts both.
PPyObject DocVariantToPyObject(const Json& doc, bool /*textAsStr: text is always str here*/) {
  return DocToPy(doc, 0);
}

PPyObject VariantToPyObject(const Json& value, bool textAsStr) {
  if (value.is_structured()) return DocVariantToPyObject(value, textAsStr);
  return JsonScalarToPy(value);
}

PPyObject VarRecToPyObject(const TPyArg& arg) {
  const TPythonApi& py = A();
  struct Visitor {
    const TPythonApi& py;
    PPyObject operator()(std::monostate) const { return NoneRef(); }
    PPyObject operator()(bool b) const { return py.PyBool_FromLong(b ? 1 : 0); }
    PPyObject operator()(int64_t i) const { return py.PyLong_FromLongLong(i); }
    PPyObject operator()(double d) const { return py.PyFloat_FromDouble(d); }
    PPyObject operator()(const std::string& s) const { return PyStrFromUtf8(s); }
    // Adds a reference, because the argument keeps its own and the result will be released
    // separately.
    PPyObject operator()(const TPyArg::Raw& r) const { return r.obj ? NewRef(r.obj) : NoneRef(); }
    PPyObject operator()(const PPythonClass& c) const {
      return c && c->PyObject() ? NewRef(c->PyObject()) : NoneRef();
    }
    PPyObject operator()(const TPyArg::Doc& d) const { return VariantToPyObject(d.value, true); }
  };
  PPyObject o = std::visit(Visitor{py}, arg.value());
  // One test for all branches: whichever API call in the visitor failed shows up here as null.
  if (!o) CheckPyErrorQuiet();
  return o;
}

PPyObject VarRecsToPyTuple(const TPyArgs& values) {
  const TPythonApi& py = A();
  PyRef t(py.PyTuple_New(static_cast<Py_ssize_t>(values.size())));
  if (!t) {
    // The runtime's own error is dropped in favour of the fixed message, so it must not stay
    // pending.
    py.PyErr_Clear();
    throw EPythonError("Could not create a new tuple object");
  }
  for (size_t i = 0; i < values.size(); ++i) {
    PPyObject v = VarRecToPyObject(values[i]);
    // The tuple takes over v, so v is not released here even on failure.
    if (py.PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), v) < 0) CheckPyErrorQuiet();
  }
  return t.release();
}

namespace {
// Native numbers and booleans are refused as keys, yet a Doc holding the number 5 gives "5", since
// documents other than strings and nulls use their JSON text.
std::string KeyText(const TPyArg& key) {
  const auto& v = key.value();
  if (std::holds_alternative<std::monostate>(v)) return {};
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* d = std::get_if<TPyArg::Doc>(&v)) {
    if (d->value.is_string()) return d->value.get<std::string>();
    if (d->value.is_null()) return {};
    return d->value.dump();
  }
  throw Exception("Argument type not allowed");
}

// Keys sit at even positions, each followed by its value. A repeated key keeps its last value.
PPyObject PairsToDict(const TPyArgs& pairs, bool genericValues) {
  const TPythonApi& py = A();
  if (pairs.size() % 2 != 0) throw Exception("You must provide an even number of arguments");
  PyRef d(py.PyDict_New());
  if (!d) {
    py.PyErr_Clear();
    throw EPythonError("Could not create a new dict object");
  }
  for (size_t i = 0; i < pairs.size(); i += 2) {
    PyRef key = StrChecked(KeyText(pairs[i]));
    const TPyArg& arg = pairs[i + 1];
    PyRef value;
    // With generic values a document that is an array or object ends up as None, because
    // JsonScalarToPy converts scalars only.
    if (genericValues) {
      // Only plain values: objects and documents are not part of the generic rules.
      if (const auto* doc = std::get_if<TPyArg::Doc>(&arg.value()))
        value.reset(JsonScalarToPy(doc->value));
      else
        value.reset(VarRecToPyObject(arg));
    } else {
      value.reset(VarRecToPyObject(arg));
    }
    if (py.PyDict_SetItem(d.get(), key.get(), value.get()) < 0) CheckPyErrorQuiet();
  }
  return d.release();
}
}  // namespace

PPyObject VarRecsToPyDict(const TPyArgs& pairs) { return PairsToDict(pairs, false); }

PPyObject KeyValuesToPyDict(const TPyArgs& pairs) { return PairsToDict(pairs, true); }

// The list starts with empty slots that are filled in order; if a string fails to convert, the
// PyRef frees the list with what it holds so far.
PPyObject StringArrayToPyObjectList(const TStringArray& items) {
  const TPythonApi& py = A();
  PyRef l(py.PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!l) {
    py.PyErr_Clear();
    throw EPythonError("Could not create a new list object");
  }
  for (size_t i = 0; i < items.size(); ++i) {
    PyRef s = StrChecked(items[i]);
    if (py.PyList_SetItem(l.get(), static_cast<Py_ssize_t>(i), s.release()) < 0) CheckPyErrorQuiet();
  }
  return l.release();
}

PPyObject PyEvalExpression(const std::string& expr) {
  const TPythonApi& py = A();
  // This mode accepts a single expression: "1 + 2" compiles, a statement such as "x = 1" is a
  // syntax error.
  PyRef code(py.Py_CompileString(expr.c_str(), "<string>", Py_eval_input));
  if (!code) CheckPyError();
  // The module and its dict are borrowed references, so neither is put in a PyRef.
  PPyObject main = py.PyImport_AddModule("__main__");
  if (!main) CheckPyError();
  PPyObject globals = py.PyModule_GetDict(main);
  // One dict serves as globals and locals, so the expression sees the names defined in __main__.
  return Checked(py.PyEval_EvalCode(code.get(), globals, globals)).release();
}

// Wrapper

PPythonClass TPythonClass::Create(PPyObject obj, bool owned) {
  // owned says whether the wrapper takes over the caller's reference. With false it merely points
  // at the object, which someone else must keep alive.
  if (!obj) throw Exception("Invalid PPyObject: not assigned");
  return PPythonClass(new TPythonClass(obj, owned));
}

PPythonClass WrapNew(PPyObject obj) { return TPythonClass::Create(obj, true); }

// Adds a reference of its own, so the caller's stays untouched and the wrapper may outlive it.
PPythonClass WrapBorrowed(PPyObject obj) {
  if (!obj) throw Exception("Invalid PPyObject: not assigned");
  return TPythonClass::Create(NewRef(obj), true);
}

PPythonClass TPythonClass::CreateInstance(const std::string& classExpr, const TPyArgs& args,
                                          const TPyArgs& kwargs) {
  const TPythonApi& py = A();
  PyRef cls;
  {
    PyRef code(py.Py_CompileString(classExpr.c_str(), "<string>", Py_eval_input));
    if (!code) CheckPyError();
    PPyObject main = py.PyImport_AddModule("__main__");
    if (!main) CheckPyError();
    PPyObject globals = py.PyModule_GetDict(main);
    cls.reset(py.PyEval_EvalCode(code.get(), globals, globals));
    // The last dot separates module from class: "a.b.C" imports "a.b" and reads "C". A name
    // without a dot has no module to try, so its NameError is reported below.
    size_t dot = classExpr.rfind('.');
    // "pkg.Class" where __main__ never imported pkg: take it from its module.
    if (!cls && dot != std::string::npos && py.PyErr_ExceptionMatches(*py.PyExc_NameError)) {
      // The NameError has been dealt with and must be gone before the import runs.
      py.PyErr_Clear();
      PyRef module = Checked(py.PyImport_ImportModule(classExpr.substr(0, dot).c_str()));
      cls = Checked(py.PyObject_GetAttrString(module.get(), classExpr.substr(dot + 1).c_str()));
    }
    if (!cls) CheckPyError();
  }
  PyRef t(VarRecsToPyTuple(args));
  // PyObject_Call accepts null for "no keyword arguments", which saves an empty dict.
  PyRef d(kwargs.empty() ? nullptr : VarRecsToPyDict(kwargs));
  return WrapNew(Checked(py.PyObject_Call(cls.get(), t.get(), d.get())).release());
}

PPythonClass NewPythonObject(const std::string& classExpr, const TPyArgs& args) {
  return TPythonClass::CreateInstance(classExpr, args, {});
}

TPythonClass::~TPythonClass() {
  // The last holder may let go on any thread, with or without the GIL; ReleaseRef handles both. A
  // reference that is not owned is left alone.
  if (owned_ && obj_) ReleaseRef(obj_);
  obj_ = nullptr;
}

// Helps to build error texts, so its own failures are swallowed and give an empty string, not a
// second exception.
std::string TPythonClass::ClassText() {
  if (!obj_) return {};
  PyRef cls(A().PyObject_GetAttrString(obj_, "__class__"));
  if (!cls) {
    A().PyErr_Clear();
    return {};
  }
  return PyStrOf(cls.get());
}

bool TPythonClass::IsInstanceOf(const PPythonClass& cls) {
  if (!obj_ || !cls || !cls->PyObject()) return false;
  int r = A().PyObject_IsInstance(obj_, cls->PyObject());
  // Python raises an error when cls wraps something that is not a class.
  if (r < 0) CheckPyErrorQuiet();
  return r == 1;
}

bool TPythonClass::AsBoolean() {
  if (!obj_) return false;
  int r = A().PyObject_IsTrue(obj_);
  if (r < 0) CheckPyErrorQuiet();
  return r == 1;
}

// Uses Python's own float conversion, so an int or an object with __float__ works too.
// GetAttributeAsFloat is stricter.
double TPythonClass::AsFloat() {
  if (!obj_) return 0;
  double d = A().PyFloat_AsDouble(obj_);
  if (d == -1.0 && A().PyErr_Occurred()) CheckPyErrorQuiet();
  return d;
}

// Items are read as AsString does: None gives an empty string, a number its str() text.
TStringArray TPythonClass::AsStringArray() {
  if (!obj_ || !(IsListObj(obj_) || IsTupleObj(obj_)))
    throw EPythonError("the python object is neither a list or a tuple");
  TStringArray out;
  Py_ssize_t n = Length();
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(GetItem(i)->AsString());
  return out;
}

bool TPythonClass::IsNone() { return obj_ && obj_ == A().Py_None; }
bool TPythonClass::IsDict() { return obj_ && IsDictObj(obj_); }
bool TPythonClass::IsList() { return obj_ && IsListObj(obj_); }
bool TPythonClass::IsTuple() { return obj_ && IsTupleObj(obj_); }

// -1 stands for "no length", as with an int or an unassigned wrapper; the Python error is cleared,
// so callers must test the sign.
Py_ssize_t TPythonClass::Length() {
  if (!obj_) return -1;
  Py_ssize_t n = A().PyObject_Size(obj_);
  if (n < 0) {
    A().PyErr_Clear();
    return -1;
  }
  return n;
}

// Negative and too large indexes, and objects other than lists and tuples, give a wrapper of None
// instead of an error. A stored None therefore looks the same as a missing item.
PPythonClass TPythonClass::GetItem(Py_ssize_t index) {
  const TPythonApi& py = A();
  if (obj_ && index >= 0) {
    if (IsListObj(obj_) && index < py.PyList_Size(obj_)) return WrapBorrowed(py.PyList_GetItem(obj_, index));
    if (IsTupleObj(obj_) && index < py.PyTuple_Size(obj_))
      return WrapBorrowed(py.PyTuple_GetItem(obj_, index));
  }
  return WrapNew(NoneRef());
}

std::string TPythonClass::Str() {
  if (!obj_) return {};
  PyRef s(A().PyObject_Str(obj_));
  if (!s) CheckPyErrorQuiet();
  return StrText(s.get());
}

// Keeps the low 32 bits: 4294967297 gives 1 and 2147483648 gives -2147483648. Only an int beyond
// 64 bits, or an object that is no integer, raises an error.
int32_t TPythonClass::AsInteger() {
  if (!obj_) return 0;
  long long v = A().PyLong_AsLongLong(obj_);
  if (v == -1 && A().PyErr_Occurred()) CheckPyErrorQuiet();
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(v)));
}

// None and bytes are handled before str(), which would give "None" and "b'...'".
std::string TPythonClass::AsString() {
  if (!obj_ || obj_ == A().Py_None) return {};
  if (IsStr(obj_)) return StrText(obj_);
  if (IsBytes(obj_)) return BytesText(obj_);
  return Str();
}

std::string TPythonClass::AsUtf8String() { return AsString(); }

std::u16string TPythonClass::AsUnicodeString() { return Utf8ToUtf16(AsString()); }

Json TPythonClass::AsVariant() { return obj_ ? PyObjectToDocVariant(obj_) : Json(nullptr); }

// An unassigned wrapper gives no value at all, while a wrapped None gives JSON null.
std::optional<Json> TPythonClass::AsSuperObject() {
  if (!obj_) return std::nullopt;
  return PyObjectToSuperObject(obj_);
}

// Reads a key from a dict and an attribute from anything else. The two differ when the name is
// missing: a dict gives null without an error, while a missing attribute is reported through
// CheckPyError. The result is a new reference.
PPyObject TPythonClass::ReadValue(const std::string& name) {
  const TPythonApi& py = A();
  if (!obj_) throw Exception("Invalid PPyObject: not assigned");
  if (IsDictObj(obj_)) {
    PyRef key = StrChecked(name);
    PPyObject v = py.PyDict_GetItemWithError(obj_, key.get());
    if (!v) {
      // Null means either "no such key" or a failed lookup; only the second leaves an error
      // pending.
      if (py.PyErr_Occurred()) CheckPyError();
      return nullptr;
    }
    return NewRef(v);
  }
  return Checked(py.PyObject_GetAttrString(obj_, name.c_str())).release();
}

void TPythonClass::WriteValue(const std::string& name, PPyObject value) {
  const TPythonApi& py = A();
  // Takes over the caller's reference before anything can throw, so callers never release value
  // themselves, even when the write fails.
  PyRef v(value);
  if (!obj_) throw Exception("Invalid PPyObject: not assigned");
  int r;
  if (IsDictObj(obj_)) {
    PyRef key = StrChecked(name);
    r = py.PyDict_SetItem(obj_, key.get(), v.get());
  } else {
    r = py.PyObject_SetAttrString(obj_, name.c_str(), v.get());
  }
  if (r < 0) CheckPyError();
}

Json TPythonClass::GetAttributeAsVariant(const std::string& name) {
  PyRef v(ReadValue(name));
  return v ? PyObjectToDocVariant(v.get()) : Json(nullptr);
}

// A missing dict key gives a wrapper of None, so the result can be used without a null test.
PPythonClass TPythonClass::GetAttribute(const std::string& name) {
  PPyObject v = ReadValue(name);
  return WrapNew(v ? v : NoneRef());
}

bool TPythonClass::GetAttributeAsBoolean(const std::string& name) {
  PyRef v(ReadValue(name));
  if (!v) return false;
  int r = A().PyObject_IsTrue(v.get());
  if (r < 0) CheckPyErrorQuiet();
  return r == 1;
}

// No conversion is tried: a value that IsFloatObj rejects gives 0 without an error, as does a
// missing dict key.
double TPythonClass::GetAttributeAsFloat(const std::string& name) {
  PyRef v(ReadValue(name));
  if (!v || !IsFloatObj(v.get())) return 0;
  return A().PyFloat_AsDouble(v.get());
}

// A missing key or a value that is no integer gives 0; larger values are cut to their low 32 bits
// as in AsInteger.
int32_t TPythonClass::GetAttributeAsInteger(const std::string& name) {
  PyRef v(ReadValue(name));
  if (!v || !IsIntObj(v.get())) return 0;
  long long i = A().PyLong_AsLongLong(v.get());
  if (i == -1 && A().PyErr_Occurred()) CheckPyErrorQuiet();
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(i)));
}

Json TPythonClass::GetAttributeAsSuperObject(const std::string& name) {
  PyRef v(ReadValue(name));
  return PyObjectToSuperObject(v.get());
}

std::string TPythonClass::GetAttributeAsString(const std::string& name) {
  PyRef v(ReadValue(name));
  if (!v || v.get() == A().Py_None) return {};
  if (IsStr(v.get())) return StrText(v.get());
  if (IsBytes(v.get())) return BytesText(v.get());
  PyRef s(A().PyObject_Str(v.get()));
  if (!s) CheckPyErrorQuiet();
  return StrText(s.get());
}

// Arrays are stored as lists. A scalar document stores None, not its value; the typed SetAttribute
// overloads are the way to store scalars.
void TPythonClass::SetAttributeVariant(const std::string& name, const Json& doc) {
  WriteValue(name, doc.is_structured() ? DocVariantToPyObject(doc, true) : NoneRef());
}

// Arrays are stored as tuples here, and a null pointer stores None.
void TPythonClass::SetAttributeSuperObject(const std::string& name, const Json* json) {
  WriteValue(name, SuperObjectToPyObject(json));
}

void TPythonClass::SetAttribute(const std::string& name, const PPythonClass& value) {
  // WriteValue uses up a reference, so one is added and the wrapper passed in keeps its own.
  WriteValue(name, value && value->PyObject() ? NewRef(value->PyObject()) : NoneRef());
}

void TPythonClass::SetAttribute(const std::string& name, std::string_view value) {
  WriteValue(name, StrChecked(value).release());
}

void TPythonClass::SetAttribute(const std::string& name, bool value) {
  WriteValue(name, A().PyBool_FromLong(value ? 1 : 0));
}

void TPythonClass::SetAttribute(const std::string& name, double value) {
  PPyObject v = A().PyFloat_FromDouble(value);
  if (!v) CheckPyErrorQuiet();
  WriteValue(name, v);
}

void TPythonClass::SetAttribute(const std::string& name, int32_t value) {
  PPyObject v = A().PyLong_FromLongLong(value);
  if (!v) CheckPyErrorQuiet();
  WriteValue(name, v);
}

bool TPythonClass::HasKey(const std::string& name) {
  if (!obj_ || !IsDictObj(obj_)) return false;
  PyRef key = StrChecked(name);
  PPyObject v = A().PyDict_GetItemWithError(obj_, key.get());
  // A failed lookup counts as "not there", and no error may stay pending for the next call.
  if (!v && A().PyErr_Occurred()) A().PyErr_Clear();
  return v != nullptr;
}

// Looks at attributes even for a dict, so "keys" is found there while a stored key is not; HasKey
// is the test for those.
bool TPythonClass::HasAttribute(const std::string& name) {
  return obj_ && A().PyObject_HasAttrString(obj_, name.c_str()) == 1;
}

void TPythonClass::UpdateFromSuperObject(const Json* json) {
  if (!json) return;
  if (!json->is_object())
    throw Exception("Invalid SuperObject datatype for TPythonClass.UpdateFromSuperObject");
  // Members are written one by one, as keys of a dict or attributes of another object. If one
  // fails, those before it stay written.
  for (const auto& [k, v] : json->items()) WriteValue(k, SuperObjectToPyObject(&v));
}

void TPythonClass::SetPyObject(PPyObject obj) {
  // Setting the same object again changes nothing, ownership included.
  if (obj == obj_) return;
  // Only a reference this wrapper owns may be released.
  if (owned_ && obj_) ReleaseRef(obj_);
  obj_ = obj;
  if (obj_) A().Py_IncRef(obj_);
  // Whatever the wrapper was before, it now holds a counted reference that the destructor will
  // release.
  owned_ = true;
}

TPythonClassEnumerator TPythonClass::GetEnumerator() {
  // Gives the enumerator a share in this wrapper, so the object stays alive during the loop. It
  // requires that a PPythonClass holds the wrapper, as Create ensures.
  return TPythonClassEnumerator(shared_from_this());
}

PPyObject TPythonClass::CallRaw(const std::string& name, const TPyArgs& args, const TPyArgs& kwargs) {
  const TPythonApi& py = A();
  if (!obj_) throw Exception("Invalid PPyObject: not assigned");
  PyRef method(py.PyObject_GetAttrString(obj_, name.c_str()));
  if (!method || !py.PyCallable_Check(method.get())) {
    // Only a missing attribute leads to the "no callable" message. Another error, such as one
    // raised inside a property, is reported as it is.
    if (py.PyErr_Occurred() && !py.PyErr_ExceptionMatches(*py.PyExc_AttributeError)) CheckPyError();
    // ClassText below calls into Python again, so the error has to be gone first.
    py.PyErr_Clear();
    throw Exception("Pyobject " + ClassText() + " has no " + name + " callable");
  }
  PyRef t(VarRecsToPyTuple(args));
  PyRef d(kwargs.empty() ? nullptr : VarRecsToPyDict(kwargs));
  return Checked(py.PyObject_Call(method.get(), t.get(), d.get())).release();
}

Json TPythonClass::CallAsVariant(const std::string& name, const TPyArgs& args, const TPyArgs& kwargs) {
  PyRef r(CallRaw(name, args, kwargs));
  return PyObjectToDocVariant(r.get());
}

PPythonClass TPythonClass::CallWithKeywords(const std::string& name, const TPyArgs& args,
                                            const TPyArgs& kwargs) {
  return WrapNew(CallRaw(name, args, kwargs));
}

PPythonClass TPythonClass::Call(const std::string& name, const TPyArgs& args) {
  return CallWithKeywords(name, args, {});
}

PPythonClass TPythonClass::CallMethod(const std::string& name) { return CallWithKeywords(name, {}, {}); }

// Unlike CallRaw, a missing method is reported as Python's own error.
PPythonClass TPythonClass::CallWithSuperObjects(const std::string& name, const Json* args,
                                                const Json* kwargs) {
  const TPythonApi& py = A();
  if (!obj_) throw Exception("Invalid PPyObject: not assigned");
  // A call takes a tuple and a dict only; anything else would reach the runtime's
  // unchecked paths.
  if (args && !args->is_array()) throw Exception("Positional arguments must be a JSON array");
  if (kwargs && !kwargs->is_object()) throw Exception("Keyword arguments must be a JSON object");
  PyRef method = Checked(py.PyObject_GetAttrString(obj_, name.c_str()));
  // The tuple form matters: PyObject_Call needs a tuple, and DocVariantToPyObject would turn the
  // array into a list.
  PyRef t(args ? SuperObjectToPyObject(args) : py.PyTuple_New(0));
  if (!t) CheckPyErrorQuiet();
  PyRef d(kwargs ? SuperObjectToPyObject(kwargs) : py.PyDict_New());
  if (!d) CheckPyErrorQuiet();
  return WrapNew(Checked(py.PyObject_Call(method.get(), t.get(), d.get())).release());
}

// Enumerator

TPythonClassEnumerator::TPythonClassEnumerator(PPythonClass iterable) : iterable_(std::move(iterable)) {
  // An absent or unassigned wrapper takes the same way out as an object that cannot be iterated,
  // with no class name in the message.
  PPyObject it = iterable_ && iterable_->PyObject() ? A().PyObject_GetIter(iterable_->PyObject()) : nullptr;
  if (!it) {
    A().PyErr_Clear();
    std::string cls;
    if (iterable_ && iterable_->PyObject()) {
      PyRef c(A().PyObject_GetAttrString(iterable_->PyObject(), "__class__"));
      if (!c) A().PyErr_Clear();
      cls = PyStrOf(c.get());
    }
    throw Exception("Object " + cls + " is not iterable");
  }
  iterator_ = WrapNew(it);
}

bool TPythonClassEnumerator::MoveNext() {
  // Null means both "finished" and "failed"; the pending error checked below tells them apart.
  PPyObject item = A().PyIter_Next(iterator_->PyObject());
  if (!item) {
    // Reset before the error test, so the previous item is not still current after the end or a
    // failure.
    current_.reset();
    if (A().PyErr_Occurred()) CheckPyError();
    return false;
  }
  current_ = WrapNew(item);
  return true;
}

}  // namespace zarn
