// Native Python classes on top of python_type.h: a type whose instances each carry
// one native object (TPyNative), with attributes, methods, construction,
// representation and item access routed to native code under the module's error
// convention.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "python/python_module.h"
#include "python/python_type.h"

namespace zarn {

class TPythonType;

// The native half of one Python instance; Self is the instance (borrowed).
class TPyNative {
 public:
  virtual ~TPyNative() = default;
  PPyObject Self() const { return self_; }

 private:
  friend class TPythonType;
  PPyObject self_ = nullptr;
};

// One type, made once and kept for the life of the process.
class TPythonType {
 public:
  using Factory = std::function<std::unique_ptr<TPyNative>()>;
  using Getter = std::function<PPyObject(TPyNative&)>;
  using Setter = std::function<void(TPyNative&, PPyObject value)>;
  using Method = std::function<PPyObject(TPyNative&, PPyObject args, PPyObject kwargs)>;
  using Init = std::function<void(TPyNative&, PPyObject args, PPyObject kwargs)>;
  using Repr = std::function<std::string(TPyNative&)>;
  // Attribute and item hooks: return null (no error set) to let the runtime's
  // default behaviour answer; setters return false for the same.
  using GetHook = std::function<PPyObject(TPyNative&, PPyObject key)>;
  using SetHook = std::function<bool(TPyNative&, PPyObject key, PPyObject value)>;

  // Name is "module.Type".
  TPythonType(std::string qualifiedName, std::string doc, Factory factory);
  TPythonType(const TPythonType&) = delete;
  TPythonType& operator=(const TPythonType&) = delete;

  // Before Create. Getters and setters run under the default convention
  // ("Exception occured: " + message); a null setter makes the attribute read-only.
  void AddGetSet(std::string name, Getter get, Setter set, std::string doc = "");
  void AddMethod(std::string name, Method fn, std::string doc = "",
                 TPyErrorPolicy policy = {});
  // Native failures of Init fail the construction with the bare message.
  void SetDoc(std::string doc) { doc_ = std::move(doc); }
  void SetFactory(Factory factory) { factory_ = std::move(factory); }
  void SetInit(Init init) { init_ = std::move(init); }
  void SetRepr(Repr repr) { repr_ = std::move(repr); }
  void SetGetAttrHook(GetHook hook) { getAttr_ = std::move(hook); }
  void SetSetAttrHook(SetHook hook) { setAttr_ = std::move(hook); }
  void SetGetItem(GetHook hook) { getItem_ = std::move(hook); }
  void SetSetItem(SetHook hook) { setItem_ = std::move(hook); }

  // Builds the type object (once); the GIL must be held.
  void Create();
  // The type object, borrowed; null before Create.
  PPyObject TypeObject() const { return type_; }
  const std::string& ShortName() const { return shortName_; }

  // A new instance holding Native, without running __init__.
  PPyObject NewInstance(std::unique_ptr<TPyNative> native) const;
  // A new instance holding a fresh native object, without running __init__.
  PPyObject NewInstance() const;

  // The native object of an instance of this type, else null (no error left set).
  TPyNative* NativeOf(PPyObject obj) const;
  template <typename T>
  T* As(PPyObject obj) const {
    return static_cast<T*>(NativeOf(obj));
  }

  struct Impl;

 private:
  friend struct Impl;
  std::string qualifiedName_, shortName_, doc_;
  Factory factory_;
  struct GetSet {
    std::string name, doc;
    Getter get;
    Setter set;
  };
  struct MethodRow {
    std::string name, doc;
    Method fn;
    TPyErrorPolicy policy;
  };
  std::vector<std::unique_ptr<GetSet>> getsets_;
  std::vector<std::unique_ptr<MethodRow>> methods_;
  std::vector<PyGetSetDef> getsetDefs_;
  std::vector<PyMethodDef> methodDefs_;
  std::vector<PyType_Slot> slots_;
  PyType_Spec spec_{};
  Init init_;
  Repr repr_;
  GetHook getAttr_, getItem_;
  SetHook setAttr_, setItem_;
  PPyObject type_ = nullptr;
};

// Clears Instance; when Obj is an instance of the type, sets Instance to its
// native object and answers true. A failed test leaves no Python error set.
bool TryPyObjectOfType(PPyObject obj, const TPythonType& type, TPyNative*& instance);

}  // namespace zarn
