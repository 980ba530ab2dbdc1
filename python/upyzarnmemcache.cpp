/*
 * Exposes the zarnmemcache client to Python scripts as a native type. A Python object holds a
 * pointer to its own client, which Init creates and Dealloc deletes; methods that need it fetch it
 * through Client. Method bodies run inside PyGuard, where they typically parse arguments, call the
 * client and turn the result into a new Python object, while the helpers report failure by
 * throwing. InstallZarnMemcacheModule only queues a callback; the docstring and the type are
 * attached when that callback runs.
 */
#include "python/upyzarnmemcache.h"

#include <memory>

#include "connections/uzarnmemcache.h"
#include "platform/host_names.h"
#include "python/native_modules.h"
#include "python/python_module.h"
#include "python/python_type.h"

namespace zarn {

namespace {

using TClient = TPyNativeObject<TZarnMemcacheClient>;

const TPyErrorPolicy& Policy() {
  // Allocated once and never deleted, so the reference stays valid even while static objects are
  // destroyed at exit.
  static const TPyErrorPolicy* p = new TPyErrorPolicy{};
  return *p;
}

// Throws on a null pointer, so a method reached before Init has stored a client does not
// dereference it. Call it inside a guard: the entry points are noexcept, and an exception leaving
// them would end the process.
TZarnMemcacheClient& Client(PPyObject self) {
  TZarnMemcacheClient* c = reinterpret_cast<TClient*>(self)->value;
  if (!c) throw EZarnException("ZarnMemCacheClient is not initialised");
  return *c;
}

PPyObject Str(const std::string& s) {
  PPyObject o = PyStrFromUtf8(s);
  if (!o) throw EPyErrorPending();
  return o;
}

PPyObject Bytes(const std::string& s) {
  // The explicit length keeps zero bytes inside a value. A null result means Python has already
  // set an error, so the exception carries no message of its own.
  PPyObject o = Py().PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  if (!o) throw EPyErrorPending();
  return o;
}

PPyObject Bool(bool b) { return Py().PyBool_FromLong(b ? 1 : 0); }

PPyObject New(PPyObject type, PPyObject, PPyObject) noexcept { return PyAllocInstance(type); }

void Dealloc(PPyObject self) noexcept {
  // The client goes first, because its pointer lies in the memory that PyFreeInstance gives back.
  // Deleting a null pointer does nothing.
  delete reinterpret_cast<TClient*>(self)->value;
  PyFreeInstance(self);
}

int Init(PPyObject self, PPyObject args, PPyObject kwargs) noexcept {
  return PyGuardInt(Policy(), [&] {
    static const char* const kw[] = {"port", "use_tls", "timeout", nullptr};
    // The defaults must be in place before parsing, because arguments after the bar in the format
    // leave their variables untouched when omitted. useTls is an int since the p format writes an
    // int, not a bool.
    const char* port = "11212";
    int useTls = 0, timeout = 10000;
    PyParseArgs(args, kwargs, "|spi:TPyZarnMemCacheClient.__init__", kw, &port, &useTls, &timeout);
    // Built before the old client is deleted, so a constructor that throws leaves the object with
    // the client it had.
    auto client = std::make_unique<TZarnMemcacheClient>(
        TZarnMemcacheClientOptions{.port = port, .useTls = useTls != 0, .timeoutMs = timeout, .authenticate = true});
    TClient* o = reinterpret_cast<TClient*>(self);
    // Python code may call __init__ again on the same object; without this delete the earlier
    // client would leak.
    delete o->value;
    o->value = client.release();
  });
}

PPyObject Repr(PPyObject) noexcept { return PyGuard(Policy(), [] { return Str("ZarnMemCacheClient"); }); }

PPyObject Get(PPyObject self, PPyObject args, PPyObject kwargs) noexcept {
  return PyGuard(Policy(), [&]() -> PPyObject {
    static const char* const kw[] = {"key", "default", nullptr};
    const char* key = nullptr;
    const char* fallback = nullptr;
    // The z format turns None into a null pointer, so passing default=None and leaving it out take
    // the same path.
    PyParseArgs(args, kwargs, "s|z:ZarnMemCacheClient.get_value", kw, &key, &fallback);
    TZarnMemcacheClient& c = Client(self);
    // Without a default the existence check comes first (and renews the entry).
    if (!fallback && !c.HasKey(key)) {
      // The caller receives an owned reference, so None needs its count raised before it is
      // returned.
      Py().Py_IncRef(Py().Py_None);
      return Py().Py_None;
    }
    std::string value;
    c.GetValue(key, fallback ? fallback : "", value);
    return Bytes(value);
  });
}

PPyObject Set(PPyObject self, PPyObject args, PPyObject kwargs) noexcept {
  return PyGuard(Policy(), [&] {
    static const char* const kw[] = {"key", "value", "ttl", nullptr};
    const char* key = nullptr;
    TPyBuffer value;
    long long ttl = -1;
    PyParseArgs(args, kwargs, "sz*|L:ZarnMemCacheClient.set_value", kw, &key, &value, &ttl);
    TZarnMemcacheClient& c = Client(self);
    // A value of None deletes the key, and the result is then True whatever DeleteKey returned.
    if (!value.Given()) {
      c.DeleteKey(key);
      return Bool(true);
    }
    return Bool(c.SetValue(key, value.Str(), ttl));
  });
}

PPyObject Delete(PPyObject self, PPyObject args, PPyObject kwargs) noexcept {
  return PyGuard(Policy(), [&] {
    static const char* const kw[] = {"key", nullptr};
    const char* key = nullptr;
    PyParseArgs(args, kwargs, "s:ZarnMemCacheClient.delete_key", kw, &key);
    return Bool(Client(self).DeleteKey(key));
  });
}

PPyObject Exists(PPyObject self, PPyObject args, PPyObject kwargs) noexcept {
  return PyGuard(Policy(), [&] {
    static const char* const kw[] = {"key", nullptr};
    const char* key = nullptr;
    PyParseArgs(args, kwargs, "s:ZarnMemCacheClient.has_key", kw, &key);
    return Bool(Client(self).HasKey(key));
  });
}

PPyObject Count(PPyObject self, PPyObject) noexcept {
  return PyGuard(Policy(), [&] {
    PPyObject n = Py().PyLong_FromLongLong(Client(self).Count());
    if (!n) throw EPyErrorPending();
    return n;
  });
}

// Needs no client, so it also works on an object without one. A failed lookup or an empty name
// gives "unknown".
PPyObject User(PPyObject, PPyObject) noexcept {
  return PyGuard(Policy(), [] {
    std::string name, home;
    return Str(platform::CurrentPasswdEntry(name, home) && !name.empty() ? name : "unknown");
  });
}

PPyObject GetToken(PPyObject self, void*) noexcept {
  return PyGuard(Policy(), [&] { return Str(Client(self).Token()); });
}

PPyObject GetLastError(PPyObject self, void*) noexcept {
  return PyGuard(Policy(), [&] { return Str(Client(self).LastError()); });
}

// A keyword function takes three arguments, while PyMethodDef stores a two-argument pointer type.
// METH_KEYWORDS in the table makes Python pass all three, so that flag and this cast belong
// together.
template <auto F>
PyCFunction KwFn() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

PyMethodDef kMethods[] = {
    {"get", KwFn<&Get>(), METH_VARARGS | METH_KEYWORDS,
     "get(key: str, default: str=None) -> bytes : Get value of a key"},
    {"set", KwFn<&Set>(), METH_VARARGS | METH_KEYWORDS, "set(key: str, value: str) -> bool : Set value of a key"},
    {"delete", KwFn<&Delete>(), METH_VARARGS | METH_KEYWORDS, "delete(key: str) -> bool : Delete a key"},
    {"exists", KwFn<&Exists>(), METH_VARARGS | METH_KEYWORDS, "exists(key: str) -> bool : Check if a key exists"},
    {"count", &Count, METH_NOARGS, "count() -> int : Count of keys stored"},
    {"user", &User, METH_NOARGS, "user() -> str :"},
    {nullptr, nullptr, 0, nullptr},
};

// Neither entry has a setter, so scripts can read these attributes but not assign them. Like
// kMethods, the table must outlive the type, which refers to it.
PyGetSetDef kGetSets[] = {
    {"token", &GetToken, nullptr, "token -> str : bearer token of the client", nullptr},
    {"last_error", &GetLastError, nullptr, "last_error -> str : last error message", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PPyObject MakeClientType() {
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&New)},
      {Py_tp_init, reinterpret_cast<void*>(&Init)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&Dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(&Repr)},
      {Py_tp_str, reinterpret_cast<void*>(&Repr)},
      {Py_tp_methods, kMethods},
      {Py_tp_getset, kGetSets},
      {Py_tp_doc, const_cast<char*>("TPyZarnMemCacheClient.__init__(port='11212', use_tls: bool=False, "
                                    "timeout: int=10000)\r\n  Provide a client interface to a zarnmemcache http "
                                    "server")},
      {0, nullptr},
  };
  // The size of TClient reserves room for the client pointer in an instance. Py_TPFLAGS_BASETYPE
  // is not set, so scripts cannot subclass the type.
  static PyType_Spec spec = {"zarnmemcache.ZarnMemcacheClient", static_cast<int>(sizeof(TClient)), 0,
                             static_cast<unsigned>(Py_TPFLAGS_DEFAULT), slots};
  return PyMakeType(spec);
}

}  // namespace

void InstallZarnMemcacheModule() {
  static bool done = false;
  if (done) return;
  // Without this flag a second call would queue the callback again.
  done = true;
  NativeModuleSlot(TZarnNativeModule::zarnmemcache).afterInit.push_back([](TPythonModule& m) {
    PySetModuleDocAndType(m.Module(), "Provide interfaces to zarn memcache http server", "ZarnMemcacheClient",
                          &MakeClientType);
  });
}

}  // namespace zarn
