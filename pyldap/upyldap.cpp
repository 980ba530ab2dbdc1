/*
 * Puts the LDAP client's types, controller lookups, DN parser and enum constants into the Python
 * module pyldap. InstallPyLdapModule registers two callbacks: the one before initialization adds
 * the lookup functions, the one after it completes and creates the types, then adds parse_dn and
 * the constants. The type objects are shared through PyLdapTypes. The function wrappers parse
 * Python arguments, call the ldap layer and convert the answer; failures leave them as C++
 * exceptions. A few text and date helpers for the type units close the file.
 */
#include "pyldap/upyldap.h"

#include <cstdio>

#include "core/host_utils.h"
#include "pyldap/cldap.h"
#include "pyldap/dn_parse.h"
#include "pyldap/ldap_enums.h"
#include "python/native_modules.h"
#include "python/python_runtime_methods.h"

namespace zarn {

// Type set-up of the other units.
void SetupPyLdapResultTypes(TPyLdapTypes& types);
void SetupPyLdapObjectTypes(TPyLdapTypes& types);
void SetupPyLdapSettingsTypes(TPyLdapTypes& types);
void SetupPyLdapClientType(TPyLdapTypes& types);

namespace {

template <typename T>
TPythonType::Factory Make() {
  return [] { return std::make_unique<T>(); };
}

// The list is positional: its order must match the fields of TPyLdapTypes. Since each item is a
// TPythonType, a swapped pair would compile and give types the wrong name and factory.
TPyLdapTypes& MakeTypes() {
  // Process-wide and never destroyed: the interpreter may outlive static destructors.
  auto* t = new TPyLdapTypes{
      *new TPythonType("pyldap.PyLdapAttribute",
                       "Represent an Ldap Attribute\n\n        Attributes:\n            name (str): The attribute "
                       "name\n\n            values (List[str]): The attribute values",
                       Make<TPyLdapAttribute>()),
      *new TPythonType("pyldap.PyLdapResult",
                       "Store one LDAP result, i.e. one object name and associated attributes\n\n        "
                       "Attributes:\n            object_name (str): Name of this LDAP object\n\n            "
                       "object_attributes (List[LdapAttribute]): Here is list of object attributes\n    ",
                       Make<TPyLdapResult>()),
      *new TPythonType("pyldap.PyLdapResultList",
                       "Maintain a list of LDAP result objects\n\n        Attributes:\n            search_time "
                       "(int): the time elapsed in microseconds on client side including command sending, "
                       "receiving and result parsing\n            items (List[LdapResult]): access to the "
                       "TLdapResult objects\n    ",
                       Make<TPyLdapResultList>()),
      *new TPythonType("pyldap.PyLdapObject",
                       "High-level information of a User or Group object in the LDAP database\n\n        "
                       "Attributes:\n            sAMAccountName (str):\n            distinguished_name (str):\n  "
                       "          canonical_name (str):\n            name (str):\n            CN (str):\n      "
                       "      description (str):\n            object_sid (str):\n            object_guid (str):\n "
                       "           when_created (str): DateTime\n            when_changed (str): DateTime\n     "
                       "       custom_names (List[str]):\n            custom_values (List[str]):\n    ",
                       Make<TPyLdapObject>()),
      *new TPythonType(
          "pyldap.PyLdapUser",
          " high-level information of a User in the LDAP database\n    - inherit from TLdapGroup to share some "
          "common fields\n    - some of the fields are only populated if the User matches the logged one\n    - "
          "note that \"memberof\" array won't include nested groups - use rather the rather the "
          "get_is_member_of() method or TLdapCheckMember class instead\n\n        Attributes:\n            "
          "user_principal_name (str):\n            display_name (str):\n            mail (str):\n            "
          "pwd_last_set (str): DateTime\n            last_logon (str): DateTime\n            member_of "
          "(List[str]):\n            user_account_control (int): enum USER_ACCOUNT_CONTROL_*\n            "
          "primary_group_id (int):\n            ldap_object (LdapObject):\n    ",
          Make<TPyLdapUser>()),
      *new TPythonType("pyldap.PyLdapGroup",
                       "high-level information of a Group in the LDAP database\n    - note that \"member\" array "
                       "won't include nested groups - use rather the get_is_member_of() method  class instead\n\n "
                       "       Attributes:\n            primary_group_id (int):\n            group_type (int): "
                       "enum GROUP_TYPE_*\n            member (List[str]):\n            ldap_object "
                       "(LdapObject):\n    ",
                       Make<TPyLdapGroup>()),
      *new TPythonType("pyldap.PyNetTlsContext", "", Make<TPyNetTlsContext>()),
      *new TPythonType("pyldap.PyLdapClientSettings",
                       " Implementation of TLdapClientSettings (only used for PyLdapClient initialization)\n\n    ",
                       [] {
                         // A settings object needs its shared TLdapClientSettings from the start,
                         // so it has a factory of its own instead of Make.
                         auto s = std::make_unique<TPyLdapClientSettings>();
                         s->settings = std::make_shared<ldap::TLdapClientSettings>();
                         return s;
                       }),
      *new TPythonType("pyldap.PyLdapClient",
                       "implementation of LDAP client version 2 and 3 - will default setup a TLS connection on "
                       "the OS-designed LDAP server - Authentication will use Username/Password properties - is "
                       "not thread-safe, but you can call Lock/UnLock to share the connection",
                       Make<TPyNative>()),
  };
  return *t;
}

// Optional text arguments arrive as null when they are left out or given as None; both become an
// empty string.
std::string ArgText(const char* s) { return s ? s : ""; }

// Zero passes; a negative timeout raises before any network call is made.
int32_t CheckedTimeout(int timeoutMs) {
  if (timeoutMs < 0) throw ERangeError("Range check error");
  return timeoutMs;
}

PPyObject NewStr(const std::string& s) { return StringToPy(s); }

PPyObject CldapGetBestLdapControllerFn(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"ldap_servers", "domain_name", "name_server", "timeout_ms", nullptr};
  PPyObject servers = nullptr;
  const char* domain = nullptr;
  const char* nameServer = nullptr;
  int timeoutMs = 500;
  // In the format, O and s are required and what follows the bar is optional. The targets must
  // stand in the order of kw; an argument left out keeps its initial value, so timeout_ms stays
  // 500.
  PyParseArgs(args, kwargs,
              "Os|zi:cldap_get_best_ldap_controller(ldap_servers, domain_name, name_server=None,timeout_ms=500)"
              "->str",
              kw, &servers, &domain, &nameServer, &timeoutMs);
  CheckedTimeout(timeoutMs);
  TStringArray list = StringArrayFromPy(servers);
  return NewStr(ldap::CldapGetBestLdapController(list, ArgText(domain), ArgText(nameServer), timeoutMs));
}

PPyObject CldapGetLdapControllerFn(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"domain_name", "name_server", "timeout_ms", nullptr};
  const char* domain = nullptr;
  const char* nameServer = nullptr;
  int timeoutMs = 500;
  PyParseArgs(args, kwargs, "s|zi:cldap_get_ldap_controller(domain_name,name_server=None,timeout_ms=500)->str", kw,
              &domain, &nameServer, &timeoutMs);
  CheckedTimeout(timeoutMs);
  return NewStr(ldap::CldapGetLdapController(ArgText(domain), ArgText(nameServer), timeoutMs));
}

// Asks one controller about its domain and returns a dict, or None when no controller is found or
// it does not answer.
PPyObject CldapGetDomainInfoFn(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"domain_name", "ldap_server_address", "ldap_server_port", "timeout_ms",
                                   nullptr};
  const char* domainArg = nullptr;
  const char* addressArg = nullptr;
  const char* portArg = nullptr;
  int timeoutMs = 500;
  PyParseArgs(args, kwargs,
              "|zzzi:cldap_get_domain_info(domain_name, ldap_server_address, ldap_server_port=\"389\", "
              "timeout_ms=500) -> dict",
              kw, &domainArg, &addressArg, &portArg, &timeoutMs);
  CheckedTimeout(timeoutMs);
  std::string domain = ArgText(domainArg), address = ArgText(addressArg);
  const std::string portText = portArg ? portArg : "389";
  // A given address wins. Without one the controller is looked up by the given domain, or by this
  // machine's DNS domain; if that is unknown too, address stays empty and the result is None.
  if (address.empty()) {
    if (domain.empty()) domain = GetDnsDomain();
    if (!domain.empty()) address = ldap::CldapGetLdapController(domain, "", timeoutMs);
  }
  ldap::THostPort hp = ldap::SplitHostPort(address);
  // A port inside the address goes before the separate argument: "dc1:3268" uses 3268 even when
  // ldap_server_port says 389.
  if (hp.port.empty()) hp.port = portText;
  int port = 0;
  // std::stoi throws on text that does not start with a number and on one too large for int; both
  // end as port 0.
  try {
    port = std::stoi(hp.port);
  } catch (const std::exception&) {
    port = 0;
  }
  ldap::TCldapDomainInfo info;
  if (hp.host.empty() || !ldap::CldapQuery(hp.host, port, domain, timeoutMs, info)) {
    // The caller takes over the returned reference, so None needs its count raised.
    Py().Py_IncRef(Py().Py_None);
    return Py().Py_None;
  }
  if (info.ntVersion > 0x7FFFFFFFu) throw ERangeError("Range check error");
  // The reply's opcode tells the kind of logon: 23 names a user, 25 is anonymous.
  const char* logonType = info.opcode == 23 ? "User" : info.opcode == 25 ? "Anonymous" : "Unknown";
  // The mask keeps the low 11 bits, 0 to 10; higher flags do not appear in the text.
  const std::string flags = ldap::SetToText(ldap::CldapDomainFlagNames(), info.flags & 0x7FF, ",");
  std::string guid = "{";
  {
    char buf[40];
    const auto& g = info.guid;
    // The first three groups are stored little-endian, the rest in reading order: bytes 33 22 11
    // 00 55 44 77 66 print as 00112233-4455-6677. The text takes 36 characters and a closing zero,
    // which fits the 40 bytes.
    std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[3],
                  g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    guid += buf;
    guid += "}";
  }
  // Names and values alternate in this list, so an entry must be added or removed as a pair.
  return KeyValuesToPyDict({"nt_version", static_cast<int64_t>(info.ntVersion), "logon_type", logonType, "flags",
                            flags, "guid", guid, "forest", info.forest, "domain", info.domain, "host_name",
                            info.hostName, "netbios_domain", info.netbiosDomain, "netbios_hostname",
                            info.netbiosHostname, "unk", info.unk, "user", info.user, "ip", info.ip,
                            "server_site", info.serverSite, "client_site", info.clientSite});
}

// Returns a list of name and value tuples in the order ParseDn gives them. PyRef releases the
// half-built list and tuple when a step throws.
PPyObject ParseDnFn(PPyObject, PPyObject args, PPyObject) {
  const char* dn = nullptr;
  if (!Py().PyArg_ParseTuple(args, "s:parse_dn(dn: str)->list[tuple[str,str]]", &dn)) throw EPyErrorPending();
  PyRef list(Py().PyList_New(0));
  if (!list) throw EPyErrorPending();
  for (const auto& [name, value] : ldap::ParseDn(dn)) {
    PyRef pair(Py().PyTuple_New(2));
    if (!pair) throw EPyErrorPending();
    PPyObject n = PyStrFromUtf8(name);
    if (!n) throw EPyErrorPending();
    // PyTuple_SetItem takes over the reference to n, and below to v, so neither is released here.
    Py().PyTuple_SetItem(pair.get(), 0, n);
    PPyObject v = PyStrFromUtf8(value);
    if (!v) throw EPyErrorPending();
    Py().PyTuple_SetItem(pair.get(), 1, v);
    // PyList_Append takes a reference of its own; the one held by pair is dropped at the end of
    // the round.
    if (Py().PyList_Append(list.get(), pair.get()) < 0) throw EPyErrorPending();
  }
  // Gives the list's reference to the caller, so the PyRef no longer frees it.
  return list.release();
}

// A constant's value is its position in its table, so the third name gets 2. Reordering a table or
// inserting into it changes what Python scripts see.
void RegisterPyLdapConstants(TPythonModule& m) {
  for (const ldap::TEnumTable& table : ldap::ModuleEnumTables()) {
    for (size_t i = 0; i < table.names.size(); ++i) {
      PyRef value(Py().PyLong_FromLongLong(static_cast<long long>(i)));
      if (!value || Py().PyObject_SetAttrString(m.Module(), table.names[i], value.get()) < 0) CheckPyErrorQuiet();
    }
  }
}

}  // namespace

// The first call builds the set and later calls return the same one, so the set-up functions and
// the type units work on the same type objects.
TPyLdapTypes& PyLdapTypes() {
  static TPyLdapTypes& types = MakeTypes();
  return types;
}

// A repeated call does nothing; without the flag the callbacks would be queued twice.
void InstallPyLdapModule() {
  static bool done = false;
  if (done) return;
  done = true;
  TNativeModuleSlot& slot = NativeModuleSlot(TZarnNativeModule::pyldap);
  slot.beforeInit.push_back([](TPythonModule& m) {
    RegisterPythonRuntimeMethods(m);
    const TPyErrorPolicy bare = TPyErrorPolicy::MessageOnly();
    m.AddFunction("cldap_get_best_ldap_controller", CldapGetBestLdapControllerFn, bare,
                  "cldap_get_best_ldap_controller(ldap_servers, domain_name=\"\",name_server=\"\",timeout_ms=500)"
                  "->dict");
    m.AddFunction("cldap_get_ldap_controller", CldapGetLdapControllerFn, bare,
                  "cldap_get_ldap_controller(domain_name=\"\",name_server=\"\",timeout_ms=500)->dict");
    m.AddFunction("cldap_get_domain_info", CldapGetDomainInfoFn, bare,
                  "cldap_get_domain_info(domain_name, ldap_server_address, ldap_server_port=\"389\", "
                  "timeout_ms=500) -> dict");
  });
  slot.afterInit.push_back([](TPythonModule& m) {
    PyRef doc(PyStrFromUtf8("Module to represent ldap client from mormot2 as a python class"));
    if (!doc || Py().PyObject_SetAttrString(m.Module(), "__doc__", doc.get()) < 0) CheckPyErrorQuiet();
    TPyLdapTypes& types = PyLdapTypes();
    // The set-up functions run before the Create loop below, so that the types are complete when
    // Python builds them.
    SetupPyLdapResultTypes(types);
    SetupPyLdapObjectTypes(types);
    SetupPyLdapSettingsTypes(types);
    SetupPyLdapClientType(types);
    for (TPythonType* t : {&types.attribute, &types.result, &types.resultList, &types.object, &types.user,
                           &types.group, &types.tlsContext, &types.settings, &types.client}) {
      // Create comes first, as TypeObject is then what gets stored in the module under the type's
      // short name.
      t->Create();
      if (Py().PyObject_SetAttrString(m.Module(), t->ShortName().c_str(), t->TypeObject()) < 0)
        CheckPyErrorQuiet();
    }
    m.AddFunction("parse_dn", ParseDnFn, TPyErrorPolicy::MessageOnly(), "parse_dn(dn: str)->list([str,str])",
                  false);
    RegisterPyLdapConstants(m);
  });
}

// Joins the first count items, or all of them when count is negative; a count beyond the end is
// cut to the size. For a, b, c and count 2 the loop builds "a, b, " and the last two characters
// are cut off, leaving "a, b". No items give an empty text.
std::string JoinCommaSpace(const ldap::TStringArray& items, int count) {
  const size_t n = count < 0 ? items.size() : std::min(items.size(), static_cast<size_t>(count));
  std::string out;
  for (size_t i = 0; i < n; ++i) out += items[i] + ", ";
  if (out.size() >= 2) out.resize(out.size() - 2);
  return out;
}

// A missing object and None both read as 0, the value the records use for an unset date.
TDateTime PyToDateTimeOrZero(PPyObject obj) {
  if (!obj || obj == Py().Py_None) return 0;
  return DateTimeFromPy(obj);
}

// Whole seconds only; a fraction of a second in dt is not shown.
std::string DateTimeReprText(TDateTime dt) {
  TDateTimeParts p = DecodeDateTime(dt);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                p.second);
  return buf;
}

// Does not return: it sets a Python exception and then throws EPyErrorPending, which signals that
// the error is already set. If the text cannot be made into a Python string, no new exception
// replaces the one that failure left.
void ThrowPyException(const std::string& text) {
  PPyObject value = PyStrFromUtf8(text);
  if (value) {
    Py().PyErr_SetObject(*Py().PyExc_Exception, value);
    // PyErr_SetObject keeps a reference of its own, so ours is given back.
    Py().Py_DecRef(value);
  }
  throw EPyErrorPending();
}

}  // namespace zarn
