// The directory client of lds. The LDAP client lives in the pyldap layer above
// this library, which fills the hook LdapDirectory (cli/zarnget.h); libldap
// itself is loaded only when a directory is searched.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zarn {

struct TLdapEntry {
  std::string dn;
  // In the server's order; values as received (bytes).
  std::vector<std::pair<std::string, std::vector<std::string>>> attributes;
};

class ILdapConnection {
 public:
  virtual ~ILdapConnection() = default;
  // Opens ldap:// or ldaps:// (the server certificate checked against caFile
  // and the host name); false with the reason when it cannot be reached.
  virtual bool Connect(const std::string& uri, const std::string& caFile, int timeoutMs, std::string& error) = 0;
  // StartTLS on a plain connection, with the same certificate check.
  virtual bool StartTls(std::string& error) = 0;
  virtual bool IsTls() = 0;
  // SASL GSSAPI with the process's Kerberos credentials; principal gets the bound name.
  virtual bool GssapiBind(bool channelBinding, std::string& principal, std::string& error) = 0;
  // Simple bind; both empty is the anonymous bind.
  virtual bool SimpleBind(const std::string& user, const std::string& password, std::string& error) = 0;
  // attrs empty: all user attributes. base scope when baseOnly, else the subtree.
  virtual bool Search(const std::string& base, bool baseOnly, const std::string& filter,
                      const std::vector<std::string>& attrs, std::vector<TLdapEntry>& entries,
                      std::string& error) = 0;
};

class ILdapDirectory {
 public:
  virtual ~ILdapDirectory() = default;
  virtual std::unique_ptr<ILdapConnection> NewConnection() = 0;
  // A domain controller of domain found through DNS and CLDAP, as "host:port";
  // "" when there is none.
  virtual std::string FindController(const std::string& domain, int timeoutMs) = 0;
  // The readable form of one raw value of the named attribute (SIDs, GUIDs,
  // security descriptors, times); other values as they are.
  virtual std::string ReadableValue(const std::string& attribute, const std::string& raw) = 0;
};

}  // namespace zarn
