// PyLdapClient: the connection, binds, searches, changes and directory queries.
#include "pyldap/upyldap_client.h"

#include "pyldap/cldap.h"
#include "pyldap/ldap_enums.h"

namespace zarn {

// Hands out a new reference to None. The count is raised first because whoever receives the result
// owns it and will drop it; without the increment each call would take one reference from the
// shared None object.
PPyObject PyNoneRef() {
  Py().Py_IncRef(Py().Py_None);
  return Py().Py_None;
}

// Returns a new reference. A null from Python means the call failed with its error already set, so
// EPyErrorPending only signals that error and adds no text of its own.
PPyObject PyInt(int64_t v) {
  PPyObject o = Py().PyLong_FromLongLong(v);
  if (!o) throw EPyErrorPending();
  return o;
}

// Builds a tuple from references it takes over, so callers can write the item-making calls inline
// and need no cleanup. A null item stands for a creation that failed: no tuple is made then, the
// good items are released and the pending Python error goes on to the caller.
PPyObject PyTupleOf(std::initializer_list<PPyObject> items) {
  bool all = true;
  for (PPyObject item : items) all = all && item;
  // With a null item the tuple is not even attempted, so t is empty both for a failed item and for
  // a failed PyTuple_New, and one cleanup path serves the two cases.
  PyRef t(all ? Py().PyTuple_New(static_cast<Py_ssize_t>(items.size())) : nullptr);
  if (!t) {
    // The items made so far are ours to drop.
    for (PPyObject item : items)
      if (item) Py().Py_DecRef(item);
    throw EPyErrorPending();
  }
  Py_ssize_t i = 0;
  // PyTuple_SetItem steals the reference it is given, so no item is released after this point; the
  // tuple owns them all.
  for (PPyObject item : items) Py().PyTuple_SetItem(t.get(), i++, item);
  return t.release();
}

// Sets the Python error and unwinds the C++ stack with EPyErrorPending. cls is a pointer to the
// class pointer because the Python library exports its PyExc_ classes as variables, hence the
// dereference.
void RaisePy(PPyObject* cls, const std::string& text) {
  Py().PyErr_SetString(*cls, text.c_str());
  throw EPyErrorPending();
}

// Parses against an empty keyword list. The callers' formats start with a colon and so have no
// argument letters, which makes Python itself refuse any positional or keyword argument; the text
// after the colon serves as the function name in its error message.
void ParseNoArgs(PPyObject args, PPyObject kwargs, const char* format) {
  static const char* const kw[] = {nullptr};
  PyParseArgs(args, kwargs, format, kw);
}

// Moves the collected rows into the type in the order given, whatever order they were added in.
// The list and the rows must match exactly: a listed name without a row throws, and so does a row
// that the list leaves out. Each row is erased once used, so a name listed twice fails the second
// time as missing.
void TClientMethods::RegisterInOrder(TPythonType& t, std::initializer_list<const char*> order) {
  for (const char* name : order) {
    auto it = rows_.find(name);
    if (it == rows_.end()) throw Exception(std::string("PyLdapClient method missing: ") + name);
    // The function and doc text are moved out, which leaves the row hollow; it is erased on the
    // next line, before anything can look it up again.
    t.AddMethod(name, std::move(it->second.fn), std::move(it->second.doc), it->second.policy);
    rows_.erase(it);
  }
  // Whatever remains was added but not named in the order. Throwing here turns a forgotten list
  // entry into an error at setup instead of a method silently absent from Python.
  if (!rows_.empty()) throw Exception("PyLdapClient method outside the order: " + rows_.begin()->first);
}

namespace {

using ldap::TLdapClient;

// Tests the type flag, so subclasses of list pass as well, while tuples and other sequences do
// not. A null pointer gives false.
bool IsList(PPyObject o) { return o && PyHasTypeFlag(o, Py_TPFLAGS_LIST_SUBCLASS); }

PPyObject Bool(bool b) { return BooleanToPy(b); }
PPyObject None() { return PyNoneRef(); }
PPyObject Int(int64_t v) { return PyInt(v); }
PPyObject Tuple(std::initializer_list<PPyObject> items) { return PyTupleOf(items); }
std::string Text(const char* s) { return TextOrEmpty(s); }
[[noreturn]] void Raise(PPyObject* cls, const std::string& text) { RaisePy(cls, text); }
void NoArgs(PPyObject args, PPyObject kwargs, const char* format) { ParseNoArgs(args, kwargs, format); }

// Compares two host or domain names without regard to ASCII case or to one trailing dot, so
// "DC1.Example.com." equals "dc1.example.com". The arguments are taken by value because both are
// rewritten before the comparison.
bool SameName(std::string a, std::string b) {
  auto norm = [](std::string& s) {
    if (!s.empty() && s.back() == '.') s.pop_back();
    // Only A to Z are folded, by adding 32, so the result does not depend on the process locale.
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  };
  norm(a);
  norm(b);
  return a == b;
}

// Builds the client behind a Python object in layers: copied settings first, then the TLS options,
// then the server found or named, then the credentials. Later layers overwrite earlier ones, so an
// explicit argument wins over the settings object. The work is done on a local client that is
// stored only at the end.
void Init(TPyNative& self, PPyObject args, PPyObject kwargs) {
  // The names must stay in the same order as the format letters and the output pointers below, as
  // they are matched by position.
  static const char* const kw[] = {"settings", "domain_name", "ldap_server_name", "username", "password",
                                   "ca_certificates_file", "timeout_ms", "ignore_certificate_errors", nullptr};
  PPyObject settingsObj = nullptr;
  const char *domainArg = nullptr, *serverArg = nullptr, *user = nullptr, *password = nullptr, *ca = nullptr;
  // Optional arguments that are not passed leave their variables untouched, so these initial
  // values are the real defaults of the Python signature.
  int timeoutMs = 500, ignore = 0;
  // All arguments are optional. The z letters accept str or None and give null for None, i fills
  // an int, and p stores the truth value of its argument into an int, which is why ignore is not a
  // bool.
  PyParseArgs(args, kwargs,
              "|Ozzzzzip:PyLdapClient.__init__(self, settings : PyLdapClientSettings = None, domain_name: str=', "
              "ldap_server_name: str=', username: str=', password: str=', ca_certificates_file: str=', "
              "timeout_ms=500, ignore_certificate_errors:bool=False",
              kw, &settingsObj, &domainArg, &serverArg, &user, &password, &ca, &timeoutMs, &ignore);
  auto client = std::make_unique<TLdapClient>();
  // Omitted and None are treated alike: the client keeps the settings it was created with.
  if (settingsObj && settingsObj != Py().Py_None) {
    TPyNative* s = nullptr;
    if (!TryPyObjectOfType(settingsObj, PyLdapTypes().settings, s))
      Raise(Py().PyExc_SystemError, "Argument for PyLdapClient must be LdapClientSettings");
    *client->settings = *static_cast<TPyLdapClientSettings*>(s)->settings;
  }
  // These options live in the client's own TLS context and not in the settings, so the copy above
  // does not carry them; they come from the arguments alone.
  client->tls->ignoreCertificateErrors = ignore != 0;
  if (ca) client->tls->caCertificatesFile = ca;
  std::string domain = Text(domainArg), server = Text(serverArg);
  // With neither a domain nor a server, the target host, port, TLS flag and SPN stay as the
  // settings left them.
  if (!domain.empty() || !server.empty()) {
    // Discovery runs only when no server was named, and then the domain is known to be non-empty.
    // When both are given, the domain serves just to build the Kerberos SPN further down.
    if (server.empty()) {
      const std::string found = ldap::CldapGetLdapController(domain, "", timeoutMs);
      if (found.empty()) throw Exception("Unable to find a LDAP server for domain");
      ldap::THostPort hp = ldap::SplitHostPort(found);
      server = hp.host;
      ldap::TCldapDomainInfo info;
      // A controller found without a port is queried on 389, the standard LDAP port.
      const int port = hp.port.empty() ? 389 : std::atoi(hp.port.c_str());
      // A second query asks the found controller for its own name, which matters because the host
      // ends up in the SPN. If the query fails, the host from discovery is kept and construction
      // goes on.
      if (ldap::CldapQuery(hp.host, port, domain, timeoutMs, info)) {
        // The answer names its own host and domain: trusted only within what was asked.
        const std::string& h = info.hostName;
        // The reported name is accepted if it equals the host queried or lies below the domain at
        // a label boundary. For "example.com" (11 characters), "dc1.example.com" (15) passes: the
        // last 11 characters match and index 3 is a dot. "notexample.com" (14) has the same ending
        // but a "t" at index 2, so it is refused. The length test comes first so that neither
        // substr nor the index can underflow.
        if (!h.empty() && (SameName(h, hp.host) ||
                           (h.size() > domain.size() + 1 && SameName(h.substr(h.size() - domain.size()), domain) &&
                            h[h.size() - domain.size() - 1] == '.')))
          server = h;
        // The two can differ only in letter case or a trailing dot here, so this adopts the
        // controller's spelling and never another domain.
        if (SameName(info.domain, domain)) domain = info.domain;
      }
    }
    // Still possible after discovery, when the split of the found address yields no host part.
    if (server.empty()) throw Exception("LDAP server name not defined");
    std::string host, port;
    // tls is seeded from the copied settings before parsing, and whatever it holds afterwards is
    // written back below.
    bool tls = client->settings->tls, given = false;
    if (!ldap::ParseServerName(server, host, port, tls, given)) throw Exception("Bad LDAP server name " + server);
    client->settings->targetHost = host;
    client->settings->targetPort = port;
    client->settings->tls = tls;
    // Without a domain there is no realm to name, so an SPN that came with the settings is left
    // alone.
    if (!domain.empty()) {
      std::string upper = domain;
      // Kerberos realms are written in upper case by convention. Only ASCII letters change, again
      // independent of the locale.
      for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      client->settings->kerberosSpn = "LDAP/" + host + "@" + upper;
    }
  }
  // Null means omitted or None and keeps the value from the settings; an empty string is not null
  // and does overwrite it.
  if (user) client->settings->userName = user;
  if (password) client->settings->password = password;
  // Stored last, so an exception anywhere above leaves the object with the client it had before
  // the call.
  static_cast<TPyLdapClient&>(self).client = std::move(client);
}

// add's list of PyLdapAttribute; the modify value.
std::vector<ldap::TLdapModification> AttributesFromPy(PPyObject list) {
  // The check must come before PyList_Size, which sets an error and returns -1 for anything that
  // is not a list.
  if (!IsList(list)) Raise(Py().PyExc_TypeError, "value must be a list of PyLdapAttribute");
  std::vector<ldap::TLdapModification> out;
  const Py_ssize_t n = Py().PyList_Size(list);
  for (Py_ssize_t i = 0; i < n; ++i) {
    TPyNative* a = nullptr;
    // PyList_GetItem returns a borrowed reference, so nothing is released here. The type test has
    // to succeed before the cast to TPyLdapAttribute below.
    if (!TryPyObjectOfType(Py().PyList_GetItem(list, i), PyLdapTypes().attribute, a))
      Raise(Py().PyExc_TypeError, "value must be a list of PyLdapAttribute");
    const auto& attr = static_cast<TPyLdapAttribute*>(a)->attribute;
    // Wrappers that hold no attribute, and attributes without values, are skipped without an
    // error, so the result may be shorter than the list or even empty. The 0 fills the operation
    // field, which modify fills from its op argument.
    if (attr && !attr->values.empty()) out.push_back({0, attr->name, attr->values});
  }
  return out;
}

// Collects the rows by name; their order here has no effect on the type, because RegisterInOrder
// decides it later. Each lambda parses its Python arguments, calls the client through C(self) and
// converts the answer to a new reference.
void AddClientMethods(TClientMethods& t) {
  // Passed only to the last three methods added in this function; the others use the default
  // policy of AddMethod.
  const TPyErrorPolicy bare = TPyErrorPolicy::MessageOnly();
  // Does no work on the client and returns None, so an explicit call from Python leaves the object
  // usable.
  t.AddMethod("__del__", [](TPyNative&, PPyObject, PPyObject) { return None(); }, "Finalize this LDAP client instance");
  t.AddMethod(
      "connect",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        static const char* const kw[] = {"discover_mode", "delay_ms", nullptr};
        PPyObject mode = nullptr;
        int delay = 500;
        PyParseArgs(args, kwargs,
                    "|Oi:PyLdapClient.connect(discover_mode : List[int] = [LDAPCLIENTCLIENTCONNECT_CLDAP, "
                    "LDAPCLIENTCLIENTCONNECT_TLSFIRST], delay_ms : int = 500) -> bool",
                    kw, &mode, &delay);
        // Applies when discover_mode is omitted or None. An empty list is different: it resets the
        // set to 0 below and passes no mode at all.
        uint32_t set = ldap::ccCldap | ldap::ccTlsFirst;
        if (mode && mode != Py().Py_None) {
          set = 0;
          for (int64_t item : Int64ArrayFromPy(mode)) {
            // Checked before the shift, since shifting by a negative or too large count is
            // undefined in C++.
            if (item < 0 || item > 2) Raise(Py().PyExc_ValueError, "discover_mode items are 0, 1 or 2");
            // Each item is a bit position, so [0, 2] becomes 1 | 4 = 5. Order and duplicates in
            // the list make no difference.
            set |= 1u << item;
          }
        }
        return Bool(C(self).Connect(set, delay));
      },
      "Try to connect to LDAP server");
  t.AddMethod(
      "root_dn",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        NoArgs(args, kwargs, ":PyLdapClient.root_dn(self) -> str");
        return StringToPy(C(self).RootDseValue("rootDomainNamingContext"));
      },
      "The Root domain name of this LDAP server");
  t.AddMethod(
      "default_dn",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        static const char* const kw[] = {"base_dn", nullptr};
        // The s letter refuses None, so this pointer is either the empty default or a real string
        // and never null.
        const char* base = "";
        PyParseArgs(args, kwargs, "|s:PyLdapClient.default_dn(self, base_dn : str = \"\") -> str", kw, &base);
        return StringToPy(C(self).DefaultDn(base));
      },
      "The Default domain name of this LDAP server");
  t.AddMethod(
      "bind",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        NoArgs(args, kwargs, ":PyLdapClient.bind(self) -> bool");
        return Bool(C(self).Bind());
      },
      "Authenticate a client to the directory server with Settings.Username/Password");
  t.AddMethod(
      "close",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        NoArgs(args, kwargs, ":PyLdapClient.close(self) -> bool");
        return Bool(C(self).Close());
      },
      "close the connection to the LDAP server, sending an Unbind message");
  t.AddMethod(
      "search",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        static const char* const kw[] = {"base_dn", "types_only", "afilter", "attributes", nullptr};
        const char *base = nullptr, *filter = nullptr;
        int typesOnly = 0;
        PPyObject attrs = nullptr;
        PyParseArgs(args, kwargs,
                    "spsO:PyLdapClient.search(self, base_dn : str, types_only: bool, afilter: str, attributes : "
                    "List[str]) -> bool",
                    kw, &base, &typesOnly, &filter, &attrs);
        // Python gets only success or failure from this call. The entries stay in the client and
        // are fetched with search_result.
        return Bool(C(self).Search(base, typesOnly != 0, filter, Utf8ArrayFromPy(attrs)));
      },
      "Retrieve all entries that match a given set of criteria");
  t.AddMethod(
      "search_first",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        static const char* const kw[] = {"base_dn", "afilter", "attributes", nullptr};
        const char *base = nullptr, *filter = nullptr;
        PPyObject attrs = nullptr;
        PyParseArgs(args, kwargs,
                    "ssO:PyLdapClient.search_first(self, base_dn : str, afilter: str, attributes : List[str]) -> "
                    "PyLdapResult",
                    kw, &base, &filter, &attrs);
        TLdapClient& c = C(self);
        // The return value is dropped on purpose of the signature: this method answers with a
        // record, and the test of the result list below decides what it holds.
        c.Search(base, false, filter, Utf8ArrayFromPy(attrs));
        // Hands out the client's own first record, shared and not copied, unlike search_result,
        // which copies each one. An empty list passes a null record on.
        return NewPyLdapResult(c.results->items.empty() ? nullptr : c.results->items[0]);
      },
      "Retrieve all entries that match a given set of criteria and return the first result");
  t.AddMethod(
      "add",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        static const char* const kw[] = {"obj", "value", nullptr};
        const char* dn = nullptr;
        PPyObject value = nullptr;
        PyParseArgs(args, kwargs, "sO:PyLdapClient.add(self, obj : str, value : List[PyLdapAttribute]) -> bool", kw,
                    &dn, &value);
        // Attributes without values have already been dropped by AttributesFromPy, so they never
        // reach the request.
        return Bool(C(self).Add(dn, AttributesFromPy(value)));
      },
      "Create a new entry in the directory");
  t.AddMethod(
      "modify",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        static const char* const kw[] = {"obj", "op", "value", nullptr};
        const char* dn = nullptr;
        int op = 0;
        PPyObject value = nullptr;
        PyParseArgs(args, kwargs, "siO:PyLdapClient.modify(self, obj : str, op : int, value : PyLdapAttribute) -> bool",
                    kw, &dn, &op, &value);
        TPyNative* a = nullptr;
        // A wrong type and a wrapper holding no attribute raise the same TypeError. The order
        // matters: a may be cast only after the type test succeeded, and the null test protects
        // the dereference that follows.
        if (!TryPyObjectOfType(value, PyLdapTypes().attribute, a) || !static_cast<TPyLdapAttribute*>(a)->attribute)
          Raise(Py().PyExc_TypeError, "value must be a PyLdapAttribute");
        const auto& attr = static_cast<TPyLdapAttribute*>(a)->attribute;
        // Sends a single change, with op as the caller gave it. Unlike add, an attribute with an
        // empty value list is passed on and not skipped.
        return Bool(C(self).Modify(dn, {{op, attr->name, attr->values}}));
      },
      "Make one or more changes to the set of attribute values in an entry");
  t.AddMethod(
      "modify_dn",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        static const char* const kw[] = {"obj", "new_rdn", "new_superior", "delete_old_rdn", nullptr};
        const char *dn = nullptr, *rdn = nullptr, *superior = nullptr;
        int del = 0;
        // All four arguments are required, and the s letters refuse None, so new_superior must
        // always be a str.
        PyParseArgs(args, kwargs,
                    "sssp:PyLdapClient.modify_dn(self, obj : str, new_rdn : str, new_superior : str, "
                    "delete_old_rdn : bool) -> bool",
                    kw, &dn, &rdn, &superior, &del);
        return Bool(C(self).ModifyDn(dn, rdn, superior, del != 0));
      },
      "change an entry DN");
  t.AddMethod(
      "delete",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        static const char* const kw[] = {"obj", nullptr};
        const char* dn = nullptr;
        PyParseArgs(args, kwargs, "s:PyLdapClient.delete(obj : str) -> bool", kw, &dn);
        return Bool(C(self).Delete(dn));
      },
      "remove an entry from the directory server");
  t.AddMethod(
      "compare",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        static const char* const kw[] = {"obj", "attribute_name", "attribute_value", nullptr};
        const char *dn = nullptr, *name = nullptr, *value = nullptr;
        PyParseArgs(args, kwargs,
                    "sss:PyLdapClient.compare(self, obj : str, attribute_name, attribute_value : str) -> bool", kw,
                    &dn, &name, &value);
        return Bool(C(self).Compare(dn, name, value));
      },
      "Determine whether a given entry has a specified attribute value");
  t.AddMethod(
      "extended",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        static const char* const kw[] = {"oid", "value", nullptr};
        // Both arrive as null-terminated text, and the s letter raises an error for a str with an
        // embedded null character, so value cannot be cut short unnoticed.
        const char *oid = nullptr, *value = nullptr;
        PyParseArgs(args, kwargs,
                    "ss:PyLdapClient.extended(self, oid : str, value, resp_name, resp_value : str) -> bool", kw, &oid,
                    &value);
        return Bool(C(self).Extended(oid, value));
      },
      "call any LDAP v3 extended operations");
  // One body serves both methods. The flag is captured by value because the loop variable is gone
  // long before Python calls the lambda.
  for (const bool groups : {true, false}) {
    t.AddMethod(
        groups ? "get_groups" : "get_users",
        [groups](TPyNative& self, PPyObject args, PPyObject kwargs) {
          static const char* const kw[] = {"filter_uac", "unfilter_uac", "match", "custom_filter", "base_dn",
                                           "attribute_name", nullptr};
          PPyObject filterUac = nullptr, unfilterUac = nullptr;
          const char *match = "", *custom = "", *base = "", *attribute = "sAMAccountName";
          // The two formats differ only in the method name and must keep the same letters, since
          // they share one keyword list and one set of outputs.
          PyParseArgs(args, kwargs,
                      groups ? "|OOssss:PyLdapClient.get_groups(self, filter_uac : List[int] = None, unfilter_uac : "
                               "List[int] = None, match : str = \"\", custom_filter : str = \"\", base_dn : str = "
                               "\"\", attribute_name : str = \"sAMAccountName\") -> List[str]"
                             : "|OOssss:PyLdapClient.get_users(self, filter_uac : List[int] = None, unfilter_uac : "
                               "List[int] = None, match : str = \"\", custom_filter : str = \"\", base_dn : str = "
                               "\"\", attribute_name : str = \"sAMAccountName\") -> List[str]",
                      kw, &filterUac, &unfilterUac, &match, &custom, &base, &attribute);
          // Ordinal lists become sets (bit item mod 32, kept within the enumeration).
          auto set = [groups](PPyObject list) {
            uint32_t ordinals = 0;
            for (int64_t item : Int64ArrayFromPy(list)) {
              // Refused before the modulo, because in C++ the remainder of a negative number is
              // negative or zero and could not serve as a bit index.
              if (item < 0) throw ERangeError("Range check error");
              const unsigned bit = static_cast<unsigned>(item % 32);
              // For users 0 to 23 are kept, for groups 0 to 6. With users, item 33 gives 33 % 32 =
              // 1 and sets bit 1, while item 24 stays 24 and is ignored without an error.
              if (bit < (groups ? 7u : 24u)) ordinals |= 1u << bit;
            }
            // The positions collected so far are enumeration ordinals, not directory flags; this
            // turns them into the bit values that the filter is built from.
            return groups ? ldap::GroupOrdinalsToBits(ordinals) : ldap::UacOrdinalsToBits(ordinals);
          };
          const uint32_t required = filterUac && filterUac != Py().Py_None ? set(filterUac) : 0;
          uint32_t excluded = 0;
          // Any list from the caller, even an empty one, replaces the default exclusion below. To
          // have disabled users listed too, pass an empty list and not None.
          if (unfilterUac && unfilterUac != Py().Py_None) excluded = set(unfilterUac);
          else if (!groups) excluded = ldap::UserAccountControlBit(1);  // disabled accounts stay out
          return StringArrayToPyList(C(self).GetObjects(groups, required, excluded, match, custom, base, attribute));
        },
        groups ? "retrieve all Group names in the LDAP Server" : "retrieve all User names in the LDAP Server");
  }
  t.AddMethod(
      "get_group_dn",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        static const char* const kw[] = {"an", "base_dn", "custom_filter", nullptr};
        const char *an = nullptr, *base = "", *custom = "";
        PyParseArgs(args, kwargs,
                    "s|ss:PyLdapClient.get_group_dn(self, an : str, base_dn : str = \"\", custom_filter : str = "
                    "\"\") -> str",
                    kw, &an, &base, &custom);
        return StringToPy(C(self).GetGroupDn(an, base, custom));
      },
      "Retrieve the distinguishedName of a Group from its sAMAccountName");
  t.AddMethod(
      "get_user_dn",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        static const char* const kw[] = {"an", "upn", "base_dn", "custom_filter", nullptr};
        const char *an = "", *upn = "", *base = "", *custom = "";
        PyParseArgs(args, kwargs,
                    "|ssss:PyLdapClient.get_user_dn(self, an : str = \"\", upn : str = \"\", base_dn : str = \"\", "
                    "custom_filter : str = \"\") -> tuple",
                    kw, &an, &upn, &base, &custom);
        std::string dn, sid;
        // The outputs start as an empty DN, -1 and an empty SID, so the tuple has three fields
        // even if the lookup leaves them untouched.
        int64_t primary = -1;
        C(self).GetUserDn(an, upn, base, custom, dn, primary, sid);
        // Tuple takes over the three new references, so none is released here. Python callers
        // unpack by position: DN, primary group, SID.
        return Tuple({StringToPy(dn), Int(primary), StringToPy(sid)});
      },
      "retrieve the distinguishedName of a User from its sAMAccountName");
  t.AddMethod(
      "get_is_member_of_group",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        static const char* const kw[] = {"user_dn", "group_an", "group_dn", "custom_filter", "nested", "base_dn",
                                         nullptr};
        const char *user = nullptr, *an = nullptr, *dn = nullptr, *custom = "", *base = "";
        // An int and not a bool because the p letter writes an int; 1 makes nested lookups the
        // default.
        int nested = 1;
        PyParseArgs(args, kwargs,
                    "sss|sps:PyLdapClient.get_is_member_of_group(self, user_dn : str, group_an : str, group_dn : "
                    "str, custom_filter : str = \"\", nested : bool = True, base_dn : str = \"\") -> bool",
                    kw, &user, &an, &dn, &custom, &nested, &base);
        return Bool(C(self).IsMemberOfGroup(user, an, dn, custom, nested != 0, base));
      },
      "check if a User is registered as part of a group or its nested groups");
  t.AddMethod(
      "get_is_member_of_groups",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        // The order differs from get_is_member_of_group: custom_filter comes second and is
        // required here, but is optional and fourth there. Positional calls cannot be moved from
        // one to the other unchanged.
        static const char* const kw[] = {"user_dn", "custom_filter", "group_an", "group_dn", "nested", "base_dn",
                                         nullptr};
        const char *user = nullptr, *custom = nullptr, *base = "";
        PPyObject an = nullptr, dn = nullptr;
        int nested = 1;
        PyParseArgs(args, kwargs,
                    "ssOO|ps:PyLdapClient.get_is_member_of_groups(self, user_dn : str, custom_filter : str, "
                    "group_an : List[str], group_dn : List[str], nested : bool = True, base_dn : str = \"\") -> "
                    "tuple",
                    kw, &user, &custom, &an, &dn, &nested, &base);
        TStringArray found =
            C(self).MemberOfGroups(user, custom, Utf8ArrayFromPy(an), Utf8ArrayFromPy(dn), nested != 0, base);
        // The flag is derived from the list, so the two fields cannot disagree: it is True exactly
        // when at least one group was found.
        return Tuple({Bool(!found.empty()), StringArrayToPyList(found)});
      },
      "check if a User is registered as part of some groups and their nested groups");
  t.AddMethod(
      "connected",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        int unused = 0;
        // The parse below takes positional arguments only, so keywords are refused by hand. An
        // empty keyword dictionary counts as false and passes.
        if (kwargs && Py().PyObject_IsTrue(kwargs)) Raise(Py().PyExc_TypeError, "connected() takes no keyword arguments");
        // One optional positional argument is accepted and has no effect on the answer.
        if (!Py().PyArg_ParseTuple(args, "|p:PyLdapClient.connected(self) -> bool", &unused)) throw EPyErrorPending();
        return Bool(C(self).Connected());
      },
      "test whether the client is connected to the server");
  t.AddMethod(
      "transmission",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        NoArgs(args, kwargs, ":PyLdapClient.transmission(self) -> int");
        return Int(C(self).Transmission());
      },
      "test whether the client is connected with TLS or Kerberos Signing-Sealing");
  t.AddMethod(
      "bound",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        NoArgs(args, kwargs, ":PyLdapClient.bound(self) -> bool");
        return Bool(C(self).Bound());
      },
      "Returns:\n    bool: True after a successful bind");
  t.AddMethod(
      "seq",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        NoArgs(args, kwargs, ":PyLdapClient.seq(self) -> int");
        return Int(C(self).Seq());
      },
      "- incremented with any LDAP command");
  t.AddMethod(
      "search_result",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        NoArgs(args, kwargs, ":PyLdapClient.search_result(self) -> List[PyLdapResult]");
        // Held in a PyRef so that a failure on any item releases the partly filled list; release
        // at the end passes it to the caller.
        PyRef list(Py().PyList_New(0));
        if (!list) throw EPyErrorPending();
        for (const auto& r : C(self).results->items) {
          // Copied so that changes made from Python do not touch the client's stored results, and
          // a later search does not alter records already handed out.
          PyRef item(NewPyLdapResult(ldap::CopyResult(*r)));
          // PyList_Append takes its own reference, unlike PyTuple_SetItem, so item must still drop
          // ours when it goes out of scope.
          if (Py().PyList_Append(list.get(), item.get()) < 0) throw EPyErrorPending();
        }
        return list.release();
      },
      "Returns:\n    List[PyLdapResult]: copies of the results of the last search");
  t.AddMethod(
      "referals",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        NoArgs(args, kwargs, ":PyLdapClient.referals(self) -> List[str]");
        return StringArrayToPyList(C(self).referrals);
      },
      "each LDAP operation on server can return some referals URLs");
  t.AddMethod(
      "settings",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        NoArgs(args, kwargs, ":PyLdapClient.settings(self) -> PyLdapClientSettings");
        // Shares the record with the client, so a change made through the returned object acts on
        // this client. This is the opposite of the constructor, which copies the settings it is
        // given.
        return NewPyLdapClientSettingsView(C(self).settings, self.Self());
      },
      "the authentication and connection settings of a this instance");
  t.AddMethod(
      "result_code",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        NoArgs(args, kwargs, ":PyLdapClient.result_code(self) -> int");
        return Int(C(self).resultCode);
      },
      "contains the result code of the last LDAP operation");
  t.AddMethod(
      "result_string",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        NoArgs(args, kwargs, ":PyLdapClient.result_string(self) -> str");
        return StringToPy(C(self).ResultString());
      },
      "human readable description of the last LDAP operation");
  t.AddMethod(
      "get_authorized_user_groups",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        static const char* const kw[] = {"user_cn", "check_for_groups", "check_for_groups_dn", "user_base_dn",
                                         "group_base_dn", "user_custom_filter", "group_nested", "search_filter",
                                         nullptr};
        const char *user = nullptr, *userBase = nullptr, *groupBase = nullptr, *custom = nullptr;
        PPyObject groups = nullptr, groupDns = nullptr;
        int nested = 1, filter = 1;
        PyParseArgs(args, kwargs,
                    "zO|Ozzzpi:get_authorized_user_groups(user_cn: str, check_for_groups: list,  "
                    "check_for_groups_dn=None: list, user_base_dn: str=', group_base_dn: str=', "
                    "user_custom_filter=', group_nested: bool=True, search_filter=pyldap.ofAll) -> List",
                    kw, &user, &groups, &groupDns, &userBase, &groupBase, &custom, &nested, &filter);
        TLdapClient& c = C(self);
        // The criteria are stored in the client and read by AuthorizedUserGroups from there, so
        // they must all be set before that call. Each call rewrites every field set here, so a
        // value from an earlier call does not linger when an argument is omitted.
        c.check.groups = Utf8ArrayFromPy(groups);
        c.check.groupDns = Utf8ArrayFromPy(groupDns);
        // These z arguments may be null after None or omission, so they pass through Text before
        // becoming strings.
        c.check.userBaseDn = Text(userBase);
        c.check.groupBaseDn = Text(groupBase);
        c.check.userCustomFilter = Text(custom);
        c.check.nested = nested != 0;
        c.check.objectFilter = filter;
        return StringArrayToPyList(c.AuthorizedUserGroups(Text(user)));
      },
      "get_authorized_user_groups(user_cn: str, check_for_groups: list,  check_for_groups_dn=None: list, "
      "user_base_dn: str=', group_base_dn: str=', user_custom_filter=', group_nested: bool=True, "
      "search_filter=pyldap.ofAll) -> List",
      bare);
  // Registers two names with one body, one format and one doc text; argument errors therefore
  // mention modify_password for both.
  for (const char* name : {"modify_password", "ext_modify_user_password"}) {
    // Compared as std::string because == on two char pointers would compare addresses and not
    // text.
    const bool ext = std::string(name) == "ext_modify_user_password";
    t.AddMethod(
        name,
        [ext](TPyNative& self, PPyObject args, PPyObject kwargs) {
          static const char* const kw[] = {"account_dn", "old_password", "new_password", nullptr};
          const char *dn = nullptr, *oldPw = nullptr, *newPw = nullptr;
          PyParseArgs(args, kwargs,
                      "sss:TPyLdapClient.modify_password(self, account_dn: str, old_password:str, new_password:str ) "
                      "-> bool",
                      kw, &dn, &oldPw, &newPw);
          TLdapClient& c = C(self);
          return Bool(ext ? c.ExtModifyUserPassword(dn, oldPw, newPw) : c.ModifyPassword(dn, oldPw, newPw));
        },
        "TPyLdapClient.modify_password(self, account_dn: str, old_password:str, new_password:str ) -> bool", bare);
  }
}

// Adds the attributes straight to the type, without the ordering step the methods go through.
void AddClientAttributes(TPythonType& t) {
  // The null setter makes the attribute itself read-only, but the view shares the client's
  // context, so options changed through it do reach the client.
  t.AddGetSet(
      "tls_context", [](TPyNative& self) { return NewPyNetTlsContextView(C(self).tls, self.Self()); }, nullptr,
      " optional advanced options for FullTls = true");
  // Pairs a Python name with a pointer to an int member of the client, so that one getter and one
  // setter can serve every row of the table.
  struct TIntField {
    const char* name;
    int TLdapClient::*field;
    const char* doc;
  };
  static const TIntField kInts[] = {
      {"search_scope", &TLdapClient::searchScope, " the search scope used in search command"},
      {"search_aliases", &TLdapClient::searchAliases, " how to handle aliases in search command"},
      {"search_size_limit", &TLdapClient::searchSizeLimit,
       " result size limit in search command (bytes) - 0 means without size limit"},
      {"search_time_limit", &TLdapClient::searchTimeLimit,
       " search time limit in search command (seconds) - 0 means without time limit"},
      {"search_page_size", &TLdapClient::searchPageSize,
       " number of results to return per search request - 0 means no paging"},
  };
  for (const TIntField& f : kInts) {
    // The member pointer is copied out so that the lambdas capture it by value and do not depend
    // on the loop's reference.
    auto field = f.field;
    t.AddGetSet(
        f.name, [field](TPyNative& self) { return IntegerToPy(C(self).*field); },
        [field](TPyNative& self, PPyObject v) { C(self).*field = IntegerFromPy(v); }, f.doc);
  }
  t.AddGetSet(
      "search_cookie", [](TPyNative& self) { return StringToPy(C(self).searchCookie); },
      [](TPyNative& self, PPyObject v) { C(self).searchCookie = StringFromPy(v); },
      " cookie returned by paged search results - use an empty string for the first search request");
  t.AddGetSet(
      "version", [](TPyNative& self) { return IntegerToPy(C(self).version); },
      [](TPyNative& self, PPyObject v) { C(self).version = IntegerFromPy(v); },
      " the version of LDAP protocol used - default value is 3");
}

}  // namespace

// Prepares the type in two steps: attributes are added directly, while methods are first gathered
// from three functions and then registered in one fixed order. The factory makes only the native
// half; its client is put in place by Init.
void SetupPyLdapClientType(TPyLdapTypes& types) {
  TPythonType& t = types.client;
  t.SetFactory([] { return std::make_unique<TPyLdapClient>(); });
  t.SetInit(Init);
  // The text is constant and the instance is not touched, so it also works on an object whose Init
  // has not run or has failed.
  t.SetRepr([](TPyNative&) { return std::string("Ldap Client from mormot2 by Brenvale IT"); });
  AddClientAttributes(t);
  // Lives only for this call. RegisterInOrder must run after all three functions have added their
  // rows, or it would throw on the first name still missing.
  TClientMethods methods;
  AddClientMethods(methods);
  AddClientQueryMethods(methods);
  AddClientSearchAllMethod(methods);
  // Names not added in this file, such as config_dn and search_all, come from the other two
  // functions. A new method needs both a row and an entry in this list; with only one of them,
  // setup throws.
  methods.RegisterInOrder(
      t, {"__del__", "connect", "root_dn", "default_dn", "config_dn", "netbios_dn", "mechanisms", "supports",
          "well_known_object", "bind", "bind_sasl_digest", "bind_sasl_kerberos", "close", "search", "search_first",
          "search_object_from_attributes", "search_object", "add", "add_computer", "modify", "modify_dn", "delete",
          "compare", "extended", "get_groups", "get_users", "get_group_info", "get_group_dn",
          "get_group_primary_id", "get_user_info", "get_user_dn", "get_is_member_of_group",
          "get_is_member_of_groups", "connected", "new_tls_context", "transmission", "bound", "seq",
          "search_result", "referals", "settings", "result_code", "result_string", "get_authorized_user_groups",
          "search_all", "modify_password", "ext_modify_user_password"});
}

}  // namespace zarn
