// zarnlicences: JSON and YAML through core's readers and writers, the compact
// results form, name and size texts, template lookup and rendering, expressions and
// regular expressions, so scripts produce the texts the native code produces.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expression.h"
#include "core/format_str.h"
#include "core/json_utils.h"
#include "core/mustache_helpers.h"
#include "core/name_case.h"
#include "core/names_dates.h"
#include "core/pcre_regex.h"
#include "core/safe_file_name.h"
#include "core/uzarnmustache.h"
#include "core/yaml_reader.h"
#include "python/uPyConverter.h"
#include "python/uPythonClass.h"
#include "python/zarnlicences_internal.h"

namespace zarn::zl {

namespace {

// Turns Python objects into JSON, YAML and results text and back, and gives scripts the native
// naming, template, expression and regex routines. A call usually parses its arguments, runs the
// native work inside Prefixed, which puts one of these texts in front of a native error, and
// converts the result. Python failures take another path: Checked turns a null object into
// EPyErrorPending, which Prefixed lets through untouched. PyRef holds new references so that an
// exception cannot leak them.
const char* const kJsonLoadError = "Error loading json data: ";
const char* const kJsonDumpError = "Error dumping to json data:";
const char* const kYamlLoadError = "Error loading yaml data: ";
const char* const kYamlDumpError = "Error dumping to yaml data:";
const char* const kMustacheError = "Error rendering mustache:";
const char* const kEvaluateError = "Error evaluating expression: ";

// The work of a function: its native failures get the function's prefix; a Python
// error already set (an OverflowError, say) stays as it is.
template <typename F>
auto Prefixed(const char* prefix, F&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const EPyErrorPending&) {
    // Handlers are tried in order, so this one has to stand before the general one, which could
    // otherwise replace the pending Python error with a native one.
    throw;
  } catch (const std::exception& e) {
    throw Exception(std::string(prefix) + e.what());
  }
}

// Passes the reference through without touching its count, so the caller owns exactly what the
// wrapped call returned.
PPyObject Checked(PPyObject o) {
  if (!o) throw EPyErrorPending();
  return o;
}

// A document as a dict or a list, anything else as None.
PPyObject DocumentOrNone(PPyObject value) {
  // Takes over the reference: a dict or a list is handed on by release, and another value is
  // dropped when v goes out of scope. The JSON text 5 therefore loads as None.
  PyRef v(value);
  if (PyHasTypeFlag(v.get(), Py_TPFLAGS_DICT_SUBCLASS) || PyHasTypeFlag(v.get(), Py_TPFLAGS_LIST_SUBCLASS))
    return v.release();
  return None();
}

// ---- The compact results form

struct TResultsHeader {
  int32_t fields = 0, rows = 0;
};

class THeaderScanner {
 public:
  explicit THeaderScanner(std::string_view text) : s_(text) {}

  // {"fieldCount":F,"rowCount":R,"values":[ with JSON blanks between the tokens.
  std::optional<TResultsHeader> Scan() {
    while (i_ < s_.size() && s_[i_] >= 1 && s_[i_] <= 32) ++i_;
    TResultsHeader h;
    // The chain reads from left to right and stops at the first mismatch, so the order is fixed: a
    // header with rowCount before fieldCount is not recognised.
    if (!Token("{") || !Token("\"fieldCount\"") || !Token(":") || !Int32(h.fields) || !Token(",") ||
        !Token("\"rowCount\"") || !Token(":") || !Int32(h.rows) || !Token(",") || !Token("\"values\"") ||
        !Token(":") || !Token("["))
      return std::nullopt;
    return h;
  }

 private:
  void Blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
  }
  // Moves past the token only on a match, though leading blanks stay consumed. Near the end substr
  // returns a shorter piece, which fails the comparison without reading beyond the text.
  bool Token(std::string_view t) {
    Blanks();
    if (s_.substr(i_, t.size()) != t) return false;
    i_ += t.size();
    return true;
  }
  // Accepts an optional minus sign and at least one digit. Negative numbers are valid at this
  // level; ResultsLoads turns them down.
  bool Int32(int32_t& out) {
    Blanks();
    bool negative = i_ < s_.size() && s_[i_] == '-';
    if (negative) ++i_;
    size_t start = i_;
    int64_t v = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      v = v * 10 + (s_[i_++] - '0');
      // Stopping here keeps the 64-bit sum from overflowing on long digit runs. The limit is
      // 2147483648, one above INT32_MAX, so that -2147483648 can still be read; the same digits
      // without the sign fail the range test below.
      if (v > int64_t{INT32_MAX} + 1) return false;
    }
    if (i_ == start) return false;
    if (negative) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
  }

  // A view and not a copy, so the scanned text has to outlive the scanner.
  std::string_view s_;
  size_t i_ = 0;
};

void AppendJson(std::string& out, PPyObject value) { out += PyObjectToDocVariantJsonText(value); }

// Keys of a dict in order, borrowed.
std::vector<std::pair<PPyObject, PPyObject>> DictItems(PPyObject dict) {
  std::vector<std::pair<PPyObject, PPyObject>> items;
  // PyDict_Next keeps its own position here: it must start at 0 and is not an item index.
  Py_ssize_t pos = 0;
  PPyObject key = nullptr, value = nullptr;
  while (Py().PyDict_Next(dict, &pos, &key, &value)) items.emplace_back(key, value);
  return items;
}

// A key that is not a string is named by its str() text, so 1 and "1" count as the same field
// name.
std::string KeyText(PPyObject key) {
  if (PyHasTypeFlag(key, Py_TPFLAGS_UNICODE_SUBCLASS)) return StringFromPy(key);
  return PyStrOf(key);
}

std::string ResultsDumps(PPyObject data) {
  const TPythonApi& py = Py();
  // Data that is not a list gives empty text and no exception.
  if (!PyHasTypeFlag(data, Py_TPFLAGS_LIST_SUBCLASS)) return "";
  const Py_ssize_t rows = py.PyList_Size(data);
  // This short form carries no header, so ResultsLoads answers None for it and not an empty list.
  if (rows == 0) return "[]";
  // The first row fixes the field names and their order for the whole result, so it has to be a
  // dict with at least one key.
  PPyObject first = py.PyList_GetItem(data, 0);
  if (!PyHasTypeFlag(first, Py_TPFLAGS_DICT_SUBCLASS) || py.PyObject_Size(first) == 0)
    throw Exception("jsonresultsdumps: Value[0] is not an object");
  std::vector<std::string> names;
  for (const auto& [key, value] : DictItems(first)) names.push_back(KeyText(key));
  // Names come first, then the values row by row. The rows {"a":1,"b":2} and {"a":3,"b":4} give
  // {"fieldCount":2,"rowCount":2,"values":["a","b",1,2,3,4]}.
  std::string out = "{\"fieldCount\":" + std::to_string(names.size()) + ",\"rowCount\":" + std::to_string(rows) +
                    ",\"values\":[";
  for (const std::string& name : names) out += DumpJson(Json(name)) + ",";
  for (Py_ssize_t r = 0; r < rows; ++r) {
    PPyObject row = py.PyList_GetItem(data, r);
    // Equal sizes also keep the index f inside names in the loop below.
    if (!PyHasTypeFlag(row, Py_TPFLAGS_DICT_SUBCLASS) ||
        static_cast<size_t>(py.PyObject_Size(row)) != names.size())
      throw Exception(FormatStr("jsonresultsdumps: Value[%] not expected object", r));
    size_t f = 0;
    for (const auto& [key, value] : DictItems(row)) {
      // Row 0 supplied the names, so only later rows are compared. The test goes by position: a
      // row with the same keys in another order is rejected, because the values carry no names of
      // their own.
      if (r > 0) {
        std::string name = KeyText(key);
        if (name != names[f]) throw Exception(FormatStr("jsonresultsdumps: Value[%] field=% expected=%", r, name, names[f]));
      }
      AppendJson(out, value);
      out += ',';
      ++f;
    }
  }
  // Each name and value left a comma behind it, and there is at least one name, so the last
  // character is a comma that becomes the closing bracket.
  out.back() = ']';
  return out + "}";
}

// None when the text is not the form or ends early; rows are built as the values
// come, so the header's counts never size anything.
PPyObject ResultsLoads(std::string_view text) {
  std::optional<TResultsHeader> h = THeaderScanner(text).Scan();
  // The short header scan turns away other text before the full parse. Zero fields must stop here
  // because the code below divides by that number.
  if (!h || h->rows < 0 || h->fields <= 0) return None();
  PyRef doc;
  try {
    doc.reset(JsonTextToPyObject(text, true));
  } catch (const EJsonParseError& e) {
    // Text that was cut off is recognised by the parser's message and gives None. Other syntax
    // errors go on to the caller, which adds its prefix.
    if (std::string_view(e.what()).find("end of input") != std::string_view::npos) return None();
    throw;
  }
  const TPythonApi& py = Py();
  // The lookup returns a borrowed reference, so values is usable only while doc is alive.
  PPyObject values = PyHasTypeFlag(doc.get(), Py_TPFLAGS_DICT_SUBCLASS)
                         ? py.PyDict_GetItemWithError(doc.get(), PyRef(Checked(PyStrFromUtf8("values"))).get())
                         : nullptr;
  if (!values) {
    // A null from the lookup means either a missing key or a failure, and only the error indicator
    // tells which.
    if (py.PyErr_Occurred()) throw EPyErrorPending();
    return None();
  }
  if (!PyHasTypeFlag(values, Py_TPFLAGS_LIST_SUBCLASS)) return None();
  const size_t fields = static_cast<size_t>(h->fields);
  const size_t count = static_cast<size_t>(py.PyList_Size(values));
  // Has to come before the subtraction below, which is unsigned and would wrap round to a huge
  // number.
  if (count < fields) return None();
  for (size_t f = 0; f < fields; ++f)
    if (!PyHasTypeFlag(py.PyList_GetItem(values, static_cast<Py_ssize_t>(f)), Py_TPFLAGS_UNICODE_SUBCLASS))
      return None();
  // Counts the whole rows that are present. With 2 fields and 6 entries, (6 - 2) / 2 = 2, so a
  // rowCount of 3 gives None, while a rowCount of 1 is accepted and the surplus is ignored.
  // Dividing avoids the overflow that rows times fields could bring.
  if ((count - fields) / fields < static_cast<size_t>(h->rows)) return None();
  PyRef out(Checked(py.PyList_New(0)));
  // Starts after the names and runs on across the rows without being reset.
  size_t next = fields;
  for (int32_t r = 0; r < h->rows; ++r) {
    PyRef row(Checked(py.PyDict_New()));
    for (size_t f = 0; f < fields; ++f, ++next) {
      // PyDict_SetItem adds its own references, so the borrowed list items can be passed directly.
      // If a field name occurs twice, the later value replaces the earlier one in the row.
      if (py.PyDict_SetItem(row.get(), py.PyList_GetItem(values, static_cast<Py_ssize_t>(f)),
                            py.PyList_GetItem(values, static_cast<Py_ssize_t>(next))) < 0)
        throw EPyErrorPending();
    }
    if (py.PyList_Append(out.get(), row.get()) < 0) throw EPyErrorPending();
  }
  return out.release();
}

// ---- Expressions

PPyObject PyDateTime(double days) {
  TDateTimeParts p = DecodeDateTime(days);
  PyRef module(Checked(Py().PyImport_ImportModule("datetime")));
  PyRef type(Checked(Py().PyObject_GetAttrString(module.get(), "datetime")));
  PyRef args(Checked(Py().PyTuple_New(7)));
  // The Python constructor takes microseconds, so 250 ms becomes 250000.
  const int parts[7] = {p.year, p.month, p.day, p.hour, p.minute, p.second, p.ms * 1000};
  // PyTuple_SetItem takes over the reference to each number, so the numbers need no PyRef of their
  // own; the tuple frees them if a later step throws.
  for (int i = 0; i < 7; ++i) Py().PyTuple_SetItem(args.get(), i, Checked(Py().PyLong_FromLongLong(parts[i])));
  return Checked(Py().PyObject_Call(type.get(), args.get(), nullptr));
}

// The variables of one evaluate call (borrowed for the call).
struct TEvaluateContext {
  PPyObject vars = nullptr;

  // Looks up one name for the evaluator and converts its value by type. Having no dict and having
  // no such key both give nullopt.
  std::optional<TExprValue> Identifier(std::string_view name) const {
    const TPythonApi& py = Py();
    if (!vars) return std::nullopt;
    PyRef key(Checked(PyStrFromUtf8(name)));
    PPyObject v = py.PyDict_GetItemWithError(vars, key.get());
    if (!v) {
      if (py.PyErr_Occurred()) throw EPyErrorPending();
      return std::nullopt;
    }
    if (py.PyObject_IsInstance(v, py.PyFloat_Type) == 1) return TExprValue::Float(py.PyFloat_AsDouble(v));
    // Must come before the integer test: in Python bool is a subclass of int, so True would
    // otherwise arrive as the number 1.
    if (py.PyObject_IsInstance(v, py.PyBool_Type) == 1) return TExprValue::Boolean(v == py.Py_True);
    if (PyHasTypeFlag(v, Py_TPFLAGS_LONG_SUBCLASS)) {
      // The call returns -1 both for the value -1 and on failure, so the error indicator has to be
      // checked as well.
      long long i = py.PyLong_AsLongLong(v);
      if (i == -1 && py.PyErr_Occurred()) throw EPyErrorPending();  // OverflowError beyond 64 bits
      return TExprValue::Integer(i);
    }
    if (PyHasTypeFlag(v, Py_TPFLAGS_UNICODE_SUBCLASS)) return TExprValue::String(StringFromPy(v));
    if (PyHasTypeFlag(v, Py_TPFLAGS_BYTES_SUBCLASS)) {
      char* data = nullptr;
      Py_ssize_t size = 0;
      // The explicit size keeps zero bytes inside the data, which a C string would cut off.
      if (py.PyBytes_AsStringAndSize(v, &data, &size) < 0) throw EPyErrorPending();
      return TExprValue::String(std::string(data, static_cast<size_t>(size)));
    }
    // Values of other types, None and lists among them, become this text instead of raising, so
    // the expression is still evaluated.
    return TExprValue::String("<error>");
  }
};

PPyObject ExprToPy(const TExprValue& v) {
  switch (v.kind) {
    case TExprKind::kBoolean: return Bool(v.boolean);
    case TExprKind::kInteger: return Int(v.integer);
    case TExprKind::kFloat: return Checked(Py().PyFloat_FromDouble(v.number));
    case TExprKind::kDateTime: return PyDateTime(v.number);
    case TExprKind::kString: return Str(v.text);
  }
  return None();
}

// Script patterns must not hang the process: bounded steps and backtracking memory.
constexpr uint32_t kReMatchLimit = 10'000'000;
// In KiB: 64 * 1024 KiB are 64 MiB.
constexpr uint32_t kReHeapLimitKiB = 64 * 1024;

// Shared by re_find and re_match. The format string differs only in the function name that Python
// shows in argument errors.
std::optional<std::vector<std::string>> ReFind(PPyObject args, PPyObject kwargs, const char* format) {
  static const char* const kw[] = {"pattern", "astring", nullptr};
  PPyObject pattern = nullptr, text = nullptr;
  PyParseArgs(args, kwargs, format, kw, &pattern, &text);
  // Through surrogateescape, so bytes a script decoded that way reach the engine as they were.
  const std::string p = StringFromPy(pattern), s = StringFromPy(text);
  // The arguments are converted before this point, so a bad argument keeps its own error, while a
  // pattern that does not compile or a search that hits a limit gets the prefix.
  return Prefixed(kEvaluateError, [&] {
    TPcreRegex re(p, TPcreRegex::kUtf8, true);
    return re.Find(s, kReMatchLimit, kReHeapLimitKiB);
  });
}

}  // namespace

PPyObject ZarnJsonLoads(PPyObject, PPyObject args, PPyObject) {
  static const char* const kw[] = {"json", nullptr};
  TPyBuffer json;
  PyParseArgs(args, nullptr, "s*:zarnjsonloads", kw, &json);
  // The text is read in place, without a copy, so the buffer has to stay held until parsing is
  // done. A null buffer is replaced by an empty literal.
  const char* data = static_cast<const char*>((&json)->buf);
  return Prefixed(kJsonLoadError, [&] {
    return DocumentOrNone(JsonTextToPyObject(std::string_view(data ? data : "", json.Size()), true));
  });
}

PPyObject ZarnJsonDumps(PPyObject, PPyObject args, PPyObject) {
  static const char* const kw[] = {"data", nullptr};
  PPyObject data = nullptr;
  PyParseArgs(args, nullptr, "O:zarnjsondumps", kw, &data);
  return Str(Prefixed(kJsonDumpError, [&] { return PyObjectToDocVariantJsonText(data); }));
}

PPyObject JsonResultsLoads(PPyObject, PPyObject args, PPyObject) {
  static const char* const kw[] = {"json", nullptr};
  TPyBuffer json;
  PyParseArgs(args, nullptr, "s*:jsonresultsloads", kw, &json);
  const char* data = static_cast<const char*>((&json)->buf);
  return Prefixed(kJsonLoadError, [&] { return ResultsLoads(std::string_view(data ? data : "", json.Size())); });
}

PPyObject JsonResultsDumps(PPyObject, PPyObject args, PPyObject) {
  static const char* const kw[] = {"data", nullptr};
  PPyObject data = nullptr;
  PyParseArgs(args, nullptr, "O:jsonresultsdumps", kw, &data);
  return Str(Prefixed(kJsonDumpError, [&] { return ResultsDumps(data); }));
}

PPyObject YamlLoads(PPyObject, PPyObject args, PPyObject) {
  static const char* const kw[] = {"yaml", nullptr};
  TPyBuffer yaml;
  PyParseArgs(args, nullptr, "s*:yaml_loads", kw, &yaml);
  const Json doc = Prefixed(kYamlLoadError, [&] { return YamlToJson(yaml.Str()); });
  // A document that is a single value comes back as that value, unlike in ZarnJsonLoads, which
  // reduces it to None.
  return Checked(DocVariantToPyObject(doc, true));
}

PPyObject YamlDumps(PPyObject, PPyObject args, PPyObject) {
  static const char* const kw[] = {"data", nullptr};
  PPyObject data = nullptr;
  PyParseArgs(args, nullptr, "O:yaml_dumps", kw, &data);
  return Str(Prefixed(kYamlDumpError, [&] { return JsonToYaml(PyObjectToDocVariant(data)); }));
}

namespace {

// Common shell for the functions with one text argument. fn receives a view into the Python
// string, so it has to build its result before it returns and must not keep the view.
template <typename F>
PPyObject TextFunction(PPyObject args, const char* format, F&& fn) {
  static const char* const kw[] = {"s", nullptr};
  const char* s = nullptr;
  PyParseArgs(args, nullptr, format, kw, &s);
  return fn(std::string_view(s ? s : ""));
}

}  // namespace

PPyObject SnakeCase(PPyObject, PPyObject args, PPyObject) {
  return TextFunction(args, "s:snakecase", [](std::string_view s) { return Str(ToSnakeCase(s)); });
}

PPyObject RemoveAccents(PPyObject, PPyObject args, PPyObject) {
  return TextFunction(args, "s:remove_accents", [](std::string_view s) { return Str(RemoveUtf8Accents(s, false)); });
}

PPyObject MakeValidPackageName(PPyObject, PPyObject args, PPyObject) {
  return TextFunction(args, "s:make_valid_package_name", [](std::string_view s) { return Str(MakeSafeName(s)); });
}

PPyObject IsSafeFilenameFn(PPyObject, PPyObject args, PPyObject) {
  return TextFunction(args, "s:is_safe_filename", [](std::string_view s) { return Bool(IsSafeFileName(s)); });
}

PPyObject Kb(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"size", "nospace", nullptr};
  long long size = 0;
  int nospace = 0;
  // L reads a signed 64-bit number; a larger Python int raises during parsing.
  PyParseArgs(args, kwargs, "L|p:kb", kw, &size, &nospace);
  return Str(HumanSizeText(size, nospace != 0));
}

PPyObject GetTemplateFilenames(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"base_template_names", "application_name", "subdir", "only_existing", nullptr};
  PPyObject names = nullptr;
  const char* application = nullptr;
  const char* subdir = nullptr;
  int onlyExisting = 0;
  PyParseArgs(args, kwargs, "O|zzp:get_template_filenames", kw, &names, &application, &subdir, &onlyExisting);
  TStringArray list;
  // Containers supply several names. Another object becomes one name through str(), so a plain
  // string is not split into characters.
  if (PyHasTypeFlag(names, Py_TPFLAGS_LIST_SUBCLASS) || PyHasTypeFlag(names, Py_TPFLAGS_TUPLE_SUBCLASS) ||
      PyHasTypeFlag(names, Py_TPFLAGS_DICT_SUBCLASS))
    list = Utf8ArrayFromPy(names);
  else
    list.push_back(PyStrOf(names));
  TStringArray tried;
  // The file that was found is not used: the result is the list of names collected in tried.
  FindFirstTemplateFile(list, application ? application : "", subdir ? subdir : "", onlyExisting != 0, &tried);
  return Checked(Utf8ArrayToPyList(tried));
}

PPyObject RenderMustacheFn(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"template", "data", "escape_for_html", "application_name", nullptr};
  const char* templ = nullptr;
  PPyObject data = nullptr;
  int escape = 0;
  const char* application = nullptr;
  PyParseArgs(args, kwargs, "sO|pz:render_mustache", kw, &templ, &data, &escape, &application);
  // Converted outside Prefixed, so data that cannot be turned into a document raises without the
  // mustache prefix.
  const Json context = PyObjectToDocVariant(data);
  return Str(Prefixed(kMustacheError, [&] {
    return RenderMustache(templ, context, escape != 0, application ? application : "");
  }));
}

PPyObject Evaluate(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"expression", "vars", nullptr};
  const char* expression = nullptr;
  PPyObject vars = nullptr;
  PyParseArgs(args, kwargs, "s|O:evaluate", kw, &expression, &vars);
  TEvaluateContext context;
  // None is treated like a missing argument: context.vars stays null and no name is resolved from
  // it.
  if (vars && vars != Py().Py_None) {
    if (!PyHasTypeFlag(vars, Py_TPFLAGS_DICT_SUBCLASS)) throw EInvalidArgument("Invalid value for dict argument");
    context.vars = vars;
  }
  const TExprValue v = Prefixed(kEvaluateError, [&] {
    // The lambda refers to context on this stack frame, and context borrows the dict from the
    // arguments, so neither may be used after the evaluation.
    return EvaluateExpression(expression, [&](std::string_view name) { return context.Identifier(name); });
  });
  return ExprToPy(v);
}

PPyObject ReFindFn(PPyObject, PPyObject args, PPyObject kwargs) {
  std::optional<std::vector<std::string>> groups = ReFind(args, kwargs, "OO:re_find");
  // No match gives None, so a script can tell it from a match that returns a list.
  if (!groups) return None();
  return Checked(Utf8ArrayToPyList(*groups));
}

PPyObject ReMatchFn(PPyObject, PPyObject args, PPyObject kwargs) {
  // Only the presence of a result counts, so a pattern that matches empty text still gives True.
  return Bool(ReFind(args, kwargs, "OO:re_match").has_value());
}

}  // namespace zarn::zl
