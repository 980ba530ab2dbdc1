/*
 * Builds HTTP requests from plain parameters and turns the results into forms that callers can
 * use. A request function parses the URL, fills an exchange with headers, certificate choices and
 * callbacks, and passes it to PerformHttpExchange. The response comes back whatever its status; it
 * becomes an exception only when a caller hands it to RaiseOnHttpError. Credentials travel in
 * originHeaders, apart from the ordinary headers. Default callbacks and the CA bundle provider are
 * shared by the whole process, and helpers here read header lines and reduce HTML error pages to
 * message text.
 */
#include "connections/uZarnHttpUtils.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

#include "core/json_utils.h"
#include "connections/http_exchange.h"
#include "connections/http_url.h"
#include "connections/server_session.h"
#include "core/format_str.h"
#include "core/http_fetch_hook.h"
#include "core/jynstrings.h"
#include "core/log_family.h"
#include "crypto/ca_bundles.h"
#include "crypto/openssl_util.h"
#include "zarn_build_version.h"

namespace zarn {

// The two DefaultOn callbacks stand in when a caller passes none. These are plain globals read
// without a lock, so set them before requests run on other threads.
TPasswordCallback DefaultOnGetPrivateKeyPassword;
TBadKeyPasswordCallback OnBadPrivateKeyPassword;
THttpAuthorizeCallback DefaultOnHttpAuthorize;
TZarnWgetAuditSlot ZarnWgetAuditCallback;

// An empty callback is stored as a null pointer, so a later call does nothing; invoking an empty
// std::function would throw.
TZarnWgetAuditSlot& TZarnWgetAuditSlot::operator=(TZarnWgetAuditCallback callback) {
  slot_.store(callback ? std::make_shared<const TZarnWgetAuditCallback>(std::move(callback)) : nullptr);
  return *this;
}

TZarnWgetAuditSlot& TZarnWgetAuditSlot::operator=(std::nullptr_t) {
  slot_.store(nullptr);
  return *this;
}

void TZarnWgetAuditSlot::operator()(const std::string& type, const std::string& source, const std::string& url,
                                    int64_t bytes, int64_t start, int64_t end) const {
  // The call works on a loaded pointer, so one test covers both the check and the use, even if the
  // slot is changed in between.
  if (Ptr callback = Load()) (*callback)(type, source, url, bytes, start, end);
}

namespace {
// Guards caBundleProvider only while it is set or copied. The provider itself runs unlocked, so it
// may take long or even replace itself.
std::mutex providerLock;
TServerCABundleProvider caBundleProvider;

std::string BoolText(bool b) { return b ? "set" : "none"; }
}  // namespace

void SetServerCABundleProvider(TServerCABundleProvider provider) {
  std::lock_guard g(providerLock);
  caBundleProvider = std::move(provider);
}

// ---- Responses

void ClearHttpResponse(THttpResponse& response) { response = THttpResponse(); }
const std::string& HttpResponseContent(const THttpResponse& response) { return response.Content; }
// An exact comparison: a ContentType with a charset parameter or other letter case doesn't count
// as JSON.
bool HttpResponseIsJson(const THttpResponse& response) { return response.ContentType == "application/json"; }

// Returns an empty object both for another content type and for text that doesn't parse, so
// callers can look up fields without checking for a discarded value. They can't tell these cases
// from a body of {}.
Json HttpResponseAsDocVariant(const THttpResponse& response) {
  if (!HttpResponseIsJson(response)) return Json::object();
  Json doc = ReadJson(response.Content);
  return doc.is_discarded() ? Json::object() : doc;
}

int64_t HttpResponseSize(const THttpResponse& response) { return response.ContentLength; }

// A code that isn't in the table gives an empty text, so a message for 666 reads "Error 666 ():
// ...".
std::string HttpReasonPhrase(int status) {
  static const std::map<int, const char*> phrases = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"},
      {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Content Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {421, "Misdirected Request"}, {422, "Unprocessable Content"},
      {426, "Upgrade Required"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}};
  auto it = phrases.find(status);
  return it == phrases.end() ? "" : it->second;
}

// The body is reduced to text because servers often answer errors with an HTML page. A 404 gives
// "Error 404 (Not Found): ... for url: ...".
std::string HttpResponseErrorText(const THttpResponse& r) {
  return FormatStr("Error % (%): % for url: %", r.StatusCode, HttpReasonPhrase(r.StatusCode),
                   HtmlToText(r.Content), r.Url);
}

// Statuses below 400 pass, 0 included, and 666 counts as a client error. The exception carries the
// whole response, which lets the poll thread pick out a 408 by its StatusCode.
void RaiseOnHttpError(const THttpResponse& r) {
  if ((r.StatusCode >= 400 && r.StatusCode <= 499) || r.StatusCode == 666)
    throw EHTTPException("Client " + HttpResponseErrorText(r), r);
  if (r.StatusCode >= 500 && r.StatusCode <= 599) throw EHTTPException("Server " + HttpResponseErrorText(r), r);
}

// Turns a local failure into a response with status 400, so RaiseOnHttpError reports it like a
// client error of the server. The response is cleared before url is read, so url must not refer to
// response.Url.
void SetHttpClientError(THttpResponse& response, const std::string& url, const std::exception& error) {
  ClearHttpResponse(response);
  response.Url = url;
  response.Content = std::string("Http client error: ") + error.what();
  response.ContentLength = static_cast<int64_t>(response.Content.size());
  response.StatusCode = 400;
}

// Walks the CRLF-separated lines to the end without stopping at a match, so the last of several
// equal headers wins. A missing header and an empty one both give "".
std::string HttpResponseHeader(const THttpResponse& r, const std::string& name) {
  std::string value;
  size_t pos = 0;
  while (pos < r.Headers.size()) {
    size_t e = r.Headers.find("\r\n", pos);
    std::string line = r.Headers.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
    pos = e == std::string::npos ? r.Headers.size() : e + 2;
    // The colon must stand right after the name: "Content" doesn't match "Content-Length", where
    // that place holds a hyphen. The size test keeps the index in range.
    if (line.size() > name.size() && line[name.size()] == ':' &&
        CompareStrCase(std::string_view(line).substr(0, name.size()), name, false) == 0) {
      value = line.substr(name.size() + 1);
      // Drops the blanks after the colon; a value of blanks alone becomes empty.
      size_t b = value.find_first_not_of(" \t");
      value = b == std::string::npos ? "" : value.substr(b);
    }
  }
  return value;
}

// ---- TLS and headers

std::optional<THttpTlsContext> InitHttpTlsContext(const std::string& url, const std::string& verifyCert,
                                                  const std::string& clientCertificatePath,
                                                  const std::string& clientPrivateKeyPath,
                                                  TPasswordCallback onGetPrivateKeyPassword,
                                                  const std::string& proxy) {
  // Paths only: the trace never holds a password or key.
  SynLog(sllTrace, FormatStr("InitHttpTlsContext(Url %, ServerCABundle %, ClientCertificatePath %, "
                             "ClientPrivateKeyPath %, OnGetPrivateKeyPassword %)",
                             url, verifyCert, clientCertificatePath, clientPrivateKeyPath,
                             BoolText(static_cast<bool>(onGetPrivateKeyPassword))));
  THttpUrl u;
  // No context means no TLS: the URL is not https or can't be parsed.
  if (!ParseHttpUrl(url, u) || !u.https()) return std::nullopt;
  THttpTlsContext ctx;
  ctx.HostName = u.host;
  // verifyCert has three readings: a false text turns certificate checks off, a true text picks a
  // bundle for this server, and anything else is taken as the path of a bundle file.
  if (IsFalseText(verifyCert)) {
    ctx.IgnoreCertificateErrors = true;
  } else if (IsTrueText(verifyCert)) {
    TServerCABundleProvider provider;
    {
      std::lock_guard g(providerLock);
      // Copied under the lock and called after it is released, since building a bundle may take
      // long.
      provider = caBundleProvider;
    }
    ctx.CACertificatesFile = provider ? provider(url, proxy, 3600) : GetStrippedDownServerCABundlePath(url, proxy, 3600);
  } else {
    ctx.CACertificatesFile = verifyCert;
  }
  // A certificate is of use only with its key, so if just one path is given, both are ignored.
  if (!clientCertificatePath.empty() && !clientPrivateKeyPath.empty()) {
    ctx.CertificateFile = clientCertificatePath;
    ctx.PrivateKeyFile = clientPrivateKeyPath;
  }
  ctx.OnGetPrivateKeyPassword = onGetPrivateKeyPassword ? onGetPrivateKeyPassword : DefaultOnGetPrivateKeyPassword;
  return ctx;
}

// Compares paths first and then contents, so a copy of the system bundle under another path counts
// as well. A file that can't be opened gives false.
bool IsSystemCABundle(const std::string& verifyCert) {
  if (IsTrueText(verifyCert)) return true;
  if (IsFalseText(verifyCert)) return false;
  std::string system = GetSystemCABundlePath(false);
  if (verifyCert == system) return true;
  // Appends to out, so the caller must pass an empty string.
  auto read = [](const std::string& path, std::string& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return true;
  };
  std::string a, b;
  if (!read(verifyCert, a) || !read(system, b)) return false;
  return a == b;
}

std::string DefaultUserAgent() { return "Mozilla/5.0 (Linux; zarn " ZARN_BUILD_VERSION ")"; }

// The first variable that isn't empty decides, even if it yields no language. LC_ALL=C with
// LANG=de_DE.UTF-8 gives ""; with LC_ALL and LC_MESSAGES unset, the same LANG gives "de".
std::string HttpAcceptLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (!v || !*v) continue;
    std::string s = v;
    if (s == "C" || s == "POSIX" || s.rfind("C.", 0) == 0) return "";
    // The casts are needed because isalpha is undefined for negative char values.
    if (s.size() < 2 || !std::isalpha(static_cast<unsigned char>(s[0])) ||
        !std::isalpha(static_cast<unsigned char>(s[1])))
      return "";
    return s.substr(0, 2);
  }
  return "";
}

namespace {
// Replaces named entities in one pass and never scans its own output, so "&amp;lt;" becomes "&lt;"
// and not "<". A name that isn't in the table is dropped with its & and semicolon; an & with no
// semicolon after it stays.
std::string DecodeEntities(const std::string& run) {
  static const std::map<std::string, std::string> entities = {
      {"auml", "\xC3\xA4"}, {"Auml", "\xC3\x84"}, {"uuml", "\xC3\xBC"}, {"Uuml", "\xC3\x9C"},
      {"ouml", "\xC3\xB6"}, {"Ouml", "\xC3\x96"}, {"szlig", "\xC3\x9F"}, {"nbsp", " "},
      {"lt", "<"},          {"gt", ">"},          {"amp", "&"}};
  std::string out;
  size_t i = 0;
  while (i < run.size()) {
    size_t amp = run.find('&', i);
    if (amp == std::string::npos) break;
    size_t semi = run.find(';', amp);
    if (semi == std::string::npos) break;
    out += run.substr(i, amp - i);
    auto it = entities.find(run.substr(amp + 1, semi - amp - 1));
    if (it != entities.end()) out += it->second;
    i = semi + 1;
  }
  out += run.substr(i);
  return out;
}
}  // namespace

// Keeps the visible text and turns line-ending tags into CRLF: "<p>Not
// found</p><script>x()</script>" gives "Not found" and a line break. Text without any "<" is
// returned untouched, with its entities still encoded.
std::string HtmlToText(const std::string& html) {
  if (html.find('<') == std::string::npos) return html;
  std::string out;
  bool skip = false;
  // A run that starts with a newline loses its leading blanks, which are mere source indentation.
  // Other runs keep theirs, so words around an inline tag don't stick together.
  auto text = [&](std::string run) {
    if (skip) return;
    if (!run.empty() && run[0] == '\n') {
      size_t b = run.find_first_not_of("\t\n ");
      run = b == std::string::npos ? "" : run.substr(b);
    }
    if (run.empty()) return;
    out += DecodeEntities(run);
  };
  size_t i = 0;
  while (i < html.size()) {
    size_t lt = html.find('<', i);
    if (lt == std::string::npos) {
      text(html.substr(i));
      break;
    }
    if (lt > i) text(html.substr(i, lt - i));
    size_t gt = html.find('>', lt);
    // A tag that never closes ends the conversion; the text gathered so far is returned.
    if (gt == std::string::npos) break;
    std::string tag = html.substr(lt, gt - lt + 1);
    // Upper case lets one spelling match tags in any case; only the copy of the tag is changed.
    for (char& c : tag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    i = gt + 1;
    // Opening tags are matched by prefix because they may carry attributes. The closing HTML tag
    // starts skipping too, so text after the document is left out.
    if (tag.rfind("<HTML", 0) == 0 || tag == "</SCRIPT>" || tag == "</BUTTON>") {
      skip = false;
    } else if (tag.rfind("<SCRIPT", 0) == 0 || tag.rfind("<BUTTON", 0) == 0 || tag == "</HTML>") {
      skip = true;
    } else if (!skip && (tag == "<BR>" || tag == "<BR />" || tag == "<BR/>" || tag == "</P>" ||
                         tag == "</DIV>" || tag == "</TR>")) {
      out += "\r\n";
    }
  }
  return out;
}

// ---- Requests

namespace {

std::string RefererLine(const std::string& given, const THttpUrl& u) {
  // A given referer must be the complete header line, name included.
  if (!given.empty()) return given;
  // Scheme and host only, never the port, path or user info.
  return "Referer: " + u.scheme + "://" + u.host;
}

}  // namespace

// User "a" with password "b" encodes "a:b" as "YTpi". The user must hold no colon, because the
// receiver splits at the first one; the password may.
std::string BasicAuthorizationHeader(const std::string& user, const std::string& password) {
  return "Authorization: Basic " + ossl::Base64Encode(user + ":" + password);
}

THttpResponse HttpGetRequest(const std::string& url, const std::string& proxy, const std::string& method,
                             const std::string& userAgent, const std::string& verifyCert, IZarnSession* session,
                             const std::string& clientCertificatePath, const std::string& clientPrivateKeyPath,
                             int64_t timeoutMs, TPasswordCallback onGetPrivateKeyPassword,
                             THttpAuthorizeCallback onAuthorize, const std::string& referer,
                             const std::string& extraHeaders) {
  THttpUrl u;
  if (!ParseHttpUrl(url, u)) throw Exception(url + " is not a valid URL");
  // A file URL is answered from the disk in HTTP terms: 404 if the file can't be opened, otherwise
  // 200. This comes before the method check, so only HEAD is told apart here: it gives the size
  // without the content.
  if (u.scheme == "file") {
    THttpResponse r;
    r.Url = url;
    // The slash is put back in front, as the open needs an absolute path.
    std::string path = "/" + u.path;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
      r.StatusCode = 404;
      return r;
    }
    std::fseek(f, 0, SEEK_END);
    r.ContentLength = std::ftell(f);
    if (method != "HEAD") {
      std::fseek(f, 0, SEEK_SET);
      r.Content.resize(static_cast<size_t>(r.ContentLength));
      size_t got = std::fread(r.Content.data(), 1, r.Content.size(), f);
      // Cuts the buffer to the bytes really read, so a short read leaves no tail of zeros;
      // ContentLength keeps the measured size.
      r.Content.resize(got);
    }
    std::fclose(f);
    r.StatusCode = 200;
    return r;
  }
  if (method != "GET" && method != "HEAD" && method != "DELETE")
    throw Exception(FormatStr("Unsupported method %s", method));
  THttpExchange ex;
  ex.method = method;
  ex.url = url;
  ex.proxy = proxy;
  ex.userAgent = userAgent.empty() ? DefaultUserAgent() : userAgent;
  ex.verifyCert = verifyCert;
  ex.clientCertificatePath = clientCertificatePath;
  ex.clientPrivateKeyPath = clientPrivateKeyPath;
  ex.onGetPrivateKeyPassword = onGetPrivateKeyPassword;
  ex.onAuthorize = onAuthorize ? onAuthorize : DefaultOnHttpAuthorize;
  ex.timeoutMs = timeoutMs;
  // The cookie manager is borrowed from the session, which must outlive the call; without a
  // session none is used.
  ex.cookies = session ? &session->CookieManager() : nullptr;
  if (std::string lang = HttpAcceptLanguage(); !lang.empty()) ex.headers.push_back("Accept-Language: " + lang);
  ex.headers.push_back(RefererLine(referer, u));
  if (!u.user.empty()) ex.originHeaders.push_back(BasicAuthorizationHeader(u.user, u.password));
  // Splits the text at newlines and drops a trailing CR and blank lines: "A: 1\r\nB: 2\n" gives
  // "A: 1" and "B: 2". Without a final newline, end becomes the text size and the loop stops after
  // that line.
  for (size_t at = 0; at < extraHeaders.size();) {
    size_t end = extraHeaders.find('\n', at);
    if (end == std::string::npos) end = extraHeaders.size();
    std::string line = extraHeaders.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) ex.originHeaders.push_back(std::move(line));
    at = end + 1;
  }
  THttpResponse r = PerformHttpExchange(ex).response;
  // Zeroes the header copies held by ex once the exchange no longer needs them. The caller's own
  // extraHeaders and URL are left as they are.
  for (auto& h : ex.originHeaders) WipeString(h);
  return r;
}

THttpResponse HttpPostRequest(const std::string& url, const std::string& body, const std::string& method,
                              const std::string& proxy, const std::string& user, const std::string& password,
                              const std::string& userAgent, const std::string& contentType,
                              const std::string& verifyCert, TZarnCookieManager* cookies,
                              const std::string& clientCertificatePath, const std::string& clientPrivateKeyPath,
                              int64_t timeoutMs, TPasswordCallback onGetPrivateKeyPassword,
                              THttpAuthorizeCallback onAuthorize, const std::string& referer) {
  THttpUrl u;
  if (!ParseHttpUrl(url, u)) throw Exception(url + " is not a valid URL");
  THttpExchange ex;
  ex.method = method.empty() ? "POST" : method;
  ex.url = url;
  ex.body = body;
  // Set even for an empty body, so the request is still sent as one with a body.
  ex.sendBody = true;
  ex.proxy = proxy;
  ex.userAgent = userAgent.empty() ? DefaultUserAgent() : userAgent;
  ex.verifyCert = verifyCert;
  ex.clientCertificatePath = clientCertificatePath;
  ex.clientPrivateKeyPath = clientPrivateKeyPath;
  ex.onGetPrivateKeyPassword = onGetPrivateKeyPassword;
  ex.onAuthorize = onAuthorize ? onAuthorize : DefaultOnHttpAuthorize;
  ex.timeoutMs = timeoutMs;
  ex.cookies = cookies;
  if (!contentType.empty()) ex.headers.push_back("Content-Type: " + contentType);
  ex.headers.push_back(RefererLine(referer, u));
  // An explicit user wins over one in the URL; the two are never mixed, and at most one
  // Authorization line is added here.
  if (!user.empty()) ex.originHeaders.push_back(BasicAuthorizationHeader(user, password));
  else if (!u.user.empty()) ex.originHeaders.push_back(BasicAuthorizationHeader(u.user, u.password));
  return PerformHttpExchange(ex).response;
}

// Registers an adapter that maps the small fetch request onto a full exchange and its response
// back. The lambda captures nothing, so it can stay installed without depending on the lifetime of
// any object.
void InstallHttpFetchHook() {
  SetHttpFetchHook([](const THttpFetchRequest& rq) {
    THttpExchange ex;
    ex.method = rq.method;
    ex.url = rq.url;
    ex.body = rq.body;
    // A POST with an empty body still counts as having one; a GET or HEAD does so only if the
    // caller supplied text.
    ex.sendBody = !rq.body.empty() || (rq.method != "GET" && rq.method != "HEAD");
    ex.userAgent = DefaultUserAgent();
    // The exchange takes a text here, so the flag is translated; a bundle path can't be passed
    // through the hook.
    ex.verifyCert = rq.verifyCert ? "1" : "0";
    ex.timeoutMs = rq.timeoutMs;
    if (!rq.contentType.empty()) ex.headers.push_back("Content-Type: " + rq.contentType);
    if (!rq.accept.empty()) ex.headers.push_back("Accept: " + rq.accept);
    THttpUrl u;
    // A URL that doesn't parse isn't rejected here; it goes on to the exchange without
    // credentials.
    if (ParseHttpUrl(rq.url, u) && !u.user.empty())
      ex.originHeaders.push_back(BasicAuthorizationHeader(u.user, u.password));
    THttpResponse r = PerformHttpExchange(ex).response;
    THttpFetchResponse out;
    out.status = r.StatusCode;
    out.contentType = r.ContentType;
    // Moved to spare a copy of a possibly large body; r isn't used afterwards.
    out.body = std::move(r.Content);
    return out;
  });
}

}  // namespace zarn
