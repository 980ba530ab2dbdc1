/*
 * Opens a CPython runtime library, fills one table with its functions and objects, and converts
 * text between native UTF-8, Python str and wide strings. LoadPythonApi must succeed before the
 * helpers that handle Python objects can run, since they reach the runtime through the table Py()
 * hands out; Utf8ToWide needs no runtime. A load either completes and stays, or throws and leaves
 * the table empty for another try. The finalizing flag is separate from loading and only goes from
 * false to true.
 */
#include "python/python_api.h"

#include <cstdio>
#include <cstring>
#include <atomic>
#include <mutex>

#include "core/format_str.h"
#include "core/zarn_errors.h"
#include "platform/plugin_loader.h"

namespace zarn {

namespace {

TPythonApi gApi;
bool gLoaded = false;
std::atomic<bool> gFinalizing{false};
std::string gLoadedPath;
std::mutex gLoadMutex;

[[noreturn]] void LoadFailed(const std::string& path, const std::string& why) {
  throw Exception(FormatStr("Unable to load Python DLL %: %", path, why));
}

struct Binder {
  void* handle;
  const std::string& path;
  // The slot's declared type decides the cast and the loader cannot check it, so a wrong signature
  // in TPythonApi still binds and shows only when the function is called.
  template <typename T>
  void Need(T& slot, const char* name) {
    void* p = platform::SharedLibrarySymbol(handle, name);
    if (!p) LoadFailed(path, std::string("missing symbol ") + name);
    slot = reinterpret_cast<T>(p);
  }
  template <typename T>
  void Want(T& slot, const char* name) {
    slot = reinterpret_cast<T>(platform::SharedLibrarySymbol(handle, name));
  }
  // Data symbols that hold an object pointer (PyExc_*).
  void NeedData(PPyObject*& slot, const char* name) { Need(slot, name); }
  // Data symbols that are objects themselves (types, None).
  void NeedObject(PPyObject& slot, const char* name) {
    // The symbol's address is the object itself, so it is stored directly and nothing is read
    // through it.
    void* p = platform::SharedLibrarySymbol(handle, name);
    if (!p) LoadFailed(path, std::string("missing symbol ") + name);
    slot = static_cast<PPyObject>(p);
  }
};

void Bind(void* h, const std::string& path) {
  TPythonApi& a = gApi;
  Binder b{h, path};
// The member name is also the symbol name looked up, so a new entry needs a TPythonApi member
// spelled exactly like the export.
#define NEED(n) b.Need(a.n, #n)
#define WANT(n) b.Want(a.n, #n)
  NEED(Py_GetVersion);
  {
    // Py_GetVersion may be called before the runtime is initialised. Checking it ahead of the
    // other symbols makes an unsupported release fail with its version rather than a missing
    // symbol. A text starting "3.11.4" gives 3 and 11 and passes; "2.7.18" is refused.
    const char* v = a.Py_GetVersion();
    int major = 0, minor = 0;
    if (!v || std::sscanf(v, "%d.%d", &major, &minor) != 2 || major != 3 || minor < 4 || minor > 14)
      LoadFailed(path, std::string("unsupported Python version ") + (v ? v : "?"));
    // Free-threaded builds lay out the object head differently, so Py_TYPE, which reads its second
    // word as the type, would not work on them.
    if (std::strstr(v, "free-threading"))
      LoadFailed(path, "free-threading builds are not supported");
    a.major = major;
    a.minor = minor;
  }
  NEED(Py_SetPythonHome);
  NEED(Py_SetProgramName);
  NEED(PySys_SetArgvEx);
  NEED(Py_InitializeEx);
  NEED(Py_IsInitialized);
  WANT(Py_FinalizeEx);
  NEED(Py_Finalize);
  WANT(PyEval_InitThreads);
  WANT(Py_SetStandardStreamEncoding);
  NEED(PyEval_SaveThread);
  NEED(PyEval_RestoreThread);
  NEED(PyGILState_Ensure);
  NEED(PyGILState_Release);
  NEED(PyGILState_Check);
  NEED(Py_IsolatedFlag);
  NEED(Py_IgnoreEnvironmentFlag);
  NEED(Py_NoUserSiteDirectory);
  NEED(Py_DontWriteBytecodeFlag);
  WANT(Py_UTF8Mode);

  NEED(Py_IncRef);
  NEED(Py_DecRef);
  NEED(PyObject_GetAttrString);
  NEED(PyObject_SetAttrString);
  NEED(PyObject_HasAttrString);
  NEED(PyObject_Str);
  NEED(PyObject_IsTrue);
  NEED(PyObject_IsInstance);
  NEED(PyObject_Call);
  NEED(PyObject_CallObject);
  NEED(PyObject_GetIter);
  NEED(PyIter_Next);
  NEED(PyObject_Size);
  NEED(PyType_GetFlags);
  NEED(PyObject_GenericGetAttr);
  NEED(PyObject_GenericSetAttr);
  NEED(PyCallable_Check);

  NEED(PyLong_FromLongLong);
  NEED(PyLong_FromUnsignedLongLong);
  NEED(PyLong_AsLongLong);
  NEED(PyLong_AsLong);
  NEED(PyFloat_FromDouble);
  NEED(PyFloat_AsDouble);
  NEED(PyBool_FromLong);

  NEED(PyUnicode_DecodeUTF8);
  NEED(PyUnicode_AsEncodedString);
  NEED(PyUnicode_FromString);
  WANT(PyUnicode_AsUTF8AndSize);
  NEED(PyBytes_AsStringAndSize);
  NEED(PyBytes_FromStringAndSize);

  NEED(PyTuple_New);
  NEED(PyTuple_SetItem);
  NEED(PyTuple_GetItem);
  NEED(PyTuple_Size);
  NEED(PyList_New);
  NEED(PyList_Append);
  NEED(PyList_SetItem);
  NEED(PyList_GetItem);
  NEED(PyList_Size);
  NEED(PySequence_DelItem);
  NEED(PyDict_New);
  NEED(PyDict_SetItem);
  NEED(PyDict_SetItemString);
  NEED(PyDict_GetItemWithError);
  NEED(PyDict_Next);

  NEED(PyErr_Occurred);
  NEED(PyErr_Fetch);
  NEED(PyErr_Restore);
  NEED(PyErr_NormalizeException);
  NEED(PyErr_Clear);
  NEED(PyErr_SetString);
  NEED(PyErr_SetObject);
  NEED(PyErr_PrintEx);
  NEED(PyErr_ExceptionMatches);
  NEED(PyErr_GivenExceptionMatches);
  NEED(PyErr_WriteUnraisable);
  // These slots hold the address of the runtime's variable, which is filled only when the
  // interpreter starts, so users dereference them at the time of use.
  b.NeedData(a.PyExc_Exception, "PyExc_Exception");
  b.NeedData(a.PyExc_TypeError, "PyExc_TypeError");
  b.NeedData(a.PyExc_SystemExit, "PyExc_SystemExit");
  b.NeedData(a.PyExc_OverflowError, "PyExc_OverflowError");
  b.NeedData(a.PyExc_NameError, "PyExc_NameError");
  b.NeedData(a.PyExc_AttributeError, "PyExc_AttributeError");
  b.NeedData(a.PyExc_ValueError, "PyExc_ValueError");
  b.NeedData(a.PyExc_RecursionError, "PyExc_RecursionError");
  b.NeedData(a.PyExc_KeyError, "PyExc_KeyError");
  b.NeedData(a.PyExc_SystemError, "PyExc_SystemError");

  NEED(Py_CompileString);
  NEED(PyEval_EvalCode);
  NEED(PyImport_AddModule);
  NEED(PyImport_ImportModule);
  NEED(PyImport_GetModuleDict);
  NEED(PyModule_New);
  NEED(PyModule_GetDict);
  NEED(PyCFunction_NewEx);
  NEED(PyCapsule_New);
  NEED(PyCapsule_GetPointer);
  NEED(PySys_GetObject);
  NEED(PySys_SetObject);
  NEED(PyArg_ParseTuple);
  NEED(PyArg_ParseTupleAndKeywords);
  NEED(PyBuffer_Release);
  NEED(PyType_FromSpec);
  NEED(PyType_GenericAlloc);
  NEED(PyType_GetSlot);

  // Py_None, Py_True and Py_False are macros in CPython's headers, not exports, so the structs
  // behind them are looked up.
  b.NeedObject(a.Py_None, "_Py_NoneStruct");
  b.NeedObject(a.Py_True, "_Py_TrueStruct");
  b.NeedObject(a.Py_False, "_Py_FalseStruct");
  b.NeedObject(a.PyUnicode_Type, "PyUnicode_Type");
  b.NeedObject(a.PyBytes_Type, "PyBytes_Type");
  b.NeedObject(a.PyLong_Type, "PyLong_Type");
  b.NeedObject(a.PyFloat_Type, "PyFloat_Type");
  b.NeedObject(a.PyBool_Type, "PyBool_Type");
  b.NeedObject(a.PyList_Type, "PyList_Type");
  b.NeedObject(a.PyTuple_Type, "PyTuple_Type");
  b.NeedObject(a.PyDict_Type, "PyDict_Type");
#undef NEED
#undef WANT
}

}  // namespace

const TPythonApi& Py() { return gApi; }

bool PythonApiLoaded() { return gLoaded; }

void LoadPythonApi(const std::string& path) {
  std::lock_guard<std::mutex> lock(gLoadMutex);
  if (gLoaded) {
    // Paths are compared as text: another spelling of the same library's path also raises.
    if (path == gLoadedPath) return;
    LoadFailed(path, "another Python runtime is already loaded: " + gLoadedPath);
  }
  std::string why;
  void* h = platform::OpenSharedLibrary(path, true, &why);
  if (!h) LoadFailed(path, why);
  try {
    Bind(h, path);
  } catch (...) {
    // Nothing of it ran yet, so it may go.
    gApi = TPythonApi{};
    // The table is emptied before the library closes, so no slot is left pointing into unmapped
    // code.
    platform::CloseSharedLibrary(h);
    throw;
  }
  // Set only after a complete bind, so a failed load can be retried, even with another path.
  gLoaded = true;
  gLoadedPath = path;
}

const std::string& LoadedPythonPath() { return gLoadedPath; }

bool PythonFinalizing() { return gFinalizing.load(std::memory_order_acquire); }
void SetPythonFinalizing() { gFinalizing.store(true, std::memory_order_release); }

PPyObject PyCallMethodNoArgs(PPyObject o, const char* name) {
  PyRef m(Py().PyObject_GetAttrString(o, name));
  if (!m) return nullptr;
  return Py().PyObject_CallObject(m.get(), nullptr);
}

PPyObject PyStrFromUtf8(std::string_view s) {
  return Py().PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
}

namespace {
bool Encode(PPyObject str, const char* errors, std::string& out) {
  PyRef bytes(Py().PyUnicode_AsEncodedString(str, "utf-8", errors));
  if (!bytes) return false;
  char* data = nullptr;
  Py_ssize_t size = 0;
  // The data pointer belongs to the bytes object, so the text is copied before that reference
  // ends. Passing a size lets embedded NUL bytes through.
  if (Py().PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return false;
  out.assign(data, static_cast<size_t>(size));
  return true;
}

// The runtime's cached UTF-8 form: no copy through a bytes object. It refuses lone
// surrogates, which then take the encoding path.
bool FastUtf8(PPyObject str, std::string& out) {
  if (!Py().PyUnicode_AsUTF8AndSize) return false;
  Py_ssize_t size = 0;
  const char* data = Py().PyUnicode_AsUTF8AndSize(str, &size);
  if (!data) {
    // The error must go before the encoding path runs, as Python calls should not start with one
    // pending. For an object that is no str, Encode raises it afresh.
    Py().PyErr_Clear();
    return false;
  }
  out.assign(data, static_cast<size_t>(size));
  return true;
}
}  // namespace

bool PyStrToUtf8(PPyObject str, std::string& out) {
  return FastUtf8(str, out) || Encode(str, "surrogateescape", out);
}

std::string PyStrToUtf8Lossy(PPyObject str) {
  std::string out;
  if (PyStrToUtf8(str, out)) return out;
  Py().PyErr_Clear();
  if (Encode(str, "backslashreplace", out)) return out;
  Py().PyErr_Clear();
  return {};
}

std::string PyStrOf(PPyObject o) {
  if (!o) return {};
  PyRef s(Py().PyObject_Str(o));
  if (!s) {
    Py().PyErr_Clear();
    return {};
  }
  return PyStrToUtf8Lossy(s.get());
}

std::wstring Utf8ToWide(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  size_t i = 0;
  // The bounds test comes first, so a sequence cut off at the end of the text counts as invalid
  // and is not read past.
  auto cont = [&](size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    unsigned cp = 0;
    size_t n = 0;
    if (c < 0x80) { cp = c; n = 1; }
    else if (c >= 0xC2 && c < 0xE0 && cont(i + 1)) { cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3F); n = 2; }
    else if (c >= 0xE0 && c < 0xF0 && cont(i + 1) && cont(i + 2)) {
      cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3F);
      // Rejects overlong forms and encoded surrogates: E0 80 80 decodes to 0, below 0x800, so n
      // stays 0. For comparison, the valid pair C3 A9 gives 3 shifted left by 6, plus 0x29, which
      // is U+00E9.
      n = (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) ? 3 : 0;
    } else if (c >= 0xF0 && c < 0xF5 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3F);
      n = (cp >= 0x10000 && cp <= 0x10FFFF) ? 4 : 0;
    }
    if (n == 0) {
      // Only bytes from 0x80 up get here, since ASCII always has n = 1. Just one byte is consumed,
      // so decoding resumes at the next: E2 82 41 gives U+DCE2, U+DC82 and "A".
      out.push_back(static_cast<wchar_t>(0xDC00 + c));
      ++i;
    } else {
      out.push_back(static_cast<wchar_t>(cp));
      i += n;
    }
  }
  return out;
}

}  // namespace zarn
