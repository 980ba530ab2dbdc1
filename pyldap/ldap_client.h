// The LDAP client behind PyLdapClient: target, discovery, binds with the password
// rules, searches, changes, and the directory queries with every outside value
// escaped before it enters a filter or a DN.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pyldap/ldap_connection.h"
#include "pyldap/ldap_records.h"

namespace zarn::ldap {

// Discovery elements of Connect.
enum TConnectElement : uint32_t { ccCldap = 1, ccClosest = 2, ccTlsFirst = 4 };

// A server name as a target: "ldaps://h[:p]" (636), "ldap://h[:p]" (389) or
// "h[:p]" (389, TLS as before). False when it is not one.
bool ParseServerName(const std::string& text, std::string& host, std::string& port, bool& tls, bool& tlsGiven);

// An unicodePwd value: the password in double quotes, UTF-16LE.
std::string UnicodePwdValue(const std::string& password);

class TLdapClient {
 public:
  TLdapClient();
  ~TLdapClient();

  std::shared_ptr<TLdapClientSettings> settings = std::make_shared<TLdapClientSettings>();
  std::shared_ptr<TNetTlsContext> tls = std::make_shared<TNetTlsContext>();
  int searchScope = 2, searchAliases = 3, searchSizeLimit = 0, searchTimeLimit = 0, searchPageSize = 0;
  std::string searchCookie;
  int version = 3;
  int64_t cacheTimeoutMs = 90'000;
  // The port on which tls means StartTLS (any other: TLS from the first byte).
  std::string startTlsPort = "389";

  // The last operation.
  int resultCode = 0;
  std::string resultMessage;
  TStringArray referrals;
  std::shared_ptr<TLdapResultList> results = std::make_shared<TLdapResultList>();

  bool Connect(uint32_t elements, int delayMs);
  bool Connected();
  // 0 none, 1 plain, 2 encrypted (asks the live connection).
  int Transmission();
  bool Bound() const { return bound_; }
  int Seq();
  // Raises "Password not sent over an unencrypted connection" as the rule says.
  bool Bind();
  // StartTLS on the live plain connection.
  bool StartTls();
  // Kerberos (SASL GSSAPI) with the process's credentials; principal gets the bound name.
  bool BindGssapi(bool channelBinding, std::string& principal);
  bool Close();
  std::string ResultString() const;

  bool Search(const std::string& base, bool typesOnly, const std::string& filter, const TStringArray& attributes);
  bool Compare(const std::string& dn, const std::string& attr, const std::string& value);
  bool Add(const std::string& dn, const std::vector<TLdapModification>& attrs);
  bool Modify(const std::string& dn, const std::vector<TLdapModification>& mods);
  bool ModifyDn(const std::string& dn, const std::string& newRdn, const std::string& newSuperior, bool deleteOld);
  bool Delete(const std::string& dn);
  bool Extended(const std::string& oid, const std::string& value);
  bool ModifyPassword(const std::string& dn, const std::string& oldPassword, const std::string& newPassword);
  bool ExtModifyUserPassword(const std::string& dn, const std::string& oldPassword, const std::string& newPassword);

  // Root DSE look-ups (cached).
  std::string RootDseValue(const std::string& attribute);
  std::string DefaultDn(const std::string& baseDn = "");

  // Directory queries. Exactly one user entry must answer.
  bool GetUserDn(const std::string& an, const std::string& upn, const std::string& baseDn,
                 const std::string& customFilter, std::string& dn, int64_t& primaryGroupId, std::string& sid);
  bool IsMemberOfGroup(const std::string& userDn, const std::string& groupAn, const std::string& groupDn,
                       const std::string& customFilter, bool nested, const std::string& baseDn);
  // Names (values of Attribute) of the users or groups whose flags hold all of
  // Required and none of Excluded (directory bits), matching Match ("*" the only
  // wildcard) and CustomFilter.
  TStringArray GetObjects(bool groups, uint32_t required, uint32_t excluded, const std::string& match,
                          const std::string& customFilter, const std::string& baseDn, const std::string& attribute);
  std::string GetGroupDn(const std::string& an, const std::string& baseDn, const std::string& customFilter);
  // The sAMAccountName values of the listed groups (by name or DN) that hold the user.
  TStringArray MemberOfGroups(const std::string& userDn, const std::string& customFilter, const TStringArray& groupAn,
                              const TStringArray& groupDn, bool nested, const std::string& baseDn);
  struct TCheckSettings {
    int objectFilter = 1;  // TObjectFilter: ofAll
    std::string userBaseDn, groupBaseDn, userCustomFilter;
    bool nested = true;
    TStringArray groups, groupDns;
  };
  TCheckSettings check;
  TStringArray AuthorizedUserGroups(const std::string& userCn);

  // The rest of the directory queries (ldap_client_ad.cpp).
  TStringArray RootDseValues(const std::string& attribute);
  std::string ConfigDn();
  std::string NetbiosDn();
  bool Supports(const std::string& mechanism);
  // Index: a TLdapKnownObject ordinal; "" when out of range or absent.
  std::string WellKnownObject(int index, bool asCn);
  // Every entry of a paged search, each given to Each as it arrives (nothing is
  // kept); ranged values joined when autoRange. maxCount 0: all. What Each
  // throws comes out here, the search abandoned.
  bool SearchPagedEach(const std::string& base, int scope, const std::string& filter,
                       const TStringArray& attributes, bool typesOnly, bool autoRange, int maxCount,
                       ILdapEntrySink& each);
  // SearchPagedEach with each entry copied.
  bool SearchPaged(const std::string& base, int scope, const std::string& filter, const TStringArray& attributes,
                   bool typesOnly, bool autoRange, int maxCount, const std::function<void(PLdapResult&)>& each);
  // One object with its ranged values joined, kept as the last search's results.
  PLdapResult SearchObject(const std::string& dn, const std::string& filter, const TStringArray& attributes,
                           int scope);
  bool AddComputer(const std::string& parentDn, const std::string& name, const std::string& password,
                   bool deleteIfPresent, std::string& error);
  bool GetGroupInfo(const std::string& an, const std::string& dn, const std::string& baseDn, bool withMember,
                    const TStringArray& custom, TLdapGroup& out);
  bool GetGroupPrimaryId(const std::string& an, const std::string& dn, const std::string& baseDn,
                         const std::string& customFilter, int64_t& id);
  // algo: a TDigestAlgo ordinal; only 2 (DIGEST-MD5) is a mechanism servers offer.
  bool BindSaslDigest(int algo);
  // GSSAPI from the credential cache; user: the name the SASL layer reports.
  bool BindSaslKerberos(const std::string& authzId, std::string& user);
  bool GetUserInfo(const std::string& an, const std::string& dn, const std::string& upn, const std::string& baseDn,
                   bool withMemberOf, const TStringArray& custom, TLdapUser& out);

 private:
  bool Open(const std::string& host, const std::string& port, bool useTls);
  bool PasswordMaySend();
  void Take(const TLdapOpResult& res);
  bool NeedConnection();
  // Entries of one search (all pages) without touching the kept results.
  bool SearchAll(const std::string& base, int scope, const std::string& filter, const TStringArray& attributes,
                 std::vector<PLdapResult>& out);

  std::unique_ptr<ILdapConnection> conn_;
  bool bound_ = false;
  std::map<std::string, std::string> rootDse_;
  std::map<std::string, std::pair<int64_t, TStringArray>> checkCache_;
  bool CompleteRanges(TLdapResult& r);
  std::map<std::string, TStringArray> rootDseAll_;
  std::map<int, std::string> wellKnown_;
  std::string netbios_;
};

}  // namespace zarn::ldap
