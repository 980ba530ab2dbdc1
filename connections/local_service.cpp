/*
 * Sends requests to the service on this machine and turns its answers into responses, JSON
 * documents or tokens. The request functions all lead to LocalRequest, which goes through
 * PerformHttpExchange. The token functions lead to TokenExchange: it posts a fresh random secret,
 * and the service returns a token encrypted with it, inline or in a file. Secrets are wiped from
 * the buffers held here once they have served.
 */
#include "connections/local_service.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <utility>

#include "core/json_utils.h"
#include "connections/http_exchange.h"
#include "connections/local_service_api.h"
#include "connections/uopenidconnect.h"
#include "core/format_str.h"
#include "core/jynstrings.h"
#include "core/log_family.h"
#include "core/random_password.h"
#include "core/uzarnmustache.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "core/zarncommon.h"
#include "core/zarn_settings.h"
#include "core/zarnutils.h"
#include "crypto/aes_cipher.h"
#include "crypto/openssl_util.h"
#include "platform/host_names.h"

namespace zarn {

namespace api = localservice;

namespace {

// Held for each whole token exchange, so only one runs at a time in the process.
std::mutex tokenExchangeLock;

// Guards openIdProvider only. It is apart from tokenExchangeLock because TokenExchange calls
// GetOpenIdAuthAccessToken while holding that one, and locking a std::mutex twice in one thread is
// not allowed.
std::mutex providerLock;
TOpenIdAuthAccessTokenProvider openIdProvider;

constexpr size_t kMaxTokenFileBytes = 64 * 1024;

// Wipes a secret held in a string when it goes out of scope.
class TWipedText {
 public:
  // Only the string held here is wiped. Move a secret in where possible, since a copied argument
  // leaves the caller's string as it was.
  explicit TWipedText(std::string text) : text_(std::move(text)) {}
  ~TWipedText() { Wipe(text_); }
  TWipedText(const TWipedText&) = delete;
  TWipedText& operator=(const TWipedText&) = delete;
  const std::string& str() const { return text_; }
  void Set(std::string text) {
    // Wiped before the assignment, which may release the old buffer with the secret still in it.
    Wipe(text_);
    text_ = std::move(text);
  }
  static void Wipe(std::string& s) {
    // OPENSSL_cleanse is not optimised away as a plain memset could be. It must come before clear,
    // which sets the size to 0.
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
  }

 private:
  std::string text_;
};

// Credentials and the token secret in the request leave no copy behind.
void WipeExchange(THttpExchange& ex) {
  // The lines stay in the vector as empty strings, so the exchange must not be sent again
  // afterwards.
  for (std::string& h : ex.originHeaders) TWipedText::Wipe(h);
  TWipedText::Wipe(ex.body);
}

int64_t EffectiveTimeoutMs(int64_t timeoutMs) {
  // The setting is in seconds: with a setting of 10, a timeoutMs of 0 gives 10000, while 500 stays
  // 500. The cast comes first so that the product is computed in 64 bits.
  return timeoutMs <= 0 ? static_cast<int64_t>(ZarnSettings().ZarnserviceTimeout) * 1000 : timeoutMs;
}

// Reads a token file the reply names; false leaves it untouched. Only a regular
// file that is not a link and holds at most 64 KiB is read: a reply from someone
// else must not make us read or later delete another file of the user.
bool ReadTokenFile(const std::string& path, std::string& content, platform::FileStatus& seen) {
  if (path.empty()) return false;
  if (!platform::GetLinkStatus(path, seen) || !seen.IsRegular()) return false;
  if (seen.size > kMaxTokenFileBytes) return false;
  platform::File file =
      platform::File::Open(path, platform::OpenMode::kRead, {.noFollow = true, .noBlock = true});
  if (!file) return false;
  platform::FileStatus opened;
  // The name may have come to denote another file between the status check and the opening, so the
  // opened file is compared with the one seen.
  bool ok = file.Status(opened) && opened.IsRegular() && opened.SameFileAs(seen);
  content.clear();
  char buf[4096];
  while (ok) {
    int64_t n = file.Read(buf, sizeof buf);
    if (n < 0) ok = false;
    if (n <= 0) break;
    content.append(buf, static_cast<size_t>(n));
    // The file may grow after its size was checked, so the cap is applied again. With 4096-byte
    // reads, content reaches at most 65536 + 4096 = 69632 bytes before the loop stops.
    if (content.size() > kMaxTokenFileBytes) ok = false;
  }
  file.Close();
  OPENSSL_cleanse(buf, sizeof buf);
  // A failed read must not hand back part of a token.
  if (!ok) TWipedText::Wipe(content);
  return ok;
}

// Deletes the token file only when the name still denotes the file that was read.
void DeleteTokenFile(const std::string& path, const platform::FileStatus& seen) {
  platform::FileStatus now;
  if (platform::GetLinkStatus(path, now) && now.IsRegular() && now.SameFileAs(seen))
    platform::RemoveFile(path);
}

// Steps shared by both exchanges: the reply's encrypted token, decrypted.
std::string TokenOfReply(const Json& reply, const std::string& secret) {
  std::string encrypted;
  bool found = false;
  std::string filePath;
  platform::FileStatus seen;
  bool fromFile = false;
  // A file path takes precedence: when it is present but no string or not readable, the inline
  // token is not tried and the reply counts as having none.
  if (reply.is_object() && reply.contains(api::kTokenFilePath)) {
    const Json& v = reply[api::kTokenFilePath];
    if (v.is_string()) {
      filePath = v.get<std::string>();
      found = fromFile = ReadTokenFile(filePath, encrypted, seen);
    }
  } else if (reply.is_object() && reply.contains(api::kToken) && reply[api::kToken].is_string()) {
    if (!ossl::Base64Decode(reply[api::kToken].get<std::string>(), encrypted))
      throw EZarnException("Unable to decrypt local service token");
    found = true;
  }
  if (!found || encrypted.empty())
    throw Exception("Invalid service response for GetLocalServiceToken, no token.");
  // Holds the encrypted bytes from here on, so they are wiped even when the decryption throws.
  TWipedText guard(std::move(encrypted));
  std::string token = DecryptLocalServiceToken(secret, guard.str());
  // Comes after the decryption: if that throws, the file stays. A file that this call's secret
  // does not open is therefore not deleted.
  if (fromFile) DeleteTokenFile(filePath, seen);
  return token;
}

// Common path of the requests. A token wins over user and password, and with neither no
// Authorization line is added. A non-empty body makes it a JSON POST, otherwise the method stays
// GET. The transport may be nullptr for a single transfer.
THttpResponse LocalRequest(const std::string& path, const std::string& token, const std::string& user,
                           const std::string& password, int64_t timeoutMs, THttpAuthorizeCallback onAuthorize,
                           TZarnCookieManager* cookies, const std::string& body, IHttpTransportClient* transport) {
  SynLog(sllTrace, FormatStr("ZARNLocalGet % timeoutMS %", path, timeoutMs));
  timeoutMs = EffectiveTimeoutMs(timeoutMs);
  THttpExchange ex;
  ConfigureLocalServiceExchange(ex, path);
  ex.client = transport;
  if (std::string lang = HttpAcceptLanguage(); !lang.empty()) ex.headers.push_back("Accept-Language: " + lang);
  if (!token.empty()) ex.originHeaders.push_back(std::string("Authorization: ") + api::kBearerPrefix + token);
  else if (!user.empty()) ex.originHeaders.push_back(BasicAuthorizationHeader(user, password));
  SynLog(sllTrace, "Socket opened");
  ex.userAgent = DefaultUserAgent();
  ex.onAuthorize = std::move(onAuthorize);
  ex.cookies = cookies;
  ex.timeoutMs = timeoutMs;
  // Allows no redirect, so the request and its credentials stay with the local service.
  ex.maxRedirects = 0;
  if (!body.empty()) {
    ex.method = "POST";
    ex.body = body;
    ex.sendBody = true;
    ex.headers.push_back("Content-Type: application/json");
  }
  SynLog(sllTrace, FormatStr("Get %", path));
  THttpExchangeResult out;
  try {
    out = PerformHttpExchange(ex);
  } catch (...) {
    // The exchange holds its own copies of the credentials and the body, so they are wiped on
    // failure as well as on success.
    WipeExchange(ex);
    throw;
  }
  WipeExchange(ex);
  // PerformHttpExchange does not raise when a callback aborts the transfer, so the unfinished
  // answer is turned away here.
  if (out.transport.aborted) throw Exception(FormatStr("Request % aborted", path));
  THttpResponse& r = out.response;
  SynLog(sllTrace, FormatStr("Result: % % %", path, r.StatusCode, Utf8LeadingChars(r.Content, 255)));
  SynLog(sllTrace, "Check Http status");
  RaiseOnHttpError(r);
  SynLog(sllTrace, "Set cookies");
  SynLog(sllTrace, "Done OK");
  SynLog(sllTrace, FormatStr("Free client %", path));
  return std::move(out.response);
}

// Gets one token from the service. The lock is held through the OpenID log-on and the request, so
// a slow log-on makes other callers wait. With groups, the names in the reply are stored there,
// but only once the token is decrypted: an exception before that leaves the caller's list as it
// was.
std::string TokenExchange(const std::string& path, const std::string& user, const std::string& password,
                          std::vector<std::string>* groups, bool* skipped, IHttpTransportClient* transport) {
  TWipedText secret(RandomPassword(64));
  std::lock_guard g(tokenExchangeLock);
  // Read under the lock: the platform's user look-up is not thread-safe.
  std::string who = user.empty() && path == api::kLocalTokenPath
                        ? GetLocalUserName() + "@" + platform::EnvValue("USERDNSDOMAIN")
                        : user;
  // From here the password may be replaced by an ID token, and the caller's own string is left
  // alone.
  TWipedText pass(password);
  if (path == api::kLoginPath && ZarnSettings().ServiceAuthType == "oauth_pkce") {
    std::string idToken, accessToken;
    bool got = GetOpenIdAuthAccessToken(idToken, accessToken);
    // The log-on sends only the ID token, as the password, so the access token is wiped at once.
    TWipedText::Wipe(accessToken);
    if (!got) {
      TWipedText::Wipe(idToken);
      *skipped = true;
      return "";
    }
    pass.Set(std::move(idToken));
  }
  // Written by hand so that no copy of the secret outlives the call; its
  // characters need no JSON escape.
  TWipedText bodyText(std::string("{\"") + api::kSecret + "\":\"" + secret.str() + "\"}");
  // A time-out of 0 selects the configured one. No authorization callback is given, so this
  // request has no answer to a 401.
  THttpResponse r = LocalRequest(path, "", who, pass.str(), 0, {}, nullptr, bodyText.str(), transport);
  Json reply = ReadJson(r.Content);
  std::string token = TokenOfReply(reply, secret.str());
  if (groups) {
    // Cleared even when the reply has no group list, so names from an earlier call do not remain.
    // Items that are not strings are left out.
    groups->clear();
    if (reply.is_object() && reply.contains(api::kGroups) && reply[api::kGroups].is_array())
      for (const Json& item : reply[api::kGroups])
        if (item.is_string()) groups->push_back(item.get<std::string>());
  }
  return token;
}

}  // namespace

// ---- Requests

std::string LocalServiceUri(const std::string& path) {
  const TZarnSettings& s = ZarnSettings();
  // The format supplies the "/" before the path, so path comes without one: "x" on port 8000 ends
  // in ":8000/x".
  return FormatStr("%://%:%/%", s.DisableTLS ? "http" : "https", api::kHost, s.ZarnservicePort, path);
}

std::string LocalServiceCertificatePath() { return JoinPath({ZarnSettings().PublicDir, api::kCertificateFile}); }

void ConfigureLocalServiceExchange(THttpExchange& ex, const std::string& path) {
  ex.url = LocalServiceUri(path);
  // The service is on this machine: compressing an answer (a package list of
  // megabytes) costs it far more time than the loopback takes for the bytes.
  ex.acceptGzip = false;
  // Without TLS there is no certificate to pin, so its file need not exist.
  if (ZarnSettings().DisableTLS) return;
  std::string cert = LocalServiceCertificatePath();
  // The pinned certificate is the only one trusted, so without its file no connection could be
  // verified. Raising here names the missing file.
  if (!platform::IsRegularFile(cert))
    throw EZarnException(FormatStr("Missing local service certificate %", cert));
  ex.verifyCert = cert;
  ex.pinnedCaFile = true;
}

THttpResponse ZARNLocalGet(const std::string& path, const std::string& token, const std::string& user,
                           const std::string& password, int64_t timeoutMs, THttpAuthorizeCallback onAuthorize,
                           TZarnCookieManager* cookies, const std::string& body) {
  return LocalRequest(path, token, user, password, timeoutMs, std::move(onAuthorize), cookies, body, nullptr);
}

THttpResponse ZARNLocalRequestOver(IHttpTransportClient* transport, const std::string& path, const std::string& token,
                                   int64_t timeoutMs, const std::string& body) {
  // Passes no user, callback or cookies: over a kept connection the token is the only credential.
  return LocalRequest(path, token, "", "", timeoutMs, {}, nullptr, body, transport);
}

bool ZARNLocalJsonGet(Json& doc, const std::string& path, const std::string& token, const std::string& user,
                      const std::string& password, int64_t timeoutMs, THttpAuthorizeCallback onAuthorize,
                      TZarnCookieManager* cookies) {
  THttpResponse r = ZARNLocalGet(path, token, user, password, timeoutMs, std::move(onAuthorize), cookies);
  Json parsed = ReadJson(r.Content);
  // doc is assigned only after a good parse, so the caller's value survives a false result.
  if (parsed.is_discarded()) return false;
  doc = std::move(parsed);
  return true;
}

std::optional<Json> ZARNLocalGetSO(const std::string& path, const std::string& token, const std::string& user,
                                   const std::string& password, int64_t timeoutMs,
                                   THttpAuthorizeCallback onAuthorize, TZarnCookieManager* cookies) {
  THttpResponse r = ZARNLocalGet(path, token, user, password, timeoutMs, std::move(onAuthorize), cookies);
  // An empty body gives nullopt, as does one that does not parse. Failures raised by the request
  // pass through to the caller.
  if (r.Content.empty()) return std::nullopt;
  Json parsed = ReadJson(r.Content);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// ---- Token exchange

std::string GetLocalServiceToken(IHttpTransportClient* transport) {
  // Needed for the call only: the skipped case belongs to the login path.
  bool skipped = false;
  return TokenExchange(api::kLocalTokenPath, "", "", nullptr, &skipped, transport);
}

std::string GetLocalServiceTokenWithLogin(const std::string& user, const std::string& password,
                                          std::vector<std::string>* groups) {
  bool skipped = false;
  std::string token = TokenExchange(api::kLoginPath, user, password, groups, &skipped, nullptr);
  // A skipped log-on returns before the list is touched, so it is emptied here: old groups must
  // not go with an empty token.
  if (skipped && groups) groups->clear();
  return token;
}

void SetOpenIdAuthAccessTokenProvider(TOpenIdAuthAccessTokenProvider provider) {
  std::lock_guard g(providerLock);
  // An empty function brings back the log-on configured in the ini file.
  openIdProvider = std::move(provider);
}

bool GetOpenIdAuthAccessToken(std::string& idToken, std::string& accessToken) {
  idToken.clear();
  accessToken.clear();
  TOpenIdAuthAccessTokenProvider provider;
  {
    std::lock_guard g(providerLock);
    // Copied under the lock and called outside it, so a slow provider blocks nobody and may itself
    // set another one.
    provider = openIdProvider;
  }
  if (provider) {
    if (!provider(idToken, accessToken)) {
      SynLog(sllError, "GetOpenIdAuthAccessToken: Unable to get access code");
      return false;
    }
    // One of the two tokens is enough. A provider that answers true with both empty still counts
    // as failed.
    return !idToken.empty() || !accessToken.empty();
  }
  TOpenIdConnectClient client;
  std::string ini = ZarnSettings().GetIniFilename();
  if (ini.empty()) ini = ZarnIniFilename();
  if (!client.LoadFromFile(ini, "openid")) return false;
  std::string page = LoadTemplate("oidc_useragent_message.html", "");
  // Without a template the message loaded from the ini file stays as it is.
  if (!page.empty()) {
    TOpenIdConnectSettings settings = client.Settings();
    settings.useragent_message = RenderMustache(page, Json::object(), true);
    client.SetSettings(settings);
  }
  // The same verifier must go to both steps: the OpenID server checks the one sent with the code
  // against the challenge derived from it in the first step.
  std::string verifier = TOpenIdConnectClient::NewCodeVerifier();
  std::string code;
  if (!client.GetAccessCode(code, verifier)) {
    SynLog(sllError, "GetOpenIdAuthAccessToken: Unable to get access code");
    return false;
  }
  Json answer = client.ExchangeCodeForToken(code, verifier);
  // Gives "" for an answer that is no object, a missing key or a value that is no string, so get
  // is reached only for strings.
  auto text = [&](const char* key) {
    auto it = answer.is_object() ? answer.find(key) : answer.end();
    return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  idToken = text("id_token");
  accessToken = text("access_token");
  return !idToken.empty() || !accessToken.empty();
}

// ---- Token format

std::string DecryptLocalServiceToken(const std::string& secret, const std::string& encrypted) {
  // Gives each EZarnException from the cipher the same text as a bad base64 token in TokenOfReply,
  // so a wrong secret and damaged data look alike to the caller. Other exception types pass
  // unchanged.
  try {
    return AesPkcs7Decrypt(encrypted, secret, nullptr, api::kTokenSalt, api::kTokenIterations);
  } catch (const EZarnException&) {
    throw EZarnException("Unable to decrypt local service token");
  }
}

}  // namespace zarn
