// Client of the local agent service on 127.0.0.1 at zarnservice_port: one GET
// or POST per call over TLS pinned to public_dir/"localservice.crt" (plain HTTP
// with disable_tls), and the exchanges that yield the bearer token every other
// request carries. Paths and reply members are in connections/local_service_api.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "connections/uZarnHttpUtils.h"
#include "core/zarn_json.h"

namespace zarn {

struct THttpExchange;
class IHttpTransportClient;

// ---- Requests

// https (http with disable_tls) to 127.0.0.1 at zarnservice_port, then the path
// with its query as given.
std::string LocalServiceUri(const std::string& path);

// Full path of the pinned certificate.
std::string LocalServiceCertificatePath();

// URL and TLS pinning of one request to the service (what every call shares);
// raises "Missing local service certificate %" as ZARNLocalGet does.
void ConfigureLocalServiceExchange(THttpExchange& ex, const std::string& path);

// One GET, or a POST of "application/json" when body is not empty. A time-out
// of 0 or less means zarnservice_timeout seconds. A token is sent as bearer;
// otherwise a user is sent with Basic authorization. Raises EZarnException
// "Missing local service certificate %" before connecting when the certificate
// is absent (not with disable_tls), Exception for a transport failure and
// EHTTPException for statuses 400-599 and 666.
THttpResponse ZARNLocalGet(const std::string& path, const std::string& token = "", const std::string& user = "",
                           const std::string& password = "", int64_t timeoutMs = 0,
                           THttpAuthorizeCallback onAuthorize = {}, TZarnCookieManager* cookies = nullptr,
                           const std::string& body = "");

// ZARNLocalGet over the caller's transport (an abortable one, so that its owner
// can cut the request), token authorization only; a cut request raises Exception.
THttpResponse ZARNLocalRequestOver(IHttpTransportClient* transport, const std::string& path, const std::string& token,
                                   int64_t timeoutMs = 0, const std::string& body = "");

// ZARNLocalGet without a body; true when the body parsed as JSON into doc.
bool ZARNLocalJsonGet(Json& doc, const std::string& path, const std::string& token = "",
                      const std::string& user = "", const std::string& password = "", int64_t timeoutMs = 0,
                      THttpAuthorizeCallback onAuthorize = {}, TZarnCookieManager* cookies = nullptr);

// ZARNLocalGet without a body; nothing when the body is empty or not JSON.
std::optional<Json> ZARNLocalGetSO(const std::string& path, const std::string& token = "",
                                   const std::string& user = "", const std::string& password = "",
                                   int64_t timeoutMs = 0, THttpAuthorizeCallback onAuthorize = {},
                                   TZarnCookieManager* cookies = nullptr);

// ---- Token exchange

// The token of the current user, proven by a token file of the service.
// Raises Exception "Invalid service response for GetLocalServiceToken, no token."
// when the reply yields no encrypted token, and EZarnException "Unable to decrypt
// local service token" when it does not decrypt.
// transport: the caller's own (a poll thread's), so that its Abort cuts this too.
std::string GetLocalServiceToken(IHttpTransportClient* transport = nullptr);

// The token for a user and password (for service_auth_type "oauth_pkce" the
// password is the ID token of a browser logon, and "" comes back without any
// request when that logon fails). groups, when given, receives the reply's groups.
std::string GetLocalServiceTokenWithLogin(const std::string& user, const std::string& password,
                                          std::vector<std::string>* groups = nullptr);

// The browser logon of the [openid] section of the configuration file in use,
// with the page "oidc_useragent_message.html": true when an ID or access token came.
bool GetOpenIdAuthAccessToken(std::string& idToken, std::string& accessToken);
// Replaces that logon (tests, or a program with its own); none set: the browser logon.
using TOpenIdAuthAccessTokenProvider = std::function<bool(std::string& idToken, std::string& accessToken)>;
void SetOpenIdAuthAccessTokenProvider(TOpenIdAuthAccessTokenProvider provider);

// ---- Token format

// The clear token of an encrypted one (IV, then AES-256-CBC under the key derived
// from secret). Raises EZarnException "Unable to decrypt local service token" for
// fewer than 32 bytes, a length that is not a multiple of 16 or a bad padding.
std::string DecryptLocalServiceToken(const std::string& secret, const std::string& encrypted);

}  // namespace zarn
