// A fake OpenID Connect identity provider on 127.0.0.1 (http or https) with an
// RSA key made at start: discovery, authorize (302 back with a code and the
// echoed state), token (PKCE S256 or client_secret, one-use codes, RS256
// id_token and access_token), userinfo, introspection, end_session and the key
// set, under <issuer> = <base>/realms/<realm>. Requests are logged (also at
// /__fake/log), any path can be made to fail on demand.
//
// ScriptedBrowser stands in for the user's browser: a libcurl GET of the
// authorization URL whose 302 it follows to the loopback callback, with
// variants that misbehave.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_http_server.h"
#include "tests/fakes/fake_mgmt_server.h"

namespace zarn::fakes {

struct FakeIdpRequest {
  std::string method, path;
  std::map<std::string, std::string> query;  // decoded
  std::map<std::string, std::string> form;   // decoded x-www-form-urlencoded body
  std::string authorization;                 // the Authorization header
  std::string body;
};

struct FakeIdpOptions {
  const FakeTlsOptions* tls = nullptr;  // https when set
  std::string realm = "x";
  std::string clientId = "zarn-client";
  std::string clientSecret = "s3cret";
  std::string username = "alice";
  int tokenLifetime = 300;              // seconds
};

class FakeIdp {
 public:
  explicit FakeIdp(FakeIdpOptions options = {});
  ~FakeIdp();
  FakeIdp(const FakeIdp&) = delete;
  FakeIdp& operator=(const FakeIdp&) = delete;

  std::string Base() const;    // scheme://127.0.0.1:port
  std::string Issuer() const;  // Base() + "/realms/" + realm
  int Port() const;
  const FakeIdpOptions& Options() const { return options_; }

  std::vector<FakeIdpRequest> Log() const;
  void ClearLog();
  // Requests whose path ends with the suffix ("/token", "/auth", ...).
  std::vector<FakeIdpRequest> Requests(const std::string& pathSuffix) const;

  // The next answers of a path (relative to the issuer, e.g.
  // "/protocol/openid-connect/token") are this status and body.
  void FailNext(const std::string& issuerPath, int status, const std::string& body, int count = 1);
  // Replaces the "keys" array of the key set (e.g. an empty one).
  void SetJwks(nlohmann::ordered_json keys);
  // The published key of the signing key (kty, kid, use, alg, n, e).
  nlohmann::ordered_json Jwk() const;
  std::string PublicKeyPem() const;

  // A token signed with the provider's key (RS256) under the given header
  // members merged over {"alg":"RS256","typ":"JWT","kid":...}.
  std::string SignRs256(const nlohmann::ordered_json& claims, const nlohmann::ordered_json& header = {}) const;
  // Default claims of an id_token: iss, aud, sub, exp, iat, preferred_username.
  nlohmann::ordered_json IdClaims() const;
  // alg "none" with an empty signature; HS256 keyed with the raw bytes of the key's n.
  std::string UnsignedToken(const nlohmann::ordered_json& claims) const;
  std::string Hs256WithModulus(const nlohmann::ordered_json& claims) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  FakeIdpOptions options_;
};

class ScriptedBrowser {
 public:
  enum class Mode {
    kFollow,         // GET the authorization URL, then GET its Location
    kNothing,        // opens nothing (the user never logs on)
    kTamperState,    // changes the state of the callback
    kDropCode,       // removes the code from the callback
    kStrayFirst,     // sends a request without parameters to the callback first
  };
  explicit ScriptedBrowser(Mode mode = Mode::kFollow) : mode_(mode) {}
  // The opener: true when the callback was reached (kNothing: true, nothing done).
  bool operator()(const std::string& url);

  int Calls() const;
  std::vector<std::string> Urls() const;  // URLs opened
  std::string CallbackAnswer() const;     // body the listener answered
  std::string CallbackContentType() const;

 private:
  Mode mode_;
  mutable std::mutex lock_;
  int calls_ = 0;
  std::vector<std::string> urls_;
  std::string answer_, contentType_;
};

// One GET without following redirects: status, the Location header and the body.
struct BrowserHop {
  long status = 0;
  std::string location, body, contentType;
  bool ok = false;
};
BrowserHop BrowserGet(const std::string& url);

// A TCP port of 127.0.0.1 free at the time of the call.
int FreeLoopbackPort();

// The management server hands out the provider's settings at api/v3/oauth2_params
// (a loopback callback on a free port) and answers api/v3/login with loginAnswer.
void ScriptOAuth2Logon(FakeMgmtServer& server, const FakeIdp& idp, const nlohmann::ordered_json& loginAnswer,
                       int callbackTimeoutSeconds = 10);

}  // namespace zarn::fakes
