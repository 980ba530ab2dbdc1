// The pyldap native module: its functions, its nine types and its constants,
// registered through its native-module slot, and the routines its types share.
#pragma once

#include <memory>
#include <string>

#include "pyldap/ldap_records.h"
#include "python/python_native_type.h"
#include "python/uPyConverter.h"

namespace zarn {

// Fills the pyldap slot (once). The module is made with the others, once per
// process, and kept to the end.
void InstallPyLdapModule();

// The process-wide types, in registration order.
struct TPyLdapTypes {
  TPythonType& attribute;
  TPythonType& result;
  TPythonType& resultList;
  TPythonType& object;
  TPythonType& user;
  TPythonType& group;
  TPythonType& tlsContext;
  TPythonType& settings;
  TPythonType& client;
};
TPyLdapTypes& PyLdapTypes();

// Native halves of the types.
class TPyLdapAttribute : public TPyNative {
 public:
  ldap::PLdapAttribute attribute;  // null: holds nothing
};
class TPyLdapResult : public TPyNative {
 public:
  ldap::PLdapResult result;  // shared with the list or search it came from
};
class TPyLdapResultList : public TPyNative {
 public:
  std::shared_ptr<ldap::TLdapResultList> list = std::make_shared<ldap::TLdapResultList>();
};
class TPyLdapObject : public TPyNative {
 public:
  ldap::TLdapObject object;
};
class TPyLdapUser : public TPyNative {
 public:
  ldap::TLdapUser user;
};
class TPyLdapGroup : public TPyNative {
 public:
  ldap::TLdapGroup group;
};
// Views hold their record shared and a reference to the client they came from, so
// the client outlives them.
class TPyNetTlsContext : public TPyNative {
 public:
  std::shared_ptr<ldap::TNetTlsContext> context = std::make_shared<ldap::TNetTlsContext>();
  PyRef owner;
};
class TPyLdapClientSettings : public TPyNative {
 public:
  std::shared_ptr<ldap::TLdapClientSettings> settings;
  PyRef owner;
};

// Python objects of the types (new references).
PPyObject NewPyLdapAttribute(ldap::PLdapAttribute attribute);
PPyObject NewPyLdapResult(ldap::PLdapResult result);
PPyObject NewPyLdapObject(const ldap::TLdapObject& object);
PPyObject NewPyLdapUser(const ldap::TLdapUser& user);
PPyObject NewPyLdapGroup(const ldap::TLdapGroup& group);
PPyObject NewPyNetTlsContextView(std::shared_ptr<ldap::TNetTlsContext> context, PPyObject owner);
PPyObject NewPyLdapClientSettingsView(std::shared_ptr<ldap::TLdapClientSettings> settings, PPyObject owner);

// Texts of the types' representations.
std::string LdapResultRepr(const ldap::TLdapResult* result);

// Shared routines
// The first Count items (all when negative), each followed by ", ", the last two
// characters then removed.
std::string JoinCommaSpace(const ldap::TStringArray& items, int count = -1);
// None or no object: the zero date-time; else DateTimeFromPy.
TDateTime PyToDateTimeOrZero(PPyObject obj);
// "yyyy-mm-dd hh:nn:ss", whatever the locale.
std::string DateTimeReprText(TDateTime dt);

// Raises a Python exception of class Exception with Text as it stands.
[[noreturn]] void ThrowPyException(const std::string& text);

}  // namespace zarn
