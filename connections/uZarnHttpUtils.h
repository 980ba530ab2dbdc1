// One-shot HTTP(S) requests, their answers and errors, the TLS rules of a
// verify_cert value, HTML error pages as text, and file downloads (ZarnWget).
// Every request uses its own transfer; nothing keeps a connection open.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connections/zarn_cookies.h"
#include "core/peercache_hook.h"
#include "core/progress_notification.h"
#include "core/zarn_errors.h"
#include "core/zarn_json.h"
#include "crypto/uzarncrypto.h"

namespace zarn {

struct THttpResponse {
  std::string StatusLine;
  std::string Headers;      // of the final answer, lines joined with CR LF
  std::string ContentType;
  std::string Content;
  int64_t ContentLength = 0;
  std::string Url;
  int StatusCode = 0;       // 400 for a client-side failure, 666 for a refused re-entrant request
};

class EHTTPException : public EZarnException {
 public:
  EHTTPException(const std::string& message, THttpResponse response)
      : EZarnException(message), Response(std::move(response)) {}
  const char* ClassName() const noexcept override { return "EHTTPException"; }
  THttpResponse Response;
};

// One log-on session shared by a server connection, its copies and the server's
// repository: the session user, its cookies and a store of secrets by key (server
// passwords, tokens, private-key passwords), kept encrypted. Thread-safe.
class IZarnSession {
 public:
  virtual ~IZarnSession() = default;
  // Created empty on first call; the same object for the session's life.
  virtual TZarnCookieManager& CookieManager() = 0;
  // Wipes every secret and cookie and the session user.
  virtual void Clear() = 0;
  virtual void RemovePassword(const std::string& key) = 0;
  virtual std::string GetSessionUser() = 0;
  virtual void SetSessionUser(const std::string& user) = 0;
  // Keys are case-sensitive; a second value replaces the first.
  virtual void SetPassword(const std::string& key, const std::string& value) = 0;
  // False and "" for an empty or absent key.
  virtual bool GetPassword(const std::string& key, std::string& value) = 0;
  virtual bool HasPassword(const std::string& key) = 0;
  virtual int PasswordsCount() = 0;
  // {"SessionUser", "CookieManager", "PasswordsCount"}: no secret.
  virtual Json AsJson() = 0;
};
using IZarnSessionPtr = std::shared_ptr<IZarnSession>;

// Answer to a 401: fills the Authorization header line to retry with once; false: none.
using THttpAuthorizeCallback = std::function<bool(const THttpResponse& answer, std::string& header)>;
using TBadKeyPasswordCallback = std::function<void(const std::string& certificatePath)>;
// (source type, source, URL, bytes, start, end), times Unix seconds UTC.
using TZarnWgetAuditCallback = std::function<void(const std::string&, const std::string&, const std::string&,
                                                  int64_t, int64_t, int64_t)>;

// The download-audit slot. Download threads read it while scripts change it, so the
// value is swapped atomically and every call runs the callback it read, which stays
// alive for that call.
class TZarnWgetAuditSlot {
 public:
  using Ptr = std::shared_ptr<const TZarnWgetAuditCallback>;
  TZarnWgetAuditSlot& operator=(TZarnWgetAuditCallback callback);  // an empty one clears
  TZarnWgetAuditSlot& operator=(std::nullptr_t);
  Ptr Load() const { return slot_.load(); }
  // Puts callback (or none) in the slot; answers the former one.
  Ptr Exchange(Ptr callback) { return slot_.exchange(std::move(callback)); }
  explicit operator bool() const { return Load() != nullptr; }
  void operator()(const std::string& type, const std::string& source, const std::string& url, int64_t bytes,
                  int64_t start, int64_t end) const;

 private:
  std::atomic<Ptr> slot_;
};

// Process-wide, set once at start-up by their owners.
extern TPasswordCallback DefaultOnGetPrivateKeyPassword;
extern TBadKeyPasswordCallback OnBadPrivateKeyPassword;
extern THttpAuthorizeCallback DefaultOnHttpAuthorize;
extern TZarnWgetAuditSlot ZarnWgetAuditCallback;

// The CA file of a true verify_cert text: (URL, proxy, max age in seconds) -> file.
// None set: the server's stripped-down bundle of the crypto layer.
using TServerCABundleProvider =
    std::function<std::string(const std::string& url, const std::string& proxy, int64_t maxAge)>;
void SetServerCABundleProvider(TServerCABundleProvider provider);

// What every HTTP call of a server connection or a repository needs.
class IZarnHttpContext {
 public:
  virtual ~IZarnHttpContext() = default;
  virtual std::string GetClientCertificatePath() = 0;
  virtual std::string GetClientPrivateKeyPath() = 0;
  virtual std::string GetHttpProxy() = 0;
  virtual THttpAuthorizeCallback GetOnAuthorize() = 0;
  virtual TPasswordCallback GetOnGetPrivateKeyPassword() = 0;
  virtual TBadKeyPasswordCallback GetOnInvalidPrivateKeyPassword() = 0;
  virtual std::function<bool(const std::string& proxy)> GetOnProxyRefused() = 0;
  virtual std::string GetServerCABundle() = 0;
  virtual IZarnSessionPtr GetSession() = 0;
  virtual int32_t GetDefaultTimeOutMS() = 0;
  virtual std::string GetSpnDomain() = 0;
  virtual std::string GetBaseUrl() = 0;
  virtual std::string GetToken() = 0;
  virtual void SetClientCertificatePath(const std::string& path) = 0;
  virtual void SetClientPrivateKeyPath(const std::string& path) = 0;
  virtual void SetHttpProxy(const std::string& proxy) = 0;
  virtual void SetOnAuthorize(THttpAuthorizeCallback callback) = 0;
  virtual void SetOnGetPrivateKeyPassword(TPasswordCallback callback) = 0;
  virtual void SetOnInvalidPrivateKeyPassword(TBadKeyPasswordCallback callback) = 0;
  virtual void SetOnProxyRefused(std::function<bool(const std::string& proxy)> callback) = 0;
  virtual void SetServerCABundle(const std::string& value) = 0;
  virtual void SetSession(IZarnSessionPtr session) = 0;
  virtual void SetDefaultTimeOutMS(int32_t ms) = 0;
  virtual void SetSpnDomain(const std::string& domain) = 0;
  virtual void SetToken(const std::string& token) = 0;
};

// ---- Responses

void ClearHttpResponse(THttpResponse& response);
const std::string& HttpResponseContent(const THttpResponse& response);
bool HttpResponseIsJson(const THttpResponse& response);
Json HttpResponseAsDocVariant(const THttpResponse& response);
int64_t HttpResponseSize(const THttpResponse& response);
// Standard reason phrase of a status; "" for an unknown one.
std::string HttpReasonPhrase(int status);
std::string HttpResponseErrorText(const THttpResponse& response);
void RaiseOnHttpError(const THttpResponse& response);
void SetHttpClientError(THttpResponse& response, const std::string& url, const std::exception& error);
// A value of the last header line of that name (case-insensitive), "" when absent.
std::string HttpResponseHeader(const THttpResponse& response, const std::string& name);

// ---- TLS and headers

struct THttpTlsContext {
  std::string HostName;
  bool IgnoreCertificateErrors = false;
  std::string CACertificatesFile;
  std::string CertificateFile;
  std::string PrivateKeyFile;
  TPasswordCallback OnGetPrivateKeyPassword;
};

// Nothing for a URL that is not https or does not parse.
std::optional<THttpTlsContext> InitHttpTlsContext(const std::string& url, const std::string& verifyCert,
                                                  const std::string& clientCertificatePath,
                                                  const std::string& clientPrivateKeyPath,
                                                  TPasswordCallback onGetPrivateKeyPassword,
                                                  const std::string& proxy);
// True when the value designates the system CA bundle (same path or same content).
bool IsSystemCABundle(const std::string& verifyCert);
std::string DefaultUserAgent();
std::string HttpAcceptLanguage();
std::string HtmlToText(const std::string& html);

// ---- Requests

// extraHeaders: lines separated by CR LF or LF, sent to the first origin only.
THttpResponse HttpGetRequest(const std::string& url, const std::string& proxy = "",
                             const std::string& method = "GET", const std::string& userAgent = "",
                             const std::string& verifyCert = "", IZarnSession* session = nullptr,
                             const std::string& clientCertificatePath = "",
                             const std::string& clientPrivateKeyPath = "", int64_t timeoutMs = 0,
                             TPasswordCallback onGetPrivateKeyPassword = {},
                             THttpAuthorizeCallback onAuthorize = {}, const std::string& referer = "",
                             const std::string& extraHeaders = "");

THttpResponse HttpPostRequest(const std::string& url, const std::string& body, const std::string& method = "POST",
                              const std::string& proxy = "", const std::string& user = "",
                              const std::string& password = "", const std::string& userAgent = "",
                              const std::string& contentType = "", const std::string& verifyCert = "",
                              TZarnCookieManager* cookies = nullptr,
                              const std::string& clientCertificatePath = "",
                              const std::string& clientPrivateKeyPath = "", int64_t timeoutMs = 0,
                              TPasswordCallback onGetPrivateKeyPassword = {},
                              THttpAuthorizeCallback onAuthorize = {}, const std::string& referer = "");

// "Authorization: Basic ..." for a user and password.
std::string BasicAuthorizationHeader(const std::string& user, const std::string& password);

// Routes core's HttpFetch (template helpers) through these helpers.
void InstallHttpFetchHook();

// ---- Downloads

// (text, context, bytes received, bytes expected, bytes per second)
using TZarnWgetPrintCallback = std::function<void(const std::string&, void*, int64_t, int64_t, int64_t)>;
// Asked when the proxy refused the connection; true: try once more.
using TProxyRefusedCallback = std::function<bool(const std::string& proxy)>;

namespace peercache {
class THttpPeerCache;
}

// The cache side of a download, used only when an expected hash is given: the
// target already holding the hash; once the peer cache runs, its own folders
// ("LocalPeercache") and the peers of the network ("Peercache"); the local cache
// folders ("Localcache"); else a direct download that is then kept for others.
// Safe for simultaneous downloads: each call reports its own steps.
class TZarnMGetProcess : public IPeerCacheProcess {
 public:
  TZarnMGetProcess() = default;
  // A process of the peer cache settings: the local cache is their temporary and
  // permanent folders; the peer cache itself waits for StartPeerCache.
  explicit TZarnMGetProcess(const TPeerCacheInit& init);
  ~TZarnMGetProcess() override;
  TZarnMGetProcess(const TZarnMGetProcess&) = delete;
  TZarnMGetProcess& operator=(const TZarnMGetProcess&) = delete;

  std::vector<std::string> CacheFolders;  // first one keeps direct downloads
  std::string InterfaceName;              // the source reported to the audit callback

  // Steps of the last download through this process ("wgsFromCache", ...).
  std::vector<std::string> LastSteps() const;
  void SetLastSteps(std::vector<std::string> steps);
  // The running peer cache, or none.
  std::shared_ptr<peercache::THttpPeerCache> PeerCache() const;

  bool StartPeerCache() override;
  bool PeerCacheRunning() override;
  void StopPeerCache() override;
  Json Status() override;
  const TPeerCacheInit& InitArgs() override { return init_; }
  void SetSecretHexa(const std::string& secretHexa) override;
  std::optional<Json> LocalRequest(const TLocalPeerCacheRequest& request) override;

 private:
  std::string FetchForLocalRequest(const TLocalPeerCacheRequest& request);
  mutable std::mutex lock_;
  TPeerCacheInit init_;
  std::vector<std::string> steps_;
  std::shared_ptr<peercache::THttpPeerCache> peerCache_;
};

// The process-wide process of core's peer cache hook as the download process, or none.
std::shared_ptr<TZarnMGetProcess> CurrentMGetProcess();
// Installs the factory of core's peer cache hook (at start-up, beside InstallHttpFetchHook).
void InstallPeerCacheFactory();

struct TZarnWgetOptions {
  std::string ExpectedHash;  // hex MD5 / SHA-1 / SHA-256, "" for none
  std::string Proxy;
  std::string UserAgent;
  std::string VerifyCert;
  IZarnSession* Session = nullptr;
  std::string ClientCertificatePath;
  std::string ClientPrivateKeyPath;
  int64_t TimeoutMs = 0;
  TPasswordCallback OnGetPrivateKeyPassword;
  THttpAuthorizeCallback OnAuthorize;
  TProxyRefusedCallback OnProxyRefused;
  TZarnWgetPrintCallback OnPrint;
  void* PrintContext = nullptr;
  std::string BearerToken;
  int64_t BandwidthMiBPerSecond = 0;
  std::string ExtraHeaders;  // CR LF separated
  std::shared_ptr<IProgressNotification> Notification;
  int64_t MaxBytes = 0;      // 0: no ceiling
  TZarnMGetProcess* MGet = nullptr;
  std::vector<std::string>* Steps = nullptr;  // receives the steps of this call
};

// Downloads url into target (updated to the name written); true when it exists.
bool ZarnWget(const std::string& url, std::string& target, const TZarnWgetOptions& options = {});
// One HEAD request; true unless the status is 400-499 or 666.
bool ZarnWget_Try(const std::string& url, THttpResponse& response, const TZarnWgetOptions& options = {});

// Lower-case hex digest of a file by the length of the expected hash (32/40/64).
std::string HashFileForExpected(const std::string& fileName, const std::string& expectedHash);

}  // namespace zarn
