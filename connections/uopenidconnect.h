// OpenID Connect client of a desktop program: discovery of the provider's
// endpoints from its issuer URL, the authorization-code flow with PKCE through
// the user's browser and a one-shot listener on the loopback redirect URI, the
// token exchange, userinfo, introspection and end-session calls, the check of
// an RS256 token against the issuer's key, and a parse of a token without any
// check.
//
// One client may be used from several threads: discovery and the endpoint
// settings it fills are guarded by the client's re-entrant lock. GetAccessCode
// and ListenOAuth2CodeState block the caller until the browser came back or
// callback_timeout seconds ran out.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "connections/uZarnHttpUtils.h"
#include "core/jynstrings.h"
#include "core/zarn_json.h"

namespace zarn {

// ---- Browser

// Opens a URL in the user's browser; true when it could be started.
using TBrowserOpener = std::function<bool(const std::string& url)>;

// The platform's opener (xdg-open here), refusing URLs that are not http or https.
bool OpenUrlInBrowser(const std::string& url);
// Process-wide opener used by clients that have none of their own; tests set a
// scripted browser. An empty function restores OpenUrlInBrowser.
void SetDefaultBrowserOpener(TBrowserOpener opener);

// ---- Tokens

// Result codes of token parsing and validation; 0 is a valid token.
enum TJwtResult : int {
  jwtValid = 0,
  jwtNoToken,
  jwtWrongFormat,
  jwtInvalidAlgorithm,
  jwtInvalidPayload,
  jwtUnexpectedClaim,
  jwtMissingClaim,
  jwtUnknownAudience,
  jwtExpired,
  jwtNotBeforeFailed,
  jwtInvalidIssuer,
  jwtInvalidID,
  jwtInvalidSignature,
};
// "jwtValid", "jwtExpired", ...
std::string JwtResultName(int result);

// Decodes header and payload of a token without checking anything: jwtValid
// with the payload claims in content when both parts are JSON objects. Never a
// trust decision.
int JwtUnsafeParse(const std::string& token, Json& content);

// ---- Settings

struct TOpenIdConnectSettings {
  std::string scope = "openid";
  std::string issuer;
  std::string redirect_uri = "http://127.0.0.1:8095/callback";
  std::string username_key = "preferred_username";
  std::string roles_key;
  std::string client_id;
  std::string client_secret;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string userinfo_endpoint;
  std::string introspection_endpoint;
  std::string end_session_endpoint;
  std::string issuer_cert_path;
  std::string http_proxy;
  std::string verify_cert;
  int callback_timeout = 60;
  std::string useragent_message;  // DefaultUserAgentMessage()
  TOpenIdConnectSettings();
};

// The page shown to the browser after the callback (closes itself after 5 s).
std::string DefaultUserAgentMessage();

// ---- Client

class TOpenIdConnectClient {
 public:
  TOpenIdConnectClient();
  virtual ~TOpenIdConnectClient();
  TOpenIdConnectClient(const TOpenIdConnectClient&) = delete;
  TOpenIdConnectClient& operator=(const TOpenIdConnectClient&) = delete;

  // Names of the published settings, in their documented order.
  static const TStringArray& PublishedSettings();

  TOpenIdConnectSettings Settings() const;
  void SetSettings(const TOpenIdConnectSettings& settings);
  // A setting by name (ASCII case ignored); false for an unknown name or a
  // value of the wrong kind (callback_timeout takes an integer or its text).
  bool GetSetting(const std::string& name, Json& value) const;
  bool SetSetting(const std::string& name, const Json& value);
  // Every published setting as a JSON object.
  Json SettingsAsJson() const;
  // Sets the settings named by the members of an object; others are skipped.
  // False when doc is not an object.
  bool LoadFromJson(const Json& doc);
  // A JSON file (extensions json, jsonc, json5, hjson) or else a section of an
  // ini file; false when the file is missing or unreadable.
  bool LoadFromFile(const std::string& fileName, const std::string& section = "openid");

  // The browser of this client; empty: the process-wide default.
  void SetBrowserOpener(TBrowserOpener opener);

  // The setting when not empty, else the discovery document's member of that name.
  std::string GetAuthorizationEndpoint();
  std::string GetTokenEndpoint();
  std::string GetUserinfoEndpoint();
  std::string GetIntrospectionEndpoint();
  std::string GetEndSessionEndpoint();
  // Copy of the discovery document, discovered when empty; never raises.
  Json GetOidcConfig();

  // 32 random bytes in base64url without padding (43 characters).
  static std::string NewCodeVerifier();
  // base64url(SHA-256(verifier)), PKCE method S256.
  static std::string BuildCodeChallenge(const std::string& codeVerifier);

  // Sends the browser to the authorization endpoint (with a PKCE challenge when
  // a verifier is given) and waits for the callback; true with the code when the
  // callback carried the state sent. Raises "Unable to get authorization_endpoint
  // from issuer %" when there is no endpoint. The listener is bound before the
  // browser opens; when it cannot bind, false and no browser.
  bool GetAccessCode(std::string& code, const std::string& codeVerifier = "");
  // Listens on redirect_uri for the callback of the last authorization request.
  bool ListenOAuth2CodeState(std::string& code);
  // Listens on redirect_uri for one callback whose state equals expectedState
  // exactly; an empty one accepts a callback without state.
  bool ListenForCode(const std::string& expectedState, std::string& code);

  // JSON answers of the endpoints whatever their status (an empty document when
  // the body is not JSON); transport failures raise.
  Json ExchangeCodeForToken(const std::string& code, const std::string& codeVerifier = "");
  Json UserInfo(const std::string& accessToken);
  Json Introspect(const std::string& token);
  // Opens the end-session endpoint in the browser.
  bool OpenEndSession();

  // The issuer's key for an algorithm: the content of issuer_cert_path when set,
  // else the first key of <issuer>/protocol/openid-connect/certs with that alg
  // and use "sig" (JSON text; "" when none). Raises "Uable to get issuer cert: %".
  std::string FetchIssuerKey(const std::string& algorithm);
  // True when the token is RS256, its signature verifies with the issuer's key,
  // it has not expired, nbf/iat are not in the future (60 s leeway), iss is the
  // issuer and aud holds client_id (each when set). content gets the claims even
  // when false. Raises "Openid token validation: invalid Cert from issuer" when
  // there is no usable key.
  bool ValidateToken(const std::string& token, Json& content, int* result = nullptr);

  // One request with this client's proxy and TLS rule; suffix is joined to the
  // URL with exactly one "/".
  THttpResponse JsonRequest(const std::string& method, const std::string& url, const std::string& suffix,
                            const std::string& contentType, const std::string& body = "",
                            const std::string& bearer = "");

 private:
  std::string EndpointFromConfig(std::string TOpenIdConnectSettings::*field, const char* name);
  std::string VerifyCertValue() const;

  mutable std::recursive_mutex lock_;
  TOpenIdConnectSettings settings_;
  Json oidcConfig_;
  std::string state_;
  TBrowserOpener browser_;
};

}  // namespace zarn
