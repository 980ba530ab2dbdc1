// One request through the transport with this layer's policy: redirects (http and
// https only, credentials only to the origin first asked), cookies stored under the
// host of each answer, client keys, TLS from verify_cert, a retry after a 401.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connections/http_transport.h"
#include "connections/uZarnHttpUtils.h"

namespace zarn {

struct THttpExchange {
  std::string method = "GET";
  std::string url;
  std::string body;
  bool sendBody = false;
  // Streamed body in place of `body`, as in THttpTransportRequest.
  std::function<int64_t(int64_t offset, char* buf, size_t n)> bodyReader;
  int64_t bodySize = 0;
  std::string proxy, userAgent, verifyCert;
  std::string clientCertificatePath, clientPrivateKeyPath;
  TPasswordCallback onGetPrivateKeyPassword;
  // Asked once on a 401: true retries, with the header it gives in place of any
  // Authorization line, or as it stands when it gives none.
  THttpAuthorizeCallback onAuthorize;
  int64_t timeoutMs = 0;
  int64_t maxRecvBytesPerSecond = 0;
  bool keepAlive = false;
  int64_t keepAliveMs = 0;
  // verifyCert names the only trusted certificates and the peer's name is not
  // checked: the pinned certificate of a local service.
  bool pinnedCaFile = false;
  bool acceptGzip = true;  // transparent decoding of gzip bodies
  int tcpKeepAliveSeconds = 0;
  IHttpTransportClient* client = nullptr;     // a kept connection; nullptr: one transfer
  std::shared_ptr<TRSAPrivateKey> clientKey;  // decrypted already; nullptr: read clientPrivateKeyPath
  std::vector<std::string> headers;        // sent on every hop
  std::vector<std::string> originHeaders;  // credentials: only to the origin first asked
  TZarnCookieManager* cookies = nullptr;   // its lines go to the first origin only
  int maxRedirects = 4;
  // Asked once when the proxy refuses the connection; true: the request is sent once more.
  std::function<bool(const std::string& proxy)> onProxyRefused;
  // Called once the final answer's headers are in; true: its body goes to onBody
  // instead of the response content.
  std::function<bool(const THttpResponse& head)> onHead;
  std::function<bool(const char* data, size_t size)> onBody;
  std::function<bool(int64_t received, int64_t expected)> onProgress;
  std::function<bool(int64_t sent, int64_t total)> onUploadProgress;
};

struct THttpExchangeResult {
  THttpResponse response;
  THttpTransportResult transport;  // of the last hop
};

// Raises Exception for an unparsable URL, a refused redirect, too many redirections
// and transport failures (unless the transfer was aborted by a callback).
THttpExchangeResult PerformHttpExchange(const THttpExchange& exchange);

}  // namespace zarn
