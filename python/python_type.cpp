/*
 * Wraps the runtime's calls for making heap types, binding them to modules, and allocating and
 * freeing their instances.
 */
#include "python/python_type.h"

#include "python/python_errors.h"

namespace zarn {

PPyObject PyMakeType(PyType_Spec& spec) {
  PPyObject type = Py().PyType_FromSpec(&spec);
  if (!type) CheckPyErrorQuiet();
  return type;
}

void PySetModuleDocAndType(PPyObject module, const char* doc, const char* attr, PPyObject (*makeType)()) {
  const TPythonApi& py = Py();
  PyRef text(PyStrFromUtf8(doc));
  if (!text || py.PyObject_SetAttrString(module, "__doc__", text.get()) < 0) CheckPyErrorQuiet();
  PyRef type(makeType());
  if (py.PyObject_SetAttrString(module, attr, type.get()) < 0) CheckPyErrorQuiet();
}

PPyObject PyAllocInstance(PPyObject type) { return Py().PyType_GenericAlloc(type, 0); }

void PyFreeInstance(PPyObject self) {
  const TPythonApi& py = Py();
  // The type must be read before freeFn runs, since self is gone afterwards; its reference is
  // dropped last because the free function came from it.
  PPyObject type = Py_TYPE(self);
  auto freeFn = reinterpret_cast<void (*)(void*)>(py.PyType_GetSlot(type, Py_tp_free));
  freeFn(self);
  // Before 3.8 the runtime did not count instances as owners of their heap type.
  if (py.major > 3 || py.minor >= 8) py.Py_DecRef(type);
}

}  // namespace zarn
