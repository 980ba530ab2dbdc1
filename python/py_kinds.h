// Kind tests of the Python-to-JSON converters (python/uPythonClass.cpp) and their
// text writers (python/py_json_text.cpp): subclasses count, as the rules say.
#pragma once

#include "python/python_api.h"

namespace zarn::py_kinds {

inline bool IsStr(PPyObject o) { return PyHasTypeFlag(o, Py_TPFLAGS_UNICODE_SUBCLASS); }
inline bool IsBytes(PPyObject o) { return PyHasTypeFlag(o, Py_TPFLAGS_BYTES_SUBCLASS); }
inline bool IsDictObj(PPyObject o) { return PyHasTypeFlag(o, Py_TPFLAGS_DICT_SUBCLASS); }
inline bool IsListObj(PPyObject o) { return PyHasTypeFlag(o, Py_TPFLAGS_LIST_SUBCLASS); }
inline bool IsTupleObj(PPyObject o) { return PyHasTypeFlag(o, Py_TPFLAGS_TUPLE_SUBCLASS); }
inline bool IsIntObj(PPyObject o) { return PyHasTypeFlag(o, Py_TPFLAGS_LONG_SUBCLASS); }
inline bool IsFloatObj(PPyObject o) {
  if (PyIsExactType(o, Py().PyFloat_Type)) return true;
  int r = Py().PyObject_IsInstance(o, Py().PyFloat_Type);
  if (r < 0) Py().PyErr_Clear();
  return r == 1;
}

}  // namespace zarn::py_kinds
