// The records the pyldap types carry: settings, TLS context, results and the
// directory's user and group records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zarn::ldap {

using TDateTime = double;
using TStringArray = std::vector<std::string>;

struct TLdapClientSettings {
  std::string targetHost, targetPort = "389", userName, password, kerberosDN, kerberosSpn;
  int32_t timeout = 5000;
  bool tls = false, allowUnsafePasswordBind = false;
};

struct TNetTlsContext {
  bool enabled = false, ignoreCertificateErrors = false, withPeerInfo = false, allowDeprecatedTls = false,
       clientCertificateAuthentification = false, clientVerifyOne = false;
  std::string certificateFile, privateKeyFile, privatePassword, caCertificatesFile, cipherList, hostNamesCsv,
      cipherName, peerIssuer, peerSubject, peerInfo, lastError;
};

// One attribute: raw values as the server sent them; KnownType a
// TLdapAttributeType ordinal.
struct TLdapAttribute {
  std::string name;
  int knownType = 0;
  TStringArray values;
  // Values decoded by the known type (the name's when the type is undefined).
  TStringArray ReadableValues() const;
  int EffectiveType() const;
};
using PLdapAttribute = std::shared_ptr<TLdapAttribute>;

struct TLdapResult {
  std::string objectName;
  std::vector<PLdapAttribute> attributes;
  // The attribute of that name (no case), or null.
  TLdapAttribute* Find(const std::string& name) const;
  // A new attribute of that name, typed by the name.
  TLdapAttribute& Add(const std::string& name);
};
using PLdapResult = std::shared_ptr<TLdapResult>;

struct TLdapResultList {
  std::vector<PLdapResult> items;
  int64_t searchTimeUs = 0;
};

// A copy of Source (object name, every attribute with every value).
PLdapResult CopyResult(const TLdapResult& source);

struct TLdapObject {
  std::string sAMAccountName, distinguishedName, canonicalName, name, CN, description, objectSid, objectGUID;
  TDateTime whenCreated = 0, whenChanged = 0;
  TStringArray customNames, customValues;
};

struct TLdapUser {
  TLdapObject object;
  std::string userPrincipalName, displayName, mail;
  TDateTime pwdLastSet = 0, lastLogon = 0;
  TStringArray memberOf;
  uint32_t userAccountControl = 0;  // TUserAccountControl ordinals, bit i = ordinal i
  uint32_t primaryGroupID = 0;
};

struct TLdapGroup {
  TLdapObject object;
  uint32_t primaryGroupID = 0;
  uint32_t groupType = 0;  // TGroupType ordinals
  TStringArray member;
};

}  // namespace zarn::ldap
