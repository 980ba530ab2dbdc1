// Native Python types made with the runtime's PyType_FromSpec (heap types of the
// stable ABI), whose instances carry one native pointer after the object head.
#pragma once

#include "python/python_api.h"

namespace zarn {

// Layout of an instance: the runtime's two-word head, then the native value.
template <typename T>
struct TPyNativeObject {
  Py_ssize_t refcnt;
  PPyObject type;
  T* value;
};

// A heap type from spec; the spec, its slots and the arrays they point to must stay
// alive as long as the type (static storage). Raises the runtime's error natively.
PPyObject PyMakeType(PyType_Spec& spec);

// Sets the module's docstring and binds a type made by makeType to it as attr.
// Raises the runtime's error natively.
void PySetModuleDocAndType(PPyObject module, const char* doc, const char* attr, PPyObject (*makeType)());

// A zeroed instance of type (new reference), or null with the error pending.
PPyObject PyAllocInstance(PPyObject type);

// The end of a tp_dealloc: frees the memory and, from 3.8 on, the reference each
// instance holds on its heap type.
void PyFreeInstance(PPyObject self);

}  // namespace zarn
