/*
 * Plays an OpenID Connect provider for one realm, together with a browser that walks through the
 * logon. The auth endpoint hands out a code bound to the request, the token endpoint trades that
 * code once for signed tokens, and userinfo and introspection recognise the access tokens issued
 * so far. Requests are logged, and failures or other keys can be planted from the test's thread
 * under Impl::lock. Further methods make tokens directly, including unsigned and wrongly signed
 * ones. ScriptedBrowser fetches the auth URL, changes the redirect as its mode says and calls the
 * client's callback.
 */
#include "tests/fakes/fake_idp.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

namespace zarn::fakes {

using ojson = nlohmann::ordered_json;

namespace {

// Base64 with the URL alphabet and no padding, as JWTs and PKCE use it. Leftover bits are filled
// with zeros on the right: the single byte 0xFF gives 63 and then 48, so "_w". Old bits shifted
// out of acc do no harm, as at most 13 bits are still needed.
std::string B64Url(const std::string& data) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : data) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += a[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += a[(acc << (6 - bits)) & 63];
  return out;
}

// Returns the 32 raw bytes, not hex, since the PKCE check encodes exactly these.
std::string Sha256(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// The text is twice as long as the count: 16 bytes give 32 characters.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  static const char* h = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += h[c >> 4];
    out += h[c & 15];
  }
  return out;
}

// Decodes form text once: "a%2Bb+c" becomes "a+b c". A '%' without two hex digits after it stays
// as it is.
std::string Decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of a repeated name wins, because emplace does not overwrite. An item without '='
// becomes a name with an empty value, and empty items are skipped.
std::map<std::string, std::string> ParseForm(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('&', pos);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(pos, end - pos);
    if (!item.empty()) {
      // With eq at npos, substr(0, eq) takes the whole item as the name.
      size_t eq = item.find('=');
      out.emplace(Decode(item.substr(0, eq)), eq == std::string::npos ? "" : Decode(item.substr(eq + 1)));
    }
    pos = end + 1;
  }
  return out;
}

// Letters, digits and - _ . ~ stay; other bytes become %XX, so a space is "%20" and not '+'.
std::string Encode(const std::string& s) {
  static const char* h = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += h[c >> 4];
      out += h[c & 15];
    }
  }
  return out;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives the number as big-endian bytes without leading zeros, the form a JWK needs before
// encoding. An exponent of 65537 gives 01 00 01, which B64Url turns into "AQAB". The BIGNUM is
// allocated by the call because bn starts as null, so it is freed here.
std::string BnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("fake idp: key parameter");
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

}  // namespace

// The lock guards the log, failures, codes, tokens and the replaced key set. The key, kid, tls and
// port are set before the server thread starts and stay fixed, so they are read without it.
struct FakeIdp::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  bool tls = false;
  int port = 0;
  EVP_PKEY* key = nullptr;
  std::string kid = "fake-key-1";

  mutable std::mutex lock;
  std::vector<FakeIdpRequest> log;
  struct Failure {
    int status;
    std::string body;
    int count;
  };
  // Keyed by the path after the realm, such as "/protocol/openid-connect/token".
  std::map<std::string, Failure> failures;
  // What the auth request fixed for a code, kept for the token request to be compared with. It is
  // filled by position, so the order of the fields matters.
  struct Grant {
    std::string clientId, redirectUri, challenge, method, scope;
  };
  std::map<std::string, Grant> codes;
  std::set<std::string> accessTokens;
  ojson jwks;
  bool customJwks = false;

  ~Impl() { EVP_PKEY_free(key); }
};

FakeIdp::FakeIdp(FakeIdpOptions options) : impl_(std::make_unique<Impl>()), options_(std::move(options)) {
  impl_->key = EVP_RSA_gen(2048);
  if (!impl_->key) throw std::runtime_error("fake idp: key generation");
  if (options_.tls) {
    impl_->server = std::make_unique<httplib::SSLServer>(options_.tls->certFile.c_str(), options_.tls->keyFile.c_str());
    if (!impl_->server->is_valid()) throw std::runtime_error("fake idp: bad TLS material");
    impl_->tls = true;
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  const std::string prefix = "/realms/" + options_.realm;
  auto handler = [this, prefix](const httplib::Request& req, httplib::Response& res) {
    FakeIdpRequest logged;
    logged.method = req.method;
    logged.path = req.path;
    for (const auto& [k, v] : req.params) logged.query.emplace(k, v);
    if (req.get_header_value("Content-Type").find("application/x-www-form-urlencoded") != std::string::npos) {
      logged.form = ParseForm(req.body);
      // httplib puts the fields of a form body among the params too. Removing them leaves in query
      // what came with the URL; a name sent in both places is kept in form.
      for (const auto& [k, v] : logged.form) logged.query.erase(k);
    }
    logged.authorization = req.get_header_value("Authorization");
    logged.body = req.body;
    auto json = [&res](int status, const ojson& doc) {
      res.status = status;
      res.set_content(doc.dump(), "application/json");
    };
    if (req.path == "/__fake/log") {
      ojson arr = ojson::array();
      std::lock_guard g(impl_->lock);
      for (const auto& r : impl_->log)
        arr.push_back({{"method", r.method}, {"path", r.path}, {"query", r.query}, {"form", r.form}});
      json(200, arr);
      return;
    }
    {
      std::lock_guard g(impl_->lock);
      impl_->log.push_back(logged);
      // Planted failures come after logging but before routing, so they show in the log and also
      // work for paths that no endpoint serves. When the count reaches 0 the normal answer
      // returns.
      auto f = impl_->failures.find(req.path.substr(0, prefix.size()) == prefix ? req.path.substr(prefix.size()) : "");
      if (f != impl_->failures.end() && f->second.count > 0) {
        --f->second.count;
        res.status = f->second.status;
        res.set_content(f->second.body, "application/json");
        return;
      }
    }
    if (req.path.rfind(prefix, 0) != 0) {
      res.status = 404;
      return;
    }
    const std::string path = req.path.substr(prefix.size());
    const std::string oc = "/protocol/openid-connect";
    const std::string issuer = Issuer();
    if (path == "/.well-known/openid-configuration" && req.method == "GET") {
      json(200, {{"issuer", issuer},
                 {"authorization_endpoint", issuer + oc + "/auth"},
                 {"token_endpoint", issuer + oc + "/token"},
                 {"introspection_endpoint", issuer + oc + "/token/introspect"},
                 {"userinfo_endpoint", issuer + oc + "/userinfo"},
                 {"end_session_endpoint", issuer + oc + "/logout"},
                 {"jwks_uri", issuer + oc + "/certs"},
                 {"response_types_supported", {"code"}},
                 {"code_challenge_methods_supported", {"S256"}},
                 {"id_token_signing_alg_values_supported", {"RS256"}}});
    } else if (path == oc + "/auth" && req.method == "GET") {
      // A copy, because operator[] adds missing names as empty entries, which must not show up in
      // the log. Missing parameters thus read as "" and fail the checks.
      auto q = logged.query;
      if (q["response_type"] != "code" || q["client_id"] != options_.clientId || q["redirect_uri"].empty()) {
        json(400, {{"error", "invalid_request"}});
        return;
      }
      // count() must run before q["code_challenge"] is read below, since that read would create
      // the entry.
      if (q.count("code_challenge") && q["code_challenge_method"] != "S256") {
        json(400, {{"error", "invalid_request"}, {"error_description", "only S256"}});
        return;
      }
      // No logon page is shown: a valid request gets its code and redirect at once, for the
      // configured user.
      std::string code = RandomHex(16);
      {
        std::lock_guard g(impl_->lock);
        impl_->codes[code] = {q["client_id"], q["redirect_uri"], q["code_challenge"], q["code_challenge_method"],
                              q["scope"]};
      }
      std::string location = q["redirect_uri"];
      // A redirect_uri that has a query of its own is extended with '&' instead of a second '?'.
      location += location.find('?') == std::string::npos ? "?" : "&";
      location += "code=" + code;
      if (q.count("state")) location += "&state=" + Encode(q["state"]);
      res.status = 302;
      res.set_header("Location", location);
    } else if (path == oc + "/token" && req.method == "POST") {
      // A copy here too, for the same reason as the query above.
      auto f = logged.form;
      Impl::Grant grant;
      bool known = false;
      {
        std::lock_guard g(impl_->lock);
        auto it = impl_->codes.find(f["code"]);
        if (it != impl_->codes.end()) {
          grant = it->second;
          impl_->codes.erase(it);  // one use, also when the rest fails
          known = true;
        }
      }
      if (f["grant_type"] != "authorization_code" || !known) {
        json(400, {{"error", "invalid_grant"}});
        return;
      }
      // Both values must repeat those of the auth request exactly.
      if (f["client_id"] != grant.clientId || f["redirect_uri"] != grant.redirectUri) {
        json(400, {{"error", "invalid_grant"}, {"error_description", "client or redirect_uri mismatch"}});
        return;
      }
      // A code issued with a challenge is redeemed with the verifier alone, and client_secret is
      // not looked at. Without a challenge the secret is required.
      if (!grant.challenge.empty()) {
        if (f["code_verifier"].empty() || B64Url(Sha256(f["code_verifier"])) != grant.challenge) {
          json(400, {{"error", "invalid_grant"}, {"error_description", "PKCE verification failed"}});
          return;
        }
      } else if (f["client_secret"] != options_.clientSecret) {
        json(401, {{"error", "unauthorized_client"}});
        return;
      }
      ojson claims = IdClaims();
      // Signed before typ, scope and jti are added, so those appear in the access token and not in
      // the ID token.
      std::string idToken = SignRs256(claims);
      claims["typ"] = "Bearer";
      claims["scope"] = grant.scope;
      // Keeps access tokens apart that are issued within the same second, whose other claims and
      // signature would be equal.
      claims["jti"] = RandomHex(8);
      std::string access = SignRs256(claims);
      {
        std::lock_guard g(impl_->lock);
        // Tokens are never removed, so userinfo and introspection accept them while this object
        // lives. tokenLifetime affects the exp claim and expires_in, not this set.
        impl_->accessTokens.insert(access);
      }
      json(200, {{"access_token", access},
                 {"expires_in", options_.tokenLifetime},
                 {"token_type", "Bearer"},
                 {"id_token", idToken},
                 {"scope", grant.scope}});
    } else if (path == oc + "/userinfo" && req.method == "GET") {
      std::string auth = logged.authorization;
      bool ok = false;
      if (auth.rfind("Bearer ", 0) == 0) {
        std::lock_guard g(impl_->lock);
        // 7 is the length of "Bearer ".
        ok = impl_->accessTokens.count(auth.substr(7)) > 0;
      }
      if (!ok) {
        json(401, {{"error", "invalid_token"}});
        return;
      }
      json(200, {{"sub", "user-" + options_.username},
                 {"preferred_username", options_.username},
                 {"name", "Alice Example"},
                 {"email", options_.username + "@example.invalid"}});
    } else if (path == oc + "/token/introspect" && req.method == "POST") {
      auto f = logged.form;
      // The credentials are read from the form fields; an Authorization header is logged but not
      // used here.
      if (f["client_id"] != options_.clientId || f["client_secret"] != options_.clientSecret) {
        json(401, {{"error", "unauthorized_client"}});
        return;
      }
      bool active;
      {
        std::lock_guard g(impl_->lock);
        // An unknown token is no error: it gets status 200 with active false.
        active = impl_->accessTokens.count(f["token"]) > 0;
      }
      if (active)
        json(200, {{"active", true}, {"client_id", options_.clientId}, {"username", options_.username}});
      else
        json(200, {{"active", false}});
    } else if (path == oc + "/logout" && req.method == "GET") {
      res.set_content("<html><body>Logged out</body></html>", "text/html");
    } else if (path == oc + "/certs" && req.method == "GET") {
      ojson keys;
      {
        std::lock_guard g(impl_->lock);
        // Jwk() takes no lock itself, so it can be called while this one is held.
        keys = impl_->customJwks ? impl_->jwks : ojson::array({Jwk()});
      }
      json(200, {{"keys", keys}});
    } else {
      json(404, {{"error", "not_found"}});
    }
  };
  impl_->server->Get(".*", handler);
  impl_->server->Post(".*", handler);
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("fake idp: cannot bind");
  // Started after the port is stored, as the handler builds the issuer from it.
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeIdp::~FakeIdp() {
  // The handler uses this object, so the thread must end before the members go; the key is freed
  // after that, with impl_.
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeIdp::Base() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}
std::string FakeIdp::Issuer() const { return Base() + "/realms/" + options_.realm; }
int FakeIdp::Port() const { return impl_->port; }

std::vector<FakeIdpRequest> FakeIdp::Log() const {
  std::lock_guard g(impl_->lock);
  return impl_->log;
}

void FakeIdp::ClearLog() {
  std::lock_guard g(impl_->lock);
  impl_->log.clear();
}

// Compares the end of the path, so "/token" finds token requests but not "/token/introspect". It
// works on the copy from Log().
std::vector<FakeIdpRequest> FakeIdp::Requests(const std::string& pathSuffix) const {
  std::vector<FakeIdpRequest> out;
  for (auto& r : Log())
    if (r.path.size() >= pathSuffix.size() &&
        r.path.compare(r.path.size() - pathSuffix.size(), pathSuffix.size(), pathSuffix) == 0)
      out.push_back(r);
  return out;
}

// The next count requests to the path get this status and body. A second call for the same path
// replaces the first, including what was left of its count.
void FakeIdp::FailNext(const std::string& issuerPath, int status, const std::string& body, int count) {
  std::lock_guard g(impl_->lock);
  impl_->failures[issuerPath] = {status, body, count};
}

// Takes the array that goes under "keys", not the whole document. To publish the real key again,
// pass an array holding Jwk().
void FakeIdp::SetJwks(ojson keys) {
  std::lock_guard g(impl_->lock);
  impl_->jwks = std::move(keys);
  impl_->customJwks = true;
}

ojson FakeIdp::Jwk() const {
  return {{"kid", impl_->kid},
          {"kty", "RSA"},
          {"alg", "RS256"},
          {"use", "sig"},
          {"n", B64Url(BnParam(impl_->key, OSSL_PKEY_PARAM_RSA_N))},
          {"e", B64Url(BnParam(impl_->key, OSSL_PKEY_PARAM_RSA_E))}};
}

// The data pointer belongs to the BIO, so the text is copied before BIO_free.
std::string FakeIdp::PublicKeyPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, impl_->key);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// exp is iat plus tokenLifetime: with 300 the token runs out five minutes after it is made. sub
// matches the one userinfo returns.
ojson FakeIdp::IdClaims() const {
  int64_t now = NowSeconds();
  return {{"iss", Issuer()},
          {"aud", options_.clientId},
          {"sub", "user-" + options_.username},
          {"exp", now + options_.tokenLifetime},
          {"iat", now},
          {"preferred_username", options_.username}};
}

// Members of header replace or extend the defaults, for instance with another kid. The signature
// is made with this object's key and SHA-256 whatever alg then says.
std::string FakeIdp::SignRs256(const ojson& claims, const ojson& header) const {
  ojson h = {{"alg", "RS256"}, {"typ", "JWT"}, {"kid", impl_->kid}};
  if (header.is_object())
    for (const auto& [k, v] : header.items()) h[k] = v;
  std::string input = B64Url(h.dump()) + "." + B64Url(claims.dump());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, impl_->key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1) {
    sig.resize(len);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  // Checked after the context is freed, so a failure does not leak it.
  if (sig.empty()) throw std::runtime_error("fake idp: signing failed");
  return input + "." + B64Url(sig);
}

// The final dot stays, which leaves an empty signature as the third part.
std::string FakeIdp::UnsignedToken(const ojson& claims) const {
  return B64Url(ojson{{"alg", "none"}, {"typ", "JWT"}}.dump()) + "." + B64Url(claims.dump()) + ".";
}

// The HMAC key is the base64url text of n, just as the certs endpoint publishes it, and not the
// decoded bytes. The header names the real kid, so a lookup by kid leads to an RSA key.
std::string FakeIdp::Hs256WithModulus(const ojson& claims) const {
  std::string input = B64Url(ojson{{"alg", "HS256"}, {"typ", "JWT"}, {"kid", impl_->kid}}.dump()) + "." +
                      B64Url(claims.dump());
  std::string n = Jwk()["n"].get<std::string>();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), n.data(), static_cast<int>(n.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &macLen);
  return input + "." + B64Url(std::string(reinterpret_cast<char*>(mac), macLen));
}

// ---- Browser

namespace {

// libcurl may call this several times per body, and it aborts the transfer when fewer bytes than
// given are reported.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Replaces a parameter, or removes it when value is null: dropping code from "?code=1&state=ab"
// leaves "?state=ab". The value is inserted without encoding. A parameter that is not there is not
// added, and a URL without a query comes back unchanged.
std::string SetParam(const std::string& url, const std::string& name, const std::string* value) {
  size_t q = url.find('?');
  if (q == std::string::npos) return url;
  std::string base = url.substr(0, q + 1), query = url.substr(q + 1), out;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    std::string item = query.substr(pos, end - pos);
    if (item.rfind(name + "=", 0) == 0) item = value ? name + "=" + *value : "";
    if (!item.empty()) out += (out.empty() ? "" : "&") + item;
    pos = end + 1;
  }
  return base + out;
}

// The value comes back decoded, and "" stands for a missing parameter.
std::string ParamOf(const std::string& url, const std::string& name) {
  size_t q = url.find('?');
  if (q == std::string::npos) return "";
  return ParseForm(url.substr(q + 1))[name];
}

}  // namespace

// Makes one request and does not follow redirects, so the caller can alter the target before going
// there.
BrowserHop BrowserGet(const std::string& url) {
  BrowserHop hop;
  CURL* h = curl_easy_init();
  if (!h) return hop;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Ignores proxy settings of the environment, which could not reach this machine's loopback
  // address.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  // The fake's certificate: a browser whose user trusts the provider.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop.body);
  // Tells whether the transfer worked; an HTTP error such as 404 still counts as ok and shows in
  // status.
  hop.ok = curl_easy_perform(h) == CURLE_OK;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &hop.status);
  char* location = nullptr;
  // libcurl gives the redirect target as an absolute URL. The string belongs to the handle, so it
  // is copied before the cleanup.
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) hop.location = location;
  char* type = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) hop.contentType = type;
  curl_easy_cleanup(h);
  return hop;
}

// Acts as the user's browser from the auth URL to the client's callback. The lock is held for the
// shared fields but not during the requests, so another thread can ask for Calls() meanwhile.
bool ScriptedBrowser::operator()(const std::string& url) {
  {
    std::lock_guard g(lock_);
    ++calls_;
    urls_.push_back(url);
  }
  // Reports success without any request, so the client's callback is never called. The call has
  // been counted already.
  if (mode_ == Mode::kNothing) return true;
  BrowserHop first = BrowserGet(url);
  // Without a redirect, as when the provider refuses the request, there is no callback to visit.
  if (!first.ok || first.location.empty()) return false;
  std::string callback = first.location;
  if (mode_ == Mode::kTamperState) {
    std::string state = ParamOf(callback, "state");
    // The new character always differs from the old: "a1" becomes "b1" and "x9" becomes "a9".
    if (!state.empty()) state[0] = state[0] == 'a' ? 'b' : 'a';
    callback = SetParam(callback, "state", &state);
  } else if (mode_ == Mode::kDropCode) {
    callback = SetParam(callback, "code", nullptr);
  } else if (mode_ == Mode::kStrayFirst) {
    size_t q = callback.find('?');
    // A request without any parameters reaches the callback first; its answer is ignored and the
    // real callback follows.
    BrowserGet(callback.substr(0, q));
  }
  BrowserHop last = BrowserGet(callback);
  std::lock_guard g(lock_);
  answer_ = last.body;
  contentType_ = last.contentType;
  return last.ok;
}

int ScriptedBrowser::Calls() const {
  std::lock_guard g(lock_);
  return calls_;
}
std::vector<std::string> ScriptedBrowser::Urls() const {
  std::lock_guard g(lock_);
  return urls_;
}
std::string ScriptedBrowser::CallbackAnswer() const {
  std::lock_guard g(lock_);
  return answer_;
}
std::string ScriptedBrowser::CallbackContentType() const {
  std::lock_guard g(lock_);
  return contentType_;
}

// Binding to port 0 lets the system choose, and getsockname reads the choice. Nothing holds the
// port after the close, so the caller should bind it soon.
int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    throw std::runtime_error("bind");
  }
  close(fd);
  return ntohs(a.sin_port);
}

// Makes the management server offer a logon through idp. The parameters are fixed at this call, so
// clients that read them share one callback port, on which the client itself has to listen.
void ScriptOAuth2Logon(FakeMgmtServer& server, const FakeIdp& idp, const nlohmann::ordered_json& loginAnswer,
                       int callbackTimeoutSeconds) {
  nlohmann::ordered_json params = {
      {"issuer", idp.Issuer()},
      {"client_id", idp.Options().clientId},
      {"redirect_uri", "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/callback"},
      {"callback_timeout", callbackTimeoutSeconds}};
  server.Script("/api/v3/oauth2_params",
                Answer(200, nlohmann::ordered_json{{"success", true}, {"result", params}}.dump()));
  server.Script("/api/v3/login", Answer(200, loginAnswer.dump()));
}

}  // namespace zarn::fakes
