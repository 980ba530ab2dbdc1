// The libcurl side of the HTTP transport, built as the plugin module "http".
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>

#include "connections/http_transport.h"

namespace zarn {
namespace {

struct TransferState {
  const THttpTransportCallbacks* callbacks = nullptr;
  const THttpTransportRequest* request = nullptr;
  bool aborted = false;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  size_t n = size * count;
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (state->callbacks->onHeaderLine) state->callbacks->onHeaderLine(line);
  return n;
}

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  size_t n = size * count;
  if (state->callbacks->onBody && !state->callbacks->onBody(data, n)) {
    state->aborted = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

int OnProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* state = static_cast<TransferState*>(user);
  if (!state->callbacks->onProgress) return 0;
  if (!state->callbacks->onProgress(dlnow, dltotal > 0 ? dltotal : -1)) {
    state->aborted = true;
    return 1;
  }
  return 0;
}

CURLcode OnSslCtx(CURL*, void* sslCtx, void* user) {
  auto* state = static_cast<TransferState*>(user);
  if (state->request->sslCtxHook && !state->request->sslCtxHook(sslCtx)) return CURLE_SSL_CERTPROBLEM;
  return CURLE_OK;
}

class CurlTransport final : public IHttpTransport {
 public:
  CurlTransport() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  THttpTransportResult Perform(const THttpTransportRequest& rq,
                               const THttpTransportCallbacks& cb) override {
    CURL* h = curl_easy_init();
    if (!h) {
      THttpTransportResult result;
      result.error = "curl_easy_init failed";
      return result;
    }
    THttpTransportResult result = PerformOn(h, rq, cb);
    curl_easy_cleanup(h);
    return result;
  }

  std::unique_ptr<IHttpTransportClient> NewClient() override;

  // The transfer on a handle; a kept handle keeps its connection cache.
  static THttpTransportResult PerformOn(CURL* h, const THttpTransportRequest& rq,
                                        const THttpTransportCallbacks& cb) {
    THttpTransportResult result;
    TransferState state{&cb, &rq, false};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& line : rq.headers) headers = curl_slist_append(headers, line.c_str());
    // libcurl adds "Expect: 100-continue" to large bodies; servers rarely want it.
    headers = curl_slist_append(headers, "Expect:");
    if (!rq.keepAlive) headers = curl_slist_append(headers, "Connection: close");

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, rq.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Always set: "" is a direct connection, and the *_proxy variables are never read.
    curl_easy_setopt(h, CURLOPT_PROXY, rq.proxy.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, rq.proxy.empty() ? 0L : 1L);
    if (!rq.userAgent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, rq.userAgent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    if (rq.acceptGzip) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    if (rq.tcpKeepAliveSeconds > 0) {
      curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(rq.tcpKeepAliveSeconds));
      curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(rq.tcpKeepAliveSeconds));
    }

    if (rq.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (rq.method != "GET" || rq.sendBody) {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, rq.method.c_str());
    }
    if (rq.sendBody) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, rq.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq.body.size()));
    }

    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, rq.verifyPeer ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, rq.verifyHost ? 2L : 0L);
    if (!rq.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, rq.caFile.c_str());
    if (rq.sslCtxHook) {
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslCtx);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &state);
    }

    if (rq.connectTimeoutMs > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(rq.connectTimeoutMs));
    if (rq.inactivityTimeoutMs > 0) {
      // Less than one byte per second for the whole span counts as no byte.
      long seconds = static_cast<long>((rq.inactivityTimeoutMs + 999) / 1000);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, seconds < 1 ? 1L : seconds);
    }
    if (rq.maxRecvBytesPerSecond > 0)
      curl_easy_setopt(h, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(rq.maxRecvBytesPerSecond));

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t speed = 0;
    curl_easy_getinfo(h, CURLINFO_SPEED_DOWNLOAD_T, &speed);
    result.status = static_cast<int>(status);
    result.speed = speed;
    result.aborted = state.aborted;
    result.ok = rc == CURLE_OK;
    result.timedOut = rc == CURLE_OPERATION_TIMEDOUT;
    if (!result.ok) result.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    curl_slist_free_all(headers);
    return result;
  }
};

class CurlClient final : public IHttpTransportClient {
 public:
  CurlClient() : h_(curl_easy_init()) {}
  ~CurlClient() override {
    if (h_) curl_easy_cleanup(h_);
  }
  THttpTransportResult Perform(const THttpTransportRequest& rq, const THttpTransportCallbacks& cb) override {
    if (!h_) {
      THttpTransportResult result;
      result.error = "curl_easy_init failed";
      return result;
    }
    curl_easy_reset(h_);
    return CurlTransport::PerformOn(h_, rq, cb);
  }

 private:
  CURL* h_;
};

std::unique_ptr<IHttpTransportClient> CurlTransport::NewClient() { return std::make_unique<CurlClient>(); }

}  // namespace
}  // namespace zarn

extern "C" __attribute__((visibility("default"))) void* zarn_plugin_http() {
  static zarn::CurlTransport transport;
  return static_cast<zarn::IHttpTransport*>(&transport);
}
