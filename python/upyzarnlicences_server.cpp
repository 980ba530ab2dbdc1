// zarnlicences: the management server (log-on, requests, log-off) and the local
// agent service, for scripts. The server functions share one session of the
// module, so cookies, tokens and passwords survive between calls; each call makes
// a fresh connection from the configuration file it is given.
#include <memory>
#include <string>
#include <vector>

#include "connections/local_service.h"
#include "connections/mgmt_server_api.h"
#include "connections/server_session.h"
#include "connections/uzarnserverconnection.h"
#include "core/format_str.h"
#include "core/json_utils.h"
#include "core/names_dates.h"
#include "platform/file_system.h"
#include "python/uPyConverter.h"
#include "python/uPythonClass.h"
#include "python/zarnlicences_internal.h"

namespace zarn::zl {

namespace {

// Made on first use with the GIL held, so two threads never make two.
IZarnSessionPtr ModuleSession() {
  // A heap pointer that is not deleted, so the session is not destroyed with the static objects at
  // exit. If Create throws, the pointer stays empty and the next call tries again.
  static auto* session = new IZarnSessionPtr;
  if (!*session) *session = TZarnServerSession::Create();
  return *session;
}

// Gives a new connection bound to the shared session. What a caller stores in that session, such
// as passwords or cookies, is there for the connections of later calls, even though the connection
// itself ends with the call.
std::shared_ptr<TZarnServer> Connect(const std::string& configFile) {
  auto server = TZarnServer::Create(nullptr, "pyzarnlicences", -1);
  server->SetSession(ModuleSession());
  server->LoadFromIniFile(configFile, "global");
  return server;
}

PPyObject Doc(const Json& doc) {
  PPyObject o = DocVariantToPyObject(doc, true);
  if (!o) throw EPyErrorPending();
  return o;
}

// A string comes out without its JSON quotes, null as empty text, and other values in JSON form: 3
// gives "3" and true gives "true". Absent and null fields thus look the same to the callers.
std::string Text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// A member of auth_context: a dict's item or an object's attribute; null when absent.
Json ContextValue(IPythonClass& ctx, const std::string& name) {
  // The presence test comes first so that a missing member gives null instead of a Python error.
  const bool has = ctx.IsDict() ? ctx.HasKey(name) : ctx.HasAttribute(name);
  return has ? ctx.GetAttributeAsVariant(name) : Json();
}

// The Set-Cookie lines of the cookies zarnserver_login answered; a Secure or
// HttpOnly cookie keeps its flag, so a replayed session cookie never goes to a
// plain http:// server.
std::string CookieLines(const Json& cookies) {
  // Turns the dict made by CookiesDoc back into header lines, separated by CRLF with none after
  // the last. Entries that are not dicts are skipped, and a missing text field gives an empty
  // attribute.
  std::string lines;
  for (const auto& [name, c] : cookies.items()) {
    if (!c.is_object()) continue;
    std::string line = FormatStr("Set-Cookie: %=%; Expires=%; Domain=%; Path=%", name, Text(c.value("Value", Json())),
                                 Text(c.value("Expires", Json())), Text(c.value("Domain", Json())),
                                 Text(c.value("Path", Json())));
    if (c.value("Secure", false) == true) line += "; Secure";
    if (c.value("HttpOnly", false) == true) line += "; HttpOnly";
    lines += (lines.empty() ? "" : "\r\n") + line;
  }
  return lines;
}

// Writes the session's cookies in the form that CookieLines reads back, so the field names in the
// two must match. The dict is keyed by cookie name, so a later cookie of the same name replaces an
// earlier one.
Json CookiesDoc(IZarnSession& session) {
  Json doc = Json::object();
  for (const TZarnCookie& c : session.CookieManager().Cookies()) {
    Json item = Json::object();
    item["Value"] = c.Value;
    item["Expires"] = c.Expires;
    item["Domain"] = c.Domain;
    item["Path"] = c.Path;
    item["Secure"] = c.Secure;
    item["HttpOnly"] = c.HttpOnly;
    doc[c.Name] = item;
  }
  return doc;
}

}  // namespace

PPyObject ZarnserverLogin(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"config_filename", "user",     "password", "cert",        "login_token",
                                   "get_token",       "get_acls", "otp_code", "login_method", nullptr};
  const char* config = nullptr;
  const char* user = nullptr;
  const char* password = nullptr;
  PPyObject cert = nullptr;
  const char* loginToken = nullptr;
  // These are int because the "p" and "i" formats write through int pointers.
  int getToken = 0, getAcls = 0, method = 0;
  const char* otp = nullptr;
  PyParseArgs(args, kwargs,
              "ss|zOzppzi:zarnserver_login(config_filename: str, user: str, password: str=None, cert: tuple=None, "
              "login_token: str=None, get_token: bool=False, get_acls: bool=False, otp_code: str=None, "
              "login_method: int=0) -> dict",
              kw, &config, &user, &password, &cert, &loginToken, &getToken, &getAcls, &otp, &method);
  // The items are certificate path, key path and key password, in that order. Fewer may be given,
  // and the size tests below guard each access.
  const TStringArray certItems = cert && cert != Py().Py_None ? StringArrayFromPy(cert) : TStringArray{};
  if (method < zlmAuto || method > zlmX509) throw Exception(FormatStr("Invalid login method %", method));
  auto server = Connect(config);
  IZarnSessionPtr session = server->GetSession();
  // Must precede the log-on. The server may answer with another user name, which then becomes the
  // session user.
  server->SetSessionUser(user);
  std::string keyPassword;
  if (!certItems.empty() && !certItems[0].empty()) server->SetClientCertificatePath(certItems[0]);
  if (certItems.size() > 1 && !certItems[1].empty()) server->SetClientPrivateKeyPath(certItems[1]);
  if (certItems.size() > 2) {
    keyPassword = certItems[2];
    // The key password is stored under the certificate's path. The same path is used to look it up
    // again below and is the one ZarnserverRequest stores under, so the two functions have to keep
    // to that naming.
    if (!keyPassword.empty() && !server->GetClientCertificatePath().empty())
      session->SetPassword(server->GetClientCertificatePath(), keyPassword);
  }
  if (loginToken && *loginToken) session->SetPassword(server->GetTokenName(user), loginToken);
  std::string error;
  bool ok = false;
  {
    // Lets other Python threads run while the server is awaited. No Python object may be touched
    // inside the block; the strings used here are C++ values or text owned by the call's
    // arguments.
    TPyAllowThreads released;
    ok = server->Login(static_cast<TZarnLoginMethod>(method), error, getToken != 0, password ? password : "",
                       otp ? otp : "");
  }
  // Thrown after the block has ended, when the lock is held again.
  if (!ok) throw Exception("Login failed: " + error);
  Json d = Json::object();
  d["user"] = user;
  d["client_certificate"] = server->GetClientCertificatePath();
  d["client_private_key"] = server->GetClientPrivateKeyPath();
  std::string stored;
  // A password given in this call is returned as it is. Otherwise one that the shared session
  // already holds for this certificate path is used, and with neither the key is left out.
  if (!keyPassword.empty()) d["client_private_key_password"] = keyPassword;
  else if (session->GetPassword(server->GetClientCertificatePath(), stored)) d["client_private_key_password"] = stored;
  if (getAcls) {
    // This is another request to the server, so the lock is released again. d is a C++ document
    // and may be filled without it.
    TPyAllowThreads released;
    d["user_acls"] = server->GetUserAcls(false);
  }
  // The token stands under the user the server answered (the session user now).
  const std::string token = getToken ? server->GetToken() : "";
  if (!token.empty()) d["token"] = token;
  else d["session_cookies"] = CookiesDoc(*session);
  return Doc(d);
}

PPyObject ZarnserverLogout(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"config_filename", nullptr};
  const char* config = nullptr;
  PyParseArgs(args, kwargs, "s:zarnserver_logout(config_filename: str) -> bool", kw, &config);
  auto server = Connect(config);
  // A fresh connection knows no log-on method, so the connection's own Logout would
  // never tell the server: send it here.
  if (!server->GetZarnServerURL().empty() && !server->GetSessionUser().empty()) {
    // The server may be out of reach or may already have ended the session. Such an error is
    // dropped so that the local log-on state below is still cleared, and the result is True in
    // that case too.
    try {
      server->JsonGet(mgmtapi::kLogout);
    } catch (const std::exception&) {
    }
  }
  server->ClearLoginState();
  return Bool(true);
}

// Sends one request with credentials from auth_context, the separate arguments or the shared
// session. They are applied in a fixed order in which later ones replace earlier ones, so moving a
// block changes which wins. The HTTP status is returned as data for the script to check.
PPyObject ZarnserverRequest(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"config_filename", "action",   "method",       "data",
                                   "auth_context",    "user",     "password",     "try_kerberos",
                                   "additional_headers", "use_ssl_auth", "token", nullptr};
  const char* config = nullptr;
  const char* action = nullptr;
  const char* methodArg = nullptr;
  TPyBuffer data;
  PPyObject context = nullptr;
  const char* user = nullptr;
  const char* password = nullptr;
  int tryKerberos = 0, useSslAuth = 1;
  const char* headers = nullptr;
  const char* tokenArg = nullptr;
  PyParseArgs(args, kwargs,
              "ss|zz*Ozzpzpz:zarnserver_request(config_filename: str, action: str, method: str='GET', data: "
              "bytes=None, auth_context: dict=None, user: str=None, password: str=None, try_kerberos: bool=False, "
              "additional_headers: str=None, use_ssl_auth: bool=True, token: str=None) -> dict",
              kw, &config, &action, &methodArg, &data, &context, &user, &password, &tryKerberos, &headers,
              &useSslAuth, &tokenArg);
  // Every Python value is read before the lock is released.
  Json ctx;
  // Without a context ctx stays null, and the is_object tests below skip its steps. With one, all
  // six names are set, to null where absent, so later lookups need no presence test.
  if (context && context != Py().Py_None) {
    PPythonClass c = WrapBorrowed(context);
    for (const char* name : {"user", "client_certificate", "client_private_key", "client_private_key_password",
                             "token", "session_cookies"})
      ctx[name] = ContextValue(*c, name);
  }
  auto server = Connect(config);
  IZarnSessionPtr session = server->GetSession();
  server->SetSessionUser(user ? user : "");
  // Clears any certificate paths the new connection has after Connect. With use_ssl_auth set, a
  // client certificate can then come from auth_context alone.
  if (useSslAuth) {
    server->SetClientCertificatePath("");
    server->SetClientPrivateKeyPath("");
  }
  if (ctx.is_object()) {
    server->SetSessionUser(Text(ctx["user"]));
    const std::string crt = Text(ctx["client_certificate"]), key = Text(ctx["client_private_key"]);
    // The pair is taken when both paths are given and both files exist. Otherwise the request goes
    // on without a client certificate and relies on the token, cookies or password.
    if (useSslAuth && !crt.empty() && !key.empty() && platform::IsRegularFile(crt) && platform::IsRegularFile(key)) {
      server->SetClientCertificatePath(crt);
      server->SetClientPrivateKeyPath(key);
      if (!ctx["client_private_key_password"].is_null())
        session->SetPassword(crt, Text(ctx["client_private_key_password"]));
    }
    if (const std::string t = Text(ctx["token"]); !t.empty())
      session->SetPassword(server->GetTokenName(server->GetSessionUser()), t);
  }
  // Runs after the context's token has been stored and uses the same name, so an explicit token
  // replaces it.
  if (tokenArg && *tokenArg) session->SetPassword(server->GetTokenName(server->GetSessionUser()), tokenArg);
  // Rebuilt as header lines so that the cookie manager reads them as if the server had just sent
  // them, tied to this server's URL.
  if (ctx.is_object() && ctx["session_cookies"].is_object() && !ctx["session_cookies"].empty())
    session->CookieManager().SetCookiesFromHeaders(server->GetZarnServerURL(), CookieLines(ctx["session_cookies"]));
  // Every byte of data: a body is not cut at a zero byte.
  std::string method = methodArg ? methodArg : "";
  std::string body;
  // Data without a method means POST, and no data means GET. A method the caller named is kept in
  // both cases.
  if (data.Given()) {
    body = data.Str();
    if (method.empty()) method = "POST";
  }
  if (method.empty()) method = "GET";
  // Set again because the context may have replaced the user named at the start; the user argument
  // has the last word. The password is stored under user@server, which keeps the passwords of one
  // user on two servers apart.
  if (user && *user) {
    server->SetSessionUser(user);
    if (password && *password)
      session->SetPassword(server->GetSessionUser() + "@" + UrlServer(server->GetZarnServerURL()), password);
  }
  THttpResponse response;
  {
    // The request runs without the lock. action and headers still point into Python strings, which
    // stay valid because the caller's arguments hold them until this function returns.
    TPyAllowThreads released;
    server->HttpRequest(action, {}, method, "application/json", tryKerberos != 0, false, "application/json", body,
                        headers ? headers : "", response);
  }
  Json d = Json::object();
  d["content"] = response.Content;
  d["http_status"] = response.StatusCode;
  d["headers"] = response.Headers;
  d["size"] = HttpResponseSize(response);
  return Doc(d);
}

PPyObject ZarnLocalLogin(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"user", "password", "timeoutms", nullptr};
  const char* user = nullptr;
  const char* password = nullptr;
  int timeout = -1;  // the log-on takes the service client's time-out
  PyParseArgs(args, kwargs, "s|zi:zarn_local_login(user: str, password: str=None, timeoutms: int=-1) -> dict", kw,
              &user, &password, &timeout);
  // Copies are made while the lock is held. The null test is needed because building a std::string
  // from a null pointer is undefined.
  const std::string u = user, p = password ? password : "";
  std::vector<std::string> groups;
  std::string token;
  {
    TPyAllowThreads released;
    token = GetLocalServiceTokenWithLogin(u, p, &groups);
  }
  Json d = Json::object();
  // The token can be passed as authtoken to ZarnLocalJsonGet, which saves a log-on for each
  // request.
  d["token"] = token;
  d["groups"] = Json::array();
  for (const auto& g : groups) d["groups"].push_back(g);
  return Doc(d);
}

PPyObject ZarnLocalJsonGet(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"action", "authtoken", "user", "password", "timeoutms", "data", nullptr};
  const char* action = nullptr;
  const char* authToken = nullptr;
  const char* user = nullptr;
  const char* password = nullptr;
  int timeout = -1;
  const char* data = nullptr;
  PyParseArgs(args, kwargs,
              "s|zzziz:zarn_local_json_get(action: str, authtoken: str=None, user: str=None, password: str=None, "
              "timeoutms: int=-1, data: str=None) -> dict",
              kw, &action, &authToken, &user, &password, &timeout, &data);
  const std::string path = action, u = user ? user : "", p = password ? password : "", body = data ? data : "";
  std::string token = authToken ? authToken : "";
  THttpResponse response;
  {
    TPyAllowThreads released;
    // A given token is used as it is. Without one, a named user is logged on for this request, and
    // with no user either the service token is fetched. timeoutms applies to the request that
    // follows, not to this step.
    if (token.empty()) token = !u.empty() ? GetLocalServiceTokenWithLogin(u, p) : GetLocalServiceToken();
    response = ZARNLocalGet(path, token, u, p, timeout, {}, nullptr, body);
  }
  // Only a JSON object or array of exactly "application/json" becomes a document.
  if (response.ContentType == "application/json")
    if (auto doc = TryParseJson(response.Content); doc && (doc->is_object() || doc->is_array())) return Doc(*doc);
  return Str(response.Content);
}

}  // namespace zarn::zl
