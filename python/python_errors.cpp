/*
 * Turns a pending Python error into a C++ exception. Raise takes the error out of the interpreter,
 * sends SystemExit to SystemExitOf and makes an EPythonError of anything else, printing the
 * traceback first if asked. The helpers clear errors of their own, so none is left pending when
 * the exception leaves.
 */
#include "python/python_errors.h"

#include <cstdint>

#include "python/python_api.h"

namespace zarn {

namespace {

void FlushStream(const char* name) {
  PPyObject stream = Py().PySys_GetObject(name);
  if (!stream || stream == Py().Py_None) return;
  PyRef r(PyCallMethodNoArgs(stream, "flush"));
  if (!r) Py().PyErr_Clear();
}

std::string ClassNameOf(PPyObject type) {
  PyRef name(Py().PyObject_GetAttrString(type, "__name__"));
  if (!name) {
    Py().PyErr_Clear();
    return "Exception";
  }
  return PyStrToUtf8Lossy(name.get());
}

// Code of a SystemExit value: None -> 0, an int -> itself, else 1 and its text.
EPySystemExit SystemExitOf(PPyObject value) {
  PyRef code;
  if (value) {
    code.reset(Py().PyObject_GetAttrString(value, "code"));
    if (!code) Py().PyErr_Clear();
  }
  if (!code || code.get() == Py().Py_None) return EPySystemExit(0, "", true);
  if (PyHasTypeFlag(code.get(), Py_TPFLAGS_LONG_SUBCLASS)) {
    long long v = Py().PyLong_AsLongLong(code.get());
    // -1 is both a valid code and the overflow signal, so the pending error tells them apart. An
    // integer beyond 32 bits, such as 2147483648, ends up as code 1 with its digits as text.
    if (!(v == -1 && Py().PyErr_Occurred()) && v >= INT32_MIN && v <= INT32_MAX)
      return EPySystemExit(static_cast<int>(v), "");
    Py().PyErr_Clear();
  }
  return EPySystemExit(1, PyStrOf(code.get()));
}

void Raise(bool print) {
  const TPythonApi& py = Py();
  if (!py.PyErr_Occurred()) return;
  PPyObject t = nullptr, v = nullptr, tb = nullptr;
  py.PyErr_Fetch(&t, &v, &tb);
  // Makes the value a real exception instance, so that its "code" attribute and text can be read.
  py.PyErr_NormalizeException(&t, &v, &tb);
  PyRef type(t), value(v), trace(tb);
  if (type && py.PyErr_GivenExceptionMatches(type.get(), *py.PyExc_SystemExit))
    throw SystemExitOf(value.get());
  // Class and text are read now because PyErr_Restore below gives the references away.
  std::string cls = type ? ClassNameOf(type.get()) : "Exception";
  std::string text = value ? PyStrOf(value.get()) : "";
  std::string message = text.empty() ? cls : cls + ": " + text;
  if (print) {
    // Python's own buffered output goes first, so the traceback follows it.
    FlushStream("stdout");
    py.PyErr_Restore(type.release(), value.release(), trace.release());
    py.PyErr_PrintEx(0);
    FlushStream("stderr");
  }
  throw EPythonError(message, cls);
}

}  // namespace

void CheckPyError() { Raise(true); }

void CheckPyErrorQuiet() { Raise(false); }

}  // namespace zarn
