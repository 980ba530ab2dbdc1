// PyLdapClient: root DSE look-ups, SASL binds, single-object searches with ranged
// values, computers, group and user records, and a fresh TLS context.
#include <cctype>

#include "pyldap/upyldap_client.h"
#include "platform/ascii_text.h"

namespace zarn {

namespace {

PPyObject Str(const std::string& s) { return StringToPy(s); }

}  // namespace

// Each lambda follows the same path: parse the Python arguments, reach the native client with
// C(self), call it, and convert the result. The order of the calls here doesn't matter, because
// AddMethod files rows in a map by name and RegisterInOrder sets the final order. A name used
// twice would silently replace the earlier row, and a renamed or new method must also be changed
// in the order list, or registration raises.
void AddClientQueryMethods(TClientMethods& t) {
  t.AddMethod(
      "config_dn",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        // In Python's argument formats the text after the colon is the function name used in error
        // messages, so putting the signature there shows it to a caller who passes wrong
        // arguments.
        ParseNoArgs(args, kwargs, ":PyLdapClient.config_dn(self) -> str");
        return Str(C(self).ConfigDn());
      },
      "Use an internal cache for fast retrieval\n\nReturns:\n    str: the configuration naming context");
  t.AddMethod(
      "netbios_dn",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        ParseNoArgs(args, kwargs, ":PyLdapClient.netbios_dn(self) -> str");
        return Str(C(self).NetbiosDn());
      },
      "use an internal cache for fast retrieval\n\nReturns:\n    str: the NetBIOS name of the domain");
  t.AddMethod(
      "mechanisms",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        ParseNoArgs(args, kwargs, ":PyLdapClient.mechanisms(self) -> List[str]");
        // The names come from the root DSE, the entry in which an LDAP server describes itself, so
        // the list reflects the server rather than what this client can bind with.
        return StringArrayToPyList(C(self).RootDseValues("supportedSASLMechanisms"));
      },
      "the authentication mechanisms supported on this LDAP server\n\nReturns:\n    List[str]: the names");
  t.AddMethod(
      "supports",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        static const char* const kw[] = {"mechanism_name", nullptr};
        const char* name = nullptr;
        // "s" without "|" makes the name mandatory and accepts only a str, so None raises a
        // TypeError and name is never null below. The pointer belongs to the Python string and is
        // used only during this call.
        PyParseArgs(args, kwargs, "s:PyLdapClient.supports(self, mechanism_name : str) -> bool", kw, &name);
        return BooleanToPy(C(self).Supports(name));
      },
      "search if the server supports a given authentication mechanism by name\n\nArgs:\n    mechanism_name (str): "
      "the SASL mechanism\n\nReturns:\n    bool: True when the server lists it");
  t.AddMethod(
      "well_known_object",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        static const char* const kw[] = {"index", "as_cn", nullptr};
        // "p" writes a C int, not a bool, so the variable must be an int; the comparison with 0
        // converts it afterwards. The other methods with a truth-value argument do the same.
        int index = 0, asCn = 0;
        PyParseArgs(args, kwargs,
                    "i|p:PyLdapClient.well_known_object(self, index : int, as_cn : bool = False) -> str", kw, &index,
                    &asCn);
        const std::string found = C(self).WellKnownObject(index, asCn != 0);
        // The client reports "not found" as an empty text, which becomes None, so Python code can
        // tell it apart from a name.
        return found.empty() ? PyNoneRef() : Str(found);
      },
      "retrieve a well known object DN or CN from its COMMON_NAME*INDEX\n\nArgs:\n    index (int): lkoComputers to "
      "lkoManagedServiceAccounts\n    as_cn (bool): the canonical name instead of the DN\n\nReturns:\n    str: the "
      "name, or None");
  t.AddMethod(
      "bind_sasl_digest",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        static const char* const kw[] = {"algo", nullptr};
        // The default stands in two places, here as 2 and by name in the signature text below;
        // they have to be changed together.
        int algo = 2;
        PyParseArgs(args, kwargs, "|i:PyLdapClient.bind_sasl_digest(self, algo : int = DIGEST_ALGO_MD5_SESS) -> bool",
                    kw, &algo);
        // 0 and 8 are accepted, -1 and 9 raise ValueError before the client is called. RaisePy
        // doesn't return, so no further exit is needed.
        if (algo < 0 || algo > 8) RaisePy(Py().PyExc_ValueError, "algo must lie between 0 and 8");
        return BooleanToPy(C(self).BindSaslDigest(algo));
      },
      "Authenticate a client to the directory server with Settings.Username/Password\n\nArgs:\n    algo (int): the "
      "digest algorithm\n\nReturns:\n    bool: True when bound");
  t.AddMethod(
      "bind_sasl_kerberos",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        static const char* const kw[] = {"auth_identify", nullptr};
        // Parsing leaves the variable of an omitted optional argument untouched, so this initial
        // value is the actual default. The empty texts in the methods below work the same way.
        const char* authz = "";
        PyParseArgs(args, kwargs,
                    "|s:PyLdapClient.bind_sasl_kerberos(self, auth_identify : str = \"\") -> Tuple[bool, str]", kw,
                    &authz);
        std::string user;
        const bool ok = C(self).BindSaslKerberos(authz, user);
        // The user name is returned whether or not the bind succeeded. A tuple with two items is
        // true in Python even when its first item is False, so callers must unpack it rather than
        // test the result itself.
        return PyTupleOf({BooleanToPy(ok), Str(user)});
      },
      "Authenticate a client to the directory server using Kerberos\n\nArgs:\n    auth_identify (str): the "
      "authorisation identity\n\nReturns:\n    Tuple[bool, str]: success and the Kerberos user name");
  t.AddMethod(
      "search_object_from_attributes",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        static const char* const kw[] = {"object_dn", "afilter", "attributes", "scope", nullptr};
        const char *dn = nullptr, *filter = nullptr;
        PPyObject attrs = nullptr;
        int scope = 0;
        PyParseArgs(args, kwargs,
                    "ssO|i:PyLdapClient.search_object_from_attributes(self, object_dn : str, afilter : str, "
                    "attributes : List[str], scope : int = LDAP_SEARCH_SCOPE_BASE_OBJECT) -> PyLdapResult",
                    kw, &dn, &filter, &attrs, &scope);
        // The attribute list is converted before the client is called, so a list that fails to
        // convert raises without a search being sent. The default scope of 0 is the base object,
        // which looks at the entry named by object_dn and not at those below it.
        return NewPyLdapResult(C(self).SearchObject(dn, filter, Utf8ArrayFromPy(attrs), scope));
      },
      "Retrieve the entry matching the given ObjectDN\n\nArgs:\n    object_dn (str): the entry\n    afilter (str): "
      "the filter\n    attributes (List[str]): the attribute names\n    scope (int): the search scope\n\nReturns:\n"
      "    PyLdapResult: the entry, its ranged values joined");
  t.AddMethod(
      "search_object",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        static const char* const kw[] = {"object_dn", "afilter", "attribute", "scope", nullptr};
        const char *dn = nullptr, *filter = nullptr, *attribute = nullptr;
        int scope = 0;
        PyParseArgs(args, kwargs,
                    "sss|i:PyLdapClient.search_object(self, object_dn : str, afilter : str, attribute : str, scope : "
                    "int = LDAP_SEARCH_SCOPE_BASE_OBJECT) -> PyLdapAttribute",
                    kw, &dn, &filter, &attribute, &scope);
        // The braces turn the single name into a one-element attribute list, so this is the same
        // search as in search_object_from_attributes, narrowed to one attribute.
        ldap::PLdapResult r = C(self).SearchObject(dn, filter, {attribute}, scope);
        ldap::PLdapAttribute found;
        if (r)
          for (const auto& a : r->attributes)
            if (!found && platform::SameAsciiNoCase(a->name, attribute)) found = a;
        return NewPyLdapAttribute(found);
      },
      "Retrieve the entry matching the given ObjectDN and Attribute\n\nArgs:\n    object_dn (str): the entry\n    "
      "afilter (str): the filter\n    attribute (str): the attribute name\n    scope (int): the search scope\n\n"
      "Returns:\n    PyLdapAttribute: the attribute, its ranged values joined");
  t.AddMethod(
      "add_computer",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        static const char* const kw[] = {"computer_parent_dn", "computer_name", "password", "delete_if_present",
                                         nullptr};
        // parent and name are mandatory and so can start as null; password is optional and needs a
        // usable text from the start.
        const char *parent = nullptr, *name = nullptr, *password = "";
        int del = 0;
        PyParseArgs(args, kwargs,
                    "ss|sp:PyLdapClient.add_computer(self, computer_parent_dn : str, computer_name : str, password "
                    ": str = \"\", delete_if_present : bool = False) -> Tuple[bool, str]",
                    kw, &parent, &name, &password, &del);
        std::string error;
        // The failure text comes back through error instead of a Python exception, so a script
        // that ignores the returned tuple won't notice that the computer wasn't added. Only bad
        // arguments or an exception from the client raise.
        const bool ok = C(self).AddComputer(parent, name, password, del != 0, error);
        return PyTupleOf({BooleanToPy(ok), Str(error)});
      },
      "Add a new computer in the domain - If password is empty, it isn't set in the attributes\n\nArgs:\n    "
      "computer_parent_dn (str): the container\n    computer_name (str): the name\n    password (str): its "
      "password\n    delete_if_present (bool): replace a computer of that name\n\nReturns:\n    Tuple[bool, str]: "
      "success and the error message");
  t.AddMethod(
      "get_group_info",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        static const char* const kw[] = {"an", "dn", "base_dn", "with_member", "custom_attributes", nullptr};
        const char *an = nullptr, *dn = nullptr, *base = "";
        int withMember = 0;
        PPyObject custom = nullptr;
        // an and dn both stand before "|", so a caller who knows just one of them must still pass
        // a text for the other, and None is refused. get_user_info differs: there all the
        // identifying names are optional.
        PyParseArgs(args, kwargs,
                    "ss|spO:PyLdapClient.get_group_info(self, an : str, dn : str, base_dn : str = \"\", with_member "
                    ": bool = False, custom_attributes : List[str] = None) -> Tuple[bool, PyLdapGroup]",
                    kw, &an, &dn, &base, &withMember, &custom);
        ldap::TLdapGroup group;
        // group is filled by the call and used only on success. On failure the tuple keeps its two
        // items, (False, None), so unpacking works either way.
        if (!C(self).GetGroupInfo(an, dn, base, withMember != 0, Utf8ArrayFromPy(custom), group))
          return PyTupleOf({BooleanToPy(false), PyNoneRef()});
        // NewPyLdapGroup copies the record, so the Python object doesn't depend on the local
        // variable that ends here.
        return PyTupleOf({BooleanToPy(true), NewPyLdapGroup(group)});
      },
      "retrieve the basic information of a LDAP Group\n\nArgs:\n    an (str): its sAMAccountName\n    dn (str): or "
      "its distinguishedName\n    base_dn (str): where to search\n    with_member (bool): with its members\n    "
      "custom_attributes (List[str]): more attributes\n\nReturns:\n    Tuple[bool, PyLdapGroup]: found and the "
      "group");
  t.AddMethod(
      "get_group_primary_id",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        static const char* const kw[] = {"an", "dn", "base_dn", "custom_filter", nullptr};
        const char *an = nullptr, *dn = nullptr, *base = "", *custom = "";
        PyParseArgs(args, kwargs,
                    "ss|ss:PyLdapClient.get_group_primary_id(self, an : str, dn : str, base_dn : str = \"\", "
                    "custom_filter : str = \"\") -> Tuple[bool, int]",
                    kw, &an, &dn, &base, &custom);
        int64_t id = -1;
        const bool ok = C(self).GetGroupPrimaryId(an, dn, base, custom, id);
        // On failure the id is forced to -1, whatever the call may have left in the variable, so a
        // partial value never reaches Python. The id is kept as 64-bit, which leaves room for -1
        // beside the full unsigned 32-bit range.
        return PyTupleOf({BooleanToPy(ok), PyInt(ok ? id : -1)});
      },
      "retrieve the last integer of a Group SID from its sAMAccountName\n\nArgs:\n    an (str): its sAMAccountName\n"
      "    dn (str): or its distinguishedName\n    base_dn (str): where to search\n    custom_filter (str): more "
      "filter terms\n\nReturns:\n    Tuple[bool, int]: found and the id");
  t.AddMethod(
      "get_user_info",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        static const char* const kw[] = {"an", "dn", "upn", "base_dn", "with_member_of", "custom_attributes",
                                         nullptr};
        const char *an = "", *dn = "", *upn = "", *base = "";
        int withMemberOf = 0;
        PPyObject custom = nullptr;
        PyParseArgs(args, kwargs,
                    "|sssspO:PyLdapClient.get_user_info(self, an : str = \"\", dn : str = \"\", upn : str = \"\", "
                    "base_dn : str = \"\", with_member_of : bool = False, custom_attributes : List[str] = None) -> "
                    "PyLdapUser",
                    kw, &an, &dn, &upn, &base, &withMemberOf, &custom);
        ldap::TLdapUser user;
        // Not found is a plain None here, not a tuple as in get_group_info, so the result can be
        // tested directly.
        if (!C(self).GetUserInfo(an, dn, upn, base, withMemberOf != 0, StringArrayFromPy(custom), user))
          return PyNoneRef();
        return NewPyLdapUser(user);
      },
      "retrieve the basic information of a LDAP User\n\nArgs:\n    an (str): its sAMAccountName\n    dn (str): or "
      "its distinguishedName\n    upn (str): or its userPrincipalName\n    base_dn (str): where to search\n    "
      "with_member_of (bool): with its groups\n    custom_attributes (List[str]): more attributes\n\nReturns:\n    "
      "PyLdapUser: the user, or None");
  t.AddMethod(
      "new_tls_context",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        static const char* const kw[] = {"server", "certificate_file", "private_key_file", "private_key_password",
                                         "ca_certificates_file", nullptr};
        int server = 0;
        const char *cert = "", *key = "", *password = "", *ca = "";
        // All five arguments are optional, so a call without any resets the context to its
        // defaults. server is still parsed, which keeps the position of the others: the first
        // positional argument is the switch, the second the certificate file.
        PyParseArgs(args, kwargs,
                    "|pssss:PyLdapClient.new_tls_context(self, server : bool = False, certificate_file : str = "
                    "\"\", private_key_file : str = \"\", private_key_password : str = \"\", ca_certificates_file : "
                    "str = \"\") -> None",
                    kw, &server, &cert, &key, &password, &ca);
        // Views handed out before keep showing the same (shared) context. The
        // server switch has no use on a client and is not kept.
        ldap::TNetTlsContext& tls = *C(self).tls;
        // Clears every option of the context, including those this method has no argument for, so
        // settings made earlier must be made again afterwards. It has to come before the four
        // assignments, which it would otherwise wipe out. Only the options are written here; no
        // connection is opened or closed.
        tls = ldap::TNetTlsContext{};
        tls.certificateFile = cert;
        tls.privateKeyFile = key;
        tls.privatePassword = password;
        tls.caCertificatesFile = ca;
        return PyNoneRef();
      },
      "TLS Options and Information for a given TCrtSocket/INetTls connection\n\nArgs:\n    server (bool): server "
      "side\n    certificate_file (str): the certificate\n    private_key_file (str): its key\n    "
      "private_key_password (str): the key's password\n    ca_certificates_file (str): the CA bundle\n\nReturns:\n"
      "    None");
}

}  // namespace zarn
