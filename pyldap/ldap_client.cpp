/*
 * Runs directory operations over one connection and, on top of them, answers questions about users
 * and groups. Connect or Bind choose a server and Open makes the connection; after that the
 * operations check NeedConnection, call conn_ and store the outcome through Take in resultCode,
 * resultMessage and referrals. Methods that carry a password in clear ask PasswordMaySend first
 * and throw when it says no. The lookups build filters and run them through SearchAll, with
 * DefaultDn giving the base where the caller names none, and AuthorizedUserGroups keeps its
 * answers for a limited time.
 */
#include "pyldap/ldap_client.h"

#include <chrono>

#include "core/host_utils.h"
#include "core/zarn_errors.h"
#include "crypto/ca_bundles.h"
#include "platform/clock.h"
#include "platform/dns.h"
#include "pyldap/cldap.h"
#include "pyldap/dn_parse.h"
#include "pyldap/ldap_enums.h"

namespace zarn::ldap {

namespace {

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Active Directory takes unicodePwd only as UTF-16LE with the quotes included, so "a" becomes 22
// 00 61 00 22 00.
std::string Utf16LeQuoted(const std::string& utf8) {
  std::string out;
  auto put = [&](uint32_t u) {
    out += static_cast<char>(u & 0xff);
    out += static_cast<char>((u >> 8) & 0xff);
  };
  put('"');
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    uint32_t cp = c;
    size_t n = 1;
    if (c >= 0xF0 && i + 3 < utf8.size()) {
      cp = ((c & 7u) << 18) | ((utf8[i + 1] & 0x3Fu) << 12) | ((utf8[i + 2] & 0x3Fu) << 6) | (utf8[i + 3] & 0x3Fu);
      n = 4;
    } else if (c >= 0xE0 && i + 2 < utf8.size()) {
      cp = ((c & 0xFu) << 12) | ((utf8[i + 1] & 0x3Fu) << 6) | (utf8[i + 2] & 0x3Fu);
      n = 3;
    } else if (c >= 0xC0 && i + 1 < utf8.size()) {
      cp = ((c & 0x1Fu) << 6) | (utf8[i + 1] & 0x3Fu);
      n = 2;
    }
    if (cp >= 0x10000) {
      // A code point above FFFF takes two units: U+1F600 leaves F600, whose upper bits 3D and
      // lower ten bits 200 give D83D DE00.
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
    i += n;
  }
  put('"');
  return out;
}

const TLdapAttribute* Attr(const TLdapResult& r, const std::string& name) { return r.Find(name); }

}  // namespace

std::string UnicodePwdValue(const std::string& password) { return Utf16LeQuoted(password); }

bool ParseServerName(const std::string& text, std::string& host, std::string& port, bool& tls, bool& tlsGiven) {
  std::string rest = text;
  tlsGiven = false;
  std::string defaultPort = "389";
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return s;
  };
  if (lower(rest).rfind("ldaps://", 0) == 0) {
    rest = rest.substr(8);
    tls = tlsGiven = true;
    defaultPort = "636";
  } else if (lower(rest).rfind("ldap://", 0) == 0) {
    rest = rest.substr(7);
    tls = false;
    tlsGiven = true;
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.find('/') != std::string::npos) return false;
  THostPort hp = SplitHostPort(rest);
  if (hp.host.empty()) return false;
  // Open puts the host into a URI, where these characters would end the host or change its
  // meaning.
  for (char c : hp.host)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '@' || c == '?' || c == '#') return false;
  if (!hp.port.empty() && !AllDigits(hp.port)) return false;
  host = hp.host;
  port = hp.port.empty() ? defaultPort : hp.port;
  return true;
}

TLdapClient::TLdapClient() = default;
TLdapClient::~TLdapClient() = default;

// Replaces all three together, so that nothing of an earlier operation is left beside the new
// code.
void TLdapClient::Take(const TLdapOpResult& res) {
  resultCode = res.code;
  resultMessage = res.message;
  referrals = res.referrals;
}

std::string TLdapClient::ResultString() const {
  std::string text = LdapResultCodeText(resultCode);
  if (!resultMessage.empty() && resultMessage != text) text += ": " + resultMessage;
  return text;
}

bool TLdapClient::Open(const std::string& host, const std::string& port, bool useTls) {
  conn_ = LdapLibrary().NewConnection();
  const bool startTls = useTls && port == startTlsPort;
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const std::string uri = std::string(useTls && !startTls ? "ldaps://" : "ldap://") + h + ":" + port;
  TLdapTlsOptions o;
  o.ignoreCertificateErrors = tls->ignoreCertificateErrors;
  o.allowDeprecatedTls = tls->allowDeprecatedTls;
  o.withPeerInfo = tls->withPeerInfo;
  o.caFile = tls->caCertificatesFile.empty() ? GetSystemCABundlePath() : tls->caCertificatesFile;
  o.certFile = tls->certificateFile;
  o.keyFile = tls->privateKeyFile;
  o.cipherList = tls->cipherList;
  o.hostNamesCsv = tls->hostNamesCsv;
  TLdapOpResult res;
  const bool ok = conn_->Open(uri, startTls, o, settings->timeout > 0 ? settings->timeout : 5000, *tls, res);
  Take(res);
  // A failed connection is dropped so that Connected() is false; its code and message were taken
  // before and stay readable.
  if (!ok) conn_.reset();
  bound_ = false;
  // These caches describe the server of the previous connection and must not answer for the new
  // one.
  rootDse_.clear();
  rootDseAll_.clear();
  wellKnown_.clear();
  netbios_.clear();
  return ok;
}

// An open connection is kept as it is. A set target is the only server tried; elements and delayMs
// matter only when the servers come from DNS.
bool TLdapClient::Connect(uint32_t elements, int delayMs) {
  if (Connected()) return true;
  if (!settings->targetHost.empty())
    return Open(settings->targetHost, settings->targetPort.empty() ? "389" : settings->targetPort, settings->tls);
  // No target: the machine domain's LDAP servers, answering ones first.
  const std::string domain = GetDnsDomain();
  if (domain.empty()) return false;
  std::vector<std::string> servers = LdapServersFromDns("_ldap._tcp." + domain, "", 1000);
  if (elements & (ccCldap | ccClosest)) {
    struct TProbe {
      std::string server;
      bool answered, closest;
      int64_t ms;
    };
    std::vector<TProbe> probes;
    for (const auto& s : servers) {
      THostPort hp = SplitHostPort(s);
      TCldapDomainInfo info;
      const auto start = std::chrono::steady_clock::now();
      // The probes run one after another on 389, whatever port the SRV record names, so each
      // silent server adds up to 500 ms besides the lookup of its name.
      const bool answered = CldapQuery(hp.host, 389, domain, 500, info);
      const int64_t ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      probes.push_back({s, answered, answered && (info.flags & 0x80), ms});
    }
    // Wanted servers come first; the others stay in the list and are still tried. Ties go by
    // answer time when delayMs is not 0 and otherwise keep the DNS order, which needs the stable
    // sort. With ccClosest an answering server that is not closest ranks like a silent one, apart
    // from the time.
    std::stable_sort(probes.begin(), probes.end(), [&](const TProbe& a, const TProbe& b) {
      const bool ak = (elements & ccClosest) ? a.closest : a.answered, bk = (elements & ccClosest) ? b.closest : b.answered;
      if (ak != bk) return ak;
      return delayMs != 0 && a.ms < b.ms;
    });
    servers.clear();
    for (const auto& p : probes) servers.push_back(p.server);
  }
  // The first server that opens ends the loop. With ccTlsFirst each gets a try on 636 before its
  // own port; if all fail, the result fields hold the last attempt.
  for (const auto& s : servers) {
    THostPort hp = SplitHostPort(s);
    if ((elements & ccTlsFirst) && Open(hp.host, "636", true)) return true;
    if (Open(hp.host, hp.port.empty() ? "389" : hp.port, settings->tls)) return true;
  }
  return false;
}

bool TLdapClient::Connected() { return conn_ && conn_->IsOpen(); }

// 0 is no connection, 1 plain, 2 encrypted. A SASL strength of 1 means integrity only, so it takes
// more than 1 to count as encrypted.
int TLdapClient::Transmission() {
  if (!Connected()) return 0;
  return conn_->TlsActive() || conn_->SaslSsf() > 1 ? 2 : 1;
}

int TLdapClient::Seq() { return conn_ ? conn_->LastMessageId() : 0; }

// Without a connection Transmission is 0, so only allowUnsafePasswordBind can then make this true.
bool TLdapClient::PasswordMaySend() { return Transmission() == 2 || settings->allowUnsafePasswordBind; }

// An earlier nonzero code is kept, so after a failed Open the caller sees its reason and not just
// "not connected".
bool TLdapClient::NeedConnection() {
  if (Connected()) return true;
  if (!resultCode) {
    resultCode = 81;
    resultMessage = "not connected";
  }
  return false;
}

// Connects by itself when needed. An empty name with an empty password goes through as an
// anonymous bind. It throws, rather than returning false, when the password would travel
// unencrypted and the settings do not allow that.
bool TLdapClient::Bind() {
  bound_ = false;
  if (!Connected() && !Connect(ccCldap, 500)) return false;
  const std::string& user = settings->userName;
  const std::string& password = settings->password;
  if (!user.empty() && password.empty()) {
    // A name without password is an anonymous success on many servers.
    resultCode = 53;
    resultMessage = "Unauthenticated bind (name without password) refused";
    referrals.clear();
    return false;
  }
  if (!password.empty() && !PasswordMaySend()) throw Exception("Password not sent over an unencrypted connection");
  TLdapOpResult res;
  bound_ = conn_->SimpleBind(user, password, res);
  Take(res);
  return bound_;
}

bool TLdapClient::StartTls() {
  if (!NeedConnection()) return false;
  TLdapOpResult res;
  const bool ok = conn_->StartTls(res);
  Take(res);
  return ok;
}

// Does not connect by itself, unlike Bind. No password passes through here, so PasswordMaySend is
// not asked; a SASL strength above 1 afterwards makes Transmission report 2.
bool TLdapClient::BindGssapi(bool channelBinding, std::string& principal) {
  bound_ = false;
  principal.clear();
  if (!NeedConnection()) return false;
  TLdapOpResult res;
  bound_ = conn_->GssapiBind(channelBinding, principal, res);
  Take(res);
  return bound_;
}

// The result tells whether there was an open connection before, not whether closing it went well.
bool TLdapClient::Close() {
  const bool was = Connected();
  if (conn_) conn_->Close();
  conn_.reset();
  bound_ = false;
  return was;
}

// Adds to out without clearing it, so a caller that reuses the vector must empty it first.
bool TLdapClient::SearchAll(const std::string& base, int scope, const std::string& filter,
                            const TStringArray& attributes, std::vector<PLdapResult>& out) {
  return SearchPaged(base, scope, filter, attributes, false, false, 0, [&](PLdapResult& r) { out.push_back(r); });
}

bool TLdapClient::Search(const std::string& base, bool typesOnly, const std::string& filter,
                         const TStringArray& attributes) {
  // Replaced even without a connection, so results does not go on showing the entries of an
  // earlier search.
  results = std::make_shared<TLdapResultList>();
  if (!NeedConnection()) return false;
  TLdapSearchRequest req;
  req.base = base;
  req.typesOnly = typesOnly;
  req.filter = filter;
  req.attributes = attributes;
  req.scope = searchScope & 0xff;
  req.deref = searchAliases & 0xff;
  req.sizeLimit = searchSizeLimit;
  req.timeLimit = searchTimeLimit;
  req.pageSize = searchPageSize;
  req.cookie = searchCookie;
  const auto start = std::chrono::steady_clock::now();
  std::string cookie;
  TLdapOpResult res;
  const bool ok = conn_->Search(req, results->items, cookie, res);
  results->searchTimeUs =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  // The next Search goes on from here. A caller who turns to another search before the last page
  // has to empty searchCookie first.
  if (searchPageSize > 0) searchCookie = cookie;
  Take(res);
  return ok;
}

bool TLdapClient::Compare(const std::string& dn, const std::string& attr, const std::string& value) {
  if (!NeedConnection()) return false;
  TLdapOpResult res;
  const bool ok = conn_->Compare(dn, attr, value, res);
  Take(res);
  return ok;
}

namespace {
// Attribute names have no case in LDAP, so they are compared in lower case.
bool CarriesPassword(const std::vector<TLdapModification>& mods) {
  for (const auto& m : mods) {
    std::string n;
    for (char c : m.name) n += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (n == "unicodepwd" || n == "userpassword") return true;
  }
  return false;
}
}  // namespace

bool TLdapClient::Add(const std::string& dn, const std::vector<TLdapModification>& attrs) {
  if (!NeedConnection()) return false;
  // Asked after the connection check, as Transmission is 0 without one: a missing connection gives
  // false, and the exception is left for an open but plain one.
  if (CarriesPassword(attrs) && !PasswordMaySend())
    throw Exception("Password not sent over an unencrypted connection");
  TLdapOpResult res;
  const bool ok = conn_->Add(dn, attrs, res);
  Take(res);
  return ok;
}

bool TLdapClient::Modify(const std::string& dn, const std::vector<TLdapModification>& mods) {
  if (!NeedConnection()) return false;
  if (CarriesPassword(mods) && !PasswordMaySend())
    throw Exception("Password not sent over an unencrypted connection");
  TLdapOpResult res;
  const bool ok = conn_->Modify(dn, mods, res);
  Take(res);
  return ok;
}

bool TLdapClient::ModifyDn(const std::string& dn, const std::string& newRdn, const std::string& newSuperior,
                           bool deleteOld) {
  if (!NeedConnection()) return false;
  TLdapOpResult res;
  const bool ok = conn_->Rename(dn, newRdn, newSuperior, deleteOld, res);
  Take(res);
  return ok;
}

bool TLdapClient::Delete(const std::string& dn) {
  if (!NeedConnection()) return false;
  TLdapOpResult res;
  const bool ok = conn_->Delete(dn, res);
  Take(res);
  return ok;
}

bool TLdapClient::Extended(const std::string& oid, const std::string& value) {
  if (!NeedConnection()) return false;
  TLdapOpResult res;
  const bool ok = conn_->Extended(oid, value, res);
  Take(res);
  return ok;
}

bool TLdapClient::ModifyPassword(const std::string& dn, const std::string& oldPassword,
                                 const std::string& newPassword) {
  if (!NeedConnection()) return false;
  if (!PasswordMaySend()) throw Exception("Password not sent over an unencrypted connection");
  TLdapOpResult res;
  // Active Directory takes a user's own password change as the removal (1) of the old value and
  // the addition (0) of the new one. Both must go in one request, where the old password is
  // proved.
  const bool ok = conn_->Modify(dn, {{1, "unicodePwd", {Utf16LeQuoted(oldPassword)}}, {0, "unicodePwd", {Utf16LeQuoted(newPassword)}}}, res);
  Take(res);
  return ok;
}

bool TLdapClient::ExtModifyUserPassword(const std::string& dn, const std::string& oldPassword,
                                        const std::string& newPassword) {
  // An empty new password would let the server set one no one learns.
  if (newPassword.empty() || !NeedConnection()) return false;
  if (!PasswordMaySend()) throw Exception("Password not sent over an unencrypted connection");
  std::string generated;
  TLdapOpResult res;
  const bool ok = conn_->PasswordModify(dn, oldPassword, newPassword, generated, res);
  Take(res);
  // If the server reports a password other than the one asked for, the caller would go on with the
  // wrong one, so this counts as false.
  return ok && (generated.empty() || generated == newPassword);
}

// Answers from rootDse_ when it can, even without a connection. Only the first value is kept, and
// an empty or failed answer is stored too, so an attribute is asked once until Open clears the
// map.
std::string TLdapClient::RootDseValue(const std::string& attribute) {
  if (auto it = rootDse_.find(attribute); it != rootDse_.end()) return it->second;
  std::vector<PLdapResult> out;
  // Leaves before the map is written, so a missing connection is not remembered as an empty value.
  if (!NeedConnection()) return "";
  TLdapSearchRequest req;
  req.scope = 0;
  req.filter = "(objectClass=*)";
  req.attributes = {attribute};
  std::string cookie;
  TLdapOpResult res;
  std::string value;
  if (conn_->Search(req, out, cookie, res) && !out.empty())
    if (const TLdapAttribute* a = out[0]->Find(attribute); a && !a->values.empty()) value = a->values[0];
  rootDse_[attribute] = value;
  return value;
}

std::string TLdapClient::DefaultDn(const std::string& baseDn) {
  if (!baseDn.empty()) return baseDn;
  // Active Directory names the domain's base in defaultNamingContext; for servers without it the
  // first value of namingContexts serves.
  std::string dn = RootDseValue("defaultNamingContext");
  return dn.empty() ? RootDseValue("namingContexts") : dn;
}

// primaryGroupId tells the cases apart: -1 when no single user was found, 0 for a user whose group
// attribute is missing.
bool TLdapClient::GetUserDn(const std::string& an, const std::string& upn, const std::string& baseDn,
                            const std::string& customFilter, std::string& dn, int64_t& primaryGroupId,
                            std::string& sid) {
  dn.clear();
  sid.clear();
  primaryGroupId = -1;
  if (an.empty() && upn.empty()) return false;
  std::string terms;
  if (!an.empty()) terms += "(sAMAccountName=" + EscapeFilterValue(an) + ")";
  if (!upn.empty()) terms += "(userPrincipalName=" + EscapeFilterValue(upn) + ")";
  // With both names an OR joins them: a and b give (|(sAMAccountName=a)(userPrincipalName=b))
  // inside the AND. customFilter goes in unescaped and has to be a complete term of its own.
  const std::string filter =
      "(&(sAMAccountType=805306368)" + (an.empty() || upn.empty() ? terms : "(|" + terms + ")") + customFilter + ")";
  std::vector<PLdapResult> out;
  // Several matches are refused like none: the account name and the principal name may belong to
  // different users, and neither could be preferred.
  if (!SearchAll(DefaultDn(baseDn), 2, filter, {"primaryGroupID", "objectSid"}, out) || out.size() != 1)
    return false;
  dn = out[0]->objectName;
  primaryGroupId = 0;
  if (const TLdapAttribute* a = Attr(*out[0], "primaryGroupID"); a && !a->values.empty())
    primaryGroupId = std::stoll(a->values[0]);
  if (const TLdapAttribute* a = Attr(*out[0], "objectSid"); a && !a->values.empty())
    sid = a->ReadableValues()[0];
  return true;
}

bool TLdapClient::IsMemberOfGroup(const std::string& userDn, const std::string& groupAn, const std::string& groupDn,
                                  const std::string& customFilter, bool nested, const std::string& baseDn) {
  if (userDn.empty() || (groupAn.empty() && groupDn.empty())) return false;
  // The long rule makes the server follow groups within groups; plain member matches direct
  // members only.
  const std::string member = std::string(nested ? "(member:1.2.840.113556.1.4.1941:=" : "(member=") +
                             EscapeFilterValue(userDn) + ")";
  std::vector<PLdapResult> out;
  if (!groupDn.empty()) {
    // The group by its DN is the search base: no filter term can match another.
    if (SearchAll(groupDn, 0, "(&(objectClass=group)" + member + customFilter + ")", {"cn"}, out) && !out.empty())
      return true;
    // SearchAll appends, so entries left by a failed search would otherwise count as a match
    // below.
    out.clear();
  }
  if (groupAn.empty()) return false;
  const std::string filter =
      "(&(objectClass=group)(sAMAccountName=" + EscapeFilterValue(groupAn) + ")" + member + customFilter + ")";
  return SearchAll(DefaultDn(baseDn), 2, filter, {"cn"}, out) && !out.empty();
}

// Gives those groups of check that the user is in, names before DNs. A name that fits no user or
// several gives an empty list.
TStringArray TLdapClient::AuthorizedUserGroups(const std::string& userCn) {
  // The key holds the fields of check used below, so a changed check does not get a list made
  // under the old one. The separators keep "ab" with "c" apart from "a" with "bc", and bytes 1 and
  // 2 keep a group name apart from an equal DN.
  std::string key = userCn + '\0' + std::to_string(check.objectFilter) + '\0' + check.userBaseDn + '\0' +
                    check.groupBaseDn + '\0' + check.userCustomFilter + '\0' + (check.nested ? "1" : "0");
  for (const auto& g : check.groups) key += '\1' + g;
  for (const auto& g : check.groupDns) key += '\2' + g;
  const int64_t now = platform::CurrentClock().MonotonicMs();
  if (auto it = checkCache_.find(key); it != checkCache_.end() && it->second.first > now) return it->second.second;
  TStringArray allowed;
  if (!userCn.empty() && NeedConnection()) {
    const std::string v = EscapeFilterValue(userCn);
    std::string objectFilter;
    if (check.objectFilter == 2) objectFilter = "(sAMAccountType=805306368)";
    const std::string filter = "(&" + objectFilter + "(|(sAMAccountName=" + v + ")(userPrincipalName=" + v + "))" +
                               check.userCustomFilter + ")";
    std::vector<PLdapResult> users;
    if (SearchAll(DefaultDn(check.userBaseDn), 2, filter, {"primaryGroupID"}, users) && users.size() == 1) {
      const std::string dn = users[0]->objectName;
      for (const auto& g : check.groups)
        if (IsMemberOfGroup(dn, g, "", "", check.nested, check.groupBaseDn)) allowed.push_back(g);
      for (const auto& g : check.groupDns)
        if (IsMemberOfGroup(dn, "", g, "", check.nested, check.groupBaseDn)) allowed.push_back(g);
    }
  }
  // Empty lists are kept too, whatever the reason, so a new membership or a restored connection
  // shows only after cacheTimeoutMs. The time of the searches counts, as now was read before them.
  checkCache_[key] = {now + cacheTimeoutMs, allowed};
  return allowed;
}


TStringArray TLdapClient::GetObjects(bool groups, uint32_t required, uint32_t excluded, const std::string& match,
                                     const std::string& customFilter, const std::string& baseDn,
                                     const std::string& attribute) {
  const std::string flag = groups ? "groupType" : "userAccountControl";
  std::string filter = groups ? "(&(objectClass=group)" : "(&(sAMAccountType=805306368)";
  // Rule 803 wants all given bits, while 804 is met by any of them: required 6 needs both 2 and 4,
  // excluded 6 drops entries that have either.
  if (required) filter += "(" + flag + ":1.2.840.113556.1.4.803:=" + std::to_string(required) + ")";
  if (excluded) filter += "(!(" + flag + ":1.2.840.113556.1.4.804:=" + std::to_string(excluded) + "))";
  if (!match.empty()) filter += "(sAMAccountName=" + EscapeFilterValueKeepWildcard(match) + ")";
  filter += customFilter + ")";
  std::vector<PLdapResult> out;
  TStringArray names;
  if (!SearchAll(DefaultDn(baseDn), 2, filter, {attribute}, out)) return names;
  // Entries without the attribute are left out, so the list can be shorter than the matches.
  for (const auto& r : out)
    if (const TLdapAttribute* a = r->Find(attribute); a && !a->values.empty()) names.push_back(a->values[0]);
  return names;
}

std::string TLdapClient::GetGroupDn(const std::string& an, const std::string& baseDn,
                                    const std::string& customFilter) {
  if (an.empty()) return "";
  std::vector<PLdapResult> out;
  const std::string filter = "(&(objectClass=group)(sAMAccountName=" + EscapeFilterValue(an) + ")" + customFilter + ")";
  // An empty text stands for no group, several groups and a failed search alike.
  if (!SearchAll(DefaultDn(baseDn), 2, filter, {"cn"}, out) || out.size() != 1) return "";
  return out[0]->objectName;
}

TStringArray TLdapClient::MemberOfGroups(const std::string& userDn, const std::string& customFilter,
                                         const TStringArray& groupAn, const TStringArray& groupDn, bool nested,
                                         const std::string& baseDn) {
  TStringArray found;
  if (userDn.empty()) return found;
  const std::string member = std::string(nested ? "(member:1.2.840.113556.1.4.1941:=" : "(member=") +
                             EscapeFilterValue(userDn) + ")";
  // Keeps each name once, in order of first sight, as a group can be given both by name and by DN.
  auto take = [&](const std::vector<PLdapResult>& out) {
    for (const auto& r : out)
      if (const TLdapAttribute* a = r->Find("sAMAccountName"); a && !a->values.empty()) {
        bool seen = false;
        for (const auto& f : found) seen = seen || f == a->values[0];
        if (!seen) found.push_back(a->values[0]);
      }
  };
  // All account names go into one search as an OR, which would have no terms if the list were
  // empty.
  if (!groupAn.empty()) {
    std::string names;
    for (const auto& an : groupAn) names += "(sAMAccountName=" + EscapeFilterValue(an) + ")";
    std::vector<PLdapResult> out;
    if (SearchAll(DefaultDn(baseDn), 2, "(&(objectClass=group)(|" + names + ")" + member + customFilter + ")",
                  {"sAMAccountName"}, out))
      take(out);
  }
  // Each DN is the base of its own search. One that fails adds nothing and the others still count;
  // the result holds the group's sAMAccountName, not the DN given.
  for (const auto& dn : groupDn) {
    std::vector<PLdapResult> out;
    if (SearchAll(dn, 0, "(&(objectClass=group)" + member + customFilter + ")", {"sAMAccountName"}, out)) take(out);
  }
  return found;
}

}  // namespace zarn::ldap
