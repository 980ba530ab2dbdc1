// The tool's one server connection: made on first use from the settings, logged on
// only when a command needs it; the callbacks every connection and repository of
// the tool gets; the host's client certificate, the signature checker and the
// local service token obtained through the server.
#include <cstdio>
#include <filesystem>

#include "cli/credentials.h"
#include "cli/zarnget.h"
#include "connections/http_url.h"
#include "connections/local_service.h"
#include "connections/mgmt_server_api.h"
#include "connections/server_session.h"
#include "connections/uzarnserverconnection.h"
#include "core/json_utils.h"
#include "core/jynstrings.h"
#include "core/jyninifiles.h"
#include "core/log_family.h"
#include "core/uzarnmustache.h"
#include "core/zarn_settings.h"
#include "core/zarncommon.h"
#include "core/zarnutils.h"
#include "crypto/uzarnsigner.h"
#include "packages/uZarnRepo.h"
#include "packages/uzarndb.h"
#include "platform/process_info.h"

namespace zarn {

namespace fs = std::filesystem;
namespace api = mgmtapi;

namespace {

std::string Env(const char* name) {
  // getenv gives null for an unset variable, which must not reach a std::string; callers see unset
  // and empty as the same.
  const char* v = std::getenv(name);
  return v ? v : "";
}

void WriteLine(const std::string& text) {
  // Goes straight to stdout whatever Quiet says and, unlike Print, leaves no line in OutputLines.
  // The flush makes the text visible before a prompt that may follow.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool Exists(const std::string& path) {
  // With the error_code form a path that cannot be examined counts as absent instead of throwing.
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

bool IsPemText(const std::string& text) {
  // The end marker is searched from the begin marker on, so the order counts. The content between
  // them is not checked.
  size_t begin = text.find("-----BEGIN");
  return begin != std::string::npos && text.find("-----END", begin) != std::string::npos;
}

std::string Text(const Json& doc, const char* name) {
  // A document that is no object, a missing member and a member of another type all give an empty
  // string; callers need no checks of their own for server answers.
  auto it = doc.is_object() ? doc.find(name) : doc.end();
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// ---- The connection ------------------------------------------------------------------

std::shared_ptr<IZarnServer> PZarnGet::GetZarnServer() {
  // One connection serves the whole run: once it exists, changed settings no longer reach it
  // through here.
  if (server_) return server_;
  auto server = TZarnServer::Create(nullptr, "", -1);
  // Kept before the configuration below, which asks for it again.
  server_ = server;
  server->SetSession(GetServerSession());
  const TZarnSettings& s = ZarnSettings();
  // The ini file is the base. The settings below, which already carry the command-line options,
  // replace its values only where they are not empty.
  server->LoadFromIniFile(s.GetIniFilename(), "global");
  // Without one of these options the proxy read from the ini file stays. With
  // use_http_proxy_for_server off, the empty string clears it.
  if (HasOption("http_proxy") || HasOption("use_http_proxy_for_server"))
    server->SetHttpProxy(s.UseProxyForServer ? s.HttpProxy : std::string());
  if (!s.ZarnServer.empty()) server->SetZarnServerURL(s.ZarnServer);
  if (!s.VerifyCert.empty()) server->SetServerCABundle(s.VerifyCert);
  if (!s.ZarnClientCertFilename.empty()) server->SetClientCertificatePath(s.ZarnClientCertFilename);
  if (!s.ZarnClientKeyFilename.empty()) {
    server->SetClientPrivateKeyPath(s.ZarnClientKeyFilename);
  } else if (!s.ZarnClientCertFilename.empty()) {
    // No key configured: the certificate's own name with ".pem" is tried, so "host.crt" leads to
    // "host.pem", and is used only if that file exists.
    std::string key = fs::path(s.ZarnClientCertFilename).replace_extension(".pem").string();
    if (Exists(key)) server->SetClientPrivateKeyPath(key);
  }
  // Comes after the address and certificate paths, because it keeps a certificate that is already
  // set and otherwise compares the host's certificate with the server's name.
  ConfigureServerConnection(*server);
  if (!Quiet) PrintServerInfo();
  return server_;
}

void PZarnGet::PrintServerInfo() {
  // The reference outlives the returned pointer because server_ holds the connection too. Called
  // from GetZarnServer itself, this finds server_ already set.
  IZarnServer& s = *GetZarnServer();
  WriteLine("Server: " + s.GetZarnServerURL());
  WriteLine("Server CABundle: " + s.GetServerCABundle());
  WriteLine("Server client certificate: " + s.GetClientCertificatePath());
  WriteLine("Server client key: " + s.GetClientPrivateKeyPath());
  WriteLine("");
}

void PZarnGet::ReleaseServerObjects() {
  // Nothing may call back into an object that is going away.
  SetPrivateKeyPasswordCallback(nullptr);
  // The callbacks hold a bare this. Another holder of the shared connection could otherwise still
  // call them after the tool is destroyed.
  if (server_) {
    server_->SetOnAuthorize(nullptr);
    server_->SetOnGetPrivateKeyPassword(nullptr);
  }
  if (repo_) {
    repo_->SetOnAuthorize(nullptr);
    repo_->SetOnGetPrivateKeyPassword(nullptr);
  }
  // The repository and the checker go before the connection, and the session that the connection
  // was given goes last.
  repo_.reset();
  signatureChecker_.reset();
  server_.reset();
  serverSession_.reset();
}

// ---- Log-on -------------------------------------------------------------------------

bool PZarnGet::LoginOnServer(const std::string& prompt, bool askForToken, Json* doc) {
  // Collects what the chosen method needs, sends the log-on, repeats it at most once with a typed
  // code and then remembers user and method. A bad address or a refused log-on returns false; a
  // missing certificate throws.
  if (!prompt.empty()) WriteLine(prompt);
  std::shared_ptr<IZarnServer> server = GetZarnServer();
  THttpUrl url;
  if (!ParseHttpUrl(server->GetZarnServerURL(), url) || url.host.empty()) {
    PrintFmt("Invalid Zarnserver URL: %", {server->GetZarnServerURL()});
    return false;
  }
  const bool withOtp = HasOption("with-otp");
  const TZarnLoginMethod method = GetLoginMethod();
  std::string user, password, otp, certificatePath;
  // Declared after the strings it refers to, so it wipes both before they are destroyed, on each
  // return and on an exception.
  struct Wipe {
    std::string &a, &b;
    ~Wipe() {
      WipeString(a);
      WipeString(b);
    }
  } wipe{password, otp};
  switch (method) {
    // These three gather the same user and password; the difference lies in the method handed to
    // Login.
    case zlmAuto:
    case zlmPassword:
    case zlmKerberos:
      user = GetServerUser();
      server->SetSessionUser(user);
      password = GetServerPassword(user);
      break;
    case zlmSessionKerberos:
      user = GetUserAtDomain();
      server->SetSessionUser(user);
      break;
    case zlmX509: {
      // The connection's own certificate wins over the personal one, and the session user is the
      // subject's common name.
      certificatePath = server->GetClientCertificatePath();
      if (certificatePath.empty()) certificatePath = ZarnSettings().ZarnPersonalCertificatePath;
      if (certificatePath.empty())
        throw EZarnException("Neither client_certificate nor personal_certificate_path are defined");
      if (!Exists(certificatePath)) throw EZarnException(FormatStr("Certificate % does not exists", certificatePath));
      user = LoadCertificateFromFile(certificatePath)->GetSubjectCN();
      server->SetSessionUser(user);
      break;
    }
    case zlmToken: {
      user = GetServerUser();
      server->SetSessionUser(user);
      // A token from the command line wins, and then the environment is not consulted at all. The
      // comparison with ZARNSERVER_URL is by exact text: a trailing slash on one side is enough to
      // make them differ.
      std::string token = GetCmdParamEx("bearer_token", '\0');
      // The environment's secrets belong to the server it names, and to no other.
      if (token.empty() && Env("ZARNSERVER_URL") == server->GetZarnServerURL()) {
        token = Env("ZARNSERVER_TOKEN");
        if (withOtp && !Env("ZARNSERVER_TOTP").empty())
          otp = RenderMustache(Env("ZARNSERVER_TOTP"), Json::object(), false);
      }
      server->SetToken(token);
      WipeString(token);
      break;
    }
    case zlmOAuth2:
      break;
  }
  // A code from the environment is kept. Otherwise it is split off the password if it is contained
  // there, and only then asked for. After the swaps pw and code hold the former values, which the
  // wipes below clear.
  if (withOtp && otp.empty()) {
    std::string pw, code;
    if (SplitPasswordAndOtp(password, pw, code)) {
      password.swap(pw);
      otp.swap(code);
    } else {
      otp = PromptTotpCode();
    }
    WipeString(pw);
    WipeString(code);
  }
  // The connection presents its own certificate with its own key already; a path
  // given to the log-on would pair it with "<name>.pem" instead.
  if (certificatePath == server->GetClientCertificatePath()) certificatePath.clear();
  std::string error;
  bool ok = server->Login(method, error, askForToken, password, otp, certificatePath, doc);
  // Asked once more, where someone can type it.
  if (!ok && error.find("TOTP") != std::string::npos) {
    std::string typed = PromptTotpCode();
    if (!typed.empty()) {
      // Swapping leaves the refused code in typed, where the wipe below clears it.
      otp.swap(typed);
      ok = server->Login(method, error, askForToken, password, otp, certificatePath, doc);
    }
    WipeString(typed);
  }
  if (!ok) {
    PrintFmt("Unable to login with provided credentials: %", {error});
    return false;
  }
  std::string pw, code;
  // A code counts as used also when it went along inside the password, as happens without
  // --with-otp. The split serves only this test, hence the wipes right after it.
  const bool otpUsed = !otp.empty() || SplitPasswordAndOtp(password, pw, code);
  WipeString(pw);
  WipeString(code);
  WriteLine(FormatStr("Authenticated as % using method %", server->GetSessionUser(),
                      LoginMethodName(server->GetAuthenticated())));
  // Only an existing ini file is updated; none is created here. The stored method is the one the
  // connection reports after the log-on, not the requested one.
  const std::string ini = ZarnIniFilename();
  if (Exists(ini)) {
    // The log-on counts even when it cannot be remembered (a read-only file).
    try {
      TJynInifiles file(ini);
      file.WriteString("global", "lastzarnserveruser", server->GetSessionUser());
      file.WriteInteger("global", "lastloginmethod", server->GetAuthenticated());
      if (otpUsed) file.WriteString("global", "enable_otp_input", "1");
    } catch (const std::exception& e) {
      SynLog(sllWarning, FormatStr("Unable to remember the log-on in %: %", ini, e.what()));
    }
  }
  return true;
}

void PZarnGet::EnsureServerAuthenticated() {
  // An empty method means that no log-on has succeeded yet. Commands that need one get an
  // exception instead of LoginOnServer's false.
  if (!GetZarnServer()->GetAuthMethod().empty()) return;
  if (!LoginOnServer("Authentication required for server.", false, nullptr))
    throw Exception("Authentication on server failed");
}

bool PZarnGet::OnServerLoginRequired(const THttpResponse& answer, std::string& header) {
  // Answers a request the server refused, in one of two ways. A refused log-on request gets a
  // Basic header, since starting LoginOnServer for it would nest one log-on in another. Any other
  // request triggers a full log-on and is then retried. False gives up.
  std::shared_ptr<IZarnServer> server = GetZarnServer();
  THttpUrl url;
  ParseHttpUrl(answer.Url, url);
  const std::string login = api::kLogin;
  // Matches the whole path or its last part. If login were "x", "/srv/x" would match and "/srvx"
  // would not. The size test comes first so that the subtraction cannot wrap below zero.
  const bool isLogin =
      url.path == login || (url.path.size() > login.size() &&
                            url.path.compare(url.path.size() - login.size() - 1, std::string::npos, "/" + login) == 0);
  const std::string message = "Authentication required for server.";
  if (!isLogin) {
    if (!LoginOnServer(message, false, nullptr)) return false;
    // The retry takes the new session's cookies (or token) from the session.
    SynLog(sllDebug, "Recreates socket with client ssl auth and auth cookie.");
    std::string token = server->GetToken();
    // Set only if the session has a token; otherwise header stays as passed in and the cookies
    // have to do.
    if (!token.empty()) header = "Authorization: Bearer " + token;
    WipeString(token);
    return true;
  }
  WriteLine(message);
  if (server->GetSessionUser().empty()) server->SetSessionUser(GetServerUser());
  std::string password = GetServerPassword(server->GetSessionUser());
  std::string pw, code;
  // The Basic header has room for one password only, so the code travels inside it: "secret" and
  // 123456 become "secret{123456}". A password that already contains a code is left as it is.
  if (HasOption("with-otp") && !SplitPasswordAndOtp(password, pw, code)) {
    std::string typed = PromptTotpCode();
    if (!typed.empty()) password += "{" + typed + "}";
    WipeString(typed);
  }
  WipeString(pw);
  WipeString(code);
  if (password.empty()) return false;
  header = BasicAuthorizationHeader(server->GetSessionUser(), password);
  WipeString(password);
  return true;
}

// ---- Local service token through the server -------------------------------------------

bool PZarnGet::GetLocalServiceTokenWithKerberos(std::string& token, std::string& error) {
  SynLog(sllTrace, "GetLocalServiceTokenWithKerberos");
  // Exchanges the Kerberos ticket for a server token and offers that as password to the local
  // service. False with an empty error means not applicable or refused, and the caller goes on
  // quietly; false with a text means the attempt failed.
  token.clear();
  error.clear();
  const TZarnSettings& s = ZarnSettings();
  if (!s.UseKerberos || s.ServiceAuthType != "zarnserver-ldap") return false;
  // The ticket belongs to the current user and cannot speak for another service user that was
  // named.
  if (!ServiceUser.empty() && ServiceUser != GetUserAtDomain()) return false;
  try {
    SynLog(sllInfo, "Try to get a server token with user kerberos ticket");
    THttpResponse r;
    GetZarnServer()->HttpRequest(api::kLoginKerberos, {}, "POST", "application/json", true, false, "application/json",
                                 "{\"get_token\":true}", "", r);
    // A refusal is no error: the empty text lets LocalServiceLogin try a password next. 666 is
    // handled like the 4xx codes.
    if ((r.StatusCode >= 400 && r.StatusCode <= 499) || r.StatusCode == 666) return false;
    std::optional<Json> answer = TryParseJson(r.Content);
    // The raw answer may contain the token, so it is cleared once parsed.
    WipeString(r.Content);
    const Json* success = answer && answer->is_object() && answer->contains(api::mSuccess)
                              ? &(*answer)[api::mSuccess]
                              : nullptr;
    // Success must be a real boolean true. A missing result is inserted as null by operator[] and
    // so fails is_object.
    if (success && success->is_boolean() && success->get<bool>() && (*answer)[api::mResult].is_object()) {
      Json& result = (*answer)[api::mResult];
      ServiceUser = Text(result.value(api::mAuthResult, Json::object()), api::mAuthUser);
      std::string serverToken = Text(result, api::mToken);
      // The parsed document has its own text of the token, which is wiped in place through the
      // reference.
      if (auto t = result.find(api::mToken); t != result.end() && t->is_string())
        WipeString(t->get_ref<std::string&>());
      SynLog(sllInfo, "Try to get a local service token using server token as password");
      try {
        token = GetLocalServiceTokenWithLogin(ServiceUser, serverToken, &ServiceGroups);
      } catch (...) {
        // Wiped here too, before the outer handler turns the exception into the error text.
        WipeString(serverToken);
        throw;
      }
      WipeString(serverToken);
    }
  } catch (const std::exception& e) {
    token.clear();
    error = e.what();
    return false;
  }
  // An answer without success also ends here, as token was cleared at the start and nothing has
  // filled it.
  if (token.empty()) {
    error = "Unable to get a token from local service. Empty token";
    SynLog(sllInfo, "Empty token");
    return false;
  }
  SynLog(sllInfo, "Local token OK");
  return true;
}

bool PZarnGet::LocalServiceLogin(const std::string& user, std::string& error) {
  const std::string& auth = ZarnSettings().ServiceAuthType;
  // For these three types Kerberos is skipped and ServiceToken is not cleared, so a token from
  // earlier is used again. For the others each call starts afresh.
  if (auth != "filetoken" && auth != "nopassword" && auth != "oauth_pkce") {
    ServiceToken.clear();
    error.clear();
    if (!GetLocalServiceTokenWithKerberos(ServiceToken, error) && !error.empty())
      WriteLine("Failed to login with Kerberos: " + error);
  }
  if (ServiceToken.empty()) {
    // With oauth_pkce no password is asked for; the empty one is passed on.
    std::string password = auth == "oauth_pkce" ? std::string() : GetServicePassword();
    try {
      ServiceToken = GetLocalServiceTokenWithLogin(user, password, &ServiceGroups);
    } catch (const std::exception& e) {
      // A failure is only noted in error. The test for an empty token below decides the outcome
      // for both ways of logging on.
      ServiceToken.clear();
      error = e.what();
    }
    WipeString(password);
  }
  if (ServiceToken.empty()) {
    WriteLine("Unable to authenticate on local service");
    SetExitCode(ecLocalAuthFailed);
    return false;
  }
  std::string groups;
  for (const std::string& g : ServiceGroups) groups += (groups.empty() ? "" : ", ") + g;
  SynLog(sllInfo, FormatStr("User: % UserGroups: %", user, groups));
  return true;
}

std::string PZarnGet::GetMainRepoUrl() {
  // The option is read at each call and wins over the remembered address. After it come the ini
  // file and, last, the server's address with the repository path added, unless the server's path
  // is already that one.
  std::string option = GetCmdParamEx("repo_url", 'r');
  if (!option.empty()) mainRepoUrl_ = option;
  if (mainRepoUrl_.empty()) mainRepoUrl_ = ReadMainRepoUrl(ZarnSettings().GetIniFilename());
  const std::string& server = ZarnSettings().ZarnServer;
  THttpUrl url;
  if (mainRepoUrl_.empty() && ParseHttpUrl(server, url) && url.path != api::kRepository)
    mainRepoUrl_ = JoinUrl({server, api::kRepository});
  return mainRepoUrl_;
}

// ---- Services to every connection ------------------------------------------------------

void PZarnGet::ConfigureServerConnection(IZarnHttpContext& context) {
  // Captures this, which is why ReleaseServerObjects has to clear these callbacks.
  auto onPassword = [this](const std::string& fileName, std::string& password) {
    return OnPrivateKeyPassword(fileName, password);
  };
  context.SetOnGetPrivateKeyPassword(onPassword);
  // The same answer is registered a second time, apart from the context, for key files opened
  // without one.
  SetPrivateKeyPasswordCallback(onPassword);
  context.SetOnAuthorize(
      [this](const THttpResponse& answer, std::string& header) { return OnServerLoginRequired(answer, header); });
  // A configured certificate is left alone. The callbacks above are set in either case.
  if (!context.GetClientCertificatePath().empty()) return;
  // Never a file named ".pem": without a UUID the host has no certificate.
  const std::string uuid = GetHostUuid();
  if (uuid.empty()) return;
  // The "private" folder beside the ini file is preferred; if it lacks "<uuid>.pem", the one
  // beside the executable is taken.
  std::string folder = (fs::path(ZarnSettings().GetIniFilename()).parent_path() / "private").string();
  if (!Exists(folder) || !Exists((fs::path(folder) / (uuid + ".pem")).string()))
    folder = (fs::path(platform::ExecutableDir()) / "private").string();
  if (!Exists(folder)) return;
  const std::string keyFile = (fs::path(folder) / (uuid + ".pem")).string();
  const std::string certFile = (fs::path(folder) / (uuid + ".crt")).string();
  // Key and certificate are useful only as a pair; with one of them absent the context stays as it
  // was.
  if (!Exists(keyFile) || !Exists(certFile)) return;
  try {
    const std::string keyText = FileToString(keyFile);
    IX509CertificatePtr cert = LoadCertificateFromFile(certFile);
    // GetZarnServer is still running when it calls this method, and returns at once because it
    // stored server_ first.
    std::shared_ptr<IZarnServer> server = GetZarnServer();
    THttpUrl url;
    if (!cert || !server || !ParseHttpUrl(server->GetZarnServerURL(), url) || !cert->IsValidNow()) return;
    const std::string issuer = LowerCase(cert->GetIssuerCN());
    const std::string host = LowerCase(url.host);
    // Only a certificate issued for this server is presented. For host "srv" the issuer must be
    // "ca-srv", "ca-agents-srv" or "srv", compared in lower case.
    const bool fits = issuer == "ca-" + host || issuer == "ca-agents-" + host || issuer == host;
    if (!fits || !IsPemText(keyText)) return;
    context.SetClientPrivateKeyPath(keyFile);
    context.SetClientCertificatePath(certFile);
  } catch (const std::exception& e) {
    // The host certificate is optional: a file that cannot be read or parsed costs only a debug
    // line, and the connection goes on without it.
    SynLog(sllDebug, FormatStr("No host client certificate: %", e.what()));
  }
}

bool PZarnGet::OnPrivateKeyPassword(const std::string& fileName, std::string& password) {
  // Cleared first, so that a false result leaves no earlier password in the caller's string.
  password.clear();
  if (fileName.empty()) return false;
  password = GetPrivateKeyPassword(fileName);
  return !password.empty();
}

std::shared_ptr<IZarnSignatureChecker> PZarnGet::GetSignatureChecker() {
  // Built once from the public certificates folder plus the repository's signers. The member is
  // set at the very end, so after an exception the next call starts again.
  if (signatureChecker_) return signatureChecker_;
  const std::string& folder = ZarnSettings().PublicCertsDir;
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec))
    throw Exception(FormatStr("Public certs dir % does not exist", folder));
  PrintFmt("Using public_certs_dir: %", {folder});
  std::shared_ptr<TX509Store> store = TX509Store::CreateFromDirectory(folder);
  if (std::shared_ptr<IZarnRepo> repo = GetZarnServer()->GetRepo()) {
    // With -u the repository is refreshed before its signers are read, so that new ones are
    // included.
    if (HasOption('u', "update")) repo->Update(false);
    if (IX509StorePtr signers = repo->GetSignersStore())
      for (const IX509CertificatePtr& cert : signers->GetCertificates()) store->AddCertificate(cert, false);
  }
  signatureChecker_ = TZarnSignatureChecker::Create(store);
  return signatureChecker_;
}

std::string PZarnGet::GetHostUuid() {
  // Only a value that was found is remembered; an empty one is looked up again next time. An
  // in-memory database is not asked.
  if (HostUuid.empty()) {
    const std::string path = PublicDbPath();
    if (path != ":memory:") HostUuid = TZARNLocalDB::Create(path, nullptr, true)->GetParam("uuid", "");
  }
  return HostUuid;
}

}  // namespace zarn
