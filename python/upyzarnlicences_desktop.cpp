// zarnlicences: taskbar pins, the package sources editor and power requests.
#include <memory>
#include <mutex>

#include "core/format_str.h"
#include "core/host_utils.h"
#include "packages/dev_environment.h"
#include "platform/file_system.h"
#include "python/python_type.h"
#include "python/uPyConverter.h"
#include "python/zarnlicences_internal.h"

namespace zarn::zl {

namespace {

// Guards both pinning and unpinning. A directory is refused too, because the path must name a
// regular file.
void CheckProgramPath(const std::string& path) {
  if (path.empty()) throw Exception("program_path can not be empty");
  if (!platform::IsRegularFile(path)) throw Exception("No file found at program_path");
}

// Shared body of pin and unpin. The format string comes from the caller so that argument errors
// name the Python function that was called.
PPyObject Pin(PPyObject args, PPyObject kwargs, bool pin, const char* format) {
  static const char* const kw[] = {"program_path", nullptr};
  const char* path = nullptr;
  PyParseArgs(args, kwargs, format, kw, &path);
  CheckProgramPath(path);
  PinProgramToTaskbar(path, pin);
  return None();
}

// ---- PyPowerRequest: instances only from power_manage_request

using TPowerObject = TPyNativeObject<std::shared_ptr<TPowerManage>>;

// Returns the pointer itself by reference, so Release can clear it and PowerManageRequest can fill
// it. The cast holds only for objects made from PowerRequestType, whose size is that of
// TPowerObject.
std::shared_ptr<TPowerManage>*& Holder(PPyObject self) { return reinterpret_cast<TPowerObject*>(self)->value; }

// Gives up this object's share of the request. Clearing the pointer makes a second call harmless,
// which is needed because __exit__ releases first and deallocation releases again.
void Release(PPyObject self) {
  delete Holder(self);
  Holder(self) = nullptr;
}

// Blocks construction from Python. PowerManageRequest is not affected, since it allocates the
// instance directly and does not go through tp_new.
PPyObject NoNew(PPyObject, PPyObject, PPyObject) noexcept {
  Py().PyErr_SetString(*Py().PyExc_TypeError, "cannot create 'zarnlicences.PyPowerRequest' instances");
  return nullptr;
}

void PowerDealloc(PPyObject self) noexcept {
  // The holder is reached through the instance, so it must be deleted before the instance's memory
  // is given back.
  Release(self);
  PyFreeInstance(self);
}

// Returns the object itself for "with ... as x". The caller receives a new reference, hence the
// increment.
PPyObject Enter(PPyObject self, PPyObject, PPyObject) noexcept {
  Py().Py_IncRef(self);
  return self;
}

// Ends the request at the end of the with block instead of waiting for the object to be freed. If
// the arguments do not parse, it returns before Release and the request lasts until deallocation.
PPyObject Exit(PPyObject self, PPyObject args, PPyObject kwargs) noexcept {
  static const char* const kw[] = {"exc_type", "exc_value", "exc_traceback", nullptr};
  PPyObject a = nullptr, b = nullptr, c = nullptr;
  if (!Py().PyArg_ParseTupleAndKeywords(args, kwargs, "|OOO", const_cast<char**>(kw), &a, &b, &c)) return nullptr;
  Release(self);
  // None: an exception of the with block goes on.
  Py().Py_IncRef(Py().Py_None);
  return Py().Py_None;
}

// The methods take three arguments, which does not match PyCFunction; METH_KEYWORDS tells Python
// to call them that way. The step through void (*)() keeps compilers from warning about the cast.
// The null row ends the table.
PyMethodDef kPowerMethods[] = {
    {"__enter__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Enter)), METH_VARARGS | METH_KEYWORDS,
     ""},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Exit)), METH_VARARGS | METH_KEYWORDS, ""},
    {nullptr, nullptr, 0, nullptr},
};

// Made on first use, with the GIL held; kept for the life of the process.
PPyObject PowerRequestType() {
  static PPyObject type = nullptr;
  // If making the type fails, the pointer stays null and the next call tries again.
  if (type) return type;
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&NoNew)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&PowerDealloc)},
      {Py_tp_methods, kPowerMethods},
      {0, nullptr},
  };
  // The flags leave out Py_TPFLAGS_BASETYPE, so Python code cannot derive from the type and add
  // another layout.
  static PyType_Spec spec = {"zarnlicences.PyPowerRequest", static_cast<int>(sizeof(TPowerObject)), 0,
                             static_cast<unsigned>(Py_TPFLAGS_DEFAULT), slots};
  type = PyMakeType(spec);
  return type;
}

}  // namespace

PPyObject PinToTaskbar(PPyObject, PPyObject args, PPyObject kwargs) {
  return Pin(args, kwargs, true, "s:pin_to_taskbar(program_path: str) -> None");
}

PPyObject UnpinFromTaskbar(PPyObject, PPyObject args, PPyObject kwargs) {
  return Pin(args, kwargs, false, "s:unpin_from_taskbar(program_path: str) -> None");
}

// Builds a list of (name, path) tuples, empty when nothing is pinned. On failure the PyRefs free
// what was built so far.
PPyObject ListTaskbarPins(PPyObject, PPyObject, PPyObject) {
  const TTaskBarPinnedItems items = GetTaskbarPinnedItems();
  PyRef list(Py().PyList_New(0));
  if (!list) throw EPyErrorPending();
  for (const auto& item : items) {
    PyRef tuple(Py().PyTuple_New(2));
    if (!tuple) throw EPyErrorPending();
    // PyTuple_SetItem takes over the new string, so it is not released here. PyList_Append below
    // takes its own reference, and the local one to the tuple is dropped at the end of each round.
    Py().PyTuple_SetItem(tuple.get(), 0, Str(item.name));
    Py().PyTuple_SetItem(tuple.get(), 1, Str(item.path));
    if (Py().PyList_Append(list.get(), tuple.get()) < 0) throw EPyErrorPending();
  }
  return list.release();
}

PPyObject EditZarnSourcesFn(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"sources_dir", "editor_for_packages", nullptr};
  const char* dir = nullptr;
  const char* editor = "";
  PyParseArgs(args, kwargs, "s|s:edit_zarn_sources(sources_dir: str, editor_for_packages: str='') -> str", kw, &dir,
              &editor);
  return Str(EditZarnSources(dir, editor));
}

// Makes the request and ties its life to the returned object: it is given up at __exit__ or,
// without a with block, when the object is freed.
PPyObject PowerManageRequest(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"reason", "request_type", nullptr};
  const char* reason = nullptr;
  int type = 0;
  PyParseArgs(args, kwargs, "s|i:power_manage_request(reason: str, request_type: int=0) -> PyPowerRequest", kw,
              &reason, &type);
  PPyObject cls = PowerRequestType();
  // The holder must be null after allocation: if CreatePowerRequest throws, deallocation deletes
  // whatever the pointer holds.
  PyRef self(PyAllocInstance(cls));
  if (!self) throw EPyErrorPending();
  // The instance frees itself (and a request made so far) when this throws.
  Holder(self.get()) = new std::shared_ptr<TPowerManage>(CreatePowerRequest(reason, type));
  return self.release();
}

}  // namespace zarn::zl
