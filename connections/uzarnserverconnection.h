// The management server client: one connection (TZarnServer behind IZarnServer)
// keeps the server URL, TLS, proxy and time-out settings, one HTTP client kept open
// between requests, the log-on state and caches of the server's answers. Its copies
// (the log-on's second connection, request threads) share its session.
//
// One request at a time per connection: HttpRequest, HttpPostData and Wget hold the
// request lock; a callback running inside a request (authorisation, progress) that
// calls the same connection gets status 666 instead of a nested request.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connections/http_transport.h"
#include "connections/uZarnHttpUtils.h"
#include "core/jynstrings.h"
#include "core/progress_notification.h"
#include "core/zarn_json.h"
#include "crypto/uzarncrypto.h"

namespace zarn {

class IZarnServer;
class IZarnRepo;

ZARN_DECLARE_EXCEPTION(ENotImplemented, EZarnException);
class TServerRequestThread;

enum TZarnLoginMethod : uint8_t {
  zlmAuto = 0,
  zlmPassword = 1,
  zlmSessionKerberos = 2,
  zlmKerberos = 3,
  zlmOAuth2 = 4,
  zlmToken = 5,
  zlmX509 = 6,
};

// One value of a request's arguments. A list of name/value pairs is URL-encoded;
// a list of exactly one text is a ready query.
struct TUrlArg {
  std::string text;
  TUrlArg(const char* v) : text(v) {}
  TUrlArg(std::string v) : text(std::move(v)) {}
  TUrlArg(int v) : text(std::to_string(v)) {}
  TUrlArg(int64_t v) : text(std::to_string(v)) {}
  TUrlArg(bool v) : text(v ? "1" : "0") {}
};
using TUrlArgs = std::vector<TUrlArg>;

// A request body read from its source at any offset (a repeated request reads from 0
// again), so files are sent without holding them in memory.
struct THttpBodySource {
  std::function<int64_t(int64_t offset, char* buf, size_t n)> reader;  // -1 on a read error
  int64_t size = 0;
  // Raises EZarnException when the file cannot be opened.
  static THttpBodySource FromFile(const std::string& path);
  // multipart/form-data of the files; a field is named by fieldNames[i], else by
  // the file's name without folder + "-" + its index.
  static THttpBodySource Multipart(const TStringArray& fieldNames, const TStringArray& fileNames,
                                   const std::string& boundary);
};

// The query of a list of arguments: the one text as it is, else the encoded pairs
// ("" for an odd count or an empty list).
std::string UrlArgsToQuery(const TUrlArgs& args);

// Password and six-digit code of "password{123456}"; true when the code is an integer.
bool SplitPasswordAndOtp(const std::string& text, std::string& password, std::string& code);

using TSignerCallback = std::function<IZarnSignerPtr()>;
using TUserAclsLoadedCallback =
    std::function<void(IZarnServer& server, const Json& oldAcls, const Json& newAcls)>;
using TProxyRefused = std::function<bool(const std::string& proxy)>;
// (request id, response), run in the main thread.
using TServerRequestFinished = std::function<void(const std::string& requestId, const THttpResponse& response)>;

class IZarnServer : public IZarnHttpContext {
 public:
  virtual std::string GetIniFileName() = 0;
  virtual std::string GetIniSection() = 0;
  virtual bool GetEnabled() = 0;
  virtual int GetAuthenticated() = 0;
  virtual int GetAclsHostsThreshold() = 0;
  virtual bool GetOtpValidated() = 0;
  virtual TStringArray GetRoles() = 0;
  virtual void SetEnabled(bool enabled) = 0;
  virtual void SetAuthenticated(bool authenticated) = 0;
  virtual void SetAclsHostsThreshold(int threshold) = 0;
  virtual Json GetGlobalConfig() = 0;
  virtual void SetZarnServerURL(const std::string& url) = 0;
  virtual std::string GetZarnServerURL() = 0;
  virtual std::string GetName() = 0;
  virtual std::string GetTokenName(const std::string& user) = 0;
  virtual std::string GetServerUUID() = 0;
  virtual std::string GetCallerName() = 0;
  virtual void LoadFromIniFile(const std::string& fileName, const std::string& section = "global",
                               bool reset = true) = 0;
  virtual void SaveToIniFile(const std::string& fileName = "", const std::string& section = "") = 0;
  virtual void LoadFromJsonConfig(const Json& config, const std::string& sectionName = "", bool reset = true) = 0;
  virtual void Assign(IZarnServer& source) = 0;
  virtual bool IsServerAvailable() = 0;
  // Nothing (null) when the server does not answer.
  virtual Json Ping(int32_t timeoutMs = -1, bool withVersion = false) = 0;
  virtual int64_t GetReportedManagedHostsCount(bool force) = 0;
  virtual bool Login(TZarnLoginMethod method, std::string& error, bool askForToken = false,
                     const std::string& password = "", const std::string& otpCode = "",
                     const std::string& certificatePath = "", Json* result = nullptr,
                     std::optional<int> maximumAcls = std::nullopt, TSignerCallback signer = {}) = 0;
  virtual void Logout() = 0;
  virtual std::string GetAuthMethod() = 0;
  virtual TSynValidatePassWord& GetPasswordValidator() = 0;
  virtual void SetSessionUser(const std::string& user) = 0;
  virtual std::string GetSessionUser() = 0;
  virtual std::string GetPassword() = 0;
  virtual void SetOnUserAclsLoaded(TUserAclsLoadedCallback callback) = 0;
  virtual Json GetCurrentUserAclsDV() = 0;
  virtual Json GetUserAclsDV(const std::string& user) = 0;
  virtual Json GetUserAcls(bool summarised) = 0;
  virtual bool ReloadUserAcls() = 0;
  virtual bool HasAcl(const std::string& objectUuid, const std::string& aclName, bool summarised = false) = 0;
  virtual bool HasAnyAcl(const TStringArray& objectUuids, const TStringArray& aclNames,
                         bool summarised = false) = 0;
  virtual bool CanEditPackageSection(const std::string& section, const std::string& packageName) = 0;
  virtual std::string BuildURL(const std::string& action, const TUrlArgs& args = {}) = 0;
  // The file path written; raises on failure.
  virtual std::string Wget(const std::string& action, const TUrlArgs& args, const std::string& targetFolder,
                           const std::string& expectedHash = "", const std::string& targetFileName = "") = 0;
  virtual void HttpRequest(const std::string& action, const TUrlArgs& args, const std::string& method,
                           const std::string& accept, bool useNegotiate, bool raiseOnError,
                           const std::string& contentType, const std::string& body,
                           const std::string& extraHeaders, THttpResponse& response) = 0;
  virtual void HttpPostData(const std::string& action, const TUrlArgs& args, const std::string& body,
                            const std::string& method, const std::string& contentType, const std::string& accept,
                            THttpResponse& response) = 0;
  // X raises on HTTP errors; XDV answers false instead (see the request core).
  virtual Json JsonGet(const std::string& action, const TUrlArgs& args = {}, const std::string& method = "GET") = 0;
  virtual bool JsonGetDV(Json& document, const std::string& action, const TUrlArgs& args = {},
                         const std::string& method = "GET", bool useNegotiate = false,
                         THttpResponse* response = nullptr) = 0;
  virtual std::string JsonGetText(const std::string& action, const TUrlArgs& args = {},
                                  const std::string& method = "GET") = 0;
  virtual Json JsonPost(const std::string& action, const TUrlArgs& args, const Json& body,
                        const std::string& method = "POST") = 0;
  virtual bool JsonPostDV(Json& document, const std::string& action, const TUrlArgs& args, const Json& body,
                          const std::string& method = "POST") = 0;
  virtual std::string JsonPostText(const std::string& action, const TUrlArgs& args, const std::string& body,
                                   const std::string& method = "POST") = 0;
  virtual Json JsonDelete(const std::string& action, const TUrlArgs& args = {}) = 0;
  virtual bool JsonDeleteDV(Json& document, const std::string& action, const TUrlArgs& args = {}) = 0;
  virtual std::string JsonDeleteText(const std::string& action, const TUrlArgs& args = {}) = 0;
  virtual Json PostFiles(const std::string& action, const TUrlArgs& args, const TStringArray& fieldNames,
                         const TStringArray& fileNames) = 0;
  virtual bool SOApplyUpdates(const std::vector<Json>& rows) = 0;
  virtual bool SOHasEdits(const std::vector<Json>& rows) = 0;
  virtual Json TriggerHostAction(const Json& hostUuids, const std::string& action, const Json* extraArgs,
                                 const std::string& successText, const std::string& errorFormat,
                                 IZarnSigner* signer, std::string& message, bool force = false,
                                 bool notifyServer = true) = 0;
  // Raises EHTTPException for 400-599 and 666.
  virtual std::string GetStrippedPackage(const std::string& uuid, const std::string& unused, bool hostPackage) = 0;
  // The others answer false with the reason in message; they never raise.
  virtual bool UploadPackage(const std::string& fileName, std::string& message, std::string& uploadedName) = 0;
  virtual bool UploadPackages(const TStringArray& fileNames, std::string& message) = 0;
  virtual bool MergeStrippedPackage(const std::string& oldPackageUuid, const std::string& fileName,
                                    std::string& message) = 0;
  virtual bool DeletePackages(const Json& fileNames, std::string& message) = 0;
  virtual bool DeletePackagesByUUID(const TStringArray& uuids, std::string& message) = 0;
  // An empty *hash is computed first (cancellable through the progress notification)
  // and receives the server's result afterwards.
  virtual bool UploadFile(const std::string& fileName, std::string& result, std::string& message,
                          std::string* hash = nullptr) = 0;
  // The previous thread when it carries the very same request; else a new one.
  virtual std::shared_ptr<TServerRequestThread> ServerRequestAsync(
      const std::string& action, const TUrlArgs& args, TServerRequestFinished onFinished,
      const std::string& method = "GET", const std::string& body = "",
      std::shared_ptr<TServerRequestThread> previous = nullptr) = 0;
  // Made on first use through the packages layer (connections/server_repo_hooks.h);
  // null when that layer did not install its hooks.
  virtual std::shared_ptr<IZarnRepo> GetRepo() = 0;
  virtual Json SettingsAsDocVariant() = 0;
};
using IZarnServerPtr = std::shared_ptr<IZarnServer>;

class TZarnServer final : public IZarnServer, public std::enable_shared_from_this<TZarnServer> {
 public:
  TZarnServer(std::shared_ptr<IProgressNotification> progress = nullptr, std::string callerName = "", int aclsHostsThreshold = -1);
  ~TZarnServer() override;
  TZarnServer(const TZarnServer&) = delete;
  TZarnServer& operator=(const TZarnServer&) = delete;
  static std::shared_ptr<TZarnServer> Create(std::shared_ptr<IProgressNotification> progress = nullptr, std::string callerName = "",
                                             int aclsHostsThreshold = -1) {
    return std::make_shared<TZarnServer>(std::move(progress), std::move(callerName), aclsHostsThreshold);
  }

  // ---- IZarnHttpContext
  std::string GetClientCertificatePath() override;
  std::string GetClientPrivateKeyPath() override;
  std::string GetHttpProxy() override;
  THttpAuthorizeCallback GetOnAuthorize() override;
  TPasswordCallback GetOnGetPrivateKeyPassword() override;
  TBadKeyPasswordCallback GetOnInvalidPrivateKeyPassword() override;
  TProxyRefused GetOnProxyRefused() override;
  std::string GetServerCABundle() override;
  IZarnSessionPtr GetSession() override;
  int32_t GetDefaultTimeOutMS() override;
  std::string GetSpnDomain() override;
  std::string GetBaseUrl() override { return GetZarnServerURL(); }
  std::string GetToken() override;
  void SetClientCertificatePath(const std::string& path) override;
  void SetClientPrivateKeyPath(const std::string& path) override;
  void SetHttpProxy(const std::string& proxy) override;
  void SetOnAuthorize(THttpAuthorizeCallback callback) override;
  void SetOnGetPrivateKeyPassword(TPasswordCallback callback) override;
  void SetOnInvalidPrivateKeyPassword(TBadKeyPasswordCallback callback) override;
  void SetOnProxyRefused(TProxyRefused callback) override;
  void SetServerCABundle(const std::string& value) override;
  void SetSession(IZarnSessionPtr session) override;
  void SetDefaultTimeOutMS(int32_t ms) override;
  void SetSpnDomain(const std::string& domain) override;
  void SetToken(const std::string& token) override;

  // ---- IZarnServer
  std::string GetIniFileName() override;
  std::string GetIniSection() override;
  bool GetEnabled() override;
  int GetAuthenticated() override { return authenticated_; }
  int GetAclsHostsThreshold() override;
  bool GetOtpValidated() override;
  TStringArray GetRoles() override;
  void SetEnabled(bool enabled) override;
  void SetAuthenticated(bool authenticated) override { authenticated_ = authenticated ? 1 : 0; }
  void SetAclsHostsThreshold(int threshold) override;
  Json GetGlobalConfig() override;
  void SetZarnServerURL(const std::string& url) override;
  std::string GetZarnServerURL() override;
  std::string GetName() override;
  std::string GetTokenName(const std::string& user) override;
  std::string GetServerUUID() override;
  std::string GetCallerName() override;
  void LoadFromIniFile(const std::string& fileName, const std::string& section = "global",
                       bool reset = true) override;
  void SaveToIniFile(const std::string& fileName = "", const std::string& section = "") override;
  void LoadFromJsonConfig(const Json& config, const std::string& sectionName = "", bool reset = true) override;
  void Assign(IZarnServer& source) override;
  bool IsServerAvailable() override;
  Json Ping(int32_t timeoutMs = -1, bool withVersion = false) override;
  int64_t GetReportedManagedHostsCount(bool force) override;
  bool Login(TZarnLoginMethod method, std::string& error, bool askForToken = false,
             const std::string& password = "", const std::string& otpCode = "",
             const std::string& certificatePath = "", Json* result = nullptr,
             std::optional<int> maximumAcls = std::nullopt, TSignerCallback signer = {}) override;
  void Logout() override;
  std::string GetAuthMethod() override;
  TSynValidatePassWord& GetPasswordValidator() override;
  void SetSessionUser(const std::string& user) override;
  std::string GetSessionUser() override;
  std::string GetPassword() override;
  void SetOnUserAclsLoaded(TUserAclsLoadedCallback callback) override;
  Json GetCurrentUserAclsDV() override;
  Json GetUserAclsDV(const std::string& user) override;
  Json GetUserAcls(bool summarised) override;
  bool ReloadUserAcls() override;
  bool HasAcl(const std::string& objectUuid, const std::string& aclName, bool summarised = false) override;
  bool HasAnyAcl(const TStringArray& objectUuids, const TStringArray& aclNames, bool summarised = false) override;
  bool CanEditPackageSection(const std::string& section, const std::string& packageName) override;
  std::string BuildURL(const std::string& action, const TUrlArgs& args = {}) override;
  std::string Wget(const std::string& action, const TUrlArgs& args, const std::string& targetFolder,
                   const std::string& expectedHash = "", const std::string& targetFileName = "") override;
  void HttpRequest(const std::string& action, const TUrlArgs& args, const std::string& method,
                   const std::string& accept, bool useNegotiate, bool raiseOnError, const std::string& contentType,
                   const std::string& body, const std::string& extraHeaders, THttpResponse& response) override;
  void HttpPostData(const std::string& action, const TUrlArgs& args, const std::string& body,
                    const std::string& method, const std::string& contentType, const std::string& accept,
                    THttpResponse& response) override;
  Json JsonGet(const std::string& action, const TUrlArgs& args = {}, const std::string& method = "GET") override;
  bool JsonGetDV(Json& document, const std::string& action, const TUrlArgs& args = {},
                 const std::string& method = "GET", bool useNegotiate = false,
                 THttpResponse* response = nullptr) override;
  std::string JsonGetText(const std::string& action, const TUrlArgs& args = {},
                          const std::string& method = "GET") override;
  Json JsonPost(const std::string& action, const TUrlArgs& args, const Json& body,
                const std::string& method = "POST") override;
  bool JsonPostDV(Json& document, const std::string& action, const TUrlArgs& args, const Json& body,
                  const std::string& method = "POST") override;
  std::string JsonPostText(const std::string& action, const TUrlArgs& args, const std::string& body,
                           const std::string& method = "POST") override;
  Json JsonDelete(const std::string& action, const TUrlArgs& args = {}) override;
  bool JsonDeleteDV(Json& document, const std::string& action, const TUrlArgs& args = {}) override;
  std::string JsonDeleteText(const std::string& action, const TUrlArgs& args = {}) override;
  Json PostFiles(const std::string& action, const TUrlArgs& args, const TStringArray& fieldNames,
                 const TStringArray& fileNames) override;
  bool SOApplyUpdates(const std::vector<Json>& rows) override;
  bool SOHasEdits(const std::vector<Json>& rows) override;
  Json TriggerHostAction(const Json& hostUuids, const std::string& action, const Json* extraArgs,
                         const std::string& successText, const std::string& errorFormat, IZarnSigner* signer,
                         std::string& message, bool force = false, bool notifyServer = true) override;
  std::string GetStrippedPackage(const std::string& uuid, const std::string& unused, bool hostPackage) override;
  bool UploadPackage(const std::string& fileName, std::string& message, std::string& uploadedName) override;
  bool UploadPackages(const TStringArray& fileNames, std::string& message) override;
  bool MergeStrippedPackage(const std::string& oldPackageUuid, const std::string& fileName,
                            std::string& message) override;
  bool DeletePackages(const Json& fileNames, std::string& message) override;
  bool DeletePackagesByUUID(const TStringArray& uuids, std::string& message) override;
  bool UploadFile(const std::string& fileName, std::string& result, std::string& message,
                  std::string* hash = nullptr) override;
  std::shared_ptr<TServerRequestThread> ServerRequestAsync(const std::string& action, const TUrlArgs& args,
                                                           TServerRequestFinished onFinished,
                                                           const std::string& method = "GET",
                                                           const std::string& body = "",
                                                           std::shared_ptr<TServerRequestThread> previous = nullptr) override;
  std::shared_ptr<IZarnRepo> GetRepo() override;
  Json SettingsAsDocVariant() override;

  // ---- Log-on helpers
  // A new key in the temporary key file (0600, PKCS#8 under a random password kept
  // in the session) and its certificate signing request (PEM).
  std::string CreateTemporaryClientKey(const std::string& user);
  void ClearLoginState();
  // The "tc-" certificate and key files of this connection and session user.
  std::string TemporaryCertificatePath();
  std::string TemporaryKeyPath();

  // ---- Request core helpers
  // HttpPostData with a streamed body; progress "<progressMessage>" goes to the
  // connection's notification every 100 ms. Failures propagate.
  void HttpPostStream(const std::string& action, const TUrlArgs& args, const THttpBodySource& body,
                      const std::string& method, const std::string& contentType, const std::string& progressMessage,
                      THttpResponse& response);
  // Lower-case SHA-256 of a file with progress; raises EZarnUserCanceled on a cancel.
  std::string HashFileWithProgress(const std::string& fileName);
  // Cookie lines of the session for the URL, then the extra lines but "Cookie:" ones.
  std::string BuildRequestHeaders(const std::string& url, const std::string& extraHeaders);
  std::string ServerUrlRoot();
  std::string ServerUrlPath();
  int32_t GetHttpKeepAliveMS();
  bool GetModified();
  // Marks the HTTP client for a rebuild before the next request.
  void ResetHttpClient() { resetHttpClient_ = true; }
  // The number of HTTP clients built so far (each opens its own connection).
  int HttpClientsBuilt() const { return clientsBuilt_; }

 private:
  struct RequestGuard;
  struct HttpClient {
    std::unique_ptr<IHttpTransportClient> transport;
    std::shared_ptr<TRSAPrivateKey> key;
    std::string certificatePath, keyPath;
    bool certificateCleared = false;
    int64_t lastUseMs = 0;
  };
  void GetHttpClient(const std::string& action, bool withCompression);
  // HttpPostData and HttpPostStream: `stream`, when given, is sent instead of body.
  void Post(const std::string& action, const TUrlArgs& args, const std::string& method,
            const std::string& contentType, const std::string& body, const THttpBodySource* stream,
            const std::string& progressMessage, THttpResponse& response);
  void Perform(const std::string& method, const std::string& relUrl, const std::string& contentType,
               const std::string& body, bool sendBody, const std::string& extraHeaders, bool useNegotiate,
               THttpResponse& response, const THttpBodySource* stream = nullptr,
               std::function<bool(int64_t, int64_t)> onUploadProgress = {});
  bool OnHttpAuthorize(const THttpResponse& answer, std::string& header);
  // With `session`, the log-on's context is kept there for the check of the final answer.
  bool NegotiateAuthorize(const THttpResponse& answer, std::string& header,
                          std::unique_ptr<INegotiateSession>* session = nullptr);
  bool DoGetPrivateKeyPassword(const std::string& certificatePath, std::string& password);
  void SetUrlLocked(const std::string& url);
  std::string ServerHost();
  void DropAclCaches();
  // The next GetRepo builds the repository again from the current settings.
  void DropRepo();
  // Drops the index of the repository when one was made (a new one has none).
  void ClearRepoCache();

  // Settings, guarded by settingsLock_.
  mutable std::recursive_mutex settingsLock_;
  std::string url_, urlPath_, urlRoot_;
  std::string caBundle_ = "1";
  std::string clientCertificatePath_, clientPrivateKeyPath_;
  std::string httpProxy_;
  int32_t defaultTimeOutMs_ = 60000;
  int32_t httpKeepAliveMs_ = 60000;
  std::string callerName_, iniFileName_, iniSection_, spnDomain_, name_;
  bool enabled_ = true;
  bool modified_ = false;
  std::string serverCertificatesFolder_;
  std::shared_ptr<IProgressNotification> progress_;
  TPasswordCallback onGetPrivateKeyPassword_;
  TBadKeyPasswordCallback onInvalidPrivateKeyPassword_;
  THttpAuthorizeCallback onAuthorize_;
  TProxyRefused onProxyRefused_;
  TUserAclsLoadedCallback onUserAclsLoaded_;
  IZarnSessionPtr session_;
  std::shared_ptr<IZarnRepo> repo_;

  // Log-on state and caches, guarded by stateLock_; documents are replaced whole.
  mutable std::recursive_mutex stateLock_;
  std::atomic<int> authenticated_{0};
  std::string authMethod_, serverUuid_, edition_;
  bool otpValidated_ = false;
  TStringArray roles_;
  std::shared_ptr<const Json> acls_, summarisedAcls_;
  Json globalConfig_ = Json::object();
  std::unique_ptr<TSynValidatePassWord> passwordValidator_;
  int64_t managedHostsCount_ = 0;
  int aclsHostsThreshold_ = -1;
  int64_t lastPingMs_ = 0;
  bool pinged_ = false;

  // Request core.
  std::recursive_mutex requestLock_;
  std::mutex loginLock_;
  bool inRequest_ = false, authorising_ = false;
  int32_t timeoutOverrideMs_ = 0;  // under requestLock_
  std::atomic<bool> resetHttpClient_{true};
  std::unique_ptr<HttpClient> client_;
  std::atomic<int> clientsBuilt_{0};
};

}  // namespace zarn
