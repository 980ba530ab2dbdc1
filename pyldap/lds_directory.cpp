/*
 * Adapts the LDAP client of this layer to the directory interface of zarn-get. Settings are
 * written into the client before it connects or binds, and its boolean results turn into an error
 * text through Result. Search results are copied into the interface's own entries, so they outlast
 * the next search. A connection has to be made with Connect before the binds and searches; the
 * hook installed at the end hands out one shared directory object.
 */
#include "pyldap/lds_directory.h"

#include "cli/ldap_directory.h"
#include "cli/zarnget.h"
#include "pyldap/ad_codecs.h"
#include "pyldap/cldap.h"
#include "pyldap/ldap_client.h"

namespace zarn {
namespace {

class TLdsConnection final : public ILdapConnection {
 public:
  bool Connect(const std::string& uri, const std::string& caFile, int timeoutMs, std::string& error) override {
    std::string host, port;
    bool tls = false, tlsGiven = false;
    if (!ldap::ParseServerName(uri, host, port, tls, tlsGiven)) {
      error = "not a server: " + uri;
      return false;
    }
    client_.settings->targetHost = host;
    client_.settings->targetPort = port;
    // ldap:// stays plain here: StartTLS comes only before a password.
    client_.settings->tls = tls;
    client_.settings->timeout = timeoutMs;
    client_.tls->caCertificatesFile = caFile;
    return Result(client_.Connect(0, 0), error);
  }

  bool StartTls(std::string& error) override { return Result(client_.StartTls(), error); }

  bool IsTls() override { return client_.Transmission() == 2; }

  bool GssapiBind(bool channelBinding, std::string& principal, std::string& error) override {
    return Result(client_.BindGssapi(channelBinding, principal), error);
  }

  // The credentials pass through the client's settings, and Forget clears the password on both the
  // normal and the throwing path.
  bool SimpleBind(const std::string& user, const std::string& password, std::string& error) override {
    client_.settings->userName = user;
    client_.settings->password = password;
    bool ok = false;
    try {
      ok = client_.Bind();
    } catch (const std::exception& e) {
      // The client refuses a password on a plain connection.
      error = e.what();
      Forget();
      return false;
    }
    Forget();
    return Result(ok, error);
  }

  bool Search(const std::string& base, bool baseOnly, const std::string& filter,
              const std::vector<std::string>& attrs, std::vector<TLdapEntry>& entries, std::string& error) override {
    entries.clear();
    // 0 is the base scope, the named entry alone; 2 is the whole subtree.
    client_.searchScope = baseOnly ? 0 : 2;
    // On failure entries stays empty, as it was cleared above.
    if (!client_.Search(base, false, filter, attrs)) return Result(false, error);
    for (const ldap::PLdapResult& r : client_.results->items) {
      TLdapEntry e;
      e.dn = r->objectName;
      for (const ldap::PLdapAttribute& a : r->attributes) e.attributes.emplace_back(a->name, a->values);
      entries.push_back(std::move(e));
    }
    return true;
  }

 private:
  bool Result(bool ok, std::string& error) {
    if (!ok) error = client_.ResultString();
    return ok;
  }

  // The password is kept no longer than the bind.
  void Forget() {
    // The bytes are overwritten through a volatile pointer, because a compiler may drop plain
    // writes to a string that is cleared right after. clear() alone would leave the characters in
    // the buffer.
    std::string& p = client_.settings->password;
    volatile char* c = p.data();
    for (size_t i = 0; i < p.size(); ++i) c[i] = 0;
    p.clear();
  }

  ldap::TLdapClient client_;
};

class TLdsDirectory final : public ILdapDirectory {
 public:
  std::unique_ptr<ILdapConnection> NewConnection() override { return std::make_unique<TLdsConnection>(); }

  std::string FindController(const std::string& domain, int timeoutMs) override {
    return ldap::CldapGetLdapController(domain, "", timeoutMs);
  }

  std::string ReadableValue(const std::string& attribute, const std::string& raw) override {
    return ldap::ReadableValue(ldap::AttributeTypeOfName(attribute), raw);
  }
};

}  // namespace

void InstallLdsDirectory() {
  // The directory is made on the first call of the hook, not at installation, and later calls get
  // the same object.
  ZarnGetHooks().LdapDirectory = []() -> ILdapDirectory& {
    static TLdsDirectory directory;
    return directory;
  };
}

}  // namespace zarn
