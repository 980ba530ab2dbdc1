// TZarnServer: log-on with its seven methods, temporary client keys, tokens and
// log-out.
#include "connections/uzarnserverconnection.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>

#include "core/json_utils.h"
#include "connections/mgmt_server_api.h"
#include "connections/server_session.h"
#include "connections/uopenidconnect.h"
#include "core/format_str.h"
#include "core/log_family.h"
#include "core/random_password.h"
#include "core/temp_files.h"
#include "core/zarnutils.h"
#include "platform/atomic_replace.h"
#include "platform/file_system.h"

namespace zarn {

namespace api = mgmtapi;

namespace {

// The first `count` characters of UTF-8 text, never splitting a sequence.
std::string Utf8Prefix(const std::string& text, size_t count) {
  // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so
  // three; 0xF0 >> 3 is 30, so four. A stray continuation byte counts as one character of its own,
  // and a sequence cut off at the end of the text is left out.
  size_t i = 0, chars = 0;
  while (i < text.size() && chars < count) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > text.size()) break;
    i += len;
    ++chars;
  }
  return text.substr(0, i);
}

// Success needs an object whose flag is the JSON boolean true: a missing flag, a number or the
// string "true" counts as failure. The HTTP status plays no part.
bool IsLoginSuccess(const Json& answer) {
  auto it = answer.find(api::mSuccess);
  return answer.is_object() && it != answer.end() && it->is_boolean() && it->get<bool>();
}

std::string FailureText(const THttpResponse& r) { return Utf8Prefix(HtmlToText(r.Content), 200); }

// Written owner-only and flushed: the file holds key material or its certificate.
// Replaced whole, never written through a link at its name.
void WritePrivateFile(const std::string& path, const std::string& content) {
  // The optional lets the constructor run in its own try block while the object stays alive for
  // the next one. Failing to create and failing to write thus give different messages, and a
  // std::system_error from either step reaches the caller as an EZarnException.
  std::optional<platform::AtomicReplace> replace;
  try {
    replace.emplace(path, 0600 | platform::kModeAlways, platform::AtLink::kReplace);
  } catch (const std::system_error&) {
    throw EZarnException("Unable to create " + path);
  }
  try {
    if (!replace->file().WriteAll(content)) throw EZarnException("Unable to write " + path);
    replace->Commit();
  } catch (const std::system_error&) {
    throw EZarnException("Unable to write " + path);
  }
}

bool FileExists(const std::string& path) { return !path.empty() && platform::PathExists(path); }

// A dot counts only after the last separator: "certs/user.crt" with ".pem" gives "certs/user.pem",
// but in "my.dir/cert" the dot at 2 lies before the slash at 6, so the extension is appended:
// "my.dir/cert.pem".
std::string ChangeExtension(const std::string& path, const std::string& ext) {
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ext;
  return path.substr(0, dot) + ext;
}

void WipeJsonMember(Json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end()) return;
  if (it->is_string()) {
    // get_ref reaches the string held inside the document; get would return a copy and leave the
    // original characters in place. The wipe must come before the erase, which frees that string.
    auto& s = it->get_ref<std::string&>();
    WipeString(s);
  }
  doc.erase(name);
}

}  // namespace

// The last eight characters are tested for a code in braces. "secret{123456}" has 14 characters
// with '{' at index 6, so the password becomes "secret" and the code "123456". Text without the
// braces in those places is handed back whole as the password, with an empty code.
bool SplitPasswordAndOtp(const std::string& text, std::string& password, std::string& code) {
  password = text;
  code.clear();
  if (text.size() < 8 || text[text.size() - 8] != '{' || text.back() != '}') return false;
  password = text.substr(0, text.size() - 8);
  code = text.substr(text.size() - 7, 6);
  for (char c : code)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// ---- Accessors

std::string TZarnServer::GetToken() {
  // The settings lock covers only the copying of the pointer; the shared pointer then keeps the
  // session alive while it is asked without the lock. Tokens are filed per user, so with no
  // session or no session user the answer is empty.
  IZarnSessionPtr s;
  {
    std::lock_guard<std::recursive_mutex> g(settingsLock_);
    s = session_;
  }
  if (!s) return "";
  std::string user = s->GetSessionUser();
  std::string token;
  if (user.empty() || !s->GetPassword(GetTokenName(user), token)) return "";
  return token;
}

void TZarnServer::SetToken(const std::string& token) {
  IZarnSessionPtr s;
  {
    std::lock_guard<std::recursive_mutex> g(settingsLock_);
    s = session_;
  }
  if (!s) return;
  std::string user = s->GetSessionUser();
  if (user.empty()) return;
  // An empty token removes the entry, so GetToken finds nothing stored instead of an empty value.
  if (token.empty())
    s->RemovePassword(GetTokenName(user));
  else
    s->SetPassword(GetTokenName(user), token);
}

std::string TZarnServer::GetSessionUser() {
  IZarnSessionPtr s;
  {
    std::lock_guard<std::recursive_mutex> g(settingsLock_);
    s = session_;
  }
  return s ? s->GetSessionUser() : "";
}

void TZarnServer::SetSessionUser(const std::string& user) {
  IZarnSessionPtr s = GetSession();
  // An unchanged name returns early, so the HTTP client is flagged for a reset only when the user
  // really changes.
  if (s->GetSessionUser() == user) return;
  s->SetSessionUser(user);
  resetHttpClient_ = true;
}

std::string TZarnServer::GetPassword() {
  std::string host = ServerHost();
  std::string password;
  // Reads the "user@host" entry, which Login fills for a Kerberos log-on with a password and
  // removes again once the request has ended. Outside such an entry's lifetime this throws.
  if (host.empty() || !GetSession()->GetPassword(GetSessionUser() + "@" + host, password))
    throw EZarnException("No password available yet");
  return password;
}

bool TZarnServer::GetOtpValidated() {
  std::lock_guard<std::recursive_mutex> g(stateLock_);
  return otpValidated_;
}

TStringArray TZarnServer::GetRoles() {
  std::lock_guard<std::recursive_mutex> g(stateLock_);
  return roles_;
}

std::string TZarnServer::GetAuthMethod() {
  std::lock_guard<std::recursive_mutex> g(stateLock_);
  return authMethod_;
}

// ---- Temporary client key

std::string TZarnServer::CreateTemporaryClientKey(const std::string& user) {
  // Both old files go first, so that a certificate from an earlier key cannot remain beside the
  // new key if a later step fails. The method returns the signing request as PEM; the caller sends
  // it and writes the certificate that comes back.
  std::string crtPath = TemporaryCertificatePath(), keyPath = TemporaryKeyPath();
  platform::RemoveFile(crtPath);
  platform::RemoveFile(keyPath);
  std::string password = RandomPassword(24);

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_RSA_gen(static_cast<unsigned>(DefaultRsaKeySize())), EVP_PKEY_free);
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  if (!key || !req) throw EZarnException("Unable to create a temporary client key");
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(user.c_str()), -1, -1,
                             0);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, nullptr, nullptr, req.get(), nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_ext_key_usage, "clientAuth"},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment"}}) {
    // The extension stack owns what is pushed. X509_REQ_add_extensions encodes its content into
    // the request, so the stack and its extensions are freed right after.
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)) sk_X509_EXTENSION_push(exts, ext);
  }
  X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_set_version(req.get(), 0);
  // Signing comes last because the signature covers the subject, the extensions, the version and
  // the public key; a change after it would make the request invalid. X509_REQ_sign returns the
  // signature length, hence the test for <= 0.
  if (X509_REQ_set_pubkey(req.get(), key.get()) != 1 || X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0)
    throw EZarnException("Unable to sign the temporary certificate request");

  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> reqBio(BIO_new(BIO_s_mem()), BIO_free);
  if (PEM_write_bio_PKCS8PrivateKey(keyBio.get(), key.get(), EVP_aes_256_cbc(), password.data(),
                                    static_cast<int>(password.size()), nullptr, nullptr) != 1 ||
      PEM_write_bio_X509_REQ(reqBio.get(), req.get()) != 1)
    throw EZarnException("Unable to write the temporary client key");
  char* data = nullptr;
  // BIO_get_mem_data only points into the BIO's own buffer, so the text is copied while the BIO is
  // still alive.
  long len = BIO_get_mem_data(keyBio.get(), &data);
  WritePrivateFile(keyPath, std::string(data, static_cast<size_t>(len)));
  RegisterTempFile(keyPath);
  // The key's password is filed under the certificate path, not the key path. Login looks for it
  // there before it reuses the temporary certificate, and ClearLoginState removes it there.
  GetSession()->SetPassword(crtPath, password);
  WipeString(password);
  len = BIO_get_mem_data(reqBio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// ---- Log-on

bool TZarnServer::Login(TZarnLoginMethod method, std::string& error, bool askForToken, const std::string& password,
                        const std::string& otpCode, const std::string& certificatePath, Json* result,
                        std::optional<int> maximumAcls, TSignerCallback signer) {
  SynLog(sllTrace, FormatStr("Login server:% user:% ", GetZarnServerURL(), GetSessionUser()));
  // Only one log-on runs at a time on this object. A second caller gets false at once instead of
  // waiting.
  std::unique_lock<std::mutex> loginLock(loginLock_, std::try_to_lock);
  if (!loginLock.owns_lock()) return false;
  {
    std::lock_guard<std::recursive_mutex> g(stateLock_);
    authMethod_.clear();
    globalConfig_ = Json::object();
  }
  std::string user = GetSessionUser();
  Json request = Json::object();
  request[api::mUser] = user;
  std::string pw, code;
  // Only a password that comes without a separate code is searched for a trailing "{123456}". When
  // otpCode is given, the password is taken literally, braces included.
  if (otpCode.empty() && !password.empty()) {
    SplitPasswordAndOtp(password, pw, code);
  } else {
    pw = password;
    code = otpCode;
  }
  if (!code.empty()) request[api::mOtpCode] = code;
  std::string host = ServerHost();
  request[api::mGetToken] = askForToken;
  if (maximumAcls) request[api::mMaximumAcls] = *maximumAcls;

  // The attempt runs on a copy, so trying other certificate paths does not change this object's
  // settings. The copy's paths are taken over only after success, and only if this object has
  // none.
  auto copy = TZarnServer::Create(nullptr, "", -1);
  copy->Assign(*this);
  if (!certificatePath.empty()) {
    copy->SetClientCertificatePath(certificatePath);
    copy->SetClientPrivateKeyPath(ChangeExtension(certificatePath, ".pem"));
  }

  // Declared after the three objects it refers to, so it is destroyed before them. It wipes the
  // secrets on each way out, the early returns and exceptions included.
  struct Cleanup {
    Json& doc;
    std::string& a;
    std::string& b;
    ~Cleanup() {
      WipeJsonMember(doc, api::mPassword);
      WipeString(a);
      WipeString(b);
    }
  } cleanup{request, pw, code};

  bool csrSent = false;
  if (method != zlmX509 && method != zlmOAuth2 && !user.empty()) {
    std::string cert = copy->GetClientCertificatePath();
    bool usable = false;
    if (FileExists(cert)) {
      try {
        IX509CertificatePtr c = LoadCertificateFromFile(cert);
        // The temporary certificate is usable only while the session still holds its key's
        // password: the key file is encrypted, so without that password the pair cannot be used,
        // even if the certificate is within its dates.
        usable = c && c->IsValidNow() && (cert != TemporaryCertificatePath() || GetSession()->HasPassword(cert));
      } catch (const std::exception&) {
        usable = false;
      }
    }
    if (!usable) {
      // The copy must not present the files that the new key replaces.
      if (cert == TemporaryCertificatePath()) {
        copy->SetClientCertificatePath("");
        copy->SetClientPrivateKeyPath("");
      }
      request[api::mClientCsr] = CreateTemporaryClientKey(user);
      csrSent = true;
    }
  }

  // The choice depends on an '@' in the user and on a password. "user1" gives zlmPassword with a
  // password and zlmOAuth2 without; "user1@dom" with a password gives zlmKerberos. Without one, it
  // gives zlmSessionKerberos if it equals GetUserAtDomain() and zlmOAuth2 otherwise. Only the user
  // is put in lower case for that comparison.
  if (method == zlmAuto) {
    if (user.find('@') == std::string::npos) {
      method = pw.empty() ? zlmOAuth2 : zlmPassword;
    } else if (!pw.empty()) {
      method = zlmKerberos;
    } else {
      std::string lower = user;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      method = lower == GetUserAtDomain() ? zlmSessionKerberos : zlmOAuth2;
    }
  }

  auto sign = [&] {
    if (!signer) return;
    if (IZarnSignerPtr s = signer()) s->SignJson(request, nullptr, false, 0, true);
  };
  THttpResponse r;
  Json answer;
  auto post = [&](bool negotiate, const std::string& extra) {
    // Signing happens here, just before the dump, because each method adds its own fields to the
    // request first; a signature made earlier would not cover them.
    sign();
    // The body holds the password: it is wiped with the document.
    std::string body = request.dump(-1, ' ', true);
    try {
      copy->HttpRequest(api::kLogin, {}, "POST", "application/json", negotiate, false, "application/json", body,
                        extra, r);
    } catch (...) {
      WipeString(body);
      throw;
    }
    WipeString(body);
    answer = ReadJson(r.Content);
    return IsLoginSuccess(answer);
  };

  bool ok = false;
  switch (method) {
    case zlmPassword:
      request[api::mPassword] = pw;
      ok = post(false, "");
      break;
    case zlmSessionKerberos:
    case zlmKerberos: {
      std::string key = user + "@" + host;
      bool withPassword = method == zlmKerberos && !pw.empty();
      if (withPassword) {
        request[api::mPassword] = pw;
        // The password is filed under the key that GetPassword reads, for the length of this
        // request only. Both the normal path and the exception path remove it.
        GetSession()->SetPassword(key, pw);
      }
      try {
        ok = post(true, "");
      } catch (...) {
        if (withPassword) GetSession()->RemovePassword(key);
        throw;
      }
      WipeJsonMember(request, api::mPassword);
      if (withPassword) GetSession()->RemovePassword(key);
      break;
    }
    case zlmOAuth2: {
      TOpenIdConnectClient oidc;
      // Settings come in two layers: the local ini file first, then the server's own parameters
      // loaded on top of them.
      if (std::string ini = GetIniFileName(); !ini.empty() && FileExists(ini)) oidc.LoadFromFile(ini, "openid");
      THttpResponse pr;
      copy->HttpRequest(api::kOAuth2Params, {}, "GET", "application/json", false, false, "", "", "", pr);
      Json params = ReadJson(pr.Content);
      if (!IsLoginSuccess(params)) {
        error = FailureText(pr);
        return false;
      }
      // The same verifier must go to both GetAccessCode and ExchangeCodeForToken: the
      // authorization server matches the one against the other before it gives out tokens.
      std::string verifier = TOpenIdConnectClient::NewCodeVerifier();
      if (params.contains(api::mResult)) oidc.LoadFromJson(params[api::mResult]);
      std::string authCode;
      if (!oidc.GetAccessCode(authCode, verifier) || authCode.empty()) {
        error = "Unable to get OIDC access code from authorization server";
        return false;
      }
      Json tokens = oidc.ExchangeCodeForToken(authCode, verifier);
      auto id = tokens.is_object() ? tokens.find("id_token") : tokens.end();
      // Without an ID token the server would only see the code: no log-on is tried.
      if (!tokens.is_object() || id == tokens.end() || !id->is_string() || id->get<std::string>().empty()) {
        error = "Unable to get OIDC id token from authorization server";
        return false;
      }
      std::string bearer = "Authorization: Bearer " + id->get<std::string>();
      // The server gets both proofs: the access code in the password field and the ID token in the
      // Authorization header.
      request[api::mPassword] = authCode;
      WipeString(authCode);
      ok = post(false, bearer);
      WipeString(bearer);
      break;
    }
    case zlmToken:
      if (!pw.empty()) copy->SetToken(pw);
      ok = post(false, "");
      break;
    case zlmX509:
      ok = post(false, "");
      break;
    case zlmAuto:
      break;
  }
  if (!ok) {
    error = FailureText(r);
    return false;
  }

  if (result) *result = answer;
  // By now zlmAuto has been replaced by a concrete method, so the method really used is recorded.
  authenticated_ = method;
  resetHttpClient_ = true;
  // The conditional yields a temporary, a copy of the result or an empty object, and binding it to
  // a const reference keeps it alive to the end of the function.
  const Json& res = answer.contains(api::mResult) ? answer[api::mResult] : Json::object();
  Json authResult = res.is_object() && res.contains(api::mAuthResult) ? res[api::mAuthResult] : Json::object();
  auto text = [](const Json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  {
    std::lock_guard<std::recursive_mutex> g(stateLock_);
    authMethod_ = text(authResult, api::mAuthMethod);
  }
  // The server may answer with another spelling of the user. It must be set before the token is
  // stored, because the token's name is built from the session user.
  if (std::string newUser = text(authResult, api::mAuthUser); !newUser.empty()) SetSessionUser(newUser);
  if (res.is_object()) {
    if (std::string token = text(res, api::mToken); !token.empty()) {
      GetSession()->SetPassword(GetTokenName(GetSessionUser()), token);
      WipeString(token);
    }
  }
  GetSession()->CookieManager().SetCookiesFromHeaders(r.Url, r.Headers);
  {
    std::lock_guard<std::recursive_mutex> g(stateLock_);
    auto v = authResult.find(api::mAuthOtpValidated);
    otpValidated_ = v != authResult.end() && v->is_boolean() && v->get<bool>();
    // Roles of an earlier log-on are dropped first, so an answer without a role list leaves none.
    // Entries that are not strings are skipped.
    roles_.clear();
    if (auto rl = authResult.find(api::mRoles); rl != authResult.end() && rl->is_array())
      for (const auto& x : *rl)
        if (x.is_string()) roles_.push_back(x.get<std::string>());
    serverUuid_ = res.is_object() ? text(res, api::mServerUuid) : "";
    edition_ = res.is_object() ? text(res, api::mEdition) : "";
    if (res.is_object() && res.contains(api::mUserAcls))
      acls_ = std::make_shared<const Json>(res[api::mUserAcls]);
    else
      acls_.reset();
    summarisedAcls_.reset();
  }

  std::string certPem = res.is_object() ? text(res, api::mClientCertificate) : "";
  // The certificate is written only if this log-on sent a signing request; its key file was
  // already written by CreateTemporaryClientKey.
  if (csrSent && !certPem.empty()) {
    WritePrivateFile(TemporaryCertificatePath(), certPem);
    RegisterTempFile(TemporaryCertificatePath());
  } else if (GetClientCertificatePath().empty()) {
    std::string copyCert = copy->GetClientCertificatePath();
    if (!copyCert.empty()) {
      SetClientCertificatePath(copyCert);
      SetClientPrivateKeyPath(copy->GetClientPrivateKeyPath());
    } else if (!GetSessionUser().empty()) {
      Json csr = Json::object();
      // Last resort when neither object has a certificate path: a fresh key and request are made
      // and a certificate is asked for separately. If the server declines, no certificate is
      // written and the log-on still counts as successful.
      csr[api::mClientCsr] = CreateTemporaryClientKey(GetSessionUser());
      THttpResponse cr;
      copy->HttpRequest(api::kGetTempClientCert, {}, "POST", "application/json", false, false, "application/json",
                        csr.dump(), "", cr);
      Json ca = ReadJson(cr.Content);
      if (IsLoginSuccess(ca) && ca.contains(api::mResult) && ca[api::mResult].is_object()) {
        std::string pem = text(ca[api::mResult], api::mClientCertificate);
        if (!pem.empty()) {
          WritePrivateFile(TemporaryCertificatePath(), pem);
          RegisterTempFile(TemporaryCertificatePath());
        }
      }
    }
  }
  error.clear();
  return true;
}

void TZarnServer::Logout() {
  // The server is told only if a log-on left an authentication method. This has to happen before
  // ClearLoginState, which removes the token and cookies. A failed call is ignored, so the local
  // state is cleared even when the server cannot be reached.
  if (!GetZarnServerURL().empty() && !GetSessionUser().empty() && !GetAuthMethod().empty()) {
    try {
      JsonGet(api::kLogout);
    } catch (const std::exception&) {
    }
  }
  ClearLoginState();
}

void TZarnServer::ClearLoginState() {
  {
    std::lock_guard<std::recursive_mutex> g(stateLock_);
    serverUuid_.clear();
    edition_.clear();
    authMethod_.clear();
    acls_.reset();
    summarisedAcls_.reset();
    globalConfig_ = Json::object();
  }
  IZarnSessionPtr s = GetSession();
  // The user name itself stays in the session; it is needed here to build the names of the
  // password and token entries to remove.
  std::string user = s->GetSessionUser();
  if (std::string host = ServerHost(); !host.empty()) s->RemovePassword(user + "@" + host);
  s->RemovePassword(GetTokenName(user));
  if (std::string url = GetZarnServerURL(); !url.empty()) s->CookieManager().DeleteCookiesForUrl(url + "/");
  std::string crt = TemporaryCertificatePath();
  s->RemovePassword(crt);
  platform::RemoveFile(crt);
  platform::RemoveFile(TemporaryKeyPath());
  resetHttpClient_ = true;
}

}  // namespace zarn
