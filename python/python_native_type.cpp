/*
 * Routes the C slots of a runtime-made Python type to the std::function callbacks stored in a
 * TPythonType. Callbacks are collected first; Create turns them into the runtime's tables, makes
 * the type and enters it in the registry. From then on a slot function finds its callback through
 * that registry or through a closure pointer, fetches the native object from the instance and runs
 * the callback inside PyGuard or PyGuardInt, so no C++ exception crosses into the interpreter.
 * Hooks must be set before Create, because their slots are installed only if the hook exists at
 * that moment.
 */
#include "python/python_native_type.h"

#include <array>
#include <cstdio>
#include <utility>

#include "core/zarn_errors.h"

namespace zarn {

namespace {

using TPyInstance = TPyNativeObject<TPyNative>;

// Types by their object; only touched with the GIL held.
std::vector<std::pair<PPyObject, TPythonType*>>& Registry() {
  // Allocated once and never freed, so a slot that runs late in process shutdown still finds a
  // live vector.
  static auto* r = new std::vector<std::pair<PPyObject, TPythonType*>>;
  return *r;
}

// Matches the exact type only, not base types. That suffices because Create does not set the flag
// that would let Python code derive from these types.
TPythonType* TypeOf(PPyObject obj) {
  PPyObject t = Py_TYPE(obj);
  for (const auto& [type, owner] : Registry())
    if (type == t) return owner;
  return nullptr;
}

TPyNative* NativeField(PPyObject obj) { return reinterpret_cast<TPyInstance*>(obj)->value; }


// Upper bound on methods per type: one trampoline is compiled for each index, and AddMethod
// refuses the 97th.
constexpr size_t kMaxMethods = 96;

}  // namespace

struct TPythonType::Impl {
  static TPyNative& Native(PPyObject self) {
    TPyNative* n = NativeField(self);
    if (!n) throw Exception("object not initialised");
    return *n;
  }

  static PPyObject New(PPyObject type, PPyObject, PPyObject) noexcept {
    TPythonType* t = nullptr;
    for (const auto& [obj, owner] : Registry())
      if (obj == type) t = owner;
    if (!t) {
      Py().PyErr_SetString(*Py().PyExc_TypeError, "unknown native type");
      return nullptr;
    }
    return PyGuard(TPyErrorPolicy::MessageOnly(), [&] { return t->NewInstance(); });
  }

  static void Dealloc(PPyObject self) noexcept {
    PPyObject type = Py_TYPE(self);
    (void)type;
    // The instance owns its native object, which must go before PyFreeInstance releases the memory
    // holding the pointer.
    delete NativeField(self);
    reinterpret_cast<TPyInstance*>(self)->value = nullptr;
    PyFreeInstance(self);
  }

  static int Init(PPyObject self, PPyObject args, PPyObject kwargs) noexcept {
    TPythonType* t = TypeOf(self);
    if (!t || !t->init_) return 0;
    return PyGuardInt(TPyErrorPolicy::MessageOnly(), [&] { t->init_(Native(self), args, kwargs); });
  }

  static PPyObject Repr(PPyObject self) noexcept {
    TPythonType* t = TypeOf(self);
    return PyGuard({}, [&]() -> PPyObject {
      std::string text;
      if (t && t->repr_) {
        text = t->repr_(Native(self));
      } else {
        char buf[64];
        std::snprintf(buf, sizeof buf, " at %zx>", reinterpret_cast<size_t>(self));
        text = "<" + (t ? t->shortName_ : std::string("object")) + buf;
      }
      PPyObject s = PyStrFromUtf8(text);
      if (!s) throw EPyErrorPending();
      return s;
    });
  }

  static PPyObject Get(PPyObject self, void* closure) noexcept {
    auto* row = static_cast<GetSet*>(closure);
    return PyGuard({}, [&] { return row->get(Native(self)); });
  }

  static int Set(PPyObject self, PPyObject value, void* closure) noexcept {
    auto* row = static_cast<GetSet*>(closure);
    if (!value) {
      Py().PyErr_SetString(*Py().PyExc_AttributeError, "attribute cannot be deleted");
      return -1;
    }
    return PyGuardInt({}, [&] { row->set(Native(self), value); });
  }

  // A PyMethodDef has no closure pointer, unlike a PyGetSetDef, so the method's index is baked
  // into the function as N. Entry 3 of the trampoline table thus runs methods_[3], which is why
  // the order of methods_ must not change after Create.
  template <size_t N>
  static PPyObject CallMethod(PPyObject self, PPyObject args, PPyObject kwargs) noexcept {
    TPythonType* t = TypeOf(self);
    if (!t || N >= t->methods_.size()) return nullptr;
    MethodRow& row = *t->methods_[N];
    return PyGuard(row.policy, [&] { return row.fn(Native(self), args, kwargs); });
  }

  template <size_t... I>
  static constexpr std::array<PyCFunctionWithKeywords, sizeof...(I)> Trampolines(std::index_sequence<I...>) {
    return {&CallMethod<I>...};
  }

  static PPyObject GetAttr(PPyObject self, PPyObject name) noexcept {
    TPythonType* t = TypeOf(self);
    if (t && t->getAttr_ && NativeField(self)) {
      PPyObject r = PyGuard({}, [&] { return t->getAttr_(*NativeField(self), name); });
      // Null without an error means the hook declined, and the generic lookup below answers. Null
      // with an error is final, even when it is an AttributeError.
      if (r || Py().PyErr_Occurred()) return r;
    }
    return Py().PyObject_GenericGetAttr(self, name);
  }

  static int SetAttr(PPyObject self, PPyObject name, PPyObject value) noexcept {
    TPythonType* t = TypeOf(self);
    // A null value is a deletion; it bypasses the hook and goes to the generic handler.
    if (t && t->setAttr_ && value && NativeField(self)) {
      bool handled = false;
      int rc = PyGuardInt({}, [&] { handled = t->setAttr_(*NativeField(self), name, value); });
      if (rc < 0 || handled) return rc;
    }
    return Py().PyObject_GenericSetAttr(self, name, value);
  }

  static PPyObject GetItem(PPyObject self, PPyObject key) noexcept {
    TPythonType* t = TypeOf(self);
    PPyObject r = PyGuard({}, [&] { return t->getItem_(Native(self), key); });
    if (r || Py().PyErr_Occurred()) return r;
    // Items have no default lookup to fall back on, so a declined key becomes a KeyError carrying
    // it.
    Py().PyErr_SetObject(*Py().PyExc_KeyError, key);
    return nullptr;
  }

  static int SetItem(PPyObject self, PPyObject key, PPyObject value) noexcept {
    TPythonType* t = TypeOf(self);
    bool handled = false;
    if (!value) {
      Py().PyErr_SetObject(*Py().PyExc_KeyError, key);
      return -1;
    }
    int rc = PyGuardInt({}, [&] { handled = t->setItem_(Native(self), key, value); });
    if (rc < 0 || handled) return rc;
    Py().PyErr_SetObject(*Py().PyExc_KeyError, key);
    return -1;
  }
};

TPythonType::TPythonType(std::string qualifiedName, std::string doc, Factory factory)
    : qualifiedName_(std::move(qualifiedName)), doc_(std::move(doc)), factory_(std::move(factory)) {
  size_t dot = qualifiedName_.rfind('.');
  shortName_ = dot == std::string::npos ? qualifiedName_ : qualifiedName_.substr(dot + 1);
}

void TPythonType::AddGetSet(std::string name, Getter get, Setter set, std::string doc) {
  // Each row is allocated separately so that its address and its strings stay put when the vector
  // grows; Create hands both to the runtime.
  getsets_.push_back(std::make_unique<GetSet>(GetSet{std::move(name), std::move(doc), std::move(get), std::move(set)}));
}

void TPythonType::AddMethod(std::string name, Method fn, std::string doc, TPyErrorPolicy policy) {
  if (methods_.size() >= kMaxMethods) throw Exception("too many methods for " + qualifiedName_);
  methods_.push_back(
      std::make_unique<MethodRow>(MethodRow{std::move(name), std::move(doc), std::move(fn), std::move(policy)}));
}

void TPythonType::Create() {
  if (type_) return;
  static constexpr auto kTrampolines = Impl::Trampolines(std::make_index_sequence<kMaxMethods>());
  // The tables are emptied first so that a retry after a failed PyMakeType, which leaves type_
  // null, does not append duplicates.
  getsetDefs_.clear();
  for (auto& g : getsets_)
    getsetDefs_.push_back({g->name.c_str(), &Impl::Get, g->set ? &Impl::Set : nullptr,
                           g->doc.empty() ? nullptr : g->doc.c_str(), g.get()});
  // The zeroed entry ends the table for the runtime. The data pointers are taken below only after
  // this last push_back, as growth would move the array.
  getsetDefs_.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  methodDefs_.clear();
  for (size_t i = 0; i < methods_.size(); ++i)
    methodDefs_.push_back({methods_[i]->name.c_str(),
                           reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kTrampolines[i])),
                           METH_VARARGS | METH_KEYWORDS,
                           methods_[i]->doc.empty() ? nullptr : methods_[i]->doc.c_str()});
  methodDefs_.push_back({nullptr, nullptr, 0, nullptr});
  std::vector<PyType_Slot> slots = {
      {Py_tp_new, reinterpret_cast<void*>(&Impl::New)},
      {Py_tp_init, reinterpret_cast<void*>(&Impl::Init)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&Impl::Dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(&Impl::Repr)},
      {Py_tp_getset, getsetDefs_.data()},
      {Py_tp_methods, methodDefs_.data()},
  };
  if (!doc_.empty()) slots.push_back({Py_tp_doc, const_cast<char*>(doc_.c_str())});
  if (getAttr_) slots.push_back({Py_tp_getattro, reinterpret_cast<void*>(&Impl::GetAttr)});
  if (setAttr_) slots.push_back({Py_tp_setattro, reinterpret_cast<void*>(&Impl::SetAttr)});
  if (getItem_) slots.push_back({Py_mp_subscript, reinterpret_cast<void*>(&Impl::GetItem)});
  if (setItem_) slots.push_back({Py_mp_ass_subscript, reinterpret_cast<void*>(&Impl::SetItem)});
  slots.push_back({0, nullptr});
  // Kept in a member because the slots must outlive this call; spec_ takes its pointer from slots_
  // only after the move.
  slots_ = std::move(slots);
  spec_ = PyType_Spec{qualifiedName_.c_str(), static_cast<int>(sizeof(TPyInstance)), 0,
                      static_cast<unsigned>(Py_TPFLAGS_DEFAULT), slots_.data()};
  type_ = PyMakeType(spec_);  // kept for the life of the process
  Registry().emplace_back(type_, this);
}

// Takes ownership: if allocation fails, the unique_ptr destroys the native object; after release
// the instance owns it and Dealloc deletes it. self_ takes no reference, since one would form a
// cycle that keeps the instance alive for good.
PPyObject TPythonType::NewInstance(std::unique_ptr<TPyNative> native) const {
  if (!type_) throw Exception("type " + qualifiedName_ + " not created");
  PPyObject obj = PyAllocInstance(type_);
  if (!obj) throw EPyErrorPending();
  native->self_ = obj;
  reinterpret_cast<TPyInstance*>(obj)->value = native.release();
  return obj;
}

PPyObject TPythonType::NewInstance() const { return NewInstance(factory_()); }

TPyNative* TPythonType::NativeOf(PPyObject obj) const {
  if (!obj || !type_) return nullptr;
  int rc = Py().PyObject_IsInstance(obj, type_);
  if (rc < 0) Py().PyErr_Clear();
  return rc == 1 ? NativeField(obj) : nullptr;
}

bool TryPyObjectOfType(PPyObject obj, const TPythonType& type, TPyNative*& instance) {
  instance = type.NativeOf(obj);
  return instance != nullptr;
}

}  // namespace zarn
