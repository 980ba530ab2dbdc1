// pyzarnwua: the Windows Update driver for Python scripts. Every Python thread gets
// its own driver and its own holder of Python callables; the long calls run with the
// interpreter lock released and the driver's events take it back in the adapters,
// also on the agent's own install thread.
#include <memory>

#include "core/wmi.h"
#include "core/zarn_json.h"
#include "packages/uZarnRepo.h"
#include "python/native_modules.h"
#include "python/python_module.h"
#include "python/python_runtime_methods.h"
#include "python/python_type.h"
#include "python/uPyConverter.h"
#include "python/uPythonClass.h"
#include "windowsupdate/uzarnwua.h"
#include "windowsupdate/wua_commands.h"

namespace zarn {

namespace {

// The Python callables of one thread; `saved` is set while a long call runs.
struct TCallbacksProxy {
  // Each slot is addressed through a pointer to member, so SetHook and CallAdapter serve them all.
  // An empty PyRef means that no callable is set.
  PyRef setParam, wuaStep, overrideUrls, searchProgress, updateServerStatus, installProgress, getRepoUrl;
  // Besides keeping the thread state for the restore, a non-null value is the busy mark that
  // CheckNotBusy reads.
  PyThreadState* saved = nullptr;
};

// Frees the thread's holder and driver at thread end as free_instance does; Python
// references are released with the lock taken, and only forgotten once finalising.
struct TThreadWua {
  std::unique_ptr<TCallbacksProxy> proxy;
  std::unique_ptr<TZarnWUA> driver;
  ~TThreadWua() {
    // The driver goes first because its event lambdas hold a raw pointer to the holder; the other
    // way round, an event fired during its destruction would reach freed memory.
    driver.reset();
    if (!proxy) return;
    if (PythonFinalizing()) {
      // The list must name each PyRef of TCallbacksProxy. A slot added there but left out here
      // would still drop its reference in the reset below, while the interpreter is shutting down.
      for (PyRef* r : {&proxy->setParam, &proxy->wuaStep, &proxy->overrideUrls, &proxy->searchProgress,
                       &proxy->updateServerStatus, &proxy->installProgress, &proxy->getRepoUrl})
        r->release();
      proxy.reset();
      return;
    }
    // Declared before the reset so that the lock is still held while the holder's destructor drops
    // the Python references.
    TPyGILState gil;
    proxy.reset();
  }
};

// Hooks, settings and the busy mark belong to the calling thread. A callback set on one thread has
// no effect on a driver used from another.
thread_local TThreadWua tWua;

// Made on first use by the thread. Events must not come through here: on an agent thread it would
// make a new, empty holder instead of finding the one with the callables.
TCallbacksProxy& Proxy() {
  if (!tWua.proxy) tWua.proxy = std::make_unique<TCallbacksProxy>();
  return *tWua.proxy;
}

// Made on first use and again after free_instance or a context exit has dropped it. A new driver
// starts without hooks until SetHook runs Attach.
TZarnWUA& Driver() {
  if (!tWua.driver) tWua.driver = std::make_unique<TZarnWUA>("");
  return *tWua.driver;
}

void CheckNotBusy() {
  // Reads tWua directly so that the check does not create a holder. The case it catches is a
  // callback that runs on the thread of the long call and calls back into the module:
  // free_instance there would otherwise delete the driver whose method is still running.
  if (tWua.proxy && tWua.proxy->saved) throw Exception("pyzarnwua instance busy");
}

PPyObject NewRef(PPyObject o) {
  // A null from the Python API means that the error is already set in the interpreter, so this
  // exception carries no text of its own.
  if (!o) throw EPyErrorPending();
  return o;
}
PPyObject None() {
  // The caller of a native function takes over one reference to the result, so even None has to be
  // counted up.
  Py().Py_IncRef(Py().Py_None);
  return Py().Py_None;
}
PPyObject Doc(const Json& doc) { return NewRef(DocVariantToPyObject(doc, true)); }
PPyObject List(const TStringArray& items) { return NewRef(Utf8ArrayToPyList(items)); }

// Runs a long driver call with the lock released; the lock is back before any
// Python object is built or any error is set.
template <typename F>
void Released(F&& body) {
  // Comes before the lock is released. A nested call would otherwise overwrite `saved`, and the
  // outer call could no longer restore its own thread state.
  CheckNotBusy();
  TCallbacksProxy& proxy = Proxy();
  TZarnWUA* driver = nullptr;
  // From here until Restore runs, no Python object may be touched except through CallAdapter,
  // which takes the lock again.
  proxy.saved = Py().PyEval_SaveThread();
  // A destructor does the restore so that an exception from the driver also passes through it; the
  // caller then handles the error with the lock held. The mark is cleared first, so the thread is
  // no longer busy when Python code can run again.
  struct Restore {
    TCallbacksProxy& p;
    ~Restore() {
      PyThreadState* s = p.saved;
      p.saved = nullptr;
      Py().PyEval_RestoreThread(s);
    }
  } restore{proxy};
  // Fetched after Restore is armed: a first call builds the driver here, with the lock already
  // released, and a throwing constructor still gets the lock back.
  driver = &Driver();
  body(*driver);
}

// The same for a long call that needs no driver.
template <typename F>
void ReleasedWithoutDriver(F&& body) {
  // The thread counts as busy here too, although tWua.driver is neither used nor created.
  CheckNotBusy();
  TCallbacksProxy& proxy = Proxy();
  proxy.saved = Py().PyEval_SaveThread();
  struct Restore {
    TCallbacksProxy& p;
    ~Restore() {
      PyThreadState* s = p.saved;
      p.saved = nullptr;
      Py().PyEval_RestoreThread(s);
    }
  } restore{proxy};
  body();
}

// Calls a stored callable with the lock taken (any thread) and hands its answer
// (null when there is no callable or it raised) to `use`, still under the lock. A
// raised error is cleared and its text logged.
void CallAdapter(PyRef TCallbacksProxy::*slot, TCallbacksProxy* proxy, const char* name,
                 const std::function<PPyObject()>& makeArgs, const std::function<void(PPyObject)>& use = nullptr) {
  // Taken before the slot is read, since SetHook changes slots with the lock held. The holder
  // arrives as a pointer because this may be a thread whose own tWua is empty.
  TPyGILState gil;
  PyRef callable = PyRef::Borrow((proxy->*slot).get());  // its own reference while calling
  if (!callable.get()) {
    // The event still gets an answer when the callable has been removed, and each `use` decides
    // what null means for it.
    if (use) use(nullptr);
    return;
  }
  // Takes over the reference that makeArgs returns. If the arguments could not be built, the call
  // is skipped and the pending error is handled like one raised by the callable.
  PyRef args(makeArgs());
  PyRef result(args.get() ? Py().PyObject_CallObject(callable.get(), args.get()) : nullptr);
  if (!result.get()) {
    try {
      // Turns the pending Python error into a C++ exception, which is caught at once so that it
      // does not travel through the driver or the agent that fired the event.
      CheckPyErrorQuiet();
    } catch (const std::exception& e) {
      ZarnwuaLog().Log(sllError, FormatStr("pyzarnwua % callback failed: %", name, e.what()));
    }
  }
  // The result lives until this function returns, so `use` has to copy what it needs into native
  // values and must not keep the pointer.
  if (use) use(result.get());
}

PPyObject Tuple(std::initializer_list<PPyObject> items) {
  PPyObject t = Py().PyTuple_New(static_cast<Py_ssize_t>(items.size()));
  Py_ssize_t i = 0;
  for (PPyObject o : items) {
    if (!o || !t) {
      // The function takes over the reference of each item. When the tuple itself could not be
      // made, nothing else would drop them.
      if (o) Py().Py_DecRef(o);
      continue;
    }
    Py().PyTuple_SetItem(t, i++, o);  // steals o
  }
  return t;
}


// Hooks the stored callables of the holder to the thread's driver.
void Attach() {
  // The lambdas capture this pointer rather than calling Proxy(), because an event may arrive on
  // another thread. It stays valid as long as the driver is destroyed before the holder.
  TCallbacksProxy* p = &Proxy();
  TZarnWUA& d = Driver();
  // Each hook is rebuilt from its slot on every call. An empty slot gives a null function instead
  // of a lambda that does nothing, so the driver can tell that nobody listens.
  d.OnInstallProgress = p->installProgress.get()
                            ? TZarnWUA::TInstallProgress([p](int64_t index, int64_t count, int64_t current,
                                                             int64_t overall) {
                                // For index 2, count 5, current 40 and overall 28 the line reads
                                // "Install progress Py callback 2 (over 5) 40%/28%".
                                ZarnwuaLog().Log(sllDebug, "Install progress Py callback " + std::to_string(index) +
                                                               " (over " + std::to_string(count) + ") " +
                                                               std::to_string(current) + "%/" +
                                                               std::to_string(overall) + "%");
                                // Stays false unless the callable gives a true value, so a
                                // callable without a return statement, which answers None, lets
                                // the install go on.
                                bool stop = false;
                                CallAdapter(
                                    &TCallbacksProxy::installProgress, p, "install progress",
                                    [&] {
                                      return Tuple({Py().PyLong_FromLongLong(index), Py().PyLong_FromLongLong(count),
                                                    Py().PyLong_FromLongLong(current),
                                                    Py().PyLong_FromLongLong(overall)});
                                    },
                                    // A callable that raised does not abort.
                                    [&](PPyObject r) { stop = r && Py().PyObject_IsTrue(r) == 1; });
                                return stop;
                              })
                            : nullptr;
  d.OnSearchProgress =
      p->searchProgress.get()
          ? TZarnWUA::TSearchProgress([p](bool finished, int64_t elapsed, double percent) {
              bool stop = false;
              CallAdapter(
                  &TCallbacksProxy::searchProgress, p, "search progress",
                  [&] {
                    // The Python order is the reverse of the driver's: the event (false, 12, 37.5)
                    // reaches the callable as (37.5, 12, False).
                    return Tuple({Py().PyFloat_FromDouble(percent), Py().PyLong_FromLongLong(elapsed),
                                  Py().PyBool_FromLong(finished ? 1 : 0)});
                  },
                  // A callable that raised asks to stop too.
                  [&](PPyObject r) { stop = !r || Py().PyObject_IsTrue(r) == 1; });
              return stop;
            })
          : nullptr;
  d.OnWuaStep = p->wuaStep.get() ? TZarnWUA::TWuaStepEvent([p](TZarnWUA&, const std::string& label,
                                                               const std::string& message) {
    CallAdapter(&TCallbacksProxy::wuaStep, p, "wua step",
                [&] { return Tuple({PyStrFromUtf8(label), PyStrFromUtf8(message)}); });
  })
                                 : nullptr;
  d.OnUpdateServerStatus =
      p->updateServerStatus.get() ? TZarnWUA::TUpdateServerStatus([p](TZarnWUA&, bool flag) {
        CallAdapter(&TCallbacksProxy::updateServerStatus, p, "update server status",
                    [&] { return Tuple({Py().PyBool_FromLong(flag ? 1 : 0)}); });
      })
                                  : nullptr;
  // Leaving this null matters more than for the others: with the hook set, the driver offers an
  // update's URLs unfiltered and takes the list from the hook, as GetUpdateDownloadUrls describes.
  d.OnOverrideDownloadUrls =
      p->overrideUrls.get()
          ? TZarnWUA::TOverrideDownloadUrls([p](const Json& doc, const TStringArray& urls, TStringArray& result) {
              CallAdapter(
                  &TCallbacksProxy::overrideUrls, p, "override download urls",
                  [&] { return Tuple({DocVariantToPyObject(doc, true), Utf8ArrayToPyList(urls)}); },
                  [&](PPyObject r) {
                    // After an error or a None answer the list stays as the driver handed it in.
                    if (!r || r == Py().Py_None) return;
                    try {
                      result = Utf8ArrayFromPy(r);
                    } catch (const std::exception& e) {
                      // The failed conversion may have left a Python error set, which would
                      // otherwise show up in some later, unrelated Python call.
                      Py().PyErr_Clear();
                      ZarnwuaLog().Log(sllError, FormatStr("pyzarnwua override download urls answer: %", e.what()));
                    }
                  });
            })
          : nullptr;
}

// Common body of the set_... functions: it stores the callable and then rewires the driver. The
// format differs per function because the text after its colon is what Python puts in argument
// errors.
PPyObject SetHook(PyRef TCallbacksProxy::*slot, PPyObject args, PPyObject kwargs, const char* format) {
  static const char* const kw[] = {"callback", nullptr};
  PPyObject callback = nullptr;
  PyParseArgs(args, kwargs, format, kw, &callback);
  // Checked before the slot is touched, so a wrong argument leaves the former hook in place.
  if (callback != Py().Py_None && !Py().PyCallable_Check(callback))
    throw Exception("Callback must be None or callable");
  // The parsed pointer is borrowed from the argument tuple, so the slot takes a reference of its
  // own. The assignment drops the one to the former callable.
  Proxy().*slot = callback == Py().Py_None ? PyRef() : PyRef::Borrow(callback);
  Attach();
  return None();
}

// A null pointer means that the optional argument was not given, which becomes an empty list.
TStringArray Ids(PPyObject obj) { return obj ? Utf8ArrayFromPy(obj) : TStringArray{}; }

PPyObject RunList(PPyObject args, PPyObject kwargs, const char* format, bool downloadOnly) {
  static const char* const kw[] = {"force", "update_ids", nullptr};
  // An int rather than a bool, because the "p" format writes a whole int through the pointer.
  int force = 0;
  PPyObject ids = nullptr;
  PyParseArgs(args, kwargs, format, kw, &force, &ids);
  // The ids are copied into native strings while the lock is still held; the driver call below
  // must not read Python objects.
  TStringArray updateIds = Ids(ids), result;
  // Both functions end in this one driver call, and downloadOnly alone tells them apart. `result`
  // is filled without the lock and becomes a Python list after Released has returned.
  Released([&](TZarnWUA& d) { d.DownloadInstallUpdates(force != 0, updateIds, downloadOnly, result); });
  return List(result);
}

void NoArgs(PPyObject args, PPyObject kwargs, const char* format) {
  // An empty keyword table together with a format that has no argument letters makes Python refuse
  // whatever is passed.
  static const char* const kw[] = {nullptr};
  PyParseArgs(args, kwargs, format, kw);
}

// ---- PyWuaContextManager: wuauserv kept running for the length of a with block

struct TContext {
  // Carries the service state from __enter__ to __exit__, so one object must see both calls.
  TEnsureWuaServRunningCtx ctx;
  bool freeAtExit = true;
};
using TContextObject = TPyNativeObject<TContext>;

TContext& ContextOf(PPyObject self) { return *reinterpret_cast<TContextObject*>(self)->value; }

PPyObject ModuleRef() {
  PPyObject m = NativeModuleObject(TZarnNativeModule::pyzarnwua);
  if (!m) throw Exception("pyzarnwua is not registered");
  // The module pointer is kept by its registry, so the caller of __enter__ needs a reference of
  // its own. It is the module that "with ... as x" binds to x.
  Py().Py_IncRef(m);
  return m;
}

PPyObject ContextNew(PPyObject type, PPyObject, PPyObject) noexcept {
  PPyObject self = PyAllocInstance(type);
  if (!self) return nullptr;
  try {
    // Made in __new__ rather than __init__, so that an object on which __init__ never ran still
    // has a context for its methods.
    reinterpret_cast<TContextObject*>(self)->value = new TContext();
  } catch (const std::exception& e) {
    // This runs ContextDealloc, which deletes `value`; the field therefore has to be null after
    // PyAllocInstance. The error is set afterwards so that the clean-up cannot disturb it.
    Py().Py_DecRef(self);
    SetPyErrorFromNative(TPyErrorPolicy::MessageOnly(), e.what());
    return nullptr;
  }
  return self;
}

void ContextDealloc(PPyObject self) noexcept {
  // Frees the saved state and nothing more. Putting the service back is the work of ContextExit.
  delete reinterpret_cast<TContextObject*>(self)->value;
  PyFreeInstance(self);
}

int ContextInit(PPyObject self, PPyObject args, PPyObject kwargs) noexcept {
  return PyGuardInt(TPyErrorPolicy::MessageOnly(), [&] {
    static const char* const kw[] = {"free_zarnwua_at_exit", "proxy_cmd", nullptr};
    // The "b" format writes one unsigned char, so the variable must have just that size. Of the
    // two arguments, proxy_cmd may be None, which "z" turns into a null pointer.
    unsigned char freeAtExit = 1;
    const char* proxy = nullptr;
    PyParseArgs(args, kwargs, "|bz", kw, &freeAtExit, &proxy);
    TContext& c = ContextOf(self);
    InitWuaServCtx(c.ctx);
    // Set after InitWuaServCtx so that the preparation of the context cannot overwrite it. None
    // and a missing argument both become "".
    c.ctx.ProxyCmd = proxy ? proxy : "";
    // True and 1 switch the freeing on; any other number, such as 0 or 2, leaves the driver alive
    // after the block.
    c.freeAtExit = freeAtExit == 1;
  });
}

PPyObject ContextEnter(PPyObject self, PPyObject) noexcept {
  return PyGuard(TPyErrorPolicy::MessageOnly(), [&] {
    // Must come before the module is handed out: the body of the with block relies on the service
    // being up. If this throws, Python does not enter the block and does not call __exit__.
    EnsureWuaServRunning(ContextOf(self).ctx);
    return ModuleRef();
  });
}

// Answers False: an exception raised inside the block goes on.
PPyObject ContextExit(PPyObject self, PPyObject) noexcept {
  return PyGuard(TPyErrorPolicy::MessageOnly(), [&] {
    TContext& c = ContextOf(self);
    if (c.freeAtExit) {
      CheckNotBusy();
      // Driver before holder, as in ~TThreadWua. Both go before the service is put back, so the
      // agent objects that the driver owns are let go while it still runs. Hooks set inside the
      // block are lost with the holder.
      tWua.driver.reset();
      tWua.proxy.reset();
    }
    RestoreWuaServ(c.ctx);
    return Py().PyBool_FromLong(0);
  });
}

// The type object keeps a pointer to this table, so it needs static lifetime. __exit__ takes its
// three exception arguments as a tuple and ignores them.
PyMethodDef kContextMethods[] = {
    {"__enter__", &ContextEnter, METH_NOARGS, ""},
    {"__exit__", &ContextExit, METH_VARARGS, ""},
    {nullptr, nullptr, 0, nullptr},
};

PPyObject MakeContextType() {
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&ContextNew)},
      {Py_tp_init, reinterpret_cast<void*>(&ContextInit)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&ContextDealloc)},
      {Py_tp_methods, kContextMethods},
      {Py_tp_doc, const_cast<char*>(
                      "Context handler which ensures wuauserv service is running. restore start type and status at exit")},
      {0, nullptr},
  };
  // The part before the dot becomes the type's __module__. With the default flags alone the type
  // cannot be subclassed from Python.
  static PyType_Spec spec = {"pyzarnwua.PyWuaContextManager", static_cast<int>(sizeof(TContextObject)), 0,
                             static_cast<unsigned>(Py_TPFLAGS_DEFAULT), slots};
  return PyMakeType(spec);
}

// One Python function of the module. The texts are string literals, so the pointers stay valid
// after the vector from Rows is gone.
struct TRow {
  const char* name;
  TPyNativeFunction fn;
  const char* doc;
};

// The rows follow one pattern: parse the arguments with the lock held, run long driver work
// through Released, and build the Python answer afterwards. They report errors by throwing; the
// policy given at registration covers them.
std::vector<TRow> Rows() {
  return {
      {"scan_updates_status",
       [](PPyObject, PPyObject a, PPyObject k) {
         static const char* const kw[] = {"force", "update_ids", nullptr};
         int force = 0;
         PPyObject ids = nullptr;
         PyParseArgs(a, k,
                     "|pO:scan_update_status(force: bool = False, update_ids: List[str] = None, progress_callback: "
                     "Callable[[], None] = None) -> Dict[str, int]",
                     kw, &force, &ids);
         TStringArray updateIds = Ids(ids);
         TScanCounts c;
         // The counts go into a local through the capture, because the dictionary may not be built
         // until the lock is back.
         Released([&](TZarnWUA& d) { c = d.ScanUpdatesStatus(force != 0, updateIds); });
         return Doc(Json{{"installed", c.installed}, {"pending", c.pending}, {"discarded", c.discarded}});
       },
       "scan_updates_status(force: bool = False, update_ids: List[str] = None) -> Dict[str, int]\r\n"
       "Run a WUA updates scan. Returns a dict with the number of updates installed/pending/discarded"},
      {"zarnwua_params", [](PPyObject, PPyObject, PPyObject) { return Doc(Driver().GetParams().AsJson()); },
       "zarnwua_params() -> Dict"},
      {"download_updates",
       [](PPyObject, PPyObject a, PPyObject k) {
         return RunList(a, k, "|pO:download_updates(force: bool = False, update_ids: List[str] = None) -> List[str]",
                        true);
       },
       "download_updates() -> Dict[str, List[str]]\r\nDownload the missing WUA updates. Returns the list of downloaded "
       "updates."},
      {"install_updates",
       [](PPyObject, PPyObject a, PPyObject k) {
         return RunList(a, k, "|pO:install_updates(force: bool = False, update_ids: List[str] = None) -> List[str]",
                        false);
       },
       "install_updates(force: bool = False, update_ids: List[str] = None) -> List[str]\r\nInstall pending windows "
       "updates. Returns the list of installed updates.\r\nThe callback has the following arguments: CurrentIndex, "
       "KbCount, CurrentProgress, OverallProgress: Integer. Returning a truth value from the callback will request the "
       "abortion of running install."},
      {"uninstall_updates",
       [](PPyObject, PPyObject a, PPyObject k) {
         static const char* const kw[] = {"update_ids", nullptr};
         PPyObject ids = nullptr;
         // No "|" in this format, so update_ids is required here, unlike in the scan and install
         // functions.
         PyParseArgs(a, k, "O:uninstall_updates(update_ids: List[str]) -> List[str]", kw, &ids);
         TStringArray updateIds = Ids(ids), result;
         Released([&](TZarnWUA& d) { d.UninstallUpdates(updateIds, result); });
         return List(result);
       },
       "uninstall_updates(update_ids: List[str]) -> List[str]\r\nUninstall specified updates. Returns the list of "
       "uninstalled updates."},
      {"summary_status",
       [](PPyObject, PPyObject a, PPyObject k) {
         NoArgs(a, k, ":summary_status() -> str");
         // Called with the lock held and without a busy check, so a progress callback may ask for
         // the status during a run on the same thread.
         return Doc(Driver().GetSummaryStatus());
       },
       "summary_status() -> str\r\nGet the summary of the WUA status"},
      {"apply_zarnwua_settings_to_host",
       [](PPyObject, PPyObject a, PPyObject k) {
         NoArgs(a, k, ":apply_zarnwua_settings_to_host() -> None");
         Driver().ApplySettingsToHost();
         return None();
       },
       "apply_zarnwua_settings_to_host() -> None\r\nEnable or disable Ms WUA service based on zarnwua_enabled value."},
      {"enable_ms_windows_update_service",
       [](PPyObject, PPyObject a, PPyObject k) {
         NoArgs(a, k,
                ":enable_ms_windows_update_service()\r\nEnable and start wuauserv service (Automatic start mode) and "
                "enable automatic updates with default values");
         // The answer, whether wuauserv runs afterwards, is not handed on; Python gets None in
         // both cases.
         Driver().EnableWindowsUpdateService(true);
         return None();
       },
       "enable_ms_windows_update_service()\r\nEnable and start wuauserv service (Automatic start mode) and enable "
       "automatic updates with default values"},
      {"disable_ms_windows_update_service",
       [](PPyObject, PPyObject a, PPyObject k) {
         NoArgs(a, k, ":disable_ms_windows_update_service()\r\nDisable wuauserv service and automatic updates");
         Driver().DisableWindowsUpdateService();
         return None();
       },
       "disable_ms_windows_update_service()\r\nDisable wuauserv service and automatic updates"},
      {"get_kb_dism_names",
       [](PPyObject, PPyObject a, PPyObject k) {
         NoArgs(a, k, ":get_kb_dism_names()->Dict[str,str]");
         // A free function, so this call neither needs nor creates the thread's driver.
         return Doc(GetKBDismNames());
       },
       "get_kb_dism_names()->Dict[str,str]"},
      {"get_wuauserv_status",
       [](PPyObject, PPyObject a, PPyObject k) {
         NoArgs(a, k, ":get_wuauserv_status() -> Dict");
         return Doc(Driver().GetWuauservStatus());
       },
       "get_wuauserv_status() -> dict"},
      {"stored_zarnwua_status",
       [](PPyObject, PPyObject a, PPyObject k) {
         NoArgs(a, k, ":get_stored_zarn_wua_status() -> str");
         return Doc(Driver().GetStoredStatus());
       },
       "stored_zarnwua_status() -> str"},
      {"stored_zarnwua_rules",
       [](PPyObject, PPyObject a, PPyObject k) {
         NoArgs(a, k, ":get_stored_zarn_wua_rules() -> str");
         return Doc(Driver().GetStoredRules());
       },
       "stored_zarnwua_rules() -> str"},
      {"stored_updates",
       [](PPyObject, PPyObject a, PPyObject k) {
         NoArgs(a, k, ":get_stored_updates() -> List");
         return Doc(Driver().GetStoredUpdates());
       },
       "stored_updates() -> str"},
      {"stored_updates_localstatus",
       [](PPyObject, PPyObject a, PPyObject k) {
         NoArgs(a, k, ":get_stored_updates_local_status() -> str");
         return Doc(Driver().GetStoredUpdatesLocalStatus());
       },
       "stored_updates_localstatus() -> str"},
      {"update_history",
       [](PPyObject, PPyObject a, PPyObject k) {
         NoArgs(a, k, ":update_history() -> List[Dict]");
         Json h;
         Released([&](TZarnWUA& d) { h = d.GetUpdateHistory(); });
         return Doc(h);
       },
       "update_history() -> list"},
      {"update_from_zarn",
       [](PPyObject, PPyObject a, PPyObject k) {
         static const char* const kw[] = {"zarn", nullptr};
         PPyObject zarn = nullptr;
         PyParseArgs(a, k, "O:update_from_zarn(zarn: Zarn) -> None", kw, &zarn);
         // Needed because the setters below change paths and settings that a running call on this
         // thread would still be using.
         CheckNotBusy();
         TZarnWUA& d = Driver();
         // None gives "", so the driver's default applies; other values their str().
         auto text = [&](const char* name) {
           // PyObject_GetAttrString returns a new reference, which PyRef drops again on each way
           // out, the throwing ones included.
           PyRef v(Py().PyObject_GetAttrString(zarn, name));
           if (!v.get()) throw EPyErrorPending();
           if (v.get() == Py().Py_None) return std::string();
           PyRef s(Py().PyObject_Str(v.get()));
           if (!s.get()) throw EPyErrorPending();
           return StringFromPy(s.get());
         };
         d.SetConfigFilename(text("config_filename"));
         d.SetBaseDir(text("zarn_base_dir"));
         d.SetDBPath(text("dbpath"));
         d.SetPersistentRootDir(text("persistent_root_dir"));
         PyRef enabled(Py().PyObject_GetAttrString(zarn, "zarnwua_enabled"));
         if (!enabled.get()) throw EPyErrorPending();
         int truth = Py().PyObject_IsTrue(enabled.get());
         // PyObject_IsTrue answers -1 when the object's own truth test raised; taken as a plain
         // flag, it would lose that error.
         if (truth < 0) throw EPyErrorPending();
         d.SetEnabled(truth == 1);
         // Comes last, when the paths and the enabled flag are in place, so that settings loaded
         // after the reset belong to the new configuration.
         d.ResetSettings();
         return None();
       },
       "update_from_zarn(zarn: Zarn) -> None\r\nLoad the ZarnWUA configuration from a Zarn instance"},
      {"installed_windows_updates",
       [](PPyObject, PPyObject a, PPyObject k) {
         NoArgs(a, k, ":installed_windows_updates() -> List[Dict]");
         // Starts as an array rather than the default null, so that a query without rows gives
         // Python an empty list and not None.
         Json hotfixes = Json::array();
         ReleasedWithoutDriver([&] { WmiQuery("Win32_QuickFixEngineering", {}, "", hotfixes, "root\\CIMV2"); });
         return Doc(hotfixes);
       },
       "installed_windows_updates() -> List[Dict]\r\nReturns the Win32_QuickFixEngineering"},
      {"check_rescan_needed",
       [](PPyObject, PPyObject a, PPyObject k) {
         NoArgs(a, k, ":check_rescan_needed() -> bool");
         TZarnWUA& d = Driver();
         bool needed = false;
         const std::string& source = d.GetParams().scan_service;
         // The catalogue file matters just for offline scans, which an empty scan_service also
         // means. For another source the short circuit skips the check of the cab.
         if ((source.empty() || source == "OFFLINE") && d.IsWsusscn2CabChanged()) {
           d.SetStatusParam("zarnwua.status", "NEED_SCAN");
           needed = true;
         }
         // Runs after the scan check on purpose: if the cab has changed and a reboot is pending,
         // the stored status ends as PENDING_REBOOT while the function still answers True.
         if (TZarnWUA::RebootPending()) d.SetStatusParam("zarnwua.status", "PENDING_REBOOT");
         return Py().PyBool_FromLong(needed ? 1 : 0);
       },
       "check_rescan_needed() -> None\r\nCheck if a WUA scan is required (ie wsusscn2.cab changed)"},
      {"set_certificates_path",
       [](PPyObject, PPyObject a, PPyObject k) {
         static const char* const kw[] = {"certificate_path", "privatekey_path", nullptr};
         const char* cert = nullptr;
         const char* key = nullptr;
         // Both are required strings: the "s" format refuses None, so neither pointer is null
         // below.
         PyParseArgs(a, k, "ss:set_certificates_path(certificate_path: str, privatekey_path: str) -> None", kw, &cert,
                     &key);
         std::shared_ptr<IZarnRepo> repo = Driver().GetRepo();
         repo->SetClientCertificatePath(cert);
         repo->SetClientPrivateKeyPath(key);
         return None();
       },
       "set_certificates_path(certificate_path: str, privatekey_path: str) -> None"},
      {"set_on_zarndb_setparam",
       [](PPyObject, PPyObject a, PPyObject k) {
         // Checked before SetHook stores anything, so a refused call leaves the former hook as it
         // was.
         CheckNotBusy();
         PPyObject r = SetHook(&TCallbacksProxy::setParam, a, k, "O:");
         TCallbacksProxy* p = &Proxy();
         // Attach does not wire this slot, because the driver takes the event through a setter and
         // not a public member. Passing null takes the event away again.
         Driver().SetOnZarnDBSetParam(
             p->setParam.get() ? TZarnWUA::TSetParamEvent([p](const std::string& name, const Json& value) {
               CallAdapter(&TCallbacksProxy::setParam, p, "setparam",
                           [&] { return Tuple({PyStrFromUtf8(name), VariantToPy(value)}); });
             })
                              : nullptr);
         return r;
       },
       "set_on_zarndb_setparam =(callback: Callable[[str,object]]) -> None"},
      {"set_on_get_repo_url",
       [](PPyObject, PPyObject a, PPyObject k) {
         PPyObject r = SetHook(&TCallbacksProxy::getRepoUrl, a, k, "O:");
         TCallbacksProxy* p = &Proxy();
         // This hook sits on the repository object and not on the driver, so it too is wired
         // outside Attach.
         Driver().GetRepo()->SetOnGetRepoURL(
             p->getRepoUrl.get()
                 ? TGetRepoURLCallback([p](IZarnRepo& repo, std::string& url, std::string& proxy) {
                     // Tells the repository whether the callable answered; it stays false for
                     // None, an error or an answer that is no list.
                     bool used = false;
                     CallAdapter(
                         &TCallbacksProxy::getRepoUrl, p, "get repo url",
                         [&] { return Tuple({PyStrFromUtf8(repo.GetName()), PyStrFromUtf8(url)}); },
                         // Only a list is used: item 0 the URL, item 1 the proxy, when not None.
                         [&](PPyObject answer) {
                           if (!answer || !PyIsExactType(answer, Py().PyList_Type)) return;
                           Py_ssize_t n = Py().PyList_Size(answer);
                           for (Py_ssize_t i = 0; i < n && i < 2; ++i) {
                             // PyList_GetItem lends its reference, so nothing is dropped here. A
                             // None item keeps the value that came in: [None, "p"] changes the
                             // proxy and leaves the URL.
                             PPyObject item = Py().PyList_GetItem(answer, i);
                             if (!item || item == Py().Py_None) continue;
                             try {
                               (i == 0 ? url : proxy) = StringFromPy(item);
                             } catch (const std::exception&) {
                               Py().PyErr_Clear();
                             }
                           }
                           // Any list counts as an answer, even an empty one; the repository then
                           // goes on with the values it passed in.
                           used = true;
                         });
                     return used;
                   })
                 : nullptr);
         return r;
       },
       "set_on_get_repo_url(callback: Callable[[str], Tuple[str,str]]) -> None"},
      {"free_instance",
       [](PPyObject, PPyObject a, PPyObject k) {
         NoArgs(a, k, ":free_instance() -> None");
         CheckNotBusy();
         // Driver before holder, since the hooks point into the holder. The next call that needs
         // them makes both anew, without callables or settings from before.
         tWua.driver.reset();
         tWua.proxy.reset();
         return None();
       },
       "free_instance() -> None"},
      {"get_search_progress_callback",
       [](PPyObject, PPyObject a, PPyObject k) {
         NoArgs(a, k, ":get_search_progress_callback() -> Callable");
         PPyObject cb = Proxy().searchProgress.get();
         if (!cb) return None();
         // The slot keeps its own reference, so the caller has to be given a second one.
         Py().Py_IncRef(cb);
         return cb;
       },
       "get_search_progress_callback() -> Callable[[float, int, bool], bool])"},
      {"set_search_progress_callback",
       [](PPyObject, PPyObject a, PPyObject k) {
         return SetHook(&TCallbacksProxy::searchProgress, a, k,
                        "O:set_search_progress_callback(callback: Callable[[float, int, bool], bool]) -> None");
       },
       "set_search_progress_callback(callback: Callable[[float, int, bool], bool]) -> None"},
      {"set_install_progress_callback",
       [](PPyObject, PPyObject a, PPyObject k) {
         return SetHook(&TCallbacksProxy::installProgress, a, k,
                        "O:set_install_progress_callback(callback: Callable[[int, int, int, int], bool]) -> None");
       },
       "set_install_progress_callback(callback: Callable[[int, int, int, int], bool]) -> None"},
      {"set_update_server_status_callback",
       [](PPyObject, PPyObject a, PPyObject k) {
         return SetHook(&TCallbacksProxy::updateServerStatus, a, k,
                        "O:set_update_server_status_callback(callback: Callable[[bool], None]) -> None");
       },
       "set_update_server_status_callback(callback: Callable[[bool], None]) -> None"},
      {"set_loglevel",
       [](PPyObject, PPyObject a, PPyObject k) {
         static const char* const kw[] = {"loglevel", nullptr};
         const char* level = nullptr;
         PyParseArgs(a, k, "s:set_loglevel(loglevel: str, filename: str=None) -> None", kw, &level);
         std::string applied;
         // `applied` is there because the call needs an output argument; its value is not returned
         // to Python.
         SetupLogging("TZarnwuaLog", level, "zarnwua", applied);
         return None();
       },
       "set_loglevel(loglevel: str) -> None"},
      {"set_on_override_download_urls",
       [](PPyObject, PPyObject a, PPyObject k) { return SetHook(&TCallbacksProxy::overrideUrls, a, k, "O:"); },
       "set_on_override_download_urls=(callback: Callable[[str,List[str]], List[str]]) -> None"},
      {"set_on_wua_step",
       [](PPyObject, PPyObject a, PPyObject k) { return SetHook(&TCallbacksProxy::wuaStep, a, k, "O:"); },
       "set_on_wua_step=(callback: Callable[[str,List[str,str]]]) -> None"},
  };
}

}  // namespace

void InstallPyZarnWuaModule() {
  static bool done = false;
  // Without this guard a second call would add the handlers again, and each function would be
  // registered twice.
  if (done) return;
  done = true;
  TNativeModuleSlot& slot = NativeModuleSlot(TZarnNativeModule::pyzarnwua);
  slot.beforeInit.push_back([](TPythonModule& m) {
    RegisterPythonRuntimeMethods(m);
    // Each function gets the same error policy, which is why the rows can throw without handling
    // errors themselves.
    for (auto& r : Rows()) m.AddFunction(r.name, r.fn, TPyErrorPolicy::MessageOnly(), r.doc);
  });
  slot.afterInit.push_back([](TPythonModule& m) {
    const TPythonApi& py = Py();
    PyRef doc(PyStrFromUtf8("Module to represent Zarn WUA client as python methods"));
    // The attribute takes its own reference and PyRef drops the local one. A failure leaves a
    // Python error pending, which CheckPyErrorQuiet picks up.
    if (!doc.get() || py.PyObject_SetAttrString(m.Module(), "__doc__", doc.get()) < 0) CheckPyErrorQuiet();
    PyRef type(MakeContextType());
    // After this the module's reference keeps the type alive; the local one ends with the handler.
    if (py.PyObject_SetAttrString(m.Module(), "PyWuaContextManager", type.get()) < 0) CheckPyErrorQuiet();
  });
}

}  // namespace zarn
