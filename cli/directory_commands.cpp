// Words that stand on their own beside a server: the directory search (lds),
// a whole OpenID Connect log-on (openid-auth), the update installation
// (install-msu) and the local key/value cache started before the action.
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/credentials.h"
#include "cli/ldap_directory.h"
#include "cli/zarnget.h"
#include "connections/uopenidconnect.h"
#include "core/host_utils.h"
#include "core/jyninifiles.h"
#include "core/jynstrings.h"
#include "core/utf8.h"
#include "core/uzarnmustache.h"
#include "core/zarncommon.h"
#include "core/zarnutils.h"
#include "crypto/ca_bundles.h"
#include "crypto/openssl_util.h"
#include "platform/c_runtime.h"

namespace zarn {

namespace {

// Asks doc.end() when the document is no object, so a null or array answer gives "" just as a
// missing or non-string member does. Callers can test for "" alone.
std::string TextMember(const Json& doc, const char* key) {
  auto it = doc.is_object() ? doc.find(key) : doc.end();
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The provider's own reason for a refused exchange: "error error_description".
std::string TokenError(const Json& answer) {
  // Either part may be missing. "invalid_grant" with "Code expired" gives "invalid_grant Code
  // expired", one part alone is returned as it is, and with neither the text says that the answer
  // held no access_token.
  std::string error = TextMember(answer, "error");
  std::string description = TextMember(answer, "error_description");
  if (error.empty()) return description.empty() ? "no access_token in the answer" : description;
  return description.empty() ? error : error + " " + description;
}

// The ini file's [openid] section; false for a missing file or section, or a
// callback_timeout that is no integer.
bool LoadOpenIdSettings(TOpenIdConnectClient& client, const std::string& iniFile) {
  if (!client.LoadFromFile(iniFile, "openid")) return false;
  try {
    TJynInifiles ini(iniFile);
    // Finds the key in whatever case the file spells it, reads it under that spelling and sets it
    // under the lower-case name. A value that SetSetting refuses fails the whole load.
    for (const std::string& key : ini.ReadSection("openid"))
      if (LowerCase(key) == "callback_timeout" &&
          !client.SetSetting("callback_timeout", Json(ini.ReadString("openid", key, ""))))
        return false;
  } catch (const EZarnException&) {
    return false;
  }
  return true;
}

// ---- lds

constexpr int kLdapTimeoutMs = 5000;

// One server in the forms of a target: a bare host, host:port, ldap:// or
// ldaps://; "" for anything else.
std::string LdapUri(const std::string& target) {
  // Tests characters only, not structure. Since '/', '?' and '@' are not among them, a path, query
  // or user part makes the target unusable.
  auto hostPortOk = [](const std::string& hp) {
    if (hp.empty()) return false;
    for (char c : hp)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':' ||
            c == '[' || c == ']'))
        return false;
    return true;
  };
  for (const char* scheme : {"ldap://", "ldaps://"}) {
    std::string s = scheme;
    if (target.rfind(s, 0) != 0) continue;
    std::string rest = target.substr(s.size());
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    return hostPortOk(rest) ? target : "";
  }
  if (target.find("://") != std::string::npos || !hostPortOk(target)) return "";
  const bool hasPort = target.find(':') != std::string::npos && target.front() != '[';
  return "ldap://" + target + (hasPort || target.back() == ']' ? "" : ":389");
}

// The user's own filter, or the search text in eight attributes. An identifier
// stays; any other text has every byte escaped, so it can never close the filter.
std::string LdapFilter(const std::string& text) {
  // Text that starts with a parenthesis goes to the server as typed, so wildcards work only in
  // this form. In plain search text a "*" is escaped and matches a literal star.
  if (!text.empty() && text[0] == '(') return text;
  bool identifier = !text.empty() && !std::isdigit(static_cast<unsigned char>(text[0]));
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) identifier = false;
  std::string value;
  if (identifier) {
    value = text;
  } else {
    // LDAP filters read a backslash and two hex digits as one byte, so "a b" becomes "\61\20\62".
    // Working on bytes also covers UTF-8 letters: each of their bytes gets its own escape.
    static const char* hex = "0123456789abcdef";
    for (unsigned char c : text) {
      value += '\\';
      value += hex[c >> 4];
      value += hex[c & 15];
    }
  }
  std::string filter = "(|";
  for (const char* attr : {"CN", "mail", "name", "sn", "givenName", "uid", "displayName", "sAMAccountName"})
    filter += std::string("(") + attr + "=" + value + ")";
  return filter + ")";
}

// A value written as it stands in LDIF, or else in Base64 ("::").
bool LdifSafe(const std::string& v) {
  if (v.empty()) return true;
  auto graph = [](unsigned char c) { return c > 0x20 && c < 0x7f; };
  // LDIF gives a leading space, ':' or '<' a meaning of its own, and a trailing space is easily
  // lost, so such values need Base64. Spaces inside a value are fine: "John Doe" stays readable,
  // "John " does not.
  if (!graph(v.front()) || v.front() == ':' || v.front() == '<' || !graph(v.back())) return false;
  for (unsigned char c : v)
    if (c < 0x20 || c >= 0x7f) return false;
  return true;
}

// The second colon tells an LDIF reader to decode the value, so it must appear exactly when the
// value was encoded.
void AddLdifLine(std::string& out, const std::string& name, const std::string& value) {
  if (LdifSafe(value))
    out += name + ": " + value + "\n";
  else
    out += name + ":: " + ossl::Base64Encode(value) + "\n";
}

// An attribute with several values gets one line for each value, and a blank line closes each
// entry. No entries give "", which DoLds tests before it prints.
std::string EntriesToLdif(const std::vector<TLdapEntry>& entries) {
  std::string out;
  for (const TLdapEntry& e : entries) {
    AddLdifLine(out, "dn", e.dn);
    for (const auto& [name, values] : e.attributes)
      for (const std::string& v : values) AddLdifLine(out, name, v);
    out += "\n";
  }
  return out;
}

// Values in their readable form; what is still no UTF-8 text goes as Base64.
Json EntriesToJson(const std::vector<TLdapEntry>& entries, ILdapDirectory& directory) {
  Json objects = Json::array();
  for (const TLdapEntry& e : entries) {
    Json o = Json::object();
    // JSON strings must be UTF-8. Unlike LDIF, the JSON form carries no mark that tells a Base64
    // value from plain text.
    o["dn"] = IsValidUtf8(e.dn) ? e.dn : ossl::Base64Encode(e.dn);
    for (const auto& [name, values] : e.attributes) {
      Json list = Json::array();
      for (const std::string& raw : values) {
        const std::string v = directory.ReadableValue(name, raw);
        list.push_back(IsValidUtf8(v) ? v : ossl::Base64Encode(v));
      }
      o[name] = list;
    }
    objects.push_back(o);
  }
  return objects;
}

// Looks in the first entry only, which suits the root DSE, a single entry. Names are compared
// without case because LDAP attribute names ignore it. A missing or valueless attribute gives "".
std::string FirstValue(const std::vector<TLdapEntry>& entries, const char* name) {
  if (entries.empty()) return "";
  for (const auto& [attr, values] : entries[0].attributes)
    if (LowerCase(attr) == LowerCase(name) && !values.empty()) return values[0];
  return "";
}

// Flushes at once because a prompt has no newline and could otherwise stay in the buffer while the
// program waits for input.
void ConsoleWrite(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The volatile pointer keeps the zeroing from being dropped as a dead store before clear(), which
// by itself need not overwrite the characters.
void Wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

constexpr int kCldapDelayMs = 500;

}  // namespace

void PZarnGet::DoLds() {
  if (Args.empty()) {
    Print(
        "Missing search text argument.\r\n"
        "Usage: zarn-get lds \"<text to search or LDAP filter>\" [attribute1,attribute2,..] [--json|--txt|--html]\r\n"
        "  --use-password \r\n"
        "  --disable-channel-binding\r\n"
        "  --dc=ldaps://dc1.example.lan\r\n"
        "  --domain=example.lan\r\n"
        "  --spn=ldap/dc1.example.lan");
    SetExitCode(ecBadCommandLine);
    return;
  }
  std::vector<std::string> attrs;
  if (Args.size() >= 2)
    for (const std::string& a : StrSplit(Args[1], ","))
      if (!a.empty()) attrs.push_back(a);
  const std::string searchText = Args[0];

  // Declared outside the lambda below because it fills them step by step and the closing summary
  // prints whatever was reached, even after a failure.
  std::string target, kerberosDn, kerberosSpn, userName, rootDn, defaultDn;
  GetFirstOptionValue({"dc", "ldap-uri"}, "", target);
  target = LowerCase(target);
  GetFirstOptionValue({"domain"}, "", kerberosDn);
  kerberosDn = LowerCase(kerberosDn);
  GetFirstOptionValue({"spn"}, "", kerberosSpn);
  const bool disableChannelBinding = HasOption("disable-channel-binding");
  // A reference into the result document, so each field set below is already part of the report if
  // a later step returns early.
  Json& result = Result["result"];
  if (!result.is_object()) result = Json::object();
  TZarnGetHooks& hooks = ZarnGetHooks();
  if (!hooks.LdapDirectory) RaiseNotImplemented();
  ILdapDirectory& directory = hooks.LdapDirectory();
  std::string server = target;

  // The steps run in a lambda so that a failed one can return early and still reach the summary
  // lines after it.
  [&] {
    // No server named: a domain controller of the domain, else of the host's.
    if (server.empty())
      server = LdapUri(LowerCase(directory.FindController(kerberosDn.empty() ? GetDnsDomain() : kerberosDn,
                                                          kCldapDelayMs)));
    const std::string uri = LdapUri(server);
    std::unique_ptr<ILdapConnection> ldap = directory.NewConnection();
    std::string error;
    if (uri.empty() || !ldap->Connect(uri, GetSystemCABundlePath(), kLdapTimeoutMs, error)) {
      Print("ERROR: Unable to connect");
      return;
    }

    std::string password;
    if (HasOption("use-password")) {
      GetFirstOptionValue({"username", "user", "u"}, GetLocalUserName(), userName);
      ConsoleWrite(FormatStr("LDAP User (%): ", userName));
      if (userName.empty()) userName = ReadConsoleLine("");
      if (!userName.empty() && !kerberosDn.empty() && userName.find('@') == std::string::npos &&
          userName.find('\\') == std::string::npos)
        userName += "@" + kerberosDn;
      GetFirstOptionValue({"password"}, "", password);
      if (password.empty())
        password = ReadPasswordFromConsole('*', "LDAP Password: ");
      else
        ConsoleWrite("LDAP Password: ");
      // Ends the prompt line; without prompts a document stays the first line.
      ConsoleWrite("\n");
    }

    std::string boundUser, authMethod, bindError;
    // Kerberos is tried first even with --use-password; the name and password serve only when that
    // bind fails. Without them the fallback is an anonymous bind.
    if (ldap->GssapiBind(!disableChannelBinding, boundUser, bindError)) {
      authMethod = "Kerberos";
    } else {
      const bool anonymous = userName.empty() && password.empty();
      // A password never crosses the network in clear: StartTLS first on ldap://.
      if (!anonymous && !ldap->IsTls() && !ldap->StartTls(error)) {
        bindError = "password bind refused without TLS";
      } else if (ldap->SimpleBind(userName, password, bindError)) {
        authMethod = anonymous ? "None" : "Plain";
        boundUser = userName;
      }
    }
    // Wiped straight after the bind attempts, before the failure return, since no later step needs
    // it.
    Wipe(password);
    // authMethod marks success, as it is set only after a bind succeeded. boundUser cannot serve
    // for this because it is empty after an anonymous bind.
    if (authMethod.empty()) {
      PrintColorFmt("ERROR: Auth on ldap failed: %", {bindError}, ccLightRed);
      return;
    }

    std::vector<TLdapEntry> rootDse;
    // Reads the root DSE: an empty base with base scope. The attributes are asked for by name
    // because servers need not return them otherwise. Servers without the two Active Directory
    // attributes fall back to the first namingContexts value. A failed read is not fatal; both
    // names then stay empty.
    if (ldap->Search("", true, "(objectClass=*)", {"rootDomainNamingContext", "defaultNamingContext", "namingContexts"},
                     rootDse, error)) {
      std::string first = FirstValue(rootDse, "namingContexts");
      rootDn = FirstValue(rootDse, "rootDomainNamingContext");
      if (rootDn.empty()) rootDn = first;
      defaultDn = FirstValue(rootDse, "defaultNamingContext");
      if (defaultDn.empty()) defaultDn = first;
    }
    PrintColorFmt("# Bind successful. User: % Domain DN: % AuthMethod: %", {boundUser, rootDn, authMethod},
                  ccLightGreen);
    result["ldap_server"] = uri;
    result["root_dn"] = rootDn;
    result["default_dn"] = defaultDn;

    const std::string filter = LdapFilter(searchText);
    result["ldap_filter"] = filter;
    std::vector<TLdapEntry> entries;
    // Searches the whole subtree under the default naming context. An empty attrs list asks for
    // all user attributes.
    if (!ldap->Search(defaultDn, false, filter, attrs, entries, error)) {
      result["objects"] = Json::array();
      PrintColorFmt("No result: %", {error}, ccLightCyan);
      return;
    }
    const std::string ldif = EntriesToLdif(entries);
    // For ldif output the text goes only into the result document. Other formats store the objects
    // and also print the LDIF, less its last newline; an empty answer prints no LDIF.
    if (OutputFormat != "ldif") {
      result["objects"] = EntriesToJson(entries, directory);
      if (!ldif.empty()) Print(ldif.substr(0, ldif.size() - 1));
    } else {
      result["ldif"] = ldif;
    }
    PrintColorFmt("# % records found", {entries.size()}, ccLightGreen);
  }();

  PrintFmt("# LDAPServer (--dc=): %", {server});
  PrintFmt("# RootDN: %", {rootDn});
  PrintFmt("# DefaultDN: %", {defaultDn});
  PrintFmt("# Kerberos Domain (--domain=): %", {kerberosDn});
  PrintFmt("# Kerberos SPN (--spn=): %", {kerberosSpn});
  PrintFmt("# Disable channel binding (--disable-channel-binding): %", {disableChannelBinding});
  PrintFmt("# Username: %", {userName});
}

// Runs the log-on in order: settings, access code, token, then the calls that need the token. Each
// of the first three ends the command on failure, and Result keeps what was gathered so far.
void PZarnGet::DoOpenIdAuth() {
  TOpenIdConnectClient client;
  std::string page = LoadTemplate("oidc_useragent_message.html", "");
  if (!page.empty()) {
    // Changes one field in a copy of the settings and puts the whole back, so the other fields
    // keep their values.
    TOpenIdConnectSettings settings = client.Settings();
    settings.useragent_message = RenderMustacheJson(page, "{}", true);
    client.SetSettings(settings);
  }
  if (!LoadOpenIdSettings(client, ZarnIniFilename())) {
    Print("Bad configuration");
    return;
  }

  // The same verifier must go into both calls below: the provider compares the one sent with the
  // exchange to the challenge from the log-on request, so a fresh one would be refused.
  std::string verifier = TOpenIdConnectClient::NewCodeVerifier();
  std::string code;
  bool gotCode = false;
  try {
    gotCode = client.GetAccessCode(code, verifier);
  } catch (const std::exception&) {
    gotCode = false;
  }
  if (!gotCode || code.empty()) {
    Print("ERROR: unable to get access_code");
    return;
  }
  Result["code"] = code;
  PrintFmt("Code: %", {code});
  Print("Exchanging code for a token...");
  Json token;
  try {
    token = client.ExchangeCodeForToken(code, verifier);
  } catch (const std::exception& e) {
    PrintFmt("ERROR: unable to get token: %", {e.what()});
    return;
  }
  // An exchange can return without an exception and still hold no token, for example an OAuth
  // error object, so the member itself is tested.
  const std::string accessToken = TextMember(token, "access_token");
  if (accessToken.empty()) {
    PrintFmt("ERROR: unable to get token: %", {TokenError(token)});
    return;
  }
  Result["token"] = token;

  Json payload;
  // An access token need not be a JWT. If it does not parse, the whole token answer is printed and
  // token_payload is left out.
  if (JwtUnsafeParse(accessToken, payload) == jwtValid) {
    Result["token_payload"] = payload;
    PrintFmt("Token: %", {payload.dump()});
  } else {
    PrintFmt("Token: %", {token.dump()});
  }
  const std::string idToken = TextMember(token, "id_token");
  if (!idToken.empty() && JwtUnsafeParse(idToken, payload) == jwtValid) {
    Result["id_token_payload"] = payload;
    PrintFmt("ID Token: %", {payload.dump()});
  }

  Json userInfo = client.UserInfo(accessToken);
  Result["user_info"] = userInfo;
  PrintFmt("User authenticated: %", {TextMember(userInfo, "name")});

  Json validated;
  // Starts as jwtNoToken so that the failure message has a reason to name even if the call leaves
  // rc untouched. An answer without id_token reaches this call with an empty string.
  int rc = jwtNoToken;
  if (client.ValidateToken(idToken, validated, &rc))
    PrintFmt("Valid: %", {validated.dump()});
  else
    PrintFmt("ERROR: unable to validate id_token: %", {JwtResultName(rc)});
  Result["id_token_validate"] = validated;

  // Introspection requires the client to authenticate itself, so it is skipped when no client
  // secret is set.
  if (!client.Settings().client_secret.empty()) {
    Json introspect = client.Introspect(accessToken);
    Result["introspect"] = introspect;
    PrintFmt("Introspect result from token: %", {introspect.dump()});
  }
  if (!client.GetEndSessionEndpoint().empty()) PrintFmt("End session: %", {client.OpenEndSession()});
}

void PZarnGet::DoInstallMsu() {
  TZarnGetHooks& hooks = ZarnGetHooks();
  // An empty std::function-like hook would fail when called, so its absence is reported as not
  // implemented first.
  if (!hooks.InstallMsu) RaiseNotImplemented();
  hooks.InstallMsu(*this);
}

}  // namespace zarn
