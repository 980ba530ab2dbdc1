// The libcurl side of the HTTP transport, built as the plugin module "http".
#include <curl/curl.h>

#include <atomic>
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

// Sets every option of one transfer on h; the answer is the header list to free after it.
curl_slist* SetupTransfer(CURL* h, const THttpTransportRequest& rq, TransferState& state, char* errbuf) {
  curl_slist* headers = nullptr;
  for (const auto& line : rq.headers) headers = curl_slist_append(headers, line.c_str());
  // libcurl adds "Expect: 100-continue" to large bodies; servers rarely want it.
  headers = curl_slist_append(headers, "Expect:");
  if (!rq.keepAlive) headers = curl_slist_append(headers, "Connection: close");
  if (rq.keepAlive && rq.keepAliveMs > 0)
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>((rq.keepAliveMs + 999) / 1000));

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  errbuf[0] = 0;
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
  // The built-in CA folder would add every public CA beside a pinned file.
  if (rq.caFileOnly) curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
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

  return headers;
}

void CollectResult(CURL* h, CURLcode rc, const TransferState& state, const char* errbuf,
                   THttpTransportResult& result) {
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
}

class CurlAbortableTransport;

class CurlTransport final : public IHttpTransport {
 public:
  CurlTransport() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  THttpTransportResult Perform(const THttpTransportRequest& rq,
                               const THttpTransportCallbacks& cb) override {
    THttpTransportResult result;
    CURL* h = curl_easy_init();
    if (!h) {
      result.error = "curl_easy_init failed";
      return result;
    }
    TransferState state{&cb, &rq, false};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = SetupTransfer(h, rq, state, errbuf);
    CURLcode rc = curl_easy_perform(h);
    CollectResult(h, rc, state, errbuf, result);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    return result;
  }

  std::unique_ptr<IHttpAbortableTransport> NewAbortable() override;
};

// One multi handle holding one easy handle, so that curl_multi_wakeup can cut a
// blocked transfer short from another thread and the connection stays cached.
class CurlAbortableTransport final : public IHttpAbortableTransport {
 public:
  CurlAbortableTransport() : multi_(curl_multi_init()), easy_(curl_easy_init()) {}
  ~CurlAbortableTransport() override {
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
  }

  THttpTransportResult Perform(const THttpTransportRequest& rq,
                               const THttpTransportCallbacks& cb) override {
    THttpTransportResult result;
    if (!multi_ || !easy_) {
      result.error = "curl_multi_init failed";
      return result;
    }
    if (abort_.load()) {
      result.aborted = true;
      result.error = "Aborted";
      return result;
    }
    curl_easy_reset(easy_);
    TransferState state{&cb, &rq, false};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = SetupTransfer(easy_, rq, state, errbuf);
    CURLcode rc = CURLE_OK;
    bool done = false;
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      done = true;
    }
    while (!done) {
      int running = 0;
      if (curl_multi_perform(multi_, &running) != CURLM_OK) {
        rc = CURLE_RECV_ERROR;
        break;
      }
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) {
          rc = m->data.result;
          done = true;
        }
      }
      if (done) break;
      if (abort_.load()) {
        state.aborted = true;
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    if (!state.aborted && abort_.load() && rc != CURLE_OK) state.aborted = true;
    CollectResult(easy_, rc, state, errbuf, result);
    curl_multi_remove_handle(multi_, easy_);
    // Drops the pointers to this call's buffers; the multi handle keeps the connection.
    curl_easy_reset(easy_);
    curl_slist_free_all(headers);
    return result;
  }

  void Abort() override {
    abort_.store(true);
    if (multi_) curl_multi_wakeup(multi_);
  }

  void ResetAbort() override { abort_.store(false); }

 private:
  CURLM* multi_;
  CURL* easy_;
  std::atomic<bool> abort_{false};
};

std::unique_ptr<IHttpAbortableTransport> CurlTransport::NewAbortable() {
  return std::make_unique<CurlAbortableTransport>();
}

}  // namespace
}  // namespace zarn

extern "C" __attribute__((visibility("default"))) void* zarn_plugin_http() {
  static zarn::CurlTransport transport;
  return static_cast<zarn::IHttpTransport*>(&transport);
}
