// The PyLdapClient type's native half and the helpers its method files share;
// methods are collected by name and registered in the type's fixed order.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>

#include "pyldap/ldap_client.h"
#include "pyldap/upyldap.h"

namespace zarn {

class TPyLdapClient : public TPyNative {
 public:
  std::unique_ptr<ldap::TLdapClient> client = std::make_unique<ldap::TLdapClient>();
};

inline ldap::TLdapClient& C(TPyNative& self) { return *static_cast<TPyLdapClient&>(self).client; }

// Methods by name until RegisterInOrder puts them on the type.
class TClientMethods {
 public:
  void AddMethod(std::string name, TPythonType::Method fn, std::string doc = "", TPyErrorPolicy policy = {}) {
    rows_[name] = {std::move(fn), std::move(doc), policy};
  }
  // Raises when a name of the order has no method or a method is left over.
  void RegisterInOrder(TPythonType& t, std::initializer_list<const char*> order);

 private:
  struct TRow {
    TPythonType::Method fn;
    std::string doc;
    TPyErrorPolicy policy;
  };
  std::map<std::string, TRow> rows_;
};

// The method files.
void AddClientQueryMethods(TClientMethods& t);
void AddClientSearchAllMethod(TClientMethods& t);

// Shared helpers: new references, errors pending on failure.
PPyObject PyNoneRef();
PPyObject PyInt(int64_t v);
PPyObject PyTupleOf(std::initializer_list<PPyObject> items);
[[noreturn]] void RaisePy(PPyObject* cls, const std::string& text);
void ParseNoArgs(PPyObject args, PPyObject kwargs, const char* format);
inline std::string TextOrEmpty(const char* s) { return s ? s : ""; }

}  // namespace zarn
