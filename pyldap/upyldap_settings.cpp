// PyLdapClientSettings and PyNetTlsContext.
#include <limits>

#include "pyldap/upyldap.h"

namespace zarn {

namespace {

using ldap::TLdapClientSettings;
using ldap::TNetTlsContext;

// The nine settings, in order.
enum class TKind { Text, Int, Bool };
// Exactly one of the three member pointers is set, the one `kind` names. ReadSetting and
// WriteSetting use it unchecked, so kind and pointer must agree.
struct TSetting {
  const char* name;
  TKind kind;
  std::string TLdapClientSettings::*text;
  int32_t TLdapClientSettings::*number;
  bool TLdapClientSettings::*flag;
};
// Lookup, reads, writes, keys() and SettingsDict work from these rows, so a new row reaches them
// by itself. The constructor in SetupSettings does not: its keywords, format, locals and
// assignments are written out by hand.
const TSetting kSettings[] = {
    {"target_host", TKind::Text, &TLdapClientSettings::targetHost, nullptr, nullptr},
    {"target_port", TKind::Text, &TLdapClientSettings::targetPort, nullptr, nullptr},
    {"username", TKind::Text, &TLdapClientSettings::userName, nullptr, nullptr},
    {"password", TKind::Text, &TLdapClientSettings::password, nullptr, nullptr},
    {"kerberos_dn", TKind::Text, &TLdapClientSettings::kerberosDN, nullptr, nullptr},
    {"kerberos_spn", TKind::Text, &TLdapClientSettings::kerberosSpn, nullptr, nullptr},
    {"timeout", TKind::Int, nullptr, &TLdapClientSettings::timeout, nullptr},
    {"tls", TKind::Bool, nullptr, nullptr, &TLdapClientSettings::tls},
    {"allow_unsafe_password_bind", TKind::Bool, nullptr, nullptr, &TLdapClientSettings::allowUnsafePasswordBind},
};

const TSetting* FindSetting(PPyObject key) {
  std::string name;
  if (!key || !PyHasTypeFlag(key, Py_TPFLAGS_UNICODE_SUBCLASS) || !PyStrToUtf8(key, name)) {
    // A failed conversion may leave a Python error set. It is cleared because callers take null to
    // mean "not a setting", not "an error is pending".
    Py().PyErr_Clear();
    return nullptr;
  }
  for (const TSetting& s : kSettings)
    if (name == s.name) return &s;
  return nullptr;
}

// Makes a default settings object on first use, so access works even before __init__ has run. An
// instance that already holds a shared settings object keeps using that one.
TLdapClientSettings& Settings(TPyNative& self) {
  auto& s = static_cast<TPyLdapClientSettings&>(self);
  if (!s.settings) s.settings = std::make_shared<TLdapClientSettings>();
  return *s.settings;
}

PPyObject ReadSetting(const TLdapClientSettings& s, const TSetting& row) {
  switch (row.kind) {
    case TKind::Text: return StringToPy(s.*row.text);
    case TKind::Int: return IntegerToPy(s.*row.number);
    case TKind::Bool: return BooleanToPy(s.*row.flag);
  }
  return nullptr;
}

// The Python TypeError is set before the throw, because EPyErrorPending itself is given no
// message.
[[noreturn]] void WrongType(const TSetting& row) {
  Py().PyErr_SetString(*Py().PyExc_TypeError, (std::string("invalid value for setting ") + row.name).c_str());
  throw EPyErrorPending();
}

// Stores as a variant would: numbers into texts as decimal text, decimal text into
// the number, truth values into the switches.
void WriteSetting(TLdapClientSettings& s, const TSetting& row, PPyObject value) {
  // Each branch assigns only after its checks have passed, so a refused value leaves the old
  // setting in place.
  Json v = VariantFromPy(value);
  switch (row.kind) {
    case TKind::Text:
      // The integer 636 given to target_port is stored as "636". A JSON boolean does not count as
      // an integer, so it ends in the TypeError.
      if (v.is_string()) s.*row.text = v.get<std::string>();
      else if (v.is_number_integer()) s.*row.text = v.dump();
      else WrongType(row);
      return;
    case TKind::Int: {
      int64_t n = 0;
      if (v.is_number_integer()) {
        n = v.get<int64_t>();
      } else if (v.is_string()) {
        const std::string t = v.get<std::string>();
        try {
          size_t used = 0;
          n = std::stoll(t, &used);
          // stoll stops at the first character it cannot use, so the count must equal the length:
          // "50x" uses 2 of 3 and is refused, while " 50" passes because leading blanks are
          // skipped and counted.
          if (used != t.size()) WrongType(row);
        } catch (const std::logic_error&) {
          // Both exceptions of stoll derive from logic_error, so "abc" and a number too long for
          // 64 bits give the same TypeError.
          WrongType(row);
        }
      } else {
        WrongType(row);
      }
      // Without this check the cast below would drop the high bits and turn 4294967297 into 1.
      if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max())
        throw ERangeError("Range check error");
      s.*row.number = static_cast<int32_t>(n);
      return;
    }
    case TKind::Bool:
      // Any nonzero integer switches the flag on, so 2 and -1 both count as true; a text such as
      // "true" is refused.
      if (v.is_boolean()) s.*row.flag = v.get<bool>();
      else if (v.is_number_integer()) s.*row.flag = v.get<int64_t>() != 0;
      else WrongType(row);
      return;
  }
}

PPyObject SettingsDict(const TLdapClientSettings& s) {
  PyRef dict(Py().PyDict_New());
  if (!dict) throw EPyErrorPending();
  for (const TSetting& row : kSettings) {
    // PyDict_SetItemString takes its own reference, so v gives up its one after each pass. If a
    // step throws, `dict` frees the partly filled dictionary; on success release() hands it to the
    // caller.
    PyRef v(ReadSetting(s, row));
    if (!v || Py().PyDict_SetItemString(dict.get(), row.name, v.get()) < 0) throw EPyErrorPending();
  }
  return dict.release();
}

void SetupSettings(TPythonType& t) {
  t.SetInit([](TPyNative& self, PPyObject args, PPyObject kwargs) {
    static const char* const kw[] = {"target_host", "target_port", "username", "password", "kerberos_dn",
                                     "kerberos_spn", "timeout", "tls", "allow_unsafe_password_bin", nullptr};
    // These defaults are assigned for omitted arguments too, so calling __init__ again on a live
    // object resets whatever was not passed.
    const char *host = "", *port = "389", *user = "", *password = "", *kdn = "", *spn = "";
    // The "p" format writes a C int, so the two switches are read as ints and become bool only
    // when stored.
    int timeout = 5000, tls = 0, unsafe = 0;
    // Keywords, format letters and output pointers pair up by position: six "s", one "i", two "p".
    // A change to one list needs the same change in the others.
    PyParseArgs(args, kwargs,
                "|ssssssipp:TPyLdapClientSettings.__init__(self, target_host : str = \"\", target_port : str = "
                "\"389\", username : str = \"\", password : str = \"\", kerberos_dn : str = \"\", kerberos_spn : "
                "str = \"\", timeout : int = 5000, tls : bool = False, allow_unsafe_password_bin : bool = False)",
                kw, &host, &port, &user, &password, &kdn, &spn, &timeout, &tls, &unsafe);
    TLdapClientSettings& s = Settings(self);
    // The "s" format yields pointers into buffers owned by the argument objects, so the texts are
    // copied into the settings while those objects are alive.
    s.targetHost = host;
    s.targetPort = port;
    s.userName = user;
    s.password = password;
    s.kerberosDN = kdn;
    s.kerberosSpn = spn;
    s.timeout = timeout;
    s.tls = tls != 0;
    s.allowUnsafePasswordBind = unsafe != 0;
  });
  // The same two lambdas serve attributes and subscripts, so obj.tls and obj["tls"] reach the same
  // row. For a name outside the table, `get` answers null and `set` answers false, with no Python
  // error set.
  auto get = [](TPyNative& self, PPyObject key) -> PPyObject {
    const TSetting* row = FindSetting(key);
    return row ? ReadSetting(Settings(self), *row) : nullptr;
  };
  auto set = [](TPyNative& self, PPyObject key, PPyObject value) {
    const TSetting* row = FindSetting(key);
    if (!row) return false;
    WriteSetting(Settings(self), *row, value);
    return true;
  };
  t.SetGetAttrHook(get);
  t.SetSetAttrHook(set);
  t.SetGetItem(get);
  t.SetSetItem(set);
  t.AddMethod("keys", [](TPyNative&, PPyObject, PPyObject) {
    TStringArray names;
    for (const TSetting& row : kSettings) names.push_back(row.name);
    return StringArrayToPyList(names);
  });
  // Each call builds a new dict, so editing the result does not change the settings.
  t.AddMethod("__dict__", [](TPyNative& self, PPyObject, PPyObject) { return SettingsDict(Settings(self)); });
}

// The seventeen fields of the TLS context, in order.
struct TTlsField {
  const char* name;
  const char* label;
  // Exactly one of `flag` and `text` is set, and a non-null `flag` is the test for a boolean field
  // throughout.
  bool TNetTlsContext::*flag;
  std::string TNetTlsContext::*text;
  const char* doc;
};
// The order is part of the contract: six flags, then eleven texts, which the constructor addresses
// by index. Properties, class doc and repr pick up a new row by themselves; the constructor's
// keywords, format, arrays and loop bounds do not.
const TTlsField kTlsFields[] = {
    {"enabled", "enabled: ", &TNetTlsContext::enabled, nullptr,
     " set by TCrtSocket.OpenBind() method once TLS is established (output)\n"},
    {"ignore_certificate_errors", "ignore_certificate_errors: ", &TNetTlsContext::ignoreCertificateErrors, nullptr,
     " let HTTPS be less paranoid about TLS certificates (output)\n"},
    {"with_peer_info", "with_peer_info: ", &TNetTlsContext::withPeerInfo, nullptr,
     " iif PeerInfo field should be retrieved once connected (input)\n"},
    {"allow_deprecated_tls", "allow_deprecated_tls: ", &TNetTlsContext::allowDeprecatedTls, nullptr,
     " if deprecated TLS 1.0 or TLS 1.1 are allowed (input)\n"},
    {"client_certificate_authentification", "client_certificate_authentification: ",
     &TNetTlsContext::clientCertificateAuthentification, nullptr, " enable two-way TLS for the server (input)\n"},
    {"client_verify_one", "client_verify_one: ", &TNetTlsContext::clientVerifyOne, nullptr,
     " if two-way TLS client should be verified only once on the server (input)\n"},
    {"certificate_file", "certificate_file: ", nullptr, &TNetTlsContext::certificateFile,
     " PEM/PFX file name containing a certificate to be loaded (input)\n"},
    {"private_key_file", "private_key_file: ", nullptr, &TNetTlsContext::privateKeyFile,
     " PEM file name containing a private key to be loaded (input)\n"},
    {"private_password", "private_password: ", nullptr, &TNetTlsContext::privatePassword,
     " optional password to load the PrivateKey file (input)\n"},
    {"ca_certificates_file", "ca_certificates_file: ", nullptr, &TNetTlsContext::caCertificatesFile,
     " file containing a specific set of CA certificates chain (input)\n"},
    {"cipher_list", "cipher_list: ", nullptr, &TNetTlsContext::cipherList, " preferred Cipher List (input)\n"},
    {"host_names_csv", "host_name_csv: ", nullptr, &TNetTlsContext::hostNamesCsv,
     " a CSV list of host names to be validated (input)\n"},
    {"cipher_name", "cipher_name: ", nullptr, &TNetTlsContext::cipherName,
     " the cipher description, as used for the current connection (output)\n"},
    {"peer_issuer", "peer_issuer: ", nullptr, &TNetTlsContext::peerIssuer,
     " the connected peer issuer name (output)\n"},
    {"peer_subject", "peer_subject: ", nullptr, &TNetTlsContext::peerSubject,
     " the connected Peer subject name (output)\n"},
    {"peer_info", "peer_info: ", nullptr, &TNetTlsContext::peerInfo,
     " detailed information about the connected Peer (output)\n"},
    {"last_error", "last_error: ", nullptr, &TNetTlsContext::lastError,
     " low-level details about the last error at TLS level (output)\n"},
};

// The instance must already hold a context: unlike Settings(), this makes none.
TNetTlsContext& Context(TPyNative& self) { return *static_cast<TPyNetTlsContext&>(self).context; }

std::string TlsTypeDoc() {
  std::string doc =
      "TLS Options and Information for a given TCrtSocket/INetTls connection\n    input means the modification "
      "will have effects on Tls Context behaviour\n    output means it is the result of the Tls Context "
      "behaviour\n\n        Attributes:\n";
  for (size_t i = 0; i < std::size(kTlsFields); ++i) {
    const TTlsField& f = kTlsFields[i];
    // Each doc starts with one space and ends with a newline, which suit the property doc but not
    // this list, so both are cut. The result reads "cipher_list (str): preferred Cipher List
    // (input)", indented by 12 spaces.
    std::string text = f.doc + 1;
    text.pop_back();
    doc += std::string(12, ' ') + f.name + (f.flag ? " (bool): " : " (str): ") + text +
           (i + 1 < std::size(kTlsFields) ? "\n\n" : "\n    ");
  }
  return doc;
}

void SetupTlsContext(TPythonType& t) {
  for (const TTlsField& f : kTlsFields) {
    if (f.flag) {
      // The member pointer is copied so that the lambdas, which live on after the loop, capture it
      // by value.
      auto flag = f.flag;
      t.AddGetSet(
          f.name, [flag](TPyNative& self) { return BooleanToPy(Context(self).*flag); },
          [flag](TPyNative& self, PPyObject v) { Context(self).*flag = BooleanFromPy(v); }, f.doc);
    } else {
      auto text = f.text;
      t.AddGetSet(
          f.name, [text](TPyNative& self) { return StringToPy(Context(self).*text); },
          [text](TPyNative& self, PPyObject v) { Context(self).*text = StringFromPy(v); }, f.doc);
    }
  }
  t.SetInit([](TPyNative& self, PPyObject args, PPyObject kwargs) {
    static const char* const kw[] = {"enabled", "ignore_certificate_errors", "with_peer_info",
                                     "allow_deprecated_tls", "client_certificate_authentification",
                                     "client_verify_one", "certificate_file", "private_key_file",
                                     "private_password", "ca_certificates_file", "cipher_list", "host_names_csv",
                                     "cipher_name", "peer_issuer", "peer_subject", "peer_info", "last_error",
                                     nullptr};
    // The sizes must match the six "p" and eleven "s" of the format, since the parser writes
    // through every pointer whose argument is given.
    int b[6] = {};
    const char* s[11] = {"", "", "", "", "", "", "", "", "", "", ""};
    PyParseArgs(args, kwargs,
                "|ppppppsssssssssss:TPyNetTlsContext.__init__(self, with_peer_info : bool = False, "
                "allow_deprecated_tls : bool = False, client_certificate_authentification : bool = False, "
                "client_verify_one : bool = False, certificate_file : str = \"\", private_key_file : str = \"\", "
                "private_password : str = \"\", ca_certificates_file : str = \"\", cipher_list : str = \"\", "
                "host_names_csv : str = \"\")",
                kw, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &s[0], &s[1], &s[2], &s[3], &s[4], &s[5], &s[6],
                &s[7], &s[8], &s[9], &s[10]);
    TNetTlsContext& c = Context(self);
    for (size_t i = 0; i < 6; ++i) c.*(kTlsFields[i].flag) = b[i] != 0;
    // Texts start at row 6, after the flags: s[0] goes to certificate_file and s[10] to
    // last_error.
    for (size_t i = 0; i < 11; ++i) c.*(kTlsFields[6 + i].text) = s[i];
  });
  t.SetRepr([](TPyNative& self) {
    const TNetTlsContext& c = Context(self);
    std::string out = "{";
    for (size_t i = 0; i < std::size(kTlsFields); ++i) {
      const TTlsField& f = kTlsFields[i];
      if (i) out += ", ";
      out += f.label;
      // Booleans print as -1 and 0, so an enabled context starts with "{enabled: -1, ".
      if (f.flag) out += c.*f.flag ? "-1" : "0";
      // The password never shows: a fixed mask stands for it.
      else if (f.text == &TNetTlsContext::privatePassword) out += c.privatePassword.empty() ? "" : "********";
      else out += c.*f.text;
    }
    return out + "}";
  });
}

}  // namespace

// The new Python object shares the context instead of copying it, so writes from Python reach the
// caller's TNetTlsContext. It also holds a reference to `owner`, which keeps that object alive as
// long as the view.
PPyObject NewPyNetTlsContextView(std::shared_ptr<TNetTlsContext> context, PPyObject owner) {
  auto n = std::make_unique<TPyNetTlsContext>();
  n->context = std::move(context);
  n->owner = PyRef::Borrow(owner);
  return PyLdapTypes().tlsContext.NewInstance(std::move(n));
}

// Works as the TLS view does: settings are shared and `owner` is held. With a null `settings`, the
// first access through Settings() would make a separate default object.
PPyObject NewPyLdapClientSettingsView(std::shared_ptr<TLdapClientSettings> settings, PPyObject owner) {
  auto n = std::make_unique<TPyLdapClientSettings>();
  n->settings = std::move(settings);
  n->owner = PyRef::Borrow(owner);
  return PyLdapTypes().settings.NewInstance(std::move(n));
}

void SetupPyLdapSettingsTypes(TPyLdapTypes& types) {
  types.tlsContext.SetDoc(TlsTypeDoc());
  SetupSettings(types.settings);
  SetupTlsContext(types.tlsContext);
}

}  // namespace zarn
