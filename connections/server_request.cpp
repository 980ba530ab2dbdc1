// TZarnServer: the request core. One kept HTTP client per connection, URLs of an
// action and arguments, session cookies, answers to 401 challenges, the JSON calls
// and the server file download.
#include "connections/uzarnserverconnection.h"

#include <openssl/rand.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>

#include "core/json_utils.h"
#include "connections/http_exchange.h"
#include "connections/http_negotiate.h"
#include "connections/http_url.h"
#include "connections/server_session.h"
#include "connections/uZarnNotifications.h"
#include "core/format_str.h"
#include "core/jynstrings.h"
#include "core/log_family.h"
#include "core/names_dates.h"
#include "core/temp_files.h"
#include "core/zarncommon.h"
#include "core/zarnutils.h"
#include "platform/clock.h"

namespace zarn {

namespace {

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() &&
         CompareStrCase(std::string_view(text).substr(0, prefix.size()), prefix, false) == 0;
}

// Empty pieces are dropped, so "a\r\n\r\nb\r\n" gives "a" and "b". A last line without CRLF is
// kept, and a lone \n stays inside its line.
std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t e = text.find("\r\n", pos);
    if (e == std::string::npos) e = text.size();
    if (e > pos) lines.push_back(text.substr(pos, e - pos));
    // When no CRLF is left, e is the size of the text, so pos moves past the end and the loop
    // stops.
    pos = e + 2;
  }
  return lines;
}

// 666 is not an HTTP status: HttpRequest sets it when it refuses a nested call. 399 and 500 both
// give false.
bool IsFailedStatus(int status) { return (status >= 400 && status <= 499) || status == 666; }

// An answer without a body becomes a JSON null and does not reach the parser.
Json ParseJsonContent(const std::string& content) {
  if (content.empty()) return Json();
  return ParseJson(content);
}

// ReadJson reports bad text as a discarded value. It is replaced by a null, so a caller that
// ignores the result still holds an ordinary document.
bool TryParseJson(const std::string& content, Json& out) {
  out = ReadJson(content);
  if (out.is_discarded()) {
    out = Json();
    return false;
  }
  return true;
}

// A name from the server must be one plain component of a path.
bool IsSafeServerFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The characters are read as unsigned, so the bytes of UTF-8 letters, from 128 up, do not look
  // like control characters and pass. The colon is refused because it marks a drive or a stream on
  // Windows.
  for (unsigned char c : name)
    if (c < 32 || c == 127 || c == '/' || c == '\\' || c == ':') return false;
  return true;
}

}  // namespace

// ---- URLs


std::string UrlArgsToQuery(const TUrlArgs& args) {
  // A single entry is a ready query and is not encoded again. TServerRequestThread relies on this,
  // since it keeps its arguments as one encoded text.
  if (args.size() == 1) return args[0].text;
  // Other counts must form pairs of name and value: "a", "1", "b", "2" give a=1&b=2, while three
  // entries give an empty query.
  if (args.empty() || args.size() % 2) return "";
  std::string q;
  for (size_t i = 0; i < args.size(); i += 2) {
    if (!q.empty()) q += '&';
    q += PercentEncode(args[i].text) + "=" + PercentEncode(args[i + 1].text);
  }
  return q;
}

// The result has no scheme or host. Perform and Wget put ServerUrlRoot() in front of it, so adding
// the root here would double it.
std::string TZarnServer::BuildURL(const std::string& action, const TUrlArgs& args) {
  std::string path = ServerUrlPath();
  std::string url = path.empty() ? action : JoinUrl({path, action});
  std::string query = UrlArgsToQuery(args);
  // An action may bring its own query: "list?all=1" with the arguments "n", "5" becomes
  // "list?all=1&n=5".
  if (!query.empty()) url += (url.find('?') == std::string::npos ? "?" : "&") + query;
  return url;
}

// Cookies are looked up by the full URL, because the relative one has no host to match. Cookie
// lines of the caller are dropped, which leaves the session's cookie manager as the one source of
// cookies.
std::string TZarnServer::BuildRequestHeaders(const std::string& url, const std::string& extraHeaders) {
  std::string text = GetSession()->CookieManager().GetCookieHeaders(JoinUrl({ServerUrlRoot(), url}));
  if (!extraHeaders.empty()) {
    if (!text.empty()) text += "\r\n";
    for (const auto& line : SplitCrLf(extraHeaders))
      if (!StartsWithNoCase(line, "Cookie:")) text += line + "\r\n";
  }
  return text;
}

// ---- The HTTP client

// Marks the connection busy for one request; a nested call sees the mark.
struct TZarnServer::RequestGuard {
  // The destructor clears the flag and does not restore an earlier value. Test the flag before
  // building a guard: a second guard on a set flag would remove the outer mark too early.
  explicit RequestGuard(bool& flag) : flag_(flag) { flag_ = true; }
  ~RequestGuard() { flag_ = false; }
  bool& flag_;
};

// The session is asked first, with the certificate path as the key, and the callback only if
// nothing is stored there. The password is wiped at the start, so no earlier value is left in it
// when both sources are missing.
bool TZarnServer::DoGetPrivateKeyPassword(const std::string& certificatePath, std::string& password) {
  WipeString(password);
  if (!certificatePath.empty() && GetSession()->GetPassword(certificatePath, password)) return true;
  if (auto cb = GetOnGetPrivateKeyPassword()) return cb(certificatePath, password);
  return false;
}

// Makes client_ ready for Perform, either by keeping the present one or by building a new one.
// Callers hold requestLock_ and have set inRequest_. On an exception client_ stays null, so the
// next call tries again from the start.
void TZarnServer::GetHttpClient(const std::string& action, bool withCompression) {
  SynLog(sllTrace, FormatStr("TZarnServer.GetHttpClient(%)", action));
  int64_t now = platform::CurrentClock().MonotonicMs();
  // The idle time must exceed the limit: with a limit of 5000 ms and a last use at 1000, the
  // client is kept at 6000 and dropped at 6001. This is also where a pending resetHttpClient_
  // takes effect, between requests and not during one.
  if (client_ && (resetHttpClient_ || now - client_->lastUseMs > GetHttpKeepAliveMS())) client_.reset();
  if (client_) return;
  resetHttpClient_ = false;
  THttpUrl u;
  if (!ParseHttpUrl(GetZarnServerURL(), u) || u.host.empty()) throw Exception("No zarnserver url defined");
  // The new client is built in a local and moved to client_ at the end, so a failure below does
  // not leave a half-built client behind.
  auto c = std::make_unique<HttpClient>();
  c->transport = HttpTransport().NewClient();
  c->certificatePath = GetClientCertificatePath();
  c->keyPath = GetClientPrivateKeyPath();
  // The key is loaded only for https and when both paths are set; otherwise c->key stays empty.
  if (u.https() && !c->certificatePath.empty() && !c->keyPath.empty()) {
    c->key = TRSAPrivateKey::CreateFromFile(c->keyPath);
    std::string cert = c->certificatePath;
    // The callback ignores the path it is given and uses the certificate path, since that is the
    // key under which the session stores the password.
    c->key->SetPasswordCallback(
        [this, cert](const std::string&, std::string& password) { return DoGetPrivateKeyPassword(cert, password); });
    try {
      // Loading the key now brings out a wrong password before a connection is opened, while the
      // handlers below can still be told which certificate it concerns.
      c->key->GetPKey();
    } catch (const EZarnBadKeyPassword&) {
      // Only one handler is told: OnBadPrivateKeyPassword is the fallback when no callback is set.
      // The exception goes on in both cases; HttpRequest turns it into an error response, while
      // Post and Wget let it through.
      if (auto cb = GetOnInvalidPrivateKeyPassword())
        cb(cert);
      else if (OnBadPrivateKeyPassword)
        OnBadPrivateKeyPassword(cert);
      throw;
    }
  }
  c->lastUseMs = now;
  client_ = std::move(c);
  ++clientsBuilt_;
}

// Runs one exchange on client_, which GetHttpClient must have prepared. It adds the session's
// cookies and token, chooses how a 401 is answered, and hands back the final response. Transport
// errors leave as exceptions, and each caller decides what they mean.
void TZarnServer::Perform(const std::string& method, const std::string& relUrl, const std::string& contentType,
                          const std::string& body, bool sendBody, const std::string& extraHeaders, bool useNegotiate,
                          THttpResponse& response, const THttpBodySource* stream,
                          std::function<bool(int64_t, int64_t)> onUploadProgress) {
  IZarnSessionPtr session = GetSession();
  THttpExchange ex;
  ex.method = method;
  ex.url = JoinUrl({ServerUrlRoot(), relUrl});
  ex.body = body;
  ex.sendBody = sendBody;
  // With a stream the body comes from its reader and body is empty. The stream is only borrowed,
  // so it must live until this call returns.
  if (stream) {
    ex.bodyReader = stream->reader;
    ex.bodySize = stream->size;
  }
  ex.onUploadProgress = std::move(onUploadProgress);
  ex.proxy = GetHttpProxy();
  ex.userAgent = DefaultUserAgent();
  ex.verifyCert = GetServerCABundle();
  // HttpRequest sets certificateCleared after a 400 answer. From then on this client sends no
  // certificate, until GetHttpClient builds a new one.
  if (!client_->certificateCleared) {
    ex.clientCertificatePath = client_->certificatePath;
    ex.clientPrivateKeyPath = client_->keyPath;
    ex.clientKey = client_->key;
  }
  // An override of 0 or less means that the default timeout applies.
  ex.timeoutMs = timeoutOverrideMs_ > 0 ? timeoutOverrideMs_ : GetDefaultTimeOutMS();
  ex.keepAlive = true;
  ex.tcpKeepAliveSeconds = 120;
  // The exchange borrows the transport. Code that runs during it, such as OnHttpAuthorize,
  // therefore sets resetHttpClient_ and leaves client_ alone; destroying the client there would
  // pull the transport away in mid-request.
  ex.client = client_->transport.get();
  ex.maxRedirects = 1;
  ex.cookies = &session->CookieManager();
  if (sendBody && !contentType.empty()) ex.headers.push_back("Content-Type: " + contentType);
  // Caller lines and credentials go to the server's own origin only.
  for (const auto& line : SplitCrLf(extraHeaders))
    if (!StartsWithNoCase(line, "Cookie:")) ex.originHeaders.push_back(line);
  std::string token;
  // The token is stored under a name made from the session user, so a change of user also changes
  // which token is sent. Without a token the request goes out with no Authorization line of its
  // own.
  if (session->GetPassword(GetTokenName(session->GetSessionUser()), token)) {
    ex.originHeaders.push_back("Authorization: Bearer " + token);
    WipeString(token);
  }
  // Stays null unless NegotiateAuthorize starts a negotiation. It is kept beyond the callback
  // because the server's last answer is checked against it below.
  std::unique_ptr<INegotiateSession> negotiation;
  // The lambda holds a reference to the local negotiation, so it must not be used after Perform
  // returns.
  ex.onAuthorize = [this, useNegotiate, &negotiation](const THttpResponse& answer, std::string& header) {
    return useNegotiate ? NegotiateAuthorize(answer, header, &negotiation) : OnHttpAuthorize(answer, header);
  };
  ex.onProxyRefused = GetOnProxyRefused();
  THttpExchangeResult result;
  try {
    result = PerformHttpExchange(ex);
  } catch (...) {
    // The lines may hold the bearer token, so they are wiped on the error path as well as on the
    // normal one.
    for (auto& h : ex.originHeaders) WipeString(h);
    throw;
  }
  for (auto& h : ex.originHeaders) WipeString(h);
  client_->lastUseMs = platform::CurrentClock().MonotonicMs();
  std::string notAuthenticated;
  // A final 401 is already a refusal, so there is no proof to ask of the server.
  if (negotiation && result.response.StatusCode != 401 &&
      !NegotiateCheckFinalAnswer(*negotiation, result.response, notAuthenticated)) {
    // An answer from a server that did not prove who it is counts for nothing:
    // a failed log-on, and none of its cookies kept.
    SynLog(sllWarning, notAuthenticated);
    // The exchange was given the cookie manager and may have stored cookies before this check, so
    // they have to be taken out again.
    session->CookieManager().DeleteCookiesForUrl(ex.url);
    ClearHttpResponse(result.response);
    result.response.StatusCode = 401;
    result.response.Content = notAuthenticated;
    result.response.ContentType = "text/plain";
    // The next request must not continue on a connection whose server failed the check.
    resetHttpClient_ = true;
  }
  response = std::move(result.response);
  // Callers see the URL that was asked for, also when a redirect led elsewhere.
  response.Url = JoinUrl({ServerUrlRoot(), relUrl});
}

// ---- Answers to 401

namespace {
// A URL that cannot be parsed has no origin to compare and gives false, so credentials are held
// back.
bool SameOrigin(const std::string& a, const std::string& b) {
  THttpUrl ua, ub;
  return ParseHttpUrl(a, ua) && ParseHttpUrl(b, ub) && ua.Origin() == ub.Origin();
}
}  // namespace

// Answers a 401 from the application's callback if there is one, else with Basic credentials from
// the session. Returning false leaves the 401 as the result.
bool TZarnServer::OnHttpAuthorize(const THttpResponse& answer, std::string& header) {
  // While the callback runs, authorising_ also makes HttpRequest, Post and Wget refuse calls, so a
  // callback cannot start a request that would need authorisation itself.
  if (authorising_) return false;
  RequestGuard guard(authorising_);
  // Credentials of this server never answer a challenge of another origin.
  if (!SameOrigin(answer.Url, GetZarnServerURL())) return false;
  std::string user = GetSessionUser();
  bool result = false;
  if (auto cb = GetOnAuthorize()) {
    result = cb(answer, header);
  } else if (!user.empty()) {
    std::string password;
    // The password is stored per user and host, for example "bob@srv", so that of another server
    // is not found here.
    if (GetSession()->GetPassword(user + "@" + ServerHost(), password)) {
      header = BasicAuthorizationHeader(user, password);
      result = true;
    }
    WipeString(password);
  }
  // The client finishes the current exchange, and the next request builds a new one instead of
  // going on with the connection that was challenged.
  if (result) resetHttpClient_ = true;
  return result;
}

// The negotiation object is handed out through session, because Perform needs it after the
// exchange to check the server's final answer.
bool TZarnServer::NegotiateAuthorize(const THttpResponse& answer, std::string& header,
                                     std::unique_ptr<INegotiateSession>* session) {
  if (!OffersNegotiate(answer)) {
    auto cb = GetOnAuthorize();
    return cb ? cb(answer, header) : false;
  }
  if (!SameOrigin(answer.Url, GetZarnServerURL())) return false;
  std::string spn = NegotiateServicePrincipal(GetZarnServerURL(), GetSpnDomain());
  std::string user = GetSessionUser(), password;
  // Without a stored password the user is emptied too, so a name is not passed on without its
  // password.
  if (user.empty() || !GetSession()->GetPassword(user + "@" + ServerHost(), password)) user.clear();
  std::string error;
  bool result = NegotiateAuthorizationHeader(answer, spn, user, password, header, error, session);
  if (!result) SynLog(sllWarning, FormatStr("Unable to negotiate SSPI: %", error));
  WipeString(password);
  return result;
}

// ---- Requests

void TZarnServer::HttpRequest(const std::string& action, const TUrlArgs& args, const std::string& method,
                              const std::string& accept, bool useNegotiate, bool raiseOnError,
                              const std::string& contentType, const std::string& body,
                              const std::string& extraHeaders, THttpResponse& response) {
  std::string serverUrl = GetZarnServerURL();
  SynLog(sllTrace, FormatStr("TZarnServer.HttpRequest URL %/%", serverUrl, action));
  if (serverUrl.empty())
    throw Exception("zarn_server is not defined in your " + ZarnIniFilename() + " ini file");
  // The lock is recursive: other threads wait here, but a callback on the same thread gets
  // through. That nested call is what the flags below detect.
  std::lock_guard<std::recursive_mutex> lock(requestLock_);
  ClearHttpResponse(response);
  std::string url = BuildURL(action, args);
  // The outer request is still using client_, so the nested one gets an answer of 666 without
  // touching the network. Post and Wget throw in the same case.
  if (inRequest_ || authorising_) {
    SynLog(sllError, "TZarnServer.HttpRequest is not reentrant. Aborting request with 666 status");
    response.Content.clear();
    response.Url = url;
    response.StatusCode = 666;
    resetHttpClient_ = true;
    return;
  }
  RequestGuard running(inRequest_);
  SynLog(sllDebug, "Get httpclient");
  try {
    // A failure to build the client, such as a missing key file, is reported in the response and
    // not thrown, even when raiseOnError is set.
    GetHttpClient(action, true);
  } catch (const std::exception& e) {
    SynLog(sllDebug, FormatStr("Error httpclient %", e.what()));
    SetHttpClientError(response, serverUrl, e);
    return;
  }
  SynLog(sllDebug, "done httpclient");
  // Kept as a lambda because it may run twice. GET and DELETE send neither the body nor its
  // content type.
  auto send = [&] {
    try {
      if (method == "GET" || method == "DELETE")
        Perform(method, url, contentType, "", false, extraHeaders, useNegotiate, response);
      else if (method == "POST")
        Perform(method, url, contentType, body, true, extraHeaders, useNegotiate, response);
      else
        throw Exception("Method " + method + " not supported by HttpRequest");
    } catch (const std::exception&) {
      // A lost connection or a failed authorisation: the caller sees 401.
      ClearHttpResponse(response);
      response.StatusCode = 401;
      // After an exception the state of the connection is unknown, so the next request starts with
      // a new client.
      resetHttpClient_ = true;
    }
  };
  send();
  // A 400 may mean that the server rejects the client certificate, so the request is sent once
  // more without it. This is a single test and not a loop: a second 400 is returned as it is.
  if (response.StatusCode == 400 && client_ && !client_->certificatePath.empty() && !client_->certificateCleared) {
    // A fresh connection: a kept one would carry the certificate of its handshake.
    client_->certificateCleared = true;
    client_->transport = HttpTransport().NewClient();
    send();
  }
  response.Url = JoinUrl({ServerUrlRoot(), url});
  if (response.StatusCode == 666 || response.StatusCode == 408) resetHttpClient_ = true;
  if (raiseOnError) RaiseOnHttpError(response);
}

void TZarnServer::HttpPostData(const std::string& action, const TUrlArgs& args, const std::string& body,
                               const std::string& method, const std::string& contentType, const std::string& accept,
                               THttpResponse& response) {
  Post(action, args, method, contentType, body, nullptr, "", response);
}

// Shared by the plain and the streamed uploads. Unlike HttpRequest it lets transport errors
// through, does not repeat the request after a 400, and leaves an HTTP error status in the
// response for the caller to judge.
void TZarnServer::Post(const std::string& action, const TUrlArgs& args, const std::string& method,
                       const std::string& contentType, const std::string& body, const THttpBodySource* stream,
                       const std::string& progressMessage, THttpResponse& response) {
  std::lock_guard<std::recursive_mutex> lock(requestLock_);
  // A nested call would drive the client that the outer request is using.
  if (inRequest_ || authorising_) throw Exception("TZarnServer.HttpPostData is not reentrant");
  RequestGuard running(inRequest_);
  GetHttpClient(action, true);
  ClearHttpResponse(response);
  if (GetZarnServerURL().empty())
    throw Exception("zarn_server is not defined in your " + ZarnIniFilename() + " ini file");
  std::string url = BuildURL(action, args);
  if (method != "PUT" && method != "POST") throw Exception("Method " + method + " not handled");
  // Progress is reported only for streamed bodies; a plain body has no proxy and an empty
  // callback.
  auto proxy = stream ? THttpProgressNotificationProxy::CreateForUpload(
                            progressMessage, progress_ ? progress_ : DefaultProgressNotification())
                      : nullptr;
  try {
    Perform(method, url, contentType, body, true, "", false, response, stream,
            proxy ? proxy->Callback() : std::function<bool(int64_t, int64_t)>());
  } catch (...) {
    resetHttpClient_ = true;
    throw;
  }
  // A cancelled upload can stop in the middle of the body, and a connection in that state cannot
  // carry another request.
  if (proxy && proxy->Canceled()) {
    resetHttpClient_ = true;
    throw EZarnUserCanceled("Action canceled by user");
  }
  if (response.StatusCode == 666 || response.StatusCode == 408) resetHttpClient_ = true;
}

// ---- JSON calls

std::string TZarnServer::JsonGetText(const std::string& action, const TUrlArgs& args, const std::string& method) {
  THttpResponse r;
  HttpRequest(action, args, method, "application/json", false, true, "application/json", "", "", r);
  return r.Content;
}

Json TZarnServer::JsonGet(const std::string& action, const TUrlArgs& args, const std::string& method) {
  return ParseJsonContent(JsonGetText(action, args, method));
}

// Reports failure by returning false with a null document; exceptions of the request are absorbed.
// The response, if asked for, is filled before the status is judged, so the caller can still read
// why it failed. It is left untouched when HttpRequest throws.
bool TZarnServer::JsonGetDV(Json& document, const std::string& action, const TUrlArgs& args,
                            const std::string& method, bool useNegotiate, THttpResponse* response) {
  document = Json();
  SynLog(sllTrace, FormatStr("TZarnServer.JsonGetDV %", action));
  try {
    THttpResponse r;
    HttpRequest(action, args, method, "application/json", useNegotiate, false, "application/json", "", "", r);
    if (response) *response = r;
    // A 5xx answer with JSON counts: callers read its "success".
    return !IsFailedStatus(r.StatusCode) && TryParseJson(r.Content, document);
  } catch (const std::exception&) {
    document = Json();
    return false;
  }
}

// Post does not look at HTTP errors, so they are raised here.
std::string TZarnServer::JsonPostText(const std::string& action, const TUrlArgs& args, const std::string& body,
                                      const std::string& method) {
  THttpResponse r;
  HttpPostData(action, args, body, method, "application/json", "application/json", r);
  RaiseOnHttpError(r);
  return r.Content;
}

Json TZarnServer::JsonPost(const std::string& action, const TUrlArgs& args, const Json& body,
                           const std::string& method) {
  return ParseJsonContent(JsonPostText(action, args, body.dump(-1, ' ', true), method));
}

// Returns false for a failed status or bad JSON, but unlike JsonGetDV it lets exceptions of the
// transport and of a nested call through.
bool TZarnServer::JsonPostDV(Json& document, const std::string& action, const TUrlArgs& args, const Json& body,
                             const std::string& method) {
  document = Json();
  THttpResponse r;
  HttpPostData(action, args, body.dump(-1, ' ', true), method, "application/json", "application/json", r);
  return !IsFailedStatus(r.StatusCode) && TryParseJson(r.Content, document);
}

std::string TZarnServer::JsonDeleteText(const std::string& action, const TUrlArgs& args) {
  THttpResponse r;
  HttpRequest(action, args, "DELETE", "application/json", false, true, "application/json", "", "", r);
  return r.Content;
}

Json TZarnServer::JsonDelete(const std::string& action, const TUrlArgs& args) {
  return ParseJsonContent(JsonDeleteText(action, args));
}

// An HTTP error is thrown by JsonDeleteText; false only means that the answer was not JSON.
bool TZarnServer::JsonDeleteDV(Json& document, const std::string& action, const TUrlArgs& args) {
  document = Json();
  return TryParseJson(JsonDeleteText(action, args), document);
}

// ---- Files

Json TZarnServer::PostFiles(const std::string& action, const TUrlArgs& args, const TStringArray& fieldNames,
                            const TStringArray& fileNames) {
  unsigned char random[12];
  RAND_bytes(random, sizeof random);
  std::string boundary = "----zarn";
  // Each byte gives one digit from its low four bits, so the boundary is 8 fixed characters and 12
  // hex digits. The same text must go into the body and the content type, or the server cannot
  // split the parts.
  for (unsigned char b : random) boundary += "0123456789abcdef"[b & 15];
  THttpBodySource body = THttpBodySource::Multipart(fieldNames, fileNames, boundary);
  THttpResponse r;
  HttpPostStream(action, args, body, "POST", "multipart/form-data; boundary=" + boundary,
                 FormatStr("Uploading % files", static_cast<int64_t>(fileNames.size())), r);
  RaiseOnHttpError(r);
  return ParseJsonContent(r.Content);
}

void TZarnServer::HttpPostStream(const std::string& action, const TUrlArgs& args, const THttpBodySource& body,
                                 const std::string& method, const std::string& contentType,
                                 const std::string& progressMessage, THttpResponse& response) {
  Post(action, args, method, contentType, "", &body, progressMessage, response);
}

// Works in two steps: a HEAD request on the kept client settles the file name, then ZarnWget
// downloads with its own options. The lock and the busy mark are held until the end, so other
// threads wait for the whole download, and a progress or password callback that calls back is
// refused.
std::string TZarnServer::Wget(const std::string& action, const TUrlArgs& args, const std::string& targetFolder,
                              const std::string& expectedHash, const std::string& targetFileName) {
  std::string url = BuildURL(action, args);
  std::lock_guard<std::recursive_mutex> lock(requestLock_);
  if (inRequest_ || authorising_) throw Exception("TZarnServer.Wget is not reentrant");
  RequestGuard running(inRequest_);
  GetHttpClient(action, false);
  size_t hl = expectedHash.size();
  // Only the length is tested: 32 hex digits for md5, 40 for sha1 and 64 for sha256. Empty means
  // that no hash is expected.
  if (hl != 0 && hl != 32 && hl != 40 && hl != 64)
    throw Exception(FormatStr("Unknown hexa hash %. Neither md5, sha1 or sha256", expectedHash));
  std::string extra;
  if (std::string lang = HttpAcceptLanguage(); !lang.empty()) extra = "Accept-Language: " + lang;
  auto notification = progress_ ? progress_ : DefaultProgressNotification();
  // The query is cut first, because it may hold slashes: "files/a.zip?d=x/y" gives "a.zip".
  // Without a slash find_last_of gives npos, and npos + 1 is 0, so the whole text is kept.
  std::string segment = url.substr(0, url.find('?'));
  segment = segment.substr(segment.find_last_of('/') + 1);
  if (notification) notification->Progress(FormatStr("Downloading %", segment), 0, -1);
  std::string folder = targetFolder.empty() ? ZarnTempDir() : targetFolder;

  if (notification) notification->Progress("Trying to get target filename and size", 0, -1);
  THttpResponse head;
  Perform("HEAD", url, "", "", false, extra, false, head);
  if (head.StatusCode >= 400)
    throw Exception(FormatStr("Unable to get target filename and size for URL %: http status %.", action,
                              static_cast<int64_t>(head.StatusCode)));
  std::string name = targetFileName;
  if (name.empty()) {
    static const std::string kPrefix = "CONTENT-DISPOSITION: FILE; FILENAME=\"";
    for (const auto& line : SplitCrLf(head.Headers)) {
      // The match ignores case but needs this exact form. A header with "attachment" is skipped,
      // and the name then comes from the URL.
      if (!StartsWithNoCase(line, kPrefix)) continue;
      std::string rest = line.substr(kPrefix.size());
      name = rest.substr(0, rest.find('"'));
      if (!IsSafeServerFileName(name))
        throw EZarnException("Unsafe target filename in request header for zarnserver.wget");
      break;
    }
    if (name.empty() && !segment.empty()) {
      // Decoding comes before the check, so a "%2F" in the URL is seen as the slash it stands for
      // and refused.
      name = PercentDecode(segment);
      if (!IsSafeServerFileName(name))
        throw EZarnException("Unsafe target filename in request header for zarnserver.wget");
    }
    if (name.empty()) throw EZarnException("No target filename for zarnserver.wget");
  }
  std::string filePath = JoinPath({folder, name});

  if (notification) notification->Progress("Start download", 0, -1);
  TZarnWgetOptions o;
  o.ExpectedHash = expectedHash;
  o.Proxy = GetHttpProxy();
  o.UserAgent = DefaultUserAgent();
  o.VerifyCert = GetServerCABundle();
  IZarnSessionPtr session = GetSession();
  o.Session = session.get();
  // Follows what the kept client does: if its certificate was cleared after a 400, the download
  // does not offer it either.
  if (!client_->certificateCleared) {
    o.ClientCertificatePath = client_->certificatePath;
    o.ClientPrivateKeyPath = client_->keyPath;
  }
  std::string cert = o.ClientCertificatePath;
  o.OnGetPrivateKeyPassword = [this, cert](const std::string&, std::string& pw) {
    return DoGetPrivateKeyPassword(cert, pw);
  };
  o.TimeoutMs = GetDefaultTimeOutMS();
  o.ExtraHeaders = extra;
  o.Notification = notification;
  std::string token;
  if (session->GetPassword(GetTokenName(session->GetSessionUser()), token)) o.BearerToken = token;
  WipeString(token);
  std::string target = filePath;
  try {
    ZarnWget(JoinUrl({ServerUrlRoot(), url}), target, o);
  } catch (...) {
    WipeString(o.BearerToken);
    // Without a hash there is nothing to check a partial file against, so it is removed. With a
    // hash it stays on disk.
    if (expectedHash.empty()) std::remove((filePath + ".part").c_str());
    throw;
  }
  WipeString(o.BearerToken);
  // Only a file in the default temporary folder is registered as temporary; in a folder named by
  // the caller it belongs to the caller.
  if (targetFolder.empty()) RegisterTempFile(target);
  return target;
}

}  // namespace zarn
