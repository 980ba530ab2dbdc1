// The part of CPython's stable C API this program uses, declared here and bound
// through the platform's library loader once the runtime library is loaded.
// Nothing links against libpython, so native commands start without it.
#pragma once

#include <cstddef>
#include <cwchar>
#include <string>
#include <string_view>

namespace zarn {

// Opaque Python object; only its two-word head is read (reference count, type).
struct TPyObject;
using PPyObject = TPyObject*;
using Py_ssize_t = std::ptrdiff_t;  // ssize_t's width on every platform Python supports

using PyCFunction = PPyObject (*)(PPyObject self, PPyObject args);
using PyCFunctionWithKeywords = PPyObject (*)(PPyObject self, PPyObject args, PPyObject kwargs);

struct PyMethodDef {
  const char* ml_name;
  PyCFunction ml_meth;
  int ml_flags;
  const char* ml_doc;
};

constexpr int METH_VARARGS = 0x0001;
constexpr int METH_KEYWORDS = 0x0002;
constexpr int METH_NOARGS = 0x0004;

constexpr int Py_single_input = 256;
constexpr int Py_file_input = 257;
constexpr int Py_eval_input = 258;

constexpr unsigned long Py_TPFLAGS_LONG_SUBCLASS = 1UL << 24;
constexpr unsigned long Py_TPFLAGS_LIST_SUBCLASS = 1UL << 25;
constexpr unsigned long Py_TPFLAGS_TUPLE_SUBCLASS = 1UL << 26;
constexpr unsigned long Py_TPFLAGS_BYTES_SUBCLASS = 1UL << 27;
constexpr unsigned long Py_TPFLAGS_UNICODE_SUBCLASS = 1UL << 28;
constexpr unsigned long Py_TPFLAGS_DICT_SUBCLASS = 1UL << 29;

// The buffer view of "s*", "z*" and "y*" arguments (layout fixed since 3.3).
struct Py_buffer {
  void* buf;
  PPyObject obj;
  Py_ssize_t len;
  Py_ssize_t itemsize;
  int readonly;
  int ndim;
  char* format;
  Py_ssize_t* shape;
  Py_ssize_t* strides;
  Py_ssize_t* suboffsets;
  void* internal;
};

// Native types (PyType_FromSpec, stable since 3.2).
struct PyType_Slot {
  int slot;
  void* pfunc;
};
struct PyType_Spec {
  const char* name;
  int basicsize;
  int itemsize;
  unsigned int flags;
  PyType_Slot* slots;  // ends with {0, nullptr}
};
using PyGetter = PPyObject (*)(PPyObject self, void* closure);
using PySetter = int (*)(PPyObject self, PPyObject value, void* closure);  // value null: del
struct PyGetSetDef {
  const char* name;
  PyGetter get;
  PySetter set;
  const char* doc;
  void* closure;
};
constexpr int Py_tp_alloc = 47;
constexpr int Py_tp_dealloc = 52;
constexpr int Py_tp_doc = 56;
constexpr int Py_tp_init = 60;
constexpr int Py_tp_methods = 64;
constexpr int Py_tp_new = 65;
constexpr int Py_tp_repr = 66;
constexpr int Py_tp_str = 70;
constexpr int Py_tp_getset = 73;
constexpr int Py_tp_free = 74;
constexpr int Py_mp_ass_subscript = 3;
constexpr int Py_mp_subscript = 5;
constexpr int Py_tp_getattro = 58;
constexpr int Py_tp_setattro = 69;
constexpr unsigned long Py_TPFLAGS_DEFAULT = 1UL << 18;  // HAVE_VERSION_TAG; ignored from 3.10

using PyGILState_STATE = int;
struct PyThreadState;

// Function and data table of the loaded runtime. Optional entries are null when the
// runtime lacks them.
struct TPythonApi {
  int major = 0, minor = 0;

  // start and end
  const char* (*Py_GetVersion)();
  void (*Py_SetPythonHome)(const wchar_t*);
  void (*Py_SetProgramName)(const wchar_t*);
  void (*PySys_SetArgvEx)(int, wchar_t**, int);
  void (*Py_InitializeEx)(int);
  int (*Py_IsInitialized)();
  int (*Py_FinalizeEx)();             // optional (3.6+)
  void (*Py_Finalize)();
  void (*PyEval_InitThreads)();       // optional
  int (*Py_SetStandardStreamEncoding)(const char*, const char*);  // optional
  PyThreadState* (*PyEval_SaveThread)();
  void (*PyEval_RestoreThread)(PyThreadState*);
  PyGILState_STATE (*PyGILState_Ensure)();
  void (*PyGILState_Release)(PyGILState_STATE);
  int (*PyGILState_Check)();
  int* Py_IsolatedFlag;
  int* Py_IgnoreEnvironmentFlag;
  int* Py_NoUserSiteDirectory;
  int* Py_DontWriteBytecodeFlag;
  int* Py_UTF8Mode;                   // optional (3.7+)

  // reference counts and generic objects
  void (*Py_IncRef)(PPyObject);
  void (*Py_DecRef)(PPyObject);
  PPyObject (*PyObject_GetAttrString)(PPyObject, const char*);
  int (*PyObject_SetAttrString)(PPyObject, const char*, PPyObject);
  int (*PyObject_HasAttrString)(PPyObject, const char*);
  PPyObject (*PyObject_Str)(PPyObject);
  int (*PyObject_IsTrue)(PPyObject);
  int (*PyObject_IsInstance)(PPyObject, PPyObject);
  PPyObject (*PyObject_Call)(PPyObject, PPyObject, PPyObject);
  PPyObject (*PyObject_CallObject)(PPyObject, PPyObject);
  PPyObject (*PyObject_GetIter)(PPyObject);
  PPyObject (*PyIter_Next)(PPyObject);
  Py_ssize_t (*PyObject_Size)(PPyObject);
  unsigned long (*PyType_GetFlags)(PPyObject);
  PPyObject (*PyObject_GenericGetAttr)(PPyObject, PPyObject);
  int (*PyObject_GenericSetAttr)(PPyObject, PPyObject, PPyObject);
  int (*PyCallable_Check)(PPyObject);

  // numbers
  PPyObject (*PyLong_FromLongLong)(long long);
  PPyObject (*PyLong_FromUnsignedLongLong)(unsigned long long);
  long long (*PyLong_AsLongLong)(PPyObject);
  long (*PyLong_AsLong)(PPyObject);
  PPyObject (*PyFloat_FromDouble)(double);
  double (*PyFloat_AsDouble)(PPyObject);
  PPyObject (*PyBool_FromLong)(long);

  // text and bytes
  PPyObject (*PyUnicode_DecodeUTF8)(const char*, Py_ssize_t, const char*);
  PPyObject (*PyUnicode_AsEncodedString)(PPyObject, const char*, const char*);
  PPyObject (*PyUnicode_FromString)(const char*);
  const char* (*PyUnicode_AsUTF8AndSize)(PPyObject, Py_ssize_t*);  // optional
  int (*PyBytes_AsStringAndSize)(PPyObject, char**, Py_ssize_t*);
  PPyObject (*PyBytes_FromStringAndSize)(const char*, Py_ssize_t);

  // containers
  PPyObject (*PyTuple_New)(Py_ssize_t);
  int (*PyTuple_SetItem)(PPyObject, Py_ssize_t, PPyObject);
  PPyObject (*PyTuple_GetItem)(PPyObject, Py_ssize_t);
  Py_ssize_t (*PyTuple_Size)(PPyObject);
  PPyObject (*PyList_New)(Py_ssize_t);
  int (*PyList_Append)(PPyObject, PPyObject);
  int (*PyList_SetItem)(PPyObject, Py_ssize_t, PPyObject);
  PPyObject (*PyList_GetItem)(PPyObject, Py_ssize_t);
  Py_ssize_t (*PyList_Size)(PPyObject);
  int (*PySequence_DelItem)(PPyObject, Py_ssize_t);
  PPyObject (*PyDict_New)();
  int (*PyDict_SetItem)(PPyObject, PPyObject, PPyObject);
  int (*PyDict_SetItemString)(PPyObject, const char*, PPyObject);
  PPyObject (*PyDict_GetItemWithError)(PPyObject, PPyObject);
  int (*PyDict_Next)(PPyObject, Py_ssize_t*, PPyObject*, PPyObject*);

  // errors
  PPyObject (*PyErr_Occurred)();
  void (*PyErr_Fetch)(PPyObject*, PPyObject*, PPyObject*);
  void (*PyErr_Restore)(PPyObject, PPyObject, PPyObject);
  void (*PyErr_NormalizeException)(PPyObject*, PPyObject*, PPyObject*);
  void (*PyErr_Clear)();
  void (*PyErr_SetString)(PPyObject, const char*);
  void (*PyErr_SetObject)(PPyObject, PPyObject);
  void (*PyErr_PrintEx)(int);
  int (*PyErr_ExceptionMatches)(PPyObject);
  int (*PyErr_GivenExceptionMatches)(PPyObject, PPyObject);
  void (*PyErr_WriteUnraisable)(PPyObject);
  PPyObject* PyExc_Exception;
  PPyObject* PyExc_TypeError;
  PPyObject* PyExc_SystemExit;
  PPyObject* PyExc_OverflowError;
  PPyObject* PyExc_NameError;
  PPyObject* PyExc_AttributeError;
  PPyObject* PyExc_ValueError;
  PPyObject* PyExc_RecursionError;
  PPyObject* PyExc_KeyError;
  PPyObject* PyExc_SystemError;

  // code, modules, sys
  PPyObject (*Py_CompileString)(const char*, const char*, int);
  PPyObject (*PyEval_EvalCode)(PPyObject, PPyObject, PPyObject);
  PPyObject (*PyImport_AddModule)(const char*);
  PPyObject (*PyImport_ImportModule)(const char*);
  PPyObject (*PyImport_GetModuleDict)();
  PPyObject (*PyModule_New)(const char*);
  PPyObject (*PyModule_GetDict)(PPyObject);
  PPyObject (*PyCFunction_NewEx)(PyMethodDef*, PPyObject, PPyObject);
  PPyObject (*PyCapsule_New)(void*, const char*, void (*)(PPyObject));
  void* (*PyCapsule_GetPointer)(PPyObject, const char*);
  PPyObject (*PySys_GetObject)(const char*);
  int (*PySys_SetObject)(const char*, PPyObject);
  int (*PyArg_ParseTuple)(PPyObject, const char*, ...);
  int (*PyArg_ParseTupleAndKeywords)(PPyObject, PPyObject, const char*, char**, ...);
  void (*PyBuffer_Release)(Py_buffer*);
  PPyObject (*PyType_FromSpec)(PyType_Spec*);
  PPyObject (*PyType_GenericAlloc)(PPyObject, Py_ssize_t);
  void* (*PyType_GetSlot)(PPyObject, int);  // heap types only before 3.10

  // singletons and types
  PPyObject Py_None;
  PPyObject Py_True;
  PPyObject Py_False;
  PPyObject PyUnicode_Type;
  PPyObject PyBytes_Type;
  PPyObject PyLong_Type;
  PPyObject PyFloat_Type;
  PPyObject PyBool_Type;
  PPyObject PyList_Type;
  PPyObject PyTuple_Type;
  PPyObject PyDict_Type;
};

// The loaded runtime's table; only valid once PythonApiLoaded() is true.
const TPythonApi& Py();
bool PythonApiLoaded();

// dlopens Path (RTLD_NOW | RTLD_GLOBAL) and binds the table. Raises Exception
// "Unable to load Python DLL %s: %s" when the library does not load, a needed symbol
// is missing, or the runtime is not a supported 3.4-3.14 build. A loaded runtime is
// never unloaded; a second call with another path raises.
void LoadPythonApi(const std::string& path);

// Path of the loaded runtime library as it was opened; "" before.
const std::string& LoadedPythonPath();

// Set once finalisation of the runtime begins; releases then only forget objects.
bool PythonFinalizing();
void SetPythonFinalizing();

// Type of an object (the head's second word, stable across the supported versions).
inline PPyObject Py_TYPE(PPyObject o) {
  return reinterpret_cast<PPyObject*>(o)[1];
}

inline bool PyIsExactType(PPyObject o, PPyObject type) { return Py_TYPE(o) == type; }
inline bool PyHasTypeFlag(PPyObject o, unsigned long flag) {
  return (Py().PyType_GetFlags(Py_TYPE(o)) & flag) != 0;
}

// Owned reference: releases one reference at its end. The caller holds the GIL.
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (null allowed).
  explicit PyRef(PPyObject o) noexcept : o_(o) {}
  // Adds a reference to a borrowed one.
  static PyRef Borrow(PPyObject o) noexcept {
    if (o) Py().Py_IncRef(o);
    return PyRef(o);
  }
  PyRef(PyRef&& other) noexcept : o_(other.release()) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { reset(); }

  PPyObject get() const noexcept { return o_; }
  PPyObject release() noexcept {
    PPyObject o = o_;
    o_ = nullptr;
    return o;
  }
  void reset(PPyObject o = nullptr) noexcept {
    PPyObject old = o_;
    o_ = o;
    if (old) Py().Py_DecRef(old);
  }
  explicit operator bool() const noexcept { return o_ != nullptr; }

 private:
  PPyObject o_ = nullptr;
};

// New reference to o.name(), or null with the error pending.
PPyObject PyCallMethodNoArgs(PPyObject o, const char* name);

// Text helpers. Native text is UTF-8; bytes that are not valid UTF-8 travel as lone
// surrogates ("surrogateescape"), so they come back unchanged.
// New str, or null with the error pending.
PPyObject PyStrFromUtf8(std::string_view s);
// False with the error pending when the object is no str or does not encode.
bool PyStrToUtf8(PPyObject str, std::string& out);
// Never fails: a str that does not encode gives backslash escapes.
std::string PyStrToUtf8Lossy(PPyObject str);
// Text of str(o); empty when that fails (the error is cleared).
std::string PyStrOf(PPyObject o);

// UTF-8 to wide text for the runtime's start settings; bytes that are not UTF-8
// become U+DC80..U+DCFF, as the runtime decodes file names.
std::wstring Utf8ToWide(std::string_view s);

}  // namespace zarn
