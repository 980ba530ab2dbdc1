// The lds plugin: ILdapConnection over libldap. The caller sets LDAPNOINIT
// before the first load, so ldap.conf, .ldaprc and LDAP* variables change
// neither the target nor the certificate checks.
#include <ldap.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/ldap_directory.h"

namespace zarn {
namespace {

// Wraps a single libldap handle per connection, which Connect creates and the destructor releases.
// The expected order is Connect, then StartTls when the URI is not already TLS, then one of the
// binds, then searches; the later steps use the handle without checking it. Failures come back as
// false plus a text built from the library's error string and, when a handle exists, the server's
// diagnostic. The exported function at the end hands out the plugin object from which callers
// obtain connections.
std::string ResultText(LDAP* ld, int rc) {
  std::string text = ldap_err2string(rc);
  char* diagnostic = nullptr;
  // The library allocates the diagnostic, so it is freed even when it is an empty string and adds
  // nothing to the text.
  if (ld && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic) == LDAP_OPT_SUCCESS && diagnostic) {
    if (*diagnostic) text += std::string(": ") + diagnostic;
    ldap_memfree(diagnostic);
  }
  return text;
}

// The SASL callback answers no prompt and reports success, so the bind goes on with the library's
// defaults, without asking the user.
int AcceptDefaults(LDAP*, unsigned, void*, void*) { return LDAP_SUCCESS; }

class LibLdapConnection final : public ILdapConnection {
 public:
  ~LibLdapConnection() override {
    if (ld_) ldap_unbind_ext_s(ld_, nullptr, nullptr);
  }

  bool Connect(const std::string& uri, const std::string& caFile, int timeoutMs, std::string& error) override {
    // This only parses the URI and allocates the handle; nothing reaches the network until
    // ldap_connect below.
    int rc = ldap_initialize(&ld_, uri.c_str());
    if (rc != LDAP_SUCCESS) {
      error = ResultText(nullptr, rc);
      ld_ = nullptr;
      return false;
    }
    int version = LDAP_VERSION3;
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    timeout_.tv_sec = timeoutMs / 1000;
    // The remainder becomes microseconds, which must stay below one million: 2500 ms gives 2 s and
    // 500000 us.
    timeout_.tv_usec = (timeoutMs % 1000) * 1000;
    ldap_set_option(ld_, LDAP_OPT_NETWORK_TIMEOUT, &timeout_);
    ldap_set_option(ld_, LDAP_OPT_TIMEOUT, &timeout_);
    int demand = LDAP_OPT_X_TLS_DEMAND;
    ldap_set_option(ld_, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    if (!caFile.empty()) ldap_set_option(ld_, LDAP_OPT_X_TLS_CACERTFILE, caFile.c_str());
    int server = 0;
    // A new TLS context takes up the certificate options set before it, so this must follow them;
    // zero asks for a client context.
    ldap_set_option(ld_, LDAP_OPT_X_TLS_NEWCTX, &server);
    // Connecting now makes an unreachable host fail here and not in the first bind. The handle is
    // kept on failure, for the destructor to free.
    rc = ldap_connect(ld_);
    if (rc != LDAP_SUCCESS) {
      error = ResultText(ld_, rc);
      return false;
    }
    return true;
  }

  bool StartTls(std::string& error) override {
    int rc = ldap_start_tls_s(ld_, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
      error = ResultText(ld_, rc);
      return false;
    }
    return true;
  }

  bool IsTls() const override { return ld_ && ldap_tls_inplace(ld_); }

  bool GssapiBind(bool channelBinding, std::string& principal, std::string& error) override {
    // Channel binding ties the logon to the server's TLS certificate, so without TLS there is
    // nothing to bind to and the option falls back to none. It must be set before the bind reads
    // it.
    int binding = channelBinding && IsTls() ? LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT : LDAP_OPT_X_SASL_CBINDING_NONE;
    ldap_set_option(ld_, LDAP_OPT_X_SASL_CBINDING, &binding);
    int rc = ldap_sasl_interactive_bind_s(ld_, nullptr, "GSSAPI", nullptr, nullptr, LDAP_SASL_QUIET, AcceptDefaults,
                                          nullptr);
    if (rc != LDAP_SUCCESS) {
      error = ResultText(ld_, rc);
      return false;
    }
    char* name = nullptr;
    // A successful bind stays successful when the name can't be read; principal then keeps the
    // caller's value.
    if (ldap_get_option(ld_, LDAP_OPT_X_SASL_USERNAME, &name) == LDAP_OPT_SUCCESS && name) {
      principal = name;
      ldap_memfree(name);
    }
    return true;
  }

  bool SimpleBind(const std::string& user, const std::string& password, std::string& error) override {
    berval cred;
    // The explicit length sends the password bytes as they are, even with a zero byte among them.
    cred.bv_len = password.size();
    cred.bv_val = const_cast<char*>(password.data());
    int rc = ldap_sasl_bind_s(ld_, user.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
      error = ResultText(ld_, rc);
      return false;
    }
    return true;
  }

  bool Search(const std::string& base, bool baseOnly, const std::string& filter,
              const std::vector<std::string>& attrs, std::vector<TLdapEntry>& entries,
              std::string& error) override {
    entries.clear();
    std::vector<char*> names;
    for (const std::string& a : attrs) names.push_back(const_cast<char*>(a.c_str()));
    // libldap expects a null-terminated array. The pointers borrow from attrs, which outlives this
    // synchronous call; an empty attrs passes null instead, which requests all user attributes.
    names.push_back(nullptr);
    LDAPMessage* res = nullptr;
    int rc = ldap_search_ext_s(ld_, base.c_str(), baseOnly ? LDAP_SCOPE_BASE : LDAP_SCOPE_SUBTREE, filter.c_str(),
                               attrs.empty() ? nullptr : names.data(), 0, nullptr, nullptr, &timeout_,
                               LDAP_NO_LIMIT, &res);
    // A failed search can still deliver a message, so ownership is taken before rc is examined.
    std::unique_ptr<LDAPMessage, int (*)(LDAPMessage*)> hold(res, ldap_msgfree);
    if (rc != LDAP_SUCCESS) {
      error = ResultText(ld_, rc);
      return false;
    }
    for (LDAPMessage* e = ldap_first_entry(ld_, res); e; e = ldap_next_entry(ld_, e)) {
      TLdapEntry entry;
      if (char* dn = ldap_get_dn(ld_, e)) {
        entry.dn = dn;
        ldap_memfree(dn);
      }
      BerElement* ber = nullptr;
      for (char* a = ldap_first_attribute(ld_, e, &ber); a; a = ldap_next_attribute(ld_, e, ber)) {
        std::vector<std::string> values;
        if (berval** vals = ldap_get_values_len(ld_, e, a)) {
          // Values are copied by length and not as C strings, so binary attributes keep their zero
          // bytes.
          for (berval** v = vals; *v; ++v) values.emplace_back((*v)->bv_val, (*v)->bv_len);
          ldap_value_free_len(vals);
        }
        entry.attributes.emplace_back(a, std::move(values));
        ldap_memfree(a);
      }
      // The zero keeps the underlying buffer, which belongs to the message and is freed with it.
      if (ber) ber_free(ber, 0);
      entries.push_back(std::move(entry));
    }
    return true;
  }

 private:
  LDAP* ld_ = nullptr;
  timeval timeout_{5, 0};
};

class LibLdapPlugin final : public ILdapPlugin {
 public:
  std::unique_ptr<ILdapConnection> NewConnection() override { return std::make_unique<LibLdapConnection>(); }
};

}  // namespace
}  // namespace zarn

// The static object is shared and must not be deleted by the caller. The cast to the interface
// comes before the conversion to void*, because the receiver must cast back to exactly that type.
extern "C" __attribute__((visibility("default"))) void* zarn_plugin_lds() {
  static zarn::LibLdapPlugin plugin;
  return static_cast<zarn::ILdapPlugin*>(&plugin);
}
