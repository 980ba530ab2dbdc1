// Native handle on one Python object (IPythonClass) and the converters between
// Python objects and JSON values, documents and mixed native argument lists.
//
// Every operation touches the runtime and needs the GIL, except the release of the
// last handle, which takes it itself when needed.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/zarn_json.h"
#include "python/python_api.h"
#include "python/python_errors.h"

namespace zarn {

class IPythonClass;
using PPythonClass = std::shared_ptr<IPythonClass>;
using TStringArray = std::vector<std::string>;

// One native value handed to Python (an element of a positional or keyword list).
class TPyArg {
 public:
  struct Raw {
    PPyObject obj;
  };
  struct Doc {
    Json value;
  };
  using Value = std::variant<std::monostate, bool, int64_t, double, std::string, Raw,
                             PPythonClass, Doc>;

  TPyArg() = default;  // None
  TPyArg(std::nullptr_t) {}
  TPyArg(bool b) : v_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  TPyArg(T i) : v_(static_cast<int64_t>(i)) {}
  TPyArg(double d) : v_(d) {}
  TPyArg(const char* s) : v_(std::string(s ? s : "")) {}
  TPyArg(char* s) : TPyArg(static_cast<const char*>(s)) {}
  // A raw pointer would silently become a boolean; use Object().
  template <typename T>
  TPyArg(T*) = delete;
  TPyArg(std::string_view s) : v_(std::string(s)) {}
  TPyArg(const std::string& s) : v_(s) {}
  TPyArg(PPythonClass c) : v_(std::move(c)) {}
  // A raw object reference; the list adds its own reference.
  static TPyArg Object(PPyObject o) {
    TPyArg a;
    a.v_.emplace<Raw>(Raw{o});
    return a;
  }
  // A document (object -> dict, array -> list, else None).
  static TPyArg Document(Json doc) {
    TPyArg a;
    a.v_.emplace<Doc>(Doc{std::move(doc)});
    return a;
  }

  const Value& value() const { return v_; }

 private:
  Value v_;
};
using TPyArgs = std::vector<TPyArg>;

// Iterator over a wrapped iterable: while (e.MoveNext()) use(e.Current());
class TPythonClassEnumerator {
 public:
  explicit TPythonClassEnumerator(PPythonClass iterable);
  bool MoveNext();
  PPythonClass Current() const { return current_; }

 private:
  PPythonClass iterable_;
  PPythonClass iterator_;
  PPythonClass current_;
};

class IPythonClass {
 public:
  virtual ~IPythonClass() = default;

  // Type tests and plain values
  virtual bool IsInstanceOf(const PPythonClass& cls) = 0;
  virtual bool AsBoolean() = 0;
  virtual double AsFloat() = 0;
  virtual TStringArray AsStringArray() = 0;
  virtual bool IsNone() = 0;
  virtual bool IsDict() = 0;
  virtual bool IsList() = 0;
  virtual bool IsTuple() = 0;
  virtual Py_ssize_t Length() = 0;
  virtual PPythonClass GetItem(Py_ssize_t index) = 0;
  virtual std::string Str() = 0;
  virtual int32_t AsInteger() = 0;
  virtual std::string AsString() = 0;
  virtual std::string AsUtf8String() = 0;
  virtual std::u16string AsUnicodeString() = 0;
  virtual Json AsVariant() = 0;
  // Absent for no object.
  virtual std::optional<Json> AsSuperObject() = 0;

  // Attributes (items of a dict)
  virtual Json GetAttributeAsVariant(const std::string& name) = 0;
  virtual PPythonClass GetAttribute(const std::string& name) = 0;
  virtual bool GetAttributeAsBoolean(const std::string& name) = 0;
  virtual double GetAttributeAsFloat(const std::string& name) = 0;
  virtual int32_t GetAttributeAsInteger(const std::string& name) = 0;
  virtual Json GetAttributeAsSuperObject(const std::string& name) = 0;
  virtual std::string GetAttributeAsString(const std::string& name) = 0;
  // Document form: object -> dict, array -> list (text items as str), else None.
  virtual void SetAttributeVariant(const std::string& name, const Json& doc) = 0;
  // JSON form (null pointer -> None): arrays become tuples.
  virtual void SetAttributeSuperObject(const std::string& name, const Json* json) = 0;
  virtual void SetAttribute(const std::string& name, const PPythonClass& value) = 0;
  virtual void SetAttribute(const std::string& name, std::string_view value) = 0;
  void SetAttribute(const std::string& name, const char* value) {
    SetAttribute(name, std::string_view(value ? value : ""));
  }
  void SetAttribute(const std::string& name, const std::string& value) {
    SetAttribute(name, std::string_view(value));
  }
  virtual void SetAttribute(const std::string& name, bool value) = 0;
  virtual void SetAttribute(const std::string& name, double value) = 0;
  virtual void SetAttribute(const std::string& name, int32_t value) = 0;
  virtual bool HasKey(const std::string& name) = 0;
  virtual bool HasAttribute(const std::string& name) = 0;
  virtual void UpdateFromSuperObject(const Json* json) = 0;

  // The wrapped reference, lent (the caller does not release it).
  virtual PPyObject PyObject() const = 0;
  // Holds Obj from now on, owning one new reference to it.
  virtual void SetPyObject(PPyObject obj) = 0;
  virtual TPythonClassEnumerator GetEnumerator() = 0;

  // Calls of methods
  // A new reference the caller owns.
  virtual PPyObject CallRaw(const std::string& name, const TPyArgs& args, const TPyArgs& kwargs) = 0;
  virtual Json CallAsVariant(const std::string& name, const TPyArgs& args, const TPyArgs& kwargs) = 0;
  virtual PPythonClass CallWithKeywords(const std::string& name, const TPyArgs& args,
                                        const TPyArgs& kwargs) = 0;
  virtual PPythonClass Call(const std::string& name, const TPyArgs& args) = 0;
  virtual PPythonClass CallMethod(const std::string& name) = 0;
  virtual PPythonClass CallWithSuperObjects(const std::string& name, const Json* args,
                                            const Json* kwargs) = 0;
};

class TPythonClass : public IPythonClass, public std::enable_shared_from_this<TPythonClass> {
 public:
  // Owned: the handle takes over one reference the caller owns. Raises
  // "Invalid PPyObject: not assigned" for null.
  static PPythonClass Create(PPyObject obj, bool owned);
  // Evaluates ClassExpr in __main__ (importing the module of a dotted name when
  // __main__ does not know it) and calls it.
  static PPythonClass CreateInstance(const std::string& classExpr, const TPyArgs& args,
                                     const TPyArgs& kwargs = {});
  ~TPythonClass() override;

  bool IsInstanceOf(const PPythonClass& cls) override;
  bool AsBoolean() override;
  double AsFloat() override;
  TStringArray AsStringArray() override;
  bool IsNone() override;
  bool IsDict() override;
  bool IsList() override;
  bool IsTuple() override;
  Py_ssize_t Length() override;
  PPythonClass GetItem(Py_ssize_t index) override;
  std::string Str() override;
  int32_t AsInteger() override;
  std::string AsString() override;
  std::string AsUtf8String() override;
  std::u16string AsUnicodeString() override;
  Json AsVariant() override;
  std::optional<Json> AsSuperObject() override;

  Json GetAttributeAsVariant(const std::string& name) override;
  PPythonClass GetAttribute(const std::string& name) override;
  bool GetAttributeAsBoolean(const std::string& name) override;
  double GetAttributeAsFloat(const std::string& name) override;
  int32_t GetAttributeAsInteger(const std::string& name) override;
  Json GetAttributeAsSuperObject(const std::string& name) override;
  std::string GetAttributeAsString(const std::string& name) override;
  void SetAttributeVariant(const std::string& name, const Json& doc) override;
  void SetAttributeSuperObject(const std::string& name, const Json* json) override;
  using IPythonClass::SetAttribute;
  void SetAttribute(const std::string& name, const PPythonClass& value) override;
  void SetAttribute(const std::string& name, std::string_view value) override;
  void SetAttribute(const std::string& name, bool value) override;
  void SetAttribute(const std::string& name, double value) override;
  void SetAttribute(const std::string& name, int32_t value) override;
  bool HasKey(const std::string& name) override;
  bool HasAttribute(const std::string& name) override;
  void UpdateFromSuperObject(const Json* json) override;

  PPyObject PyObject() const override { return obj_; }
  void SetPyObject(PPyObject obj) override;
  TPythonClassEnumerator GetEnumerator() override;

  PPyObject CallRaw(const std::string& name, const TPyArgs& args, const TPyArgs& kwargs) override;
  Json CallAsVariant(const std::string& name, const TPyArgs& args, const TPyArgs& kwargs) override;
  PPythonClass CallWithKeywords(const std::string& name, const TPyArgs& args,
                                const TPyArgs& kwargs) override;
  PPythonClass Call(const std::string& name, const TPyArgs& args) override;
  PPythonClass CallMethod(const std::string& name) override;
  PPythonClass CallWithSuperObjects(const std::string& name, const Json* args,
                                    const Json* kwargs) override;

 private:
  TPythonClass(PPyObject obj, bool owned) : obj_(obj), owned_(owned) {}
  // Dict-aware read: a new reference, null for a missing dict key.
  PPyObject ReadValue(const std::string& name);
  // Dict-aware write; takes over Value (a new reference).
  void WriteValue(const std::string& name, PPyObject value);
  std::string ClassText();

  PPyObject obj_;
  bool owned_;
};

// CreateInstance without keyword arguments.
PPythonClass NewPythonObject(const std::string& classExpr, const TPyArgs& args);

// A wrapper owning a new reference (taken over; null raises).
PPythonClass WrapNew(PPyObject obj);
// A wrapper owning one more reference to a borrowed object.
PPythonClass WrapBorrowed(PPyObject obj);

// Object converters. Every Python object answered is a new reference.
// Never fails: a step that raises turns the object into its str() text.
Json PyObjectToSuperObject(PPyObject obj);
// Null pointer -> None; arrays -> tuples. Raises "JSON nesting too deep" past 1000.
PPyObject SuperObjectToPyObject(const Json* json);
inline PPyObject SuperObjectToPyObject(const Json& json) { return SuperObjectToPyObject(&json); }
// Outside JSON text straight to the values SuperObjectToPyObject(ParseJson(text))
// gives, without the document in between (less time, less memory). Raises
// EJsonParseError where ParseJson does. arraysAsLists: lists instead of tuples.
PPyObject JsonTextToPyObject(std::string_view text, bool arraysAsLists = false);
// Never fails, like PyObjectToSuperObject; null -> JSON null.
Json PyObjectToDocVariant(PPyObject obj);
// Containers nested deeper than this become their str() text in both converters.
inline constexpr int kPyToJsonMaxDepth = 1000;
// The two converters from inside a walk: `path` holds the containers being converted.
Json PyObjectToSuperObject(PPyObject obj, std::vector<PPyObject>& path);
Json PyObjectToDocVariant(PPyObject obj, std::vector<PPyObject>& path);
// DumpJson(PyObjectToSuperObject(obj)) and DumpJson(PyObjectToDocVariant(obj)), the
// same text (and the same EJsonParseError past kJsonMaxDepth), written straight from
// the objects with no document in between (python/py_json_text.cpp).
std::string PyObjectToJsonText(PPyObject obj);
std::string PyObjectToDocVariantJsonText(PPyObject obj);
// Object -> dict, array -> list, anything else -> None.
PPyObject DocVariantToPyObject(const Json& doc, bool textAsStr);
// A document as DocVariantToPyObject, a scalar as its Python counterpart.
PPyObject VariantToPyObject(const Json& value, bool textAsStr);
PPyObject VarRecToPyObject(const TPyArg& value);
PPyObject VarRecsToPyTuple(const TPyArgs& values);
// Alternating keys (texts) and values.
PPyObject VarRecsToPyDict(const TPyArgs& pairs);
PPyObject StringArrayToPyObjectList(const TStringArray& items);

// The engine's generic conversion of a scalar JSON value (documents give None).
PPyObject JsonScalarToPy(const Json& value);
// The generic conversion the other way (None, bool, int, float, str, bytes); false
// for any other object. An int beyond 64 bits gives its decimal text.
bool PyScalarToJson(PPyObject obj, Json& out);

// Evaluates an expression in __main__ (file name "<string>"); a new reference.
PPyObject PyEvalExpression(const std::string& expr);

}  // namespace zarn
