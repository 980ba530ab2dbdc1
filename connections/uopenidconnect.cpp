/*
 * Logs a user on with the authorization code flow of OpenID Connect and checks the tokens
 * received. GetAccessCode sends the browser to the provider with a random state and waits for the
 * callback on a listener, ExchangeCodeForToken trades the code for tokens, and ValidateToken
 * checks signature and claims against the issuer's key. A code verifier given to the first step
 * must be given to the second as well. Endpoints missing from the settings are taken from the
 * issuer's discovery document, which is cached beside the settings under one lock that methods
 * take again when they call each other.
 */
#include "connections/uopenidconnect.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cmath>
#include <filesystem>
#include <memory>

#include "core/json_utils.h"
#include "connections/http_exchange.h"
#include "connections/http_url.h"
#include "connections/oauth2_listener.h"
#include "core/format_str.h"
#include "core/jyninifiles.h"
#include "core/jynstrings.h"
#include "core/log_family.h"
#include "core/names_dates.h"
#include "core/random_password.h"
#include "crypto/ca_bundles.h"
#include "platform/clock.h"
#include "platform/shell_open.h"

namespace zarn {

namespace {

// ---- Encodings

std::string Base64UrlEncode(const std::string& data) {
  // The URL-safe alphabet has '-' and '_' in place of '+' and '/', and no '=' is appended, so the
  // result can stand in a query as it is.
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Read as unsigned: a negative char would be sign-extended and spoil the bits of its neighbours.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One byte left over gives 2 characters and two give 3. So 32 bytes give 40 characters for the
  // first 30 and 3 for the rest, 43 in all.
  if (i + 1 == data.size()) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == data.size()) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Padding is tolerated; any character outside the alphabet fails.
bool Base64UrlDecode(std::string_view text, std::string& out) {
  out.clear();
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single character in the last group carries 6 bits, too few for a byte, so no encoder
  // produces this length.
  if (text.size() % 4 == 1) return false;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return false;
    // Older bits shift out at the top, which is harmless because fewer than 8 are still waiting.
    // For "QQ", 16 and 16 make 1040 in 12 bits; shifted right by 4 this is 65, the letter A.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return true;
}

std::string FormEncode(std::initializer_list<std::pair<const char*, std::string>> fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    // Values are encoded because an '&' or '=' in a secret would otherwise start another field.
    // Names are written as they stand and must be plain text.
    out += PercentEncode(value);
  }
  return out;
}

std::string JoinWithOneSlash(const std::string& url, const std::string& suffix) {
  if (suffix.empty()) return url;
  std::string a = url, b = suffix;
  while (!a.empty() && a.back() == '/') a.pop_back();
  size_t s = b.find_first_not_of('/');
  b = s == std::string::npos ? "" : b.substr(s);
  return a + "/" + b;
}

Json ParseBody(const std::string& body) {
  Json doc = ReadJson(body);
  // A body that is not JSON, such as an HTML error page, becomes an empty object, so callers see
  // missing members instead of an exception. Valid JSON of another type is returned as it is.
  if (doc.is_discarded()) return Json::object();
  return doc;
}

// ---- Browser

std::mutex browserLock;
// Guarded by browserLock and used by clients that have no opener of their own.
TBrowserOpener defaultBrowser;

// ---- Settings table

using StringField = std::string TOpenIdConnectSettings::*;
// Ties the published name of a setting to its member. Every setting but the timeout is text, so a
// null member pointer is enough to mark the one integer.
struct TSettingRow {
  const char* name;
  StringField field;  // nullptr: callback_timeout
};
// The single list behind reading, writing, JSON output and file loading: a setting without a row
// here cannot be reached by name. PublishedSettings answers the names in this order.
constexpr TSettingRow kSettings[] = {
    {"scope", &TOpenIdConnectSettings::scope},
    {"issuer", &TOpenIdConnectSettings::issuer},
    {"redirect_uri", &TOpenIdConnectSettings::redirect_uri},
    {"username_key", &TOpenIdConnectSettings::username_key},
    {"roles_key", &TOpenIdConnectSettings::roles_key},
    {"client_id", &TOpenIdConnectSettings::client_id},
    {"client_secret", &TOpenIdConnectSettings::client_secret},
    {"authorization_endpoint", &TOpenIdConnectSettings::authorization_endpoint},
    {"token_endpoint", &TOpenIdConnectSettings::token_endpoint},
    {"userinfo_endpoint", &TOpenIdConnectSettings::userinfo_endpoint},
    {"introspection_endpoint", &TOpenIdConnectSettings::introspection_endpoint},
    {"end_session_endpoint", &TOpenIdConnectSettings::end_session_endpoint},
    {"issuer_cert_path", &TOpenIdConnectSettings::issuer_cert_path},
    {"http_proxy", &TOpenIdConnectSettings::http_proxy},
    {"verify_cert", &TOpenIdConnectSettings::verify_cert},
    {"callback_timeout", nullptr},
    {"useragent_message", &TOpenIdConnectSettings::useragent_message},
};

const TSettingRow* FindSetting(const std::string& name) {
  for (const auto& row : kSettings)
    if (CompareStrCase(row.name, name, false) == 0) return &row;
  return nullptr;
}

bool IntegerOf(const Json& value, int& out) {
  // A number with a fraction is not an integer here and is refused. The output stays unchanged on
  // each failure.
  if (value.is_number_integer()) {
    auto v = value.get<int64_t>();
    if (v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int>(v);
    return true;
  }
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (s.empty()) return false;
    char* end = nullptr;
    // strtoll reports overflow through errno but does not reset it on success, so an old error
    // would be taken for a new one.
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, 10);
    // The whole text must be used up: "30" gives 30, while "30s" stops at the 's' and fails.
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int>(v);
    return true;
  }
  return false;
}

bool ApplySetting(TOpenIdConnectSettings& s, const TSettingRow& row, const Json& value) {
  if (!row.field) return IntegerOf(value, s.callback_timeout);
  // Numbers and booleans are stored as their JSON text, so a JSON true for verify_cert becomes
  // "true". Null, arrays and objects are refused and leave the setting as it was.
  if (value.is_string()) s.*row.field = value.get<std::string>();
  else if (value.is_number() || value.is_boolean()) s.*row.field = value.dump();
  else return false;
  return true;
}

// ---- Keys and tokens

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free_all)>;

std::string BigEndianOf(const Json& jwk, const char* name) {
  // An absent member, one that is not text and one that does not decode all give "", which the
  // caller treats as no key.
  const Json* v = jwk.contains(name) ? &jwk[name] : nullptr;
  std::string out;
  if (!v || !v->is_string() || !Base64UrlDecode(v->get<std::string>(), out)) return "";
  return out;
}

PkeyPtr RsaKeyFromJwk(const Json& jwk) {
  PkeyPtr none(nullptr, EVP_PKEY_free);
  if (!jwk.is_object() || !jwk.contains("kty") || !jwk["kty"].is_string() || jwk["kty"].get<std::string>() != "RSA")
    return none;
  // The modulus and the public exponent are all that checking a signature needs; private members
  // of the JWK are not read.
  std::string n = BigEndianOf(jwk, "n"), e = BigEndianOf(jwk, "e");
  if (n.empty() || e.empty()) return none;
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* key = nullptr;
  // The chain stops at the first failure and leaves the later pointers null. The builder refers to
  // both numbers until the parameters are made from it, so they may be freed only afterwards.
  if (bn && be && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) && (params = OSSL_PARAM_BLD_to_param(bld)) &&
      (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) && EVP_PKEY_fromdata_init(ctx) == 1)
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  // Reached on success and failure alike: the OpenSSL free functions accept null. If a step
  // failed, key is still null and so is the result.
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  return PkeyPtr(key, EVP_PKEY_free);
}

// A JWK, a PEM public key or a PEM certificate; only RSA keys are taken.
PkeyPtr RsaKeyFromText(const std::string& text) {
  PkeyPtr key(nullptr, EVP_PKEY_free);
  // JSON is tried first; text that parses as JSON is not tried as PEM, even when it holds no
  // usable key.
  Json jwk = ReadJson(text);
  if (!jwk.is_discarded()) {
    key = RsaKeyFromJwk(jwk);
  } else if (text.find("-----BEGIN") != std::string::npos) {
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free_all);
    if (bio) key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) {
      // The first attempt has already consumed its buffer, so the certificate is read from a new
      // one.
      BioPtr bio2(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free_all);
      X509* cert = bio2 ? PEM_read_bio_X509(bio2.get(), nullptr, nullptr, nullptr) : nullptr;
      // X509_get_pubkey hands out a reference of its own, so the key survives the release of the
      // certificate.
      if (cert) key.reset(X509_get_pubkey(cert));
      X509_free(cert);
    }
  }
  // A PEM text may hold a key of another type, with which the digest check would verify a
  // different kind of signature than RS256.
  if (key && !EVP_PKEY_is_a(key.get(), "RSA")) key.reset();
  return key;
}

bool VerifyRs256(EVP_PKEY* key, const std::string& data, const std::string& signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Both calls can answer 0 or a negative number for failure, so only exactly 1 counts as success.
  // RSA keys use PKCS #1 v1.5 padding by default here, which is what RS256 asks for.
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// signedPart keeps the encoded "header.payload" exactly as received. The signature covers those
// characters, and writing the JSON anew could change them.
struct TJwtParts {
  Json header, payload;
  std::string signedPart, signature;
};

int SplitJwt(const std::string& token, TJwtParts& parts) {
  if (token.empty()) return jwtNoToken;
  // Exactly two dots are required. In "a.b.c" they stand at 1 and 3, so the parts are "a", "b" and
  // "c" and the signed text is "a.b".
  size_t d1 = token.find('.');
  size_t d2 = d1 == std::string::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string::npos || token.find('.', d2 + 1) != std::string::npos) return jwtWrongFormat;
  std::string header, payload;
  if (!Base64UrlDecode(std::string_view(token).substr(0, d1), header) ||
      !Base64UrlDecode(std::string_view(token).substr(d1 + 1, d2 - d1 - 1), payload) ||
      !Base64UrlDecode(std::string_view(token).substr(d2 + 1), parts.signature))
    return jwtWrongFormat;
  parts.header = ReadJson(header);
  if (parts.header.is_discarded() || !parts.header.is_object()) return jwtWrongFormat;
  parts.payload = ReadJson(payload);
  // A payload that decodes but is no JSON object has its own code, while the same defect in the
  // header counts as a wrong format.
  if (parts.payload.is_discarded() || !parts.payload.is_object()) return jwtInvalidPayload;
  parts.signedPart = token.substr(0, d2);
  return jwtValid;
}

const Json* Member(const Json& doc, const char* name) {
  // The pointer leads into doc, so it is valid only while doc lives and is not changed.
  auto it = doc.find(name);
  return it == doc.end() ? nullptr : &*it;
}

// Tolerated difference between the local clock and the issuer's, applied in both directions.
constexpr double kClockLeewaySeconds = 60;

int CheckClaims(const Json& claims, const TOpenIdConnectSettings& s) {
  double now = static_cast<double>(platform::CurrentClock().UnixMs()) / 1000.0;
  // Expiry is mandatory. A token with exp 1000 passes while the clock is below 1060 and is expired
  // from 1060 on.
  const Json* exp = Member(claims, "exp");
  if (!exp) return jwtMissingClaim;
  if (!exp->is_number()) return jwtInvalidPayload;
  if (exp->get<double>() <= now - kClockLeewaySeconds) return jwtExpired;
  // Both are optional, but when present they must not lie more than the leeway ahead: a value of
  // 1000 is accepted from 940 on.
  for (const char* name : {"nbf", "iat"}) {
    if (const Json* v = Member(claims, name)) {
      if (!v->is_number()) return jwtInvalidPayload;
      if (v->get<double>() > now + kClockLeewaySeconds) return jwtNotBeforeFailed;
    }
  }
  // An issuer left empty in the settings is not compared. Otherwise the match is exact, so a slash
  // at the end makes a difference.
  if (!s.issuer.empty()) {
    const Json* iss = Member(claims, "iss");
    if (!iss) return jwtMissingClaim;
    if (!iss->is_string() || iss->get<std::string>() != s.issuer) return jwtInvalidIssuer;
  }
  if (!s.client_id.empty()) {
    const Json* aud = Member(claims, "aud");
    if (!aud) return jwtMissingClaim;
    bool found = false;
    // The audience may be one text or an array; in an array one matching entry is enough, and
    // entries that are not text are passed over.
    if (aud->is_string()) found = aud->get<std::string>() == s.client_id;
    else if (aud->is_array())
      for (const auto& a : *aud) found = found || (a.is_string() && a.get<std::string>() == s.client_id);
    if (!found) return jwtUnknownAudience;
  }
  return jwtValid;
}

}  // namespace

// ---- Browser

bool OpenUrlInBrowser(const std::string& url) {
  THttpUrl u;
  // The address can come from a discovery document. The shell opens whatever it is handed, so
  // other schemes could start a local file or program.
  if (!ParseHttpUrl(url, u) || (u.scheme != "http" && u.scheme != "https") || u.host.empty()) {
    SynLog(sllWarning, "OpenID: refusing to open a URL that is not http or https");
    return false;
  }
  return platform::ShellOpenDocument(url);
}

void SetDefaultBrowserOpener(TBrowserOpener opener) {
  std::lock_guard g(browserLock);
  // An empty opener brings back OpenUrlInBrowser for clients without their own.
  defaultBrowser = std::move(opener);
}

// ---- Tokens

std::string JwtResultName(int result) {
  // Indexed by the result code, so the names must stay in the order of the constants; a code
  // outside the table gives "".
  static const char* kNames[] = {"jwtValid",         "jwtNoToken",          "jwtWrongFormat",    "jwtInvalidAlgorithm",
                                 "jwtInvalidPayload", "jwtUnexpectedClaim", "jwtMissingClaim",   "jwtUnknownAudience",
                                 "jwtExpired",       "jwtNotBeforeFailed",  "jwtInvalidIssuer",  "jwtInvalidID",
                                 "jwtInvalidSignature"};
  if (result < 0 || result >= static_cast<int>(std::size(kNames))) return "";
  return kNames[result];
}

// Checks the form only, neither signature nor claims, so the content proves nothing about its
// issuer. It stays an empty object unless the result is jwtValid.
int JwtUnsafeParse(const std::string& token, Json& content) {
  content = Json::object();
  TJwtParts parts;
  int rc = SplitJwt(token, parts);
  if (rc == jwtValid) content = std::move(parts.payload);
  return rc;
}

// ---- Settings

std::string DefaultUserAgentMessage() {
  return "<html><body>\r\n"
         "<script>\r\n"
         "setTimeout(function() {\r\n"
         "    window.close()\r\n"
         "}, 5000);\r\n"
         "</script>\r\n"
         "You can close this window.</body></html>";
}

TOpenIdConnectSettings::TOpenIdConnectSettings() : useragent_message(DefaultUserAgentMessage()) {}

// ---- Client

TOpenIdConnectClient::TOpenIdConnectClient() : oidcConfig_(Json::object()) {}

TOpenIdConnectClient::~TOpenIdConnectClient() = default;

const TStringArray& TOpenIdConnectClient::PublishedSettings() {
  static const TStringArray names = [] {
    TStringArray n;
    for (const auto& row : kSettings) n.push_back(row.name);
    return n;
  }();
  return names;
}

TOpenIdConnectSettings TOpenIdConnectClient::Settings() const {
  std::lock_guard g(lock_);
  // A copy, so that a caller can work through a long request with one consistent set while others
  // change the settings.
  return settings_;
}

void TOpenIdConnectClient::SetSettings(const TOpenIdConnectSettings& settings) {
  std::lock_guard g(lock_);
  // Another issuer has another discovery document.
  if (settings.issuer != settings_.issuer) oidcConfig_ = Json::object();
  settings_ = settings;
}

bool TOpenIdConnectClient::GetSetting(const std::string& name, Json& value) const {
  const TSettingRow* row = FindSetting(name);
  if (!row) return false;
  std::lock_guard g(lock_);
  value = row->field ? Json(settings_.*row->field) : Json(settings_.callback_timeout);
  return true;
}

bool TOpenIdConnectClient::SetSetting(const std::string& name, const Json& value) {
  const TSettingRow* row = FindSetting(name);
  if (!row) return false;
  std::lock_guard g(lock_);
  // The change is made on a copy and goes through SetSettings, so that a new issuer also drops the
  // cached discovery document. A value that does not fit changes nothing.
  TOpenIdConnectSettings s = settings_;
  if (!ApplySetting(s, *row, value)) return false;
  SetSettings(s);
  return true;
}

Json TOpenIdConnectClient::SettingsAsJson() const {
  Json out = Json::object();
  std::lock_guard g(lock_);
  for (const auto& row : kSettings)
    out[row.name] = row.field ? Json(settings_.*row.field) : Json(settings_.callback_timeout);
  return out;
}

bool TOpenIdConnectClient::LoadFromJson(const Json& doc) {
  if (!doc.is_object()) return false;
  std::lock_guard g(lock_);
  // Starts from the current settings, so absent keys keep their values. Unknown keys and values of
  // the wrong type are skipped without turning the result to false.
  TOpenIdConnectSettings s = settings_;
  for (const auto& [key, value] : doc.items())
    if (const TSettingRow* row = FindSetting(key)) ApplySetting(s, *row, value);
  SetSettings(s);
  return true;
}

bool TOpenIdConnectClient::LoadFromFile(const std::string& fileName, const std::string& section) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(fileName, ec)) return false;
  // The extension alone decides the reader; every other one is read as an INI file, and only there
  // does the section matter.
  std::string ext = LowerCase(std::filesystem::path(fileName).extension().string());
  if (ext == ".json" || ext == ".jsonc" || ext == ".json5" || ext == ".hjson") {
    std::string text;
    try {
      text = FileToString(fileName);
    } catch (const std::exception&) {
      return false;
    }
    Json doc = ReadJson(text, true);
    return !doc.is_discarded() && LoadFromJson(doc);
  }
  try {
    TJynInifiles ini(fileName);
    if (!ini.SectionExists(section)) return false;
    Json doc = Json::object();
    // Only keys that exist are copied, since a missing one would otherwise overwrite the current
    // value with "". The timeout arrives as text and is converted by IntegerOf.
    for (const auto& row : kSettings)
      if (ini.ValueExists(section, row.name)) doc[row.name] = ini.ReadString(section, row.name, "");
    return LoadFromJson(doc);
  } catch (const EZarnException&) {
    return false;
  }
}

void TOpenIdConnectClient::SetBrowserOpener(TBrowserOpener opener) {
  std::lock_guard g(lock_);
  browser_ = std::move(opener);
}

// Turns the setting into the value for an exchange: empty or a true text becomes the path of the
// system CA bundle, a false text becomes "0", and other text is passed on unchanged.
std::string TOpenIdConnectClient::VerifyCertValue() const {
  std::string v = Settings().verify_cert;
  // Empty verifies too: without a check anyone on the path reads the code and the tokens.
  if (v.empty() || IsTrueText(v)) return GetSystemCABundlePath(false);
  if (IsFalseText(v)) return "0";
  return v;
}

THttpResponse TOpenIdConnectClient::JsonRequest(const std::string& method, const std::string& url,
                                                const std::string& suffix, const std::string& contentType,
                                                const std::string& body, const std::string& bearer) {
  std::string full = JoinWithOneSlash(url, suffix);
  // Body and bearer token stay out of the log, as they carry secrets, codes and tokens.
  SynLog(sllDebug, FormatStr("OpenID: % request %/%", method, url, suffix));
  THttpExchange ex;
  ex.method = method;
  ex.url = full;
  ex.proxy = Settings().http_proxy;
  ex.userAgent = DefaultUserAgent();
  if (full.rfind("https:", 0) == 0) ex.verifyCert = VerifyCertValue();
  ex.keepAlive = true;
  ex.timeoutMs = 0;
  ex.headers.push_back("Accept: application/json");
  // For GET and HEAD both body and contentType are ignored, so the "application/json" passed by
  // the GET callers sends no Content-Type header.
  if (method != "GET" && method != "HEAD") {
    ex.body = body;
    ex.sendBody = true;
    if (!contentType.empty()) ex.headers.push_back("Content-Type: " + contentType);
  }
  if (!bearer.empty()) ex.originHeaders.push_back("Authorization: Bearer " + bearer);
  return PerformHttpExchange(ex).response;
}

Json TOpenIdConnectClient::GetOidcConfig() {
  // Held during the request too: a second thread waits and then finds the cached document instead
  // of fetching it again, but other users of the settings wait as well.
  std::lock_guard g(lock_);
  if (oidcConfig_.is_object() && !oidcConfig_.empty()) return oidcConfig_;
  std::string issuer = settings_.issuer;
  SynLog(sllDebug, FormatStr("Get oidc config from issuer %/.well-known/openid-configuration endpoint", issuer));
  try {
    // Thrown into the handler below, so a missing issuer is logged like a network or JSON error
    // and the caller gets an empty object.
    if (issuer.empty()) throw Exception("Issuer URL is not defined");
    THttpResponse r = JsonRequest("GET", issuer, "/.well-known/openid-configuration", "application/json");
    if (r.StatusCode == 200) {
      Json doc = ParseJson(r.Content);
      oidcConfig_ = doc.is_object() ? std::move(doc) : Json::object();
    } else {
      // An empty object does not count as cached, so the next call tries the discovery again.
      oidcConfig_ = Json::object();
      SynLog(sllWarning, FormatStr("Unable to discover OpenID configuration through "
                                   ".well-known/openid-configuration: http status: %",
                                   r.StatusCode));
    }
  } catch (const std::exception& e) {
    oidcConfig_ = Json::object();
    SynLog(sllWarning, FormatStr("Unable to discover OpenID configuration through "
                                 ".well-known/openid-configuration: %",
                                 e.what()));
  }
  return oidcConfig_;
}

std::string TOpenIdConnectClient::EndpointFromConfig(StringField field, const char* name) {
  std::lock_guard g(lock_);
  // A configured endpoint wins over the discovery document and needs no request.
  if (!(settings_.*field).empty()) return settings_.*field;
  if (field == &TOpenIdConnectSettings::authorization_endpoint)
    SynLog(sllDebug, "authorization_endpoint not defined, trying to get it from issuer oidc config endpoint");
  Json config = GetOidcConfig();
  // The discovered value is written into the settings, so later calls skip the discovery and the
  // settings read back show it. If the document lacks the name, the result is "".
  if (const Json* v = Member(config, name); v && v->is_string()) settings_.*field = v->get<std::string>();
  return settings_.*field;
}

std::string TOpenIdConnectClient::GetAuthorizationEndpoint() {
  return EndpointFromConfig(&TOpenIdConnectSettings::authorization_endpoint, "authorization_endpoint");
}
std::string TOpenIdConnectClient::GetTokenEndpoint() {
  return EndpointFromConfig(&TOpenIdConnectSettings::token_endpoint, "token_endpoint");
}
std::string TOpenIdConnectClient::GetUserinfoEndpoint() {
  return EndpointFromConfig(&TOpenIdConnectSettings::userinfo_endpoint, "userinfo_endpoint");
}
std::string TOpenIdConnectClient::GetIntrospectionEndpoint() {
  return EndpointFromConfig(&TOpenIdConnectSettings::introspection_endpoint, "introspection_endpoint");
}
std::string TOpenIdConnectClient::GetEndSessionEndpoint() {
  return EndpointFromConfig(&TOpenIdConnectSettings::end_session_endpoint, "end_session_endpoint");
}

// Gives 43 characters, the shortest verifier that PKCE permits.
std::string TOpenIdConnectClient::NewCodeVerifier() { return Base64UrlEncode(RandomBytes(32)); }

std::string TOpenIdConnectClient::BuildCodeChallenge(const std::string& codeVerifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Hashes the verifier's text, not the bytes it encodes. Only this hash passes through the
  // browser; the provider compares it with the verifier sent later in the token request.
  SHA256(reinterpret_cast<const unsigned char*>(codeVerifier.data()), codeVerifier.size(), digest);
  return Base64UrlEncode(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
}

namespace {

// Listens at the redirect URI and answers the browser with the settings' page;
// the callback is awaited until `deadline`.
bool StartListener(TOAuth2CallbackListener& listener, const TOpenIdConnectSettings& s,
                   std::chrono::steady_clock::time_point& deadline) {
  std::string error;
  if (!listener.Listen(s.redirect_uri, error)) {
    SynLog(sllWarning, "OpenID: " + error);
    return false;
  }
  // Counts from the moment of listening on a clock that ignores changes of the system time. A
  // negative timeout is taken as 0.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(0, s.callback_timeout));
  listener.Start(s.useragent_message);
  return true;
}

// Waits on a started listener and checks the callback against the state sent.
// An empty expected state matches only a callback without state or with an
// empty one, and only where the caller allows it.
bool ReceiveCode(TOAuth2CallbackListener& listener, std::chrono::steady_clock::time_point deadline,
                 const std::string& state, std::string& code, bool emptyStateAllowed = false) {
  TQueryParams params;
  if (!listener.WaitRequest(deadline, params)) {
    SynLog(sllWarning, "OpenID: no callback from the browser in time");
    return false;
  }
  auto st = params.find("state");
  // Checked before code and error are read, so a callback that belongs to another request is not
  // evaluated at all. A missing state counts as an empty one.
  if ((state.empty() && !emptyStateAllowed) || (st == params.end() ? std::string() : st->second) != state) {
    SynLog(sllWarning, "OpenID: callback with an unexpected state");
    return false;
  }
  auto c = params.find("code");
  if (c == params.end() || c->second.empty()) {
    // The provider reports a refused log-on this way, for example with "access_denied".
    auto err = params.find("error");
    SynLog(sllWarning, FormatStr("OpenID: callback without code: %", err == params.end() ? "" : err->second));
    return false;
  }
  code = c->second;
  return true;
}

}  // namespace

bool TOpenIdConnectClient::ListenOAuth2CodeState(std::string& code) {
  code.clear();
  TOpenIdConnectSettings s = Settings();
  std::string state;
  {
    std::lock_guard g(lock_);
    // The state left by the last GetAccessCode. Before any such call it is empty, and ReceiveCode
    // then turns down whatever callback arrives.
    state = state_;
  }
  TOAuth2CallbackListener listener;
  std::chrono::steady_clock::time_point deadline;
  if (!StartListener(listener, s, deadline)) return false;
  return ReceiveCode(listener, deadline, state, code);
}

bool TOpenIdConnectClient::ListenForCode(const std::string& expectedState, std::string& code) {
  code.clear();
  TOpenIdConnectSettings s = Settings();
  TOAuth2CallbackListener listener;
  std::chrono::steady_clock::time_point deadline;
  if (!StartListener(listener, s, deadline)) return false;
  // The caller supplies the state and may leave it empty, in which case only a callback without a
  // state or with an empty one is accepted.
  return ReceiveCode(listener, deadline, expectedState, code, true);
}

bool TOpenIdConnectClient::GetAccessCode(std::string& code, const std::string& codeVerifier) {
  code.clear();
  // 20 random bytes make 40 hex digits, which need no encoding in the query. The callback must
  // bring the same text back, which ties it to this request.
  std::string state = HexLower(RandomBytes(20));
  TOpenIdConnectSettings s;
  {
    std::lock_guard g(lock_);
    state_ = state;
    s = settings_;
  }
  std::string query = "response_type=code&client_id=" + PercentEncode(s.client_id) +
                      "&redirect_uri=" + PercentEncode(s.redirect_uri) + "&state=" + state +
                      "&scope=" + PercentEncode(s.scope);
  // An empty verifier leaves PKCE out; ExchangeCodeForToken then sends the client secret instead.
  if (!codeVerifier.empty())
    query += "&code_challenge=" + BuildCodeChallenge(codeVerifier) + "&code_challenge_method=S256";
  // Called without the lock and before listening, because it may fetch the discovery document and
  // would use up the time granted to the user.
  std::string endpoint = GetAuthorizationEndpoint();
  if (endpoint.empty()) throw Exception(FormatStr("Unable to get authorization_endpoint from issuer %", s.issuer));
  // An endpoint that carries its own query keeps it.
  std::string url = endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") + query;

  // Listening first: the browser may come back before we would otherwise be ready.
  TOAuth2CallbackListener listener;
  std::chrono::steady_clock::time_point deadline;
  if (!StartListener(listener, s, deadline)) return false;
  TBrowserOpener opener;
  {
    std::lock_guard g(lock_);
    // Copied so that the opener runs without the lock held. The client's own comes first, then the
    // process-wide one, then OpenUrlInBrowser.
    opener = browser_;
  }
  if (!opener) {
    std::lock_guard g(browserLock);
    opener = defaultBrowser;
  }
  bool opened = opener ? opener(url) : OpenUrlInBrowser(url);
  // Not fatal: the wait below still runs until the callback or the deadline.
  if (!opened) SynLog(sllWarning, "OpenID: unable to open the browser");
  return ReceiveCode(listener, deadline, state, code);
}

Json TOpenIdConnectClient::ExchangeCodeForToken(const std::string& code, const std::string& codeVerifier) {
  TOpenIdConnectSettings s = Settings();
  std::string body =
      codeVerifier.empty()
          ? FormEncode({{"grant_type", "authorization_code"}, {"code", code}, {"client_secret", s.client_secret},
                        {"client_id", s.client_id}, {"redirect_uri", s.redirect_uri}})
          : FormEncode({{"grant_type", "authorization_code"}, {"code", code}, {"code_verifier", codeVerifier},
                        {"client_id", s.client_id}, {"redirect_uri", s.redirect_uri}});
  // The status is not examined: a refusal comes back as the provider's JSON error, or as an empty
  // object when the body is no JSON. Callers look for the token member.
  return ParseBody(JsonRequest("POST", GetTokenEndpoint(), "", "application/x-www-form-urlencoded", body).Content);
}

Json TOpenIdConnectClient::UserInfo(const std::string& accessToken) {
  return ParseBody(JsonRequest("GET", GetUserinfoEndpoint(), "", "application/json", "", accessToken).Content);
}

Json TOpenIdConnectClient::Introspect(const std::string& token) {
  TOpenIdConnectSettings s = Settings();
  // The client identifies itself with its secret in the body, next to the token being asked about.
  std::string body = FormEncode({{"client_id", s.client_id}, {"client_secret", s.client_secret}, {"token", token}});
  return ParseBody(
      JsonRequest("POST", GetIntrospectionEndpoint(), "", "application/x-www-form-urlencoded", body).Content);
}

bool TOpenIdConnectClient::OpenEndSession() {
  std::string url = GetEndSessionEndpoint();
  // Neither configured nor discovered: there is nothing to open. A true result means only that the
  // browser was started, not that the session has ended.
  if (url.empty()) return false;
  TBrowserOpener opener;
  {
    std::lock_guard g(lock_);
    opener = browser_;
  }
  if (!opener) {
    std::lock_guard g(browserLock);
    opener = defaultBrowser;
  }
  return opener ? opener(url) : OpenUrlInBrowser(url);
}

std::string TOpenIdConnectClient::FetchIssuerKey(const std::string& algorithm) {
  TOpenIdConnectSettings s = Settings();
  // A local key file takes precedence and avoids the request; the algorithm is then not looked at,
  // and a read failure reaches the caller as an exception.
  if (!s.issuer_cert_path.empty()) return FileToString(s.issuer_cert_path);
  // The path is appended to the issuer directly; the discovery document is not consulted for the
  // location of the keys.
  THttpResponse r = JsonRequest("GET", s.issuer, "protocol/openid-connect/certs", "application/json");
  if (r.StatusCode < 200 || r.StatusCode > 399) throw Exception(FormatStr("Uable to get issuer cert: %", r.Content));
  Json doc = ParseBody(r.Content);
  const Json* keys = Member(doc, "keys");
  if (!keys || !keys->is_array()) return "";
  for (const auto& key : *keys) {
    if (!key.is_object()) continue;
    const Json* alg = Member(key, "alg");
    const Json* use = Member(key, "use");
    // The first key naming both this algorithm and the use "sig" is taken; keys lacking either
    // member are passed over. It is returned as JSON text, which RsaKeyFromText reads again.
    if (alg && alg->is_string() && alg->get<std::string>() == algorithm && use && use->is_string() &&
        use->get<std::string>() == "sig")
      return key.dump();
  }
  return "";
}

bool TOpenIdConnectClient::ValidateToken(const std::string& token, Json& content, int* result) {
  auto finish = [&](int rc) {
    if (result) *result = rc;
    return rc == jwtValid;
  };
  content = Json::object();
  std::string keyText = FetchIssuerKey("RS256");
  PkeyPtr key = RsaKeyFromText(keyText);
  // A key that cannot be had is an exception, while a token that fails a check gives false and a
  // code. The empty text of FetchIssuerKey ends here too.
  if (!key) throw Exception("Openid token validation: invalid Cert from issuer");
  TJwtParts parts;
  int rc = SplitJwt(token, parts);
  if (rc != jwtValid) return finish(rc);
  // Filled before the signature is checked, so that a caller can see what a rejected token said.
  // The content may be relied on only when the result is true.
  content = parts.payload;
  const Json* alg = Member(parts.header, "alg");
  // The header is written by whoever made the token, so it may not choose the algorithm: anything
  // but RS256 ends here.
  if (!alg || !alg->is_string() || alg->get<std::string>() != "RS256") return finish(jwtInvalidAlgorithm);
  // A token naming another key than the one published was not signed by it.
  Json jwk = ReadJson(keyText);
  // Compared only when both sides have a key id. A key from a PEM file has none, and the signature
  // alone then decides.
  const Json* tokenKid = Member(parts.header, "kid");
  const Json* keyKid = jwk.is_object() ? Member(jwk, "kid") : nullptr;
  if (tokenKid && keyKid && tokenKid->is_string() && keyKid->is_string() &&
      tokenKid->get<std::string>() != keyKid->get<std::string>())
    return finish(jwtInvalidSignature);
  if (!VerifyRs256(key.get(), parts.signedPart, parts.signature)) return finish(jwtInvalidSignature);
  // Claims come last: they mean something only once the signature has shown that the issuer wrote
  // them.
  return finish(CheckClaims(parts.payload, Settings()));
}

}  // namespace zarn
