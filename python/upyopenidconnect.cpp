/*
 * Gives Python scripts a type whose instances own a native TOpenIdConnectClient.
 * InstallOpenIdConnectModule only queues a callback; when that runs, it builds the type from the
 * slot table, and from then on Python enters through the slot and method functions. Those that can
 * throw work inside a lambda under PyGuard or PyGuardInt with one shared Policy, because they are
 * noexcept and an escaping exception would end the process. __init__ creates the client, so code
 * that needs it goes through Client(), which throws while the pointer is null. Attribute access
 * tries the published settings first, then Python's generic lookup.
 */
#include "python/upyopenidconnect.h"

#include <memory>

#include "connections/uopenidconnect.h"
#include "core/format_str.h"
#include "core/yaml_reader.h"
#include "platform/file.h"
#include "python/native_modules.h"
#include "python/python_module.h"
#include "python/python_type.h"
#include "python/uPythonClass.h"

namespace zarn {

namespace {

using TClient = TPyNativeObject<TOpenIdConnectClient>;

// Messages go to scripts as they are ("Openid token validation: invalid token").
const TPyErrorPolicy& Policy() {
  // Allocated once and never deleted, so no destructor runs at exit and a call made late in
  // shutdown still finds it.
  static const TPyErrorPolicy* p = new TPyErrorPolicy(TPyErrorPolicy::MessageOnly());
  return *p;
}

// The pointer is null when a script made the object with __new__ alone, so __init__ has to run
// before a method that needs the client.
TOpenIdConnectClient& Client(PPyObject self) {
  TOpenIdConnectClient* c = reinterpret_cast<TClient*>(self)->value;
  if (!c) throw EZarnException("OpenIdConnectClient is not initialised");
  return *c;
}

// Answers a new reference. A null from Python means its error is already set, so EPyErrorPending
// is thrown rather than an exception with a text of its own.
PPyObject Str(const std::string& s) {
  PPyObject o = PyStrFromUtf8(s);
  if (!o) throw EPyErrorPending();
  return o;
}

// None is a shared object and the caller receives an owned reference, so the count has to go up
// first.
PPyObject None() {
  Py().Py_IncRef(Py().Py_None);
  return Py().Py_None;
}

// The script gets a dict whatever doc holds: null, a list or a bare value becomes {}.
PPyObject Dict(const Json& doc) {
  PPyObject o = DocVariantToPyObject(doc.is_object() ? doc : Json::object(), true);
  if (!o) throw EPyErrorPending();
  return o;
}

// The published setting a name stands for (ASCII case ignored); "" for none.
std::string SettingName(const std::string& name) {
  // Only the script's spelling is folded, so a published name must be lower case to be found. With
  // issuer published, both ISSUER and Issuer give issuer.
  for (const std::string& s : TOpenIdConnectClient::PublishedSettings())
    if (s.size() == name.size()) {
      bool same = true;
      for (size_t i = 0; i < s.size() && same; ++i) {
        char a = s[i], b = name[i];
        // Bytes outside A to Z stay as they are, so accented letters must match exactly.
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        same = a == b;
      }
      if (same) return s;
    }
  return "";
}

// Integers become a Python int and strings a str. Any other kind, including a value GetSetting
// leaves null, reads as an empty str, so a script sees no None here.
PPyObject SettingValue(TOpenIdConnectClient& c, const std::string& name) {
  Json v;
  c.GetSetting(name, v);
  if (v.is_number_integer()) {
    PPyObject n = Py().PyLong_FromLongLong(v.get<long long>());
    if (!n) throw EPyErrorPending();
    return n;
  }
  return Str(v.is_string() ? v.get<std::string>() : "");
}

PPyObject New(PPyObject type, PPyObject, PPyObject) noexcept { return PyAllocInstance(type); }

void Dealloc(PPyObject self) noexcept {
  // The client goes first, since PyFreeInstance gives up the memory that holds the pointer.
  // Deleting null is harmless when __init__ never ran.
  delete reinterpret_cast<TClient*>(self)->value;
  PyFreeInstance(self);
}

// Takes no arguments: the keyword list holds only its terminator and the format has nothing before
// the colon.
int Init(PPyObject self, PPyObject args, PPyObject kwargs) noexcept {
  return PyGuardInt(Policy(), [&] {
    static const char* const kw[] = {nullptr};
    PyParseArgs(args, kwargs, ":TPyOpenIdConnectClient.__init__", kw);
    // Built before the old client is touched, so a constructor that throws leaves the object as it
    // was.
    auto client = std::make_unique<TOpenIdConnectClient>();
    TClient* o = reinterpret_cast<TClient*>(self);
    // Scripts may call __init__ again, which would leak the earlier client without this. On the
    // first call the value must be null, so New depends on PyAllocInstance clearing it.
    delete o->value;
    o->value = client.release();
  });
}

// Serves both repr() and str(). It does not look at the instance, so it also works before
// __init__.
PPyObject Repr(PPyObject) noexcept { return PyGuard(Policy(), [] { return Str("ZarnOpenIdConnectClient"); }); }

// A published setting wins over a method or property of the same name, in any ASCII case. Before
// __init__ there are no settings to read, and the plain lookup still finds things like __class__.
PPyObject GetAttro(PPyObject self, PPyObject name) noexcept {
  return PyGuard(Policy(), [&] {
    std::string text;
    if (PyStrToUtf8(name, text) && reinterpret_cast<TClient*>(self)->value) {
      const std::string setting = SettingName(text);
      if (!setting.empty()) return SettingValue(Client(self), setting);
    }
    // A name that could not be converted may have left a Python error, which must not be pending
    // when the generic lookup starts.
    Py().PyErr_Clear();
    PPyObject v = Py().PyObject_GenericGetAttr(self, name);
    if (!v) throw EPyErrorPending();
    return v;
  });
}

// Settings go to the client, other names to Python's own handling, where a null value deletes the
// attribute.
int SetAttro(PPyObject self, PPyObject name, PPyObject value) noexcept {
  return PyGuardInt(Policy(), [&] {
    std::string text;
    if (PyStrToUtf8(name, text) && reinterpret_cast<TClient*>(self)->value) {
      const std::string setting = SettingName(text);
      if (!setting.empty()) {
        Json v;
        // The tests run left to right: a null value (del of a setting) is refused before
        // PyScalarToJson could see it, and SetSetting has the last word. All three refusals give
        // the same message.
        if (!value || !PyScalarToJson(value, v) || !Client(self).SetSetting(setting, v))
          throw EZarnException(FormatStr("Invalid value for %", setting));
        return;
      }
    }
    Py().PyErr_Clear();
    if (Py().PyObject_GenericSetAttr(self, name, value) < 0) throw EPyErrorPending();
  });
}

// Reads a fixed list of names, not PublishedSettings, so a new setting must be added here to show
// up in config. Unlike SettingValue, it passes values on in their own kind, and each name gets an
// entry even when its value is null.
PPyObject GetConfig(PPyObject self, void*) noexcept {
  return PyGuard(Policy(), [&] {
    TOpenIdConnectClient& c = Client(self);
    Json doc = Json::object();
    for (const char* name : {"scope", "issuer", "client_id", "client_secret", "http_proxy", "redirect_uri",
                             "username_key", "roles_key", "callback_timeout", "useragent_message"}) {
      // Declared inside the loop so that a value from the previous name cannot carry over.
      Json v;
      c.GetSetting(name, v);
      doc[name] = v;
    }
    return Dict(doc);
  });
}

int SetConfig(PPyObject self, PPyObject value, void*) noexcept {
  return PyGuardInt(Policy(), [&] {
    // Deleting config arrives as a null value; the null document made from it fails the next test
    // like any other non-dict.
    Json doc = value ? PyObjectToDocVariant(value) : Json();
    if (!doc.is_object() || doc.empty()) {
      // Set by hand so that the script sees a ValueError; EPyErrorPending then leaves it in place.
      Py().PyErr_SetString(*Py().PyExc_ValueError, "config must be a non-empty dict");
      throw EPyErrorPending();
    }
    Client(self).LoadFromJson(doc);
  });
}

// Folds only s, so suffix must be given in lower case. For Conf.YAML and .yaml the comparison
// starts at 9 - 5 = 4, the dot.
bool EndsWithNoCase(const std::string& s, const std::string& suffix) {
  // The sizes are unsigned: without this test the subtraction below would wrap for a short s.
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

PPyObject LoadConfig(PPyObject self, PPyObject args, PPyObject kwargs) noexcept {
  return PyGuard(Policy(), [&] {
    static const char* const kw[] = {"config_filename", "section", nullptr};
    const char* file = nullptr;
    const char* section = "openid";
    PyParseArgs(args, kwargs, "s|s:load_config", kw, &file, &section);
    TOpenIdConnectClient& c = Client(self);
    bool loaded = false;
    if (EndsWithNoCase(file, ".yaml")) {
      std::string text;
      try {
        // The client is not touched when the file cannot be read. An EZarnException on this path
        // becomes False, while one from LoadFromFile goes on to PyGuard.
        loaded = platform::ReadFileContent(file, text) && c.LoadFromJson(YamlToJson(text));
      } catch (const EZarnException&) {
        loaded = false;
      }
    } else {
      loaded = c.LoadFromFile(file, section);
    }
    return Py().PyBool_FromLong(loaded ? 1 : 0);
  });
}

PPyObject ListenCodeState(PPyObject self, PPyObject) noexcept {
  return PyGuard(Policy(), [&] {
    std::string code;
    return Client(self).ListenOAuth2CodeState(code) ? Str(code) : None();
  });
}

PPyObject GetAccessCode(PPyObject self, PPyObject args, PPyObject kwargs) noexcept {
  return PyGuard(Policy(), [&] {
    static const char* const kw[] = {"code_verifier", nullptr};
    // An omitted verifier reaches the client as an empty string.
    const char* verifier = "";
    PyParseArgs(args, kwargs, "|s:get_access_code", kw, &verifier);
    std::string code;
    return Client(self).GetAccessCode(code, verifier) ? Str(code) : None();
  });
}

PPyObject ExchangeCode(PPyObject self, PPyObject args, PPyObject kwargs) noexcept {
  return PyGuard(Policy(), [&] {
    static const char* const kw[] = {"code", "code_verifier", nullptr};
    const char* code = nullptr;
    const char* verifier = nullptr;
    PyParseArgs(args, kwargs, "ss:exchange_code_for_token", kw, &code, &verifier);
    Json answer = Client(self).ExchangeCodeForToken(code, verifier);
    // Dict would turn these answers into {}, so they are caught first and the script can test for
    // None.
    if (answer.is_null() || answer.is_discarded() || (answer.is_object() && answer.empty())) return None();
    return Dict(answer);
  });
}

// One body for the calls that take a token and answer a document. The member pointer is a template
// argument because each entry in the method table needs a plain function of its own.
template <Json (TOpenIdConnectClient::*Call)(const std::string&)>
PPyObject TokenCall(PPyObject self, PPyObject args, PPyObject kwargs) noexcept {
  return PyGuard(Policy(), [&] {
    static const char* const kw[] = {"access_token", nullptr};
    const char* token = nullptr;
    PyParseArgs(args, kwargs, "s:access_token", kw, &token);
    return Dict((Client(self).*Call)(token));
  });
}

// A failed check raises instead of answering {}, so a script cannot mistake a bad token for one
// without claims.
PPyObject ValidateToken(PPyObject self, PPyObject args, PPyObject kwargs) noexcept {
  return PyGuard(Policy(), [&] {
    static const char* const kw[] = {"access_token", nullptr};
    const char* token = nullptr;
    PyParseArgs(args, kwargs, "s:validate_token", kw, &token);
    Json claims;
    // Claims of a token that failed are never handed out.
    if (!Client(self).ValidateToken(token, claims)) throw EZarnException("Openid token validation: invalid token");
    return Dict(claims);
  });
}

// Does not use the client, so it works even before __init__.
PPyObject CodeChallenge(PPyObject, PPyObject args, PPyObject kwargs) noexcept {
  return PyGuard(Policy(), [&] {
    static const char* const kw[] = {"code_verifier", nullptr};
    const char* verifier = nullptr;
    PyParseArgs(args, kwargs, "s:build_code_challenge", kw, &verifier);
    return Str(TOpenIdConnectClient::BuildCodeChallenge(verifier));
  });
}

// Lists the keys of the class's own __dict__, then the published settings, which GetAttro resolves
// by itself and which therefore have no entry in the type.
PPyObject Dir(PPyObject self, PPyObject) noexcept {
  return PyGuard(Policy(), [&] {
    const TPythonApi& py = Py();
    PyRef list(py.PyList_New(0));
    if (!list) throw EPyErrorPending();
    PyRef type(py.PyObject_GetAttrString(self, "__class__"));
    // Each step runs only if the one before it succeeded, so the first failure leaves its Python
    // error pending and the single test of the iterator covers the whole chain.
    PyRef dict(type ? py.PyObject_GetAttrString(type.get(), "__dict__") : nullptr);
    PyRef keys(dict ? py.PyObject_GetAttrString(dict.get(), "keys") : nullptr);
    PyRef names(keys ? py.PyObject_CallObject(keys.get(), nullptr) : nullptr);
    PyRef it(names ? py.PyObject_GetIter(names.get()) : nullptr);
    if (!it) throw EPyErrorPending();
    while (PPyObject item = py.PyIter_Next(it.get())) {
      py.PyList_Append(list.get(), item);
      // The list took its own reference, so the one from PyIter_Next has to be dropped.
      py.Py_DecRef(item);
    }
    // PyIter_Next answers null both at the end and on an error; only this test tells them apart.
    if (py.PyErr_Occurred()) throw EPyErrorPending();
    for (const std::string& s : TOpenIdConnectClient::PublishedSettings()) {
      PyRef name(Str(s));
      py.PyList_Append(list.get(), name.get());
    }
    return list.release();
  });
}

// Python stores a function with keywords in the same two-argument field and casts it back when it
// sees METH_KEYWORDS. Going through void (*)() keeps compilers from warning about the mismatch.
// Use it only together with kKw.
template <auto F>
PyCFunction KwFn() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

constexpr int kKw = METH_VARARGS | METH_KEYWORDS;

// Python keeps pointers into this table after the type is made, so it must have static storage and
// end with the null row.
PyMethodDef kMethods[] = {
    {"__dir__", &Dir, METH_NOARGS, "Published attributes"},
    {"load_config", KwFn<&LoadConfig>(), kKw, "load_config(config_filename:str, section:str=\"openid\")->bool"},
    {"listen_oauth2_code_state", &ListenCodeState, METH_NOARGS, "listen_oauth2_code_state()->str"},
    {"get_access_code", KwFn<&GetAccessCode>(), kKw, "get_access_code(code_verifier:str=') -> str"},
    {"exchange_code_for_token", KwFn<&ExchangeCode>(), kKw, "exchange_code_for_token(code:str, code_verifier:str) -> dict"},
    {"user_info", KwFn<&TokenCall<&TOpenIdConnectClient::UserInfo>>(), kKw, "user_info(access_token: str) -> Dict"},
    {"introspect", KwFn<&TokenCall<&TOpenIdConnectClient::Introspect>>(), kKw, "introspect(access_token: str) -> Dict"},
    {"validate_token", KwFn<&ValidateToken>(), kKw, "validate_token(access_token: str) -> Dict"},
    {"build_code_challenge", KwFn<&CodeChallenge>(), kKw, "build_code_challenge(code_verifier:str) -> str"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSets[] = {
    {"config", &GetConfig, &SetConfig, "config: Dict\r\nkeys: ", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PPyObject MakeClientType() {
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&New)},
      {Py_tp_init, reinterpret_cast<void*>(&Init)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&Dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(&Repr)},
      {Py_tp_str, reinterpret_cast<void*>(&Repr)},
      {Py_tp_getattro, reinterpret_cast<void*>(&GetAttro)},
      {Py_tp_setattro, reinterpret_cast<void*>(&SetAttro)},
      {Py_tp_methods, kMethods},
      {Py_tp_getset, kGetSets},
      {Py_tp_doc, const_cast<char*>("TPyOpenIdConnectClient.__init__()\r\n  Provide a client interface for OpenIdConnect")},
      {0, nullptr},
  };
  // The instance size must be that of TClient, or the client pointer would lie outside the object.
  // The flags leave out Py_TPFLAGS_BASETYPE, so scripts cannot derive from the type.
  static PyType_Spec spec = {"openidconnect.OpenIdConnectClient", static_cast<int>(sizeof(TClient)), 0,
                             static_cast<unsigned>(Py_TPFLAGS_DEFAULT), slots};
  return PyMakeType(spec);
}

}  // namespace

// A repeated call returns at once; otherwise the callback would be queued twice. The flag is a
// plain bool, so calls must not overlap.
void InstallOpenIdConnectModule() {
  static bool done = false;
  if (done) return;
  done = true;
  NativeModuleSlot(TZarnNativeModule::openidconnect).afterInit.push_back([](TPythonModule& m) {
    PySetModuleDocAndType(m.Module(), "Provide openidconnect classes for client and application",
                          "OpenIdConnectClient", &MakeClientType);
  });
}

}  // namespace zarn
