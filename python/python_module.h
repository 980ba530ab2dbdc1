// Native Python modules: the module builder and the one convention by which every
// native callable reports a native failure to Python.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "python/python_api.h"
#include "python/python_errors.h"

namespace zarn {

// How a native exception reaches Python.
struct TPyErrorPolicy {
  enum class Style { Default, MessageOnly, Prefix };
  Style style = Style::Default;
  std::string prefix;                 // for Style::Prefix
  PPyObject* pyClass = nullptr;       // e.g. &Py().PyExc_ValueError's target; null: Exception

  static TPyErrorPolicy MessageOnly() { return {Style::MessageOnly, "", nullptr}; }
  static TPyErrorPolicy WithPrefix(std::string p) { return {Style::Prefix, std::move(p), nullptr}; }
};

// Sets the Python error for a native failure with that message under the policy.
void SetPyErrorFromNative(const TPyErrorPolicy& policy, const std::string& message) noexcept;

// Runs Body (returning a new reference) inside the convention: a native exception
// becomes the policy's Python exception and the answer null; EPyErrorPending leaves
// the Python error already set.
template <typename F>
PPyObject PyGuard(const TPyErrorPolicy& policy, F&& body) noexcept {
  try {
    return body();
  } catch (const EPyErrorPending&) {
  } catch (const std::exception& e) {
    SetPyErrorFromNative(policy, e.what());
  } catch (...) {
    SetPyErrorFromNative(policy, "Unknown native exception");
  }
  return nullptr;
}

// The same for setters and initialisers: 0 on success, -1 on failure.
template <typename F>
int PyGuardInt(const TPyErrorPolicy& policy, F&& body) noexcept {
  try {
    body();
    return 0;
  } catch (const EPyErrorPending&) {
  } catch (const std::exception& e) {
    SetPyErrorFromNative(policy, e.what());
  } catch (...) {
    SetPyErrorFromNative(policy, "Unknown native exception");
  }
  return -1;
}

// Releases the GIL for long native work; takes it back when it ends, also when the
// work throws, so the exception is converted with the lock held.
class TPyAllowThreads {
 public:
  TPyAllowThreads() : state_(Py().PyEval_SaveThread()) {}
  ~TPyAllowThreads() { Py().PyEval_RestoreThread(state_); }
  TPyAllowThreads(const TPyAllowThreads&) = delete;
  TPyAllowThreads& operator=(const TPyAllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

// Takes the GIL on any thread (native events that call into Python).
class TPyGILState {
 public:
  TPyGILState() : state_(Py().PyGILState_Ensure()) {}
  ~TPyGILState() { Py().PyGILState_Release(state_); }
  TPyGILState(const TPyGILState&) = delete;
  TPyGILState& operator=(const TPyGILState&) = delete;

 private:
  PyGILState_STATE state_;
};

// Parses positional and keyword arguments with the runtime's parser; a failure
// leaves its TypeError set and throws EPyErrorPending.
template <typename... Out>
void PyParseArgs(PPyObject args, PPyObject kwargs, const char* format, const char* const* keywords,
                 Out*... out) {
  PPyObject empty = nullptr;
  if (!args) {
    empty = Py().PyTuple_New(0);
    args = empty;
  }
  int ok = Py().PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), out...);
  if (empty) Py().Py_DecRef(empty);
  if (!ok) throw EPyErrorPending();
}

// One "s*" or "z*" argument of PyParseArgs, released on every path. "z*" given None
// leaves it absent.
class TPyBuffer {
 public:
  TPyBuffer() : view_{} {}
  ~TPyBuffer() {
    if (view_.obj) Py().PyBuffer_Release(&view_);
  }
  TPyBuffer(const TPyBuffer&) = delete;
  TPyBuffer& operator=(const TPyBuffer&) = delete;
  Py_buffer* operator&() { return &view_; }
  bool Given() const { return view_.obj != nullptr || view_.buf != nullptr; }
  std::string Str() const {
    return view_.buf ? std::string(static_cast<const char*>(view_.buf), static_cast<size_t>(view_.len)) : std::string();
  }
  size_t Size() const { return view_.buf ? static_cast<size_t>(view_.len) : 0; }
  // The bytes in place, valid while the buffer lives: bulk data without a copy.
  std::string_view View() const { return {static_cast<const char*>(view_.buf), Size()}; }

 private:
  Py_buffer view_;
};

// A native function: (module, positional tuple, keyword dict or null) -> new reference.
using TPyNativeFunction = std::function<PPyObject(PPyObject module, PPyObject args, PPyObject kwargs)>;

// Builds a module object of native functions and enters it in sys.modules, so that
// Python code imports it by name (unless made as an attribute-only module).
class TPythonModule {
 public:
  explicit TPythonModule(std::string name, bool inSysModules = true);
  ~TPythonModule();
  TPythonModule(const TPythonModule&) = delete;
  TPythonModule& operator=(const TPythonModule&) = delete;

  // Before or after Initialize.
  // Keywords false: positional arguments only (the runtime refuses keywords).
  void AddFunction(const std::string& name, TPyNativeFunction fn, TPyErrorPolicy policy = {},
                   const std::string& doc = "", bool keywords = true);
  // Creates the module (once) and registers it; the GIL must be held.
  void Initialize();
  bool Initialized() const { return module_ != nullptr; }
  // The module object, borrowed (sys.modules holds it).
  PPyObject Module() const { return module_; }
  const std::string& Name() const { return name_; }

  struct Function;

 private:
  void Install(Function& f);
  std::string name_;
  bool inSysModules_;
  std::vector<std::unique_ptr<Function>> pending_;
  PPyObject module_ = nullptr;
};

}  // namespace zarn
