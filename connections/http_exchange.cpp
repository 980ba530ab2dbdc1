/*
 * Carries one HTTP request to its final answer, following redirects and retrying once after a 401
 * and once after a refused proxy. Each pass of the loop builds a new transport request and
 * callbacks that fill the response, runs the transfer, then returns, repeats the hop or moves on.
 * The URL, method, body flag and origin headers carry over between passes. Cookies, origin headers
 * and the client certificate go just to the origin of the first URL. Transport failures throw, but
 * an aborted transfer returns normally with its flag set.
 */
#include "connections/http_exchange.h"

#include <openssl/ssl.h>

#include "connections/http_url.h"
#include "core/format_str.h"
#include "core/jynstrings.h"

namespace zarn {

namespace {

// 64 MiB, a limit on memory reserved ahead, not on the size of a body.
constexpr long long kReservedBodyMax = 64LL << 20;

// Other 3xx codes, such as 304, go back to the caller as ordinary answers.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  return CompareStrCase(std::string_view(text).substr(0, strlen(prefix)), prefix, false) == 0;
}

// The proxy URL with one trailing "/", then " proxy error [Refused - #9]", as
// callers and users know a refusing proxy; the transport's own words after it.
std::string ProxyRefusedText(std::string proxy, const std::string& detail) {
  while (!proxy.empty() && proxy.back() == '/') proxy.pop_back();
  return proxy + "/ proxy error [Refused - #9]: " + detail;
}

}  // namespace

// An HTTP error status such as 404 is returned, not thrown.
THttpExchangeResult PerformHttpExchange(const THttpExchange& ex) {
  THttpUrl first;
  if (!ParseHttpUrl(ex.url, first) || (first.scheme != "http" && first.scheme != "https"))
    throw Exception(ex.url + " is not a valid URL");

  // The client key is decrypted here, never inside the transport's callbacks.
  std::shared_ptr<TRSAPrivateKey> clientKey = ex.clientKey;
  EVP_PKEY* pkey = nullptr;
  // A ready key wins over a key path, and both need a certificate path. For an http URL no key is
  // loaded, so no password is asked for.
  if (clientKey && first.https() && !ex.clientCertificatePath.empty()) {
    pkey = clientKey->GetPKey();
  } else if (first.https() && !ex.clientCertificatePath.empty() && !ex.clientPrivateKeyPath.empty()) {
    clientKey = TRSAPrivateKey::CreateFromFile(ex.clientPrivateKeyPath);
    TPasswordCallback cb = ex.onGetPrivateKeyPassword ? ex.onGetPrivateKeyPassword : DefaultOnGetPrivateKeyPassword;
    if (cb) clientKey->SetPasswordCallback(cb);
    try {
      pkey = clientKey->GetPKey();
    } catch (const EZarnBadKeyPassword&) {
      if (OnBadPrivateKeyPassword) OnBadPrivateKeyPassword(ex.clientCertificatePath);
      throw;
    }
    if (!pkey) throw Exception("Unable to read the private key " + ex.clientPrivateKeyPath);
  }

  THttpExchangeResult out;
  std::string url = ex.url;
  std::string method = ex.method;
  bool sendBody = ex.sendBody;
  std::vector<std::string> originHeaders = ex.originHeaders;
  // These last for the whole exchange, so a later hop does not get a second retry.
  bool authorizeTried = false, proxyRetried = false;
  const std::string firstOrigin = first.Origin();

  for (int hop = 0;; ++hop) {
    THttpUrl u;
    ParseHttpUrl(url, u);
    // Compared with the first origin, not the previous hop: a redirect that leads back there gets
    // the cookies and headers again.
    bool sameOrigin = u.Origin() == firstOrigin;

    THttpTransportRequest rq;
    rq.method = method;
    rq.url = u.WithoutUserInfo();
    rq.sendBody = sendBody;
    if (sendBody && ex.bodyReader) {
      rq.bodyReader = ex.bodyReader;
      rq.bodySize = ex.bodySize;
    } else if (sendBody) {
      rq.body = ex.body;
    }
    rq.proxy = ex.proxy;
    rq.userAgent = ex.userAgent;
    rq.headers = ex.headers;
    if (sameOrigin) {
      if (ex.cookies) {
        std::string lines = ex.cookies->GetCookieHeaders(url);
        size_t pos = 0;
        while (!lines.empty() && pos <= lines.size()) {
          size_t e = lines.find("\r\n", pos);
          rq.headers.push_back(lines.substr(pos, e == std::string::npos ? std::string::npos : e - pos));
          // Moving past the end stops the loop after the last line.
          pos = e == std::string::npos ? lines.size() + 1 : e + 2;
        }
      }
      for (const auto& h : originHeaders) rq.headers.push_back(h);
    }
    // One value bounds connecting and silence separately, not the total time.
    rq.connectTimeoutMs = ex.timeoutMs;
    rq.inactivityTimeoutMs = ex.timeoutMs;
    rq.maxRecvBytesPerSecond = ex.maxRecvBytesPerSecond;
    rq.keepAlive = ex.keepAlive;
    rq.keepAliveMs = ex.keepAliveMs;
    rq.acceptGzip = ex.acceptGzip;
    rq.tcpKeepAliveSeconds = ex.tcpKeepAliveSeconds;
    if (auto tls = InitHttpTlsContext(url, ex.verifyCert, "", "", {}, ex.proxy)) {
      rq.verifyPeer = rq.verifyHost = !tls->IgnoreCertificateErrors;
      rq.caFile = tls->CACertificatesFile;
      if (ex.pinnedCaFile) {
        rq.verifyPeer = true;
        rq.verifyHost = false;
        rq.caFileOnly = true;
      }
      if (pkey && sameOrigin) {
        std::string certPath = ex.clientCertificatePath;
        // The certificate is loaded before the key, so OpenSSL can reject a key that does not
        // match it.
        rq.sslCtxHook = [certPath, pkey](void* ctx) {
          auto* sslCtx = static_cast<SSL_CTX*>(ctx);
          return SSL_CTX_use_certificate_chain_file(sslCtx, certPath.c_str()) == 1 &&
                 SSL_CTX_use_PrivateKey(sslCtx, pkey) == 1;
        };
      }
    }

    THttpResponse& r = out.response;
    ClearHttpResponse(r);
    r.Url = url;
    bool headDone = false, toSink = false, redirecting = false;
    // Runs once per head, from the blank line or from the first body bytes.
    auto finishHead = [&] {
      if (headDone) return;
      headDone = true;
      redirecting = IsRedirect(r.StatusCode) && !HttpResponseHeader(r, "Location").empty();
      // A redirect or a 401 about to be retried is not the final answer, so onHead does not see
      // it. Its result chooses between ex.onBody and r.Content.
      if (!redirecting && !(r.StatusCode == 401 && ex.onAuthorize && !authorizeTried) && ex.onHead)
        toSink = ex.onHead(r);
    };
    THttpTransportCallbacks cb;
    cb.onHeaderLine = [&](const std::string& line) {
      // A new status line starts over, so an interim "100 Continue" leaves nothing behind.
      // "HTTP/1.1 404 Not Found" gives 404.
      if (line.rfind("HTTP/", 0) == 0) {
        r.StatusLine = line;
        r.Headers.clear();
        headDone = false;
        size_t sp = line.find(' ');
        r.StatusCode = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
        return;
      }
      if (line.empty()) {
        if (r.StatusCode >= 200) finishHead();
        return;
      }
      if (!r.Headers.empty()) r.Headers += "\r\n";
      r.Headers += line;
      if (StartsWithNoCase(line, "Content-Type:")) {
        std::string v = line.substr(13);
        size_t b = v.find_first_not_of(" \t");
        r.ContentType = b == std::string::npos ? "" : v.substr(b);
      }
    };
    cb.onBody = [&](const char* data, size_t size) {
      finishHead();
      // The body of a redirect is read and dropped, not refused, since refusing would abort the
      // transfer.
      if (redirecting) return true;
      r.ContentLength += static_cast<int64_t>(size);
      if (toSink) return ex.onBody(data, size);
      if (r.Content.empty()) {
        // A body of announced length gets its room at once: grown by doubling, a
        // body of megabytes leaves each smaller copy behind in the heap. A larger
        // announcement than this is believed only as the bytes come.
        std::string v = HttpResponseHeader(r, "Content-Length");
        long long n = v.empty() ? 0 : std::atoll(v.c_str());
        if (n > 0 && n <= kReservedBodyMax) r.Content.reserve(static_cast<size_t>(n));
      }
      r.Content.append(data, size);
      return true;
    };
    if (ex.onProgress)
      cb.onProgress = [&](int64_t received, int64_t expected) {
        return redirecting ? true : ex.onProgress(received, expected);
      };
    if (ex.onUploadProgress) cb.onUploadProgress = ex.onUploadProgress;

    out.transport = ex.client ? ex.client->Perform(rq, cb) : HttpTransport().Perform(rq, cb);
    if (!out.transport.ok) {
      if (out.transport.aborted) return out;
      if (out.transport.proxyRefused) {
        if (ex.onProxyRefused && !proxyRetried) {
          proxyRetried = true;
          if (ex.onProxyRefused(ex.proxy)) {
            // Cancels the loop's increment, so a retry does not count as a redirect.
            --hop;
            continue;
          }
        }
        throw Exception(ProxyRefusedText(ex.proxy, out.transport.error));
      }
      throw Exception(out.transport.error);
    }
    if (r.StatusCode == 0) r.StatusCode = out.transport.status;
    // Stored before the decisions below, so a retry or the next hop can already send them.
    if (ex.cookies) ex.cookies->SetCookiesFromHeaders(url, r.Headers);
    if (!r.Headers.empty() || !r.Content.empty()) {
      std::string v = HttpResponseHeader(r, "Content-Length");
      // A HEAD answer has no body to count, so the announced length is used.
      if (method == "HEAD" && !v.empty()) r.ContentLength = std::atoll(v.c_str());
    }

    if (r.StatusCode == 401 && ex.onAuthorize && !authorizeTried) {
      authorizeTried = true;
      std::string header;
      if (ex.onAuthorize(r, header)) {
        // Without a header the callback renewed the session: its cookies go with the retry.
        if (!header.empty()) {
          // Replaces the old header, so the retry does not send two.
          std::erase_if(originHeaders, [](const std::string& h) { return StartsWithNoCase(h, "Authorization:"); });
          originHeaders.push_back(header);
        }
        --hop;
        continue;
      }
      return out;
    }
    if (!IsRedirect(r.StatusCode)) return out;
    std::string location = HttpResponseHeader(r, "Location");
    if (location.empty()) return out;
    // With maxRedirects 5, five redirects are followed and the sixth throws.
    if (hop >= ex.maxRedirects) throw Exception(FormatStr("Too many redirections for url: %", ex.url));
    std::string next = ResolveLocation(u, location);
    THttpUrl nu;
    if (!ParseHttpUrl(next, nu) || (nu.scheme != "http" && nu.scheme != "https"))
      throw Exception(FormatStr("Redirection of % to % refused: only http and https are followed", url, next));
    // A POST answered by 302 goes on as GET without a body, while 307 and 308 keep both method and
    // body. HEAD stays HEAD.
    if (r.StatusCode == 303 || ((r.StatusCode == 301 || r.StatusCode == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      sendBody = false;
    }
    url = next;
  }
}

}  // namespace zarn
