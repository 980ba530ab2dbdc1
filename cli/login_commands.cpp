// local-login and server-login log on once and hand the credentials to the calling
// script as SET lines and in the result document; pelx-send-status reports a host's
// deployment status to the server.
#include <cstdio>
#include <filesystem>

#include "cli/zarnget.h"
#include "connections/mgmt_server_api.h"
#include "connections/server_session.h"
#include "connections/uzarnserverconnection.h"
#include "core/json_utils.h"
#include "core/jynstrings.h"
#include "core/temp_files.h"
#include "core/zarncommon.h"
#include "core/zarnutils.h"
#include "platform/netif.h"
#include "platform/path_table.h"

namespace zarn {

namespace fs = std::filesystem;
namespace api = mgmtapi;

namespace {

// Both login commands fill the Result document first and then print matching SET lines, so a
// script can take either form. A failed local login prints a message and sets an exit code, while
// a failed server login throws. The status command stands apart: it gathers a hardware address and
// a token, posts them as JSON and turns exceptions into printed lines. Secrets held in local
// strings are wiped once they have been copied onward.
void WriteLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The error_code overload makes an unreadable or missing path answer false instead of throwing.
bool IsFile(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// The hardware address of the first adapter that is up, upper case; "" when none.
std::string FirstActiveMacAddress() {
  for (const platform::NetInterface& nif : platform::NetInterfaces()) {
    // An adapter that is up but has no hardware address, such as a tunnel, does not end the
    // search.
    if (!nif.up || nif.loopback || nif.mac.empty()) continue;
    return UpperCase(nif.mac);
  }
  return "";
}

}  // namespace

void PZarnGet::DoLocalLogin() {
  // The name is stored back in the member, so the login, the document and the SET line below all
  // use the same user.
  if (ServiceUser.empty()) ServiceUser = GetServiceUser();
  std::string error;
  if (!LocalServiceLogin(ServiceUser, error)) {
    WriteLine("Unable to authenticate on local service: " + error);
    SetExitCode(ecLocalAuthFailed);
    return;
  }
  Result["result"] = Json{{"zarnbasedir", ZarnBaseDir()},
                          {"local_user", ServiceUser},
                          {"token", ServiceToken},
                          {"groups", ServiceGroups}};
  std::string groups;
  // The document keeps the groups as an array, but a SET line needs one string: "a" and "b" become
  // "a,b".
  for (const std::string& g : ServiceGroups) groups += (groups.empty() ? "" : ",") + g;
  PrintFmt("SET ZARNBASEDIR=%", {ZarnBaseDir()});
  PrintFmt("SET ZARNSERVICE_USER=%", {ServiceUser});
  PrintFmt("SET ZARNSERVICE_TOKEN=%", {ServiceToken});
  PrintFmt("SET ZARNSERVICE_GROUPS=%", {groups});
}

// Completes the login answer with what the next process needs to reuse this logon: certificate,
// key, ACLs and a token or cookies. Unlike DoLocalLogin it throws on failure, and an empty answer
// counts as one even when the login call reports success.
void PZarnGet::DoServerLogin() {
  std::shared_ptr<IZarnServer> server = GetZarnServer();
  const std::string url = server->GetZarnServerURL();
  Json answer;
  if (!LoginOnServer(FormatStr("% zarnserver login:", url), true, &answer) || !answer.is_object() ||
      answer.empty())
    throw EZarnException("Failed login");
  Result = std::move(answer);
  // The reference points into Result, so each field added below lands in the output document.
  // Anything other than an object is replaced first, since adding named fields to it would throw.
  Json& result = Result["result"];
  if (!result.is_object()) result = Json::object();
  IZarnSession& session = *server->GetSession();
  const std::string cert = server->GetClientCertificatePath();
  const std::string key = server->GetClientPrivateKeyPath();
  result["client_certificate"] = cert;
  result["client_private_key"] = key;
  std::string keyPassword;
  // A key password is looked up only when there is a certificate path to look it up by, and the
  // field is left out when none is found.
  if (!cert.empty() && session.GetPassword(cert, keyPassword)) result["client_private_key_password"] = keyPassword;
  WipeString(keyPassword);
  result["user_acls"] = server->GetUserAcls(false);
  std::string token;
  // Exactly one of the two is added: a stored token for the session user, or else the session's
  // cookies. Cookie text that doesn't parse becomes an empty array.
  if (session.GetPassword(server->GetTokenName(session.GetSessionUser()), token))
    result["token"] = token;
  else
    result["session_cookies"] = TryParseJson(session.CookieManager().AsJson()).value_or(Json::array());
  WipeString(token);
  const Json authResult = result.value(api::mAuthResult, Json::object());
  // A missing or oddly shaped auth result yields an empty JSON string here, so the SET line is
  // still printed.
  const Json user = authResult.is_object() ? authResult.value(api::mAuthUser, Json("")) : Json("");
  const Json exported = result.value(api::mToken, Json(""));
  PrintFmt("SET ZARNBASEDIR=%", {ZarnBaseDir()});
  PrintFmt("SET ZARNSERVER_URL=%", {url});
  PrintFmt("SET ZARNSERVER_USER=%", {JsonText(user)});
  PrintFmt("SET ZARNSERVER_TOKEN=%", {JsonText(exported)});
  // Kept after the run: the next process logs on with this certificate.
  if (!cert.empty()) UnregisterTempFile(cert);
  // The key has to outlive the run together with its certificate, as the one can't log on without
  // the other.
  if (!key.empty()) UnregisterTempFile(key);
}

void PZarnGet::DoPelxSendStatus(const std::string& message, const std::string& tokenFile,
                                const std::string& macAddress) {
  // An empty message means there is nothing to report and ends quietly, before any adapter or
  // token is looked at.
  if (message.empty()) return;
  std::string mac = macAddress;
  if (mac.empty()) {
    mac = FirstActiveMacAddress();
    if (mac.empty()) {
      WriteLine("'Error: Couldn't get Mac Address of Host");
      WriteLine("");
      return;
    }
  }
  try {
    std::string token;
    const fs::path fallbackDir(platform::WindowsPathLiteral(platform::WinPath::PelxInstallDir));
    // The file named by the caller wins. The fallback must be an absolute path, because a relative
    // one would be searched from the current directory. With neither file present the status is
    // still sent, with an empty token.
    if (IsFile(tokenFile)) {
      token = FileToString(tokenFile);
    } else if (fallbackDir.is_absolute() && IsFile((fallbackDir / "pelx_token").string())) {
      token = FileToString((fallbackDir / "pelx_token").string());
    }
    Json status = Json{{"mac_address", mac}, {"host_status", message}, {"token_status", token}};
    WipeString(token);
    std::string body = DumpJson(status);
    // The document holds its own copy of the token. It is wiped through a reference, and only
    // after DumpJson has written it into the body.
    if (auto it = status.find("token_status"); it != status.end()) WipeString(it->get_ref<std::string&>());
    THttpResponse response;
    GetZarnServer()->HttpPostData(api::kSetHostPelxStatus, {}, body, "POST", "application/json", "application/json",
                                  response);
    WipeString(body);
  } catch (const std::exception& e) {
    WriteLine(FormatStr("Unable to send status (error: %)", e.what()));
    WriteLine("");
  }
}

}  // namespace zarn
