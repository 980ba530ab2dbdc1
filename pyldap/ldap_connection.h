// One LDAP connection over libldap, which lives in the plugin module "ldap" so
// that programs not speaking LDAP do not load it. Nothing of libldap's outside
// configuration (ldap.conf, ldaprc, LDAP* variables) applies: every option is set
// per connection from these records.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pyldap/ldap_records.h"

namespace zarn::ldap {

struct TLdapTlsOptions {
  bool ignoreCertificateErrors = false, allowDeprecatedTls = false, withPeerInfo = false;
  std::string caFile, certFile, keyFile, cipherList, hostNamesCsv;
};

// What one operation answered: the LDAP result code (client-side failures as
// 81-97), the server's message and the referral URLs it named.
struct TLdapOpResult {
  int code = 0;
  std::string message;
  std::vector<std::string> referrals;
};

struct TLdapModification {
  int op = 0;  // 0 add, 1 delete, 2 replace
  std::string name;
  TStringArray values;
};

struct TLdapSearchRequest {
  std::string base, filter;
  int scope = 2, deref = 3, sizeLimit = 0, timeLimit = 0;
  bool typesOnly = false;
  TStringArray attributes;  // empty: all
  int pageSize = 0;         // 0: no paging control
  std::string cookie;       // of the previous page
  uint8_t sdFlags = 7;      // owner, group, DACL; sent as a non-critical control
};

// One entry of a search as the library holds it: the views live only during
// the sink's call, so a caller copies nothing it does not keep.
struct TLdapAttributeView {
  std::string_view name;
  std::span<const std::string_view> values;
};
struct TLdapEntryView {
  std::string_view dn;
  std::span<const TLdapAttributeView> attributes;
};

class ILdapEntrySink {
 public:
  virtual ~ILdapEntrySink() = default;
  // False stops the search (the rest is abandoned).
  virtual bool Entry(const TLdapEntryView& entry) = 0;
};

// A result holding copies of the view's name and values.
PLdapResult ResultOfView(const TLdapEntryView& entry);

// Views over a result, for a sink fed from copies.
class TLdapViewsOf {
 public:
  explicit TLdapViewsOf(const TLdapResult& r);
  TLdapViewsOf(const TLdapViewsOf&) = delete;
  TLdapViewsOf& operator=(const TLdapViewsOf&) = delete;
  const TLdapEntryView& view() const { return view_; }

 private:
  std::vector<std::string_view> values_;
  std::vector<TLdapAttributeView> attributes_;
  TLdapEntryView view_;
};

class ILdapConnection {
 public:
  virtual ~ILdapConnection() = default;
  // Connects to uri ("ldap://h:p" or "ldaps://h:p"), with StartTLS when asked,
  // waiting at most timeoutMs for each network step. Fills the TLS outputs.
  virtual bool Open(const std::string& uri, bool startTls, const TLdapTlsOptions& tls, int timeoutMs,
                    TNetTlsContext& tlsOut, TLdapOpResult& res) = 0;
  virtual bool IsOpen() = 0;
  // TLS is in place on the live socket.
  virtual bool TlsActive() = 0;
  virtual bool SimpleBind(const std::string& dn, const std::string& password, TLdapOpResult& res) = 0;
  // SASL bind through cyrus-sasl ("DIGEST-MD5" with authcId and password,
  // "GSSAPI" from the credential cache); user: the SASL layer's user name.
  virtual bool SaslBind(const std::string& mechanism, const std::string& authcId, const std::string& password,
                        const std::string& authzId, std::string& user, TLdapOpResult& res) = 0;
  // Strength of the SASL security layer in place (0 none, 1 integrity only).
  virtual int SaslSsf() = 0;
  // StartTLS on an open plain connection, the certificate checked as Open checks it.
  virtual bool StartTls(TLdapOpResult& res) = 0;
  // SASL GSSAPI with the process's Kerberos credentials (channel binding on TLS
  // when asked); principal gets the bound name.
  virtual bool GssapiBind(bool channelBinding, std::string& principal, TLdapOpResult& res) = 0;
  // Each entry goes to sink as it arrives, continuation references to
  // res.referrals; cookieOut is the server's paging cookie ("" when done or not
  // paged). A sink that stops the search makes it false with code 88.
  virtual bool SearchEach(const TLdapSearchRequest& req, ILdapEntrySink& sink, std::string& cookieOut,
                          TLdapOpResult& res) = 0;
  // SearchEach with each entry copied to out.
  bool Search(const TLdapSearchRequest& req, std::vector<PLdapResult>& out, std::string& cookieOut,
              TLdapOpResult& res);
  virtual bool Compare(const std::string& dn, const std::string& attr, const std::string& value,
                       TLdapOpResult& res) = 0;
  virtual bool Add(const std::string& dn, const std::vector<TLdapModification>& attrs, TLdapOpResult& res) = 0;
  virtual bool Modify(const std::string& dn, const std::vector<TLdapModification>& mods, TLdapOpResult& res) = 0;
  virtual bool Rename(const std::string& dn, const std::string& newRdn, const std::string& newSuperior,
                      bool deleteOld, TLdapOpResult& res) = 0;
  virtual bool Delete(const std::string& dn, TLdapOpResult& res) = 0;
  virtual bool Extended(const std::string& oid, const std::string& value, TLdapOpResult& res) = 0;
  // RFC 3062; generated holds the server's genPasswd when it sent one.
  virtual bool PasswordModify(const std::string& dn, const std::string& oldPassword,
                              const std::string& newPassword, std::string& generated, TLdapOpResult& res) = 0;
  virtual void Close() = 0;
  virtual int LastMessageId() = 0;
};

class ILdapLibrary {
 public:
  virtual ~ILdapLibrary() = default;
  virtual std::unique_ptr<ILdapConnection> NewConnection() = 0;
};

// The plugin's library, loaded once with libldap's outside configuration off;
// raises when the plugin is missing.
ILdapLibrary& LdapLibrary();

// The text of a result code ("Success", "Invalid credentials", ...).
std::string LdapResultCodeText(int code);

}  // namespace zarn::ldap
