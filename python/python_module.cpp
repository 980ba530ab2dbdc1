/*
 * Builds Python modules whose functions are C++ callables. AddFunction queues a record until
 * Initialize has created the module, and installs directly after that. Install wraps the record in
 * a capsule and makes the capsule the function's self, so a call reaches Trampoline, which gets
 * the record back from it and runs the callable under PyGuard.
 */
#include "python/python_module.h"

#include <mutex>
#include <set>

#include "core/zarn_errors.h"

namespace zarn {

// Python keeps pointers into def, and def points into name and doc, so the record must stay at one
// address and live as long as the function object.
struct TPythonModule::Function {
  std::string name;
  std::string doc;
  TPyNativeFunction fn;
  TPyErrorPolicy policy;
  bool keywords = true;
  PyMethodDef def{};
  PPyObject module = nullptr;
};

namespace {

constexpr const char* kCapsuleName = "zarn.native_function";

// Records of live functions. Their capsules sit in the runtime's own arenas, which
// leak checkers do not scan; this list keeps them visibly reachable.
std::mutex gLiveMutex;
std::set<TPythonModule::Function*>& Live() {
  static auto* live = new std::set<TPythonModule::Function*>;
  return *live;
}

PPyObject Trampoline(PPyObject self, PPyObject args, PPyObject kwargs) noexcept {
  auto* f = static_cast<TPythonModule::Function*>(Py().PyCapsule_GetPointer(self, kCapsuleName));
  // A failed lookup has already set a Python error, and returning null raises it.
  if (!f) return nullptr;
  return PyGuard(f->policy, [&] { return f->fn(f->module, args, kwargs); });
}

PPyObject TrampolinePositional(PPyObject self, PPyObject args) noexcept {
  return Trampoline(self, args, nullptr);
}

// Runs when the capsule's last reference goes, which is what ends the record's life.
void FreeFunction(PPyObject capsule) {
  auto* f = static_cast<TPythonModule::Function*>(Py().PyCapsule_GetPointer(capsule, kCapsuleName));
  {
    std::lock_guard<std::mutex> lock(gLiveMutex);
    Live().erase(f);
  }
  delete f;
}

}  // namespace

void SetPyErrorFromNative(const TPyErrorPolicy& policy, const std::string& message) noexcept {
  const TPythonApi& py = Py();
  std::string text;
  switch (policy.style) {
    case TPyErrorPolicy::Style::Default:
      text = "Exception occured: " + message;  // spelt so: scripts match on it
      break;
    case TPyErrorPolicy::Style::MessageOnly:
      text = message;
      break;
    case TPyErrorPolicy::Style::Prefix:
      text = policy.prefix + message;
      break;
  }
  // pyClass points to a variable holding the class, so it is read at the time of the error. If
  // either level is null, Exception is used.
  PPyObject cls = policy.pyClass && *policy.pyClass ? *policy.pyClass : *py.PyExc_Exception;
  PPyObject value = PyStrFromUtf8(text);
  if (!value) {
    py.PyErr_Clear();
    py.PyErr_SetString(cls, "Unknown native exception");
    return;
  }
  py.PyErr_SetObject(cls, value);
  // PyErr_SetObject holds its own reference, so this one is released here.
  py.Py_DecRef(value);
}

void TPythonModule::AddFunction(const std::string& name, TPyNativeFunction fn, TPyErrorPolicy policy,
                                const std::string& doc, bool keywords) {
  auto f = std::make_unique<Function>();
  f->keywords = keywords;
  f->name = name;
  f->doc = doc;
  f->fn = std::move(fn);
  f->policy = std::move(policy);
  if (module_) {
    Install(*f);
    f.release();  // owned by its capsule from now on
  } else {
    pending_.push_back(std::move(f));
  }
}

void TPythonModule::Install(Function& f) {
  const TPythonApi& py = Py();
  f.def.ml_name = f.name.c_str();
  if (f.keywords) {
    // The keyword form takes three arguments, unlike PyCFunction, hence the cast. METH_KEYWORDS
    // makes Python call it with all three.
    f.def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Trampoline));
    f.def.ml_flags = METH_VARARGS | METH_KEYWORDS;
  } else {
    f.def.ml_meth = &TrampolinePositional;
    f.def.ml_flags = METH_VARARGS;
  }
  f.def.ml_doc = f.doc.empty() ? nullptr : f.doc.c_str();
  f.module = module_;
  PyRef capsule(py.PyCapsule_New(&f, kCapsuleName, &FreeFunction));
  if (!capsule) {
    delete &f;
    CheckPyErrorQuiet();
  }
  {
    std::lock_guard<std::mutex> lock(gLiveMutex);
    Live().insert(&f);
  }
  PyRef modName(PyStrFromUtf8(name_));
  // The function object holds a reference to the capsule, which keeps the record alive after the
  // local one is dropped.
  PyRef func(py.PyCFunction_NewEx(&f.def, capsule.get(), modName.get()));
  if (!func) CheckPyErrorQuiet();
  if (py.PyObject_SetAttrString(module_, f.name.c_str(), func.get()) < 0) CheckPyErrorQuiet();
}

TPythonModule::TPythonModule(std::string name, bool inSysModules)
    : name_(std::move(name)), inSysModules_(inSysModules) {}

TPythonModule::~TPythonModule() = default;

void TPythonModule::Initialize() {
  const TPythonApi& py = Py();
  // A repeated call does nothing.
  if (module_) return;
  PyRef module(py.PyModule_New(name_.c_str()));
  if (!module) CheckPyErrorQuiet();
  if (inSysModules_) {
    PPyObject modules = py.PyImport_GetModuleDict();
    if (!modules || py.PyDict_SetItemString(modules, name_.c_str(), module.get()) < 0)
      CheckPyErrorQuiet();
  }
  // Must be set before the loop, because Install stores it in each record and adds the function to
  // it.
  module_ = module.release();  // kept for the life of the process
  for (auto& f : pending_) {
    // The capsule made in Install takes over ownership, so the queue must let go first.
    Function* raw = f.release();
    Install(*raw);
  }
  pending_.clear();
}

}  // namespace zarn
