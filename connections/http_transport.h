// The wire transport behind the request helpers. It lives in the plugin module
// "http" (libcurl) so that programs making no request never load libcurl. It does
// one exchange and follows no redirect: redirects, credentials, cookies and TLS
// choices are decided by the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zarn {

struct THttpTransportRequest {
  std::string method = "GET";
  std::string url;                   // http or https only
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent when method is not GET/HEAD
  bool sendBody = false;
  // Streamed body in place of `body` (with sendBody): reads up to n bytes at offset
  // into buf and answers the count, 0 at the end, -1 on failure. Positional, so a
  // repeated request reads from 0 again. bodySize is its exact length.
  std::function<int64_t(int64_t offset, char* buf, size_t n)> bodyReader;
  int64_t bodySize = 0;
  std::string proxy;                 // "" is a direct connection
  std::string userAgent;
  // TLS
  bool verifyPeer = true;
  bool verifyHost = true;
  std::string caFile;                // "" with verifyPeer: libcurl's default store
  bool caFileOnly = false;           // caFile is the only anchor: no CA folder, partial chains
  // Called with the SSL_CTX* before the handshake (client certificate and key); false fails it.
  std::function<bool(void* sslCtx)> sslCtxHook;
  // Time-outs: connect, and no byte for that long (never a cap on the whole transfer).
  int64_t connectTimeoutMs = 0;
  int64_t inactivityTimeoutMs = 0;
  int64_t maxRecvBytesPerSecond = 0;
  bool acceptGzip = true;
  bool keepAlive = false;
  int64_t keepAliveMs = 0;           // with keepAlive: an idle kept connection older is not reused
  int tcpKeepAliveSeconds = 0;       // 0: no TCP keep-alive probes
};

struct THttpTransportCallbacks {
  // Each header line of each answer (without CR LF); a status line starts a new answer.
  std::function<void(const std::string& line)> onHeaderLine;
  // A chunk of the body; false aborts the transfer.
  std::function<bool(const char* data, size_t size)> onBody;
  // Bytes received / expected (-1 unknown) of the body; false aborts.
  std::function<bool(int64_t received, int64_t expected)> onProgress;
  // Bytes of the request body sent / to send; false aborts.
  std::function<bool(int64_t sent, int64_t total)> onUploadProgress;
};

struct THttpTransportResult {
  bool ok = false;          // an answer was received completely
  bool aborted = false;     // a callback asked to stop
  bool timedOut = false;
  bool proxyRefused = false;  // the proxy refused the connection (nothing was sent)
  int status = 0;
  std::string error;        // transport failure text when !ok
  int64_t speed = 0;        // bytes per second of the body
};

// A connection kept open between the requests of one owner (keep-alive). Used by
// one thread at a time.
class IHttpTransportClient {
 public:
  virtual ~IHttpTransportClient() = default;
  virtual THttpTransportResult Perform(const THttpTransportRequest& request,
                                       const THttpTransportCallbacks& callbacks) = 0;
};

class IHttpAbortableTransport;

// The client side of one Negotiate log-on; tokens are raw bytes.
class INegotiateSession {
 public:
  virtual ~INegotiateSession() = default;
  // The token answering the server's ("" for the first); false with `error`.
  virtual bool Next(const std::string& serverToken, std::string& token, std::string& error) = 0;
  // The server's token in its final answer ("" when it sent none): true only when
  // it proves the server's identity; false with `error`.
  virtual bool Finish(const std::string& serverToken, std::string& error) = 0;
};

// The server side of a one-step Negotiate handshake.
struct TNegotiateAcceptance {
  bool complete = false;  // the client is authenticated
  bool continueNeeded = false;
  std::string user;       // "user@REALM" when complete
  std::string outToken;   // raw bytes for the WWW-Authenticate answer
  std::string error;
};

// One keytab entry as stored; key is the raw key (a secret).
struct TKeytabEntry {
  std::string principal;
  uint32_t keyVersion = 0;
  int64_t timestamp = 0;
  int32_t encType = 0;
  int32_t nameType = 0;
  std::string key;
};

class IHttpTransport {
 public:
  virtual ~IHttpTransport() = default;
  virtual THttpTransportResult Perform(const THttpTransportRequest& request,
                                       const THttpTransportCallbacks& callbacks) = 0;
  // A transport of its own for one thread, keeping its connection between
  // requests; nullptr when this transport has none.
  virtual std::unique_ptr<IHttpAbortableTransport> NewAbortable() { return nullptr; }
  // nullptr when the transport keeps no connection: callers fall back to Perform.
  virtual std::unique_ptr<IHttpTransportClient> NewClient() { return nullptr; }
  // One Negotiate log-on (SPNEGO, Kerberos through GSS-API) with a service principal
  // ("HTTP/host", or "HTTP/host@REALM"), asking for mutual authentication. With a
  // user and password, credentials are got for that user; else the default
  // credential cache is used. nullptr when this transport has no Negotiate.
  virtual std::unique_ptr<INegotiateSession> NewNegotiateSession(const std::string& servicePrincipal,
                                                                 const std::string& user,
                                                                 const std::string& password) {
    return nullptr;
  }
  // Accepts a client's Negotiate token with the keys of `keytab` ("": the default
  // keytab); false with result.error when no user came out of it.
  virtual bool AcceptNegotiate(const std::string& keytab, const std::string& token, TNegotiateAcceptance& result) {
    result.error = "Negotiate is not available";
    return false;
  }
  // The library's default keytab file ("" when it names no file).
  virtual std::string DefaultKeytabPath() { return ""; }
  // Every entry of a keytab file in file order; false with `error`.
  virtual bool ReadKeytab(const std::string& path, std::vector<TKeytabEntry>& entries, std::string& error) {
    error = "keytabs are not available";
    return false;
  }
};

// A kept connection whose transfer another thread can cut short: Perform runs
// in one thread at a time; Abort may come from any thread.
class IHttpAbortableTransport : public IHttpTransportClient {
 public:
  // The transfer in flight, or else the next one, ends at once with `aborted`.
  virtual void Abort() = 0;
  // Forgets an Abort that no transfer has consumed yet.
  virtual void ResetAbort() = 0;
};

// The plugin's transport, loaded on first use; raises when the plugin is missing.
IHttpTransport& HttpTransport();
// Tests replace it; nullptr restores the plugin.
void SetHttpTransport(IHttpTransport* transport);

}  // namespace zarn
