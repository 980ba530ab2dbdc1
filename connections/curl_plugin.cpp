// The libcurl side of the HTTP transport, built as the plugin module "http".
#include <curl/curl.h>
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5/krb5.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connections/http_transport.h"

namespace zarn {
namespace {

// The user pointer behind libcurl's callbacks for one transfer. It borrows the caller's request
// and callbacks and lives on the stack of the function that runs the transfer, so it must outlive
// that transfer.
struct TransferState {
  const THttpTransportCallbacks* callbacks = nullptr;
  const THttpTransportRequest* request = nullptr;
  // Set when a caller's callback refuses to go on, or when Abort cuts the transfer short.
  // CollectResult passes it on, so that a wished stop can be told from a failure.
  bool aborted = false;
  // Kept apart from aborted because a failing body reader is an error to report, not a stop the
  // caller asked for.
  bool readFailed = false;
  // Next byte of the request body to hand to libcurl. OnRead advances it and OnSeek moves it back
  // for a resend.
  int64_t readOffset = 0;
  // Receive-rate limit (libcurl's own lets loopback transfers run far past it).
  int64_t received = 0;
  // Taken when the state is built, before connecting, so the rate is an average over the whole
  // call and connection time counts towards the allowance.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// Sleeps while the body is ahead of the allowed rate.
void Throttle(TransferState& state, size_t n) {
  // Example: at 1000000 bytes per second, 500000 received bytes are due 500 ms after the start. If
  // 200 ms have passed, the sleep is 300 ms.
  int64_t rate = state.request->maxRecvBytesPerSecond;
  if (rate <= 0) return;
  state.received += static_cast<int64_t>(n);
  auto due = state.start + std::chrono::microseconds(state.received * 1000000 / rate);
  auto now = std::chrono::steady_clock::now();
  // One sleep is capped at two seconds so that libcurl gets control back. The rest of the delay is
  // not lost: the due time comes from the running total, so the next chunk waits again.
  if (due > now) std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(due - now, std::chrono::seconds(2)));
}

// libcurl hands over one header line per call, including the status line. Returning anything but n
// would make it fail the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  size_t n = size * count;
  // The data has no terminating zero, so the length must come from the arguments.
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // The blank line that closes a header block arrives here as an empty string. PerformHttpExchange
  // relies on it to see the end of the head.
  if (state->callbacks->onHeaderLine) state->callbacks->onHeaderLine(line);
  return n;
}

// Passes each piece of the body on, then throttles. Because this runs inside the receive loop,
// sleeping here holds back further reads from the socket.
size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  size_t n = size * count;
  if (state->callbacks->onBody && !state->callbacks->onBody(data, n)) {
    // The flag must be set before returning, since libcurl reports just a write error and
    // CollectResult could not tell who caused it.
    state->aborted = true;
    return CURL_WRITEFUNC_ERROR;
  }
  Throttle(*state, n);
  return n;
}

// Feeds the body from the caller's reader. A short read is fine, because the offset moves by what
// was really read and libcurl calls again.
size_t OnRead(char* buf, size_t size, size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  int64_t left = state->request->bodySize - state->readOffset;
  // Never asks for more than was announced: with bodySize 100, offset 90 and a 64-byte buffer, 10
  // bytes are requested. The next call has nothing left and returns 0, which libcurl takes as the
  // end of the body.
  size_t n = std::min(size * count, static_cast<size_t>(std::max<int64_t>(left, 0)));
  if (n == 0) return 0;
  int64_t got = state->request->bodyReader(state->readOffset, buf, n);
  // A body shorter than announced would leave the server waiting: fail instead.
  if (got <= 0) {
    state->readFailed = true;
    return CURL_READFUNC_ABORT;
  }
  state->readOffset += got;
  return static_cast<size_t>(got);
}

// libcurl calls this to rewind when it must send the body again, for example after a reused
// connection turned out to be closed. An offset equal to bodySize is valid and makes the next read
// return 0.
int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* state = static_cast<TransferState*>(user);
  if (origin != SEEK_SET || offset < 0 || offset > state->request->bodySize) return CURL_SEEKFUNC_CANTSEEK;
  state->readOffset = offset;
  return CURL_SEEKFUNC_OK;
}

// libcurl also calls this while no data moves, so a caller can stop a silent transfer from here. A
// non-zero return ends it.
int OnProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* state = static_cast<TransferState*>(user);
  const auto* cb = state->callbacks;
  bool go = true;
  // Upload goes first, and its refusal skips the download report. Without a body or a known total
  // there is no upload report.
  if (cb->onUploadProgress && state->request->sendBody && ultotal > 0) go = cb->onUploadProgress(ulnow, ultotal);
  // libcurl gives 0 for an unknown total; callers get -1 instead.
  if (go && cb->onProgress) go = cb->onProgress(dlnow, dltotal > 0 ? dltotal : -1);
  if (!go) {
    state->aborted = true;
    return 1;
  }
  return 0;
}

// Runs before the TLS handshake, so the hook can still add a client certificate. A false answer
// fails the connection with a certificate error.
CURLcode OnSslCtx(CURL*, void* sslCtx, void* user) {
  auto* state = static_cast<TransferState*>(user);
  if (state->request->sslCtxHook && !state->request->sslCtxHook(sslCtx)) return CURLE_SSL_CERTPROBLEM;
  return CURLE_OK;
}

// Builds "what: major text: minor text". The major code describes the GSS failure in general, the
// minor one the mechanism's own reason.
std::string GssError(const char* what, OM_uint32 major, OM_uint32 minor) {
  std::string text = what;
  for (auto [code, type] : {std::pair{major, GSS_C_GSS_CODE}, std::pair{minor, GSS_C_MECH_CODE}}) {
    // A zero minor code carries no reason, so its text would only add noise.
    if (type == GSS_C_MECH_CODE && code == 0) continue;
    OM_uint32 ctx = 0, m = 0;
    // One code can have several messages; the library keeps its place in ctx and sets it to 0
    // after the last.
    do {
      gss_buffer_desc msg = GSS_C_EMPTY_BUFFER;
      // Leaving on failure also prevents an endless loop, because ctx may then stay non-zero.
      if (gss_display_status(&m, code, type, GSS_C_NO_OID, &ctx, &msg) != GSS_S_COMPLETE) break;
      text += ": ";
      text.append(static_cast<const char*>(msg.value), msg.length);
      gss_release_buffer(&m, &msg);
    } while (ctx != 0);
  }
  return text;
}

// Releases what one Negotiate step holds, whatever way it ends.
struct GssStep {
  OM_uint32 minor = 0;
  gss_name_t target = GSS_C_NO_NAME, user = GSS_C_NO_NAME;
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
  // Each handle is compared with its empty constant, so a setup that stopped halfway releases just
  // what it obtained. GssNegotiateSession holds one of these as a member, which keeps its context
  // alive between calls.
  ~GssStep() {
    if (ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
    if (cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred);
    if (target != GSS_C_NO_NAME) gss_release_name(&minor, &target);
    if (user != GSS_C_NO_NAME) gss_release_name(&minor, &user);
  }
};

// Used both for the credentials and for the context, so that the two fit together. The length
// counts the bytes without the literal's terminating zero. The API takes non-const pointers, hence
// the cast.
gss_OID_desc kSpnego = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

// One log-on: the context lives from the first token to the check of the
// server's final one, which authenticates the server (mutual authentication).
class GssNegotiateSession final : public INegotiateSession {
 public:
  // Only stores the values. Names and credentials are set up by the first Next, which can report
  // an error.
  GssNegotiateSession(std::string spn, std::string user, std::string password)
      : spn_(std::move(spn)), user_(std::move(user)), password_(std::move(password)) {}
  ~GssNegotiateSession() override { std::fill(password_.begin(), password_.end(), '\0'); }

  // Call it with an empty server token first, then with each token the server answers, and end
  // with Finish. Once the target name is imported, later calls go straight to Step.
  bool Next(const std::string& serverToken, std::string& token, std::string& error) override {
    if (g_.target == GSS_C_NO_NAME && !Start(error)) return false;
    return Step(serverToken, &token, error);
  }

  // Call after the last Next, with the token of the server's final answer. If Next already
  // completed the context, just the mutual authentication flag is left to check.
  bool Finish(const std::string& serverToken, std::string& error) override {
    if (g_.ctx == GSS_C_NO_CONTEXT) {
      error = "Negotiate: no log-on in progress";
      return false;
    }
    if (!complete_) {
      if (serverToken.empty()) {
        error = "Negotiate: the server sent no final token, so it is not authenticated";
        return false;
      }
      // No output is asked for, because no further request would carry it to the server.
      if (!Step(serverToken, nullptr, error)) {
        // The right side is built first, so the text that Step left in error ends up inside the
        // new message.
        error = "Negotiate: the server's final token is not valid (" + error + ")";
        return false;
      }
      if (!complete_) {
        error = "Negotiate: the server's final token does not complete the log-on";
        return false;
      }
    }
    // Asking for mutual authentication does not guarantee it, so the flags the library reports
    // back decide.
    if (!(flags_ & GSS_C_MUTUAL_FLAG)) {
      error = "Negotiate: the server was not authenticated (no mutual authentication)";
      return false;
    }
    return true;
  }

 private:
  bool Start(std::string& error) {
    OM_uint32 major;
    // "HTTP/host@REALM" names the principal itself; "HTTP/host" lets the library find the realm.
    size_t slash = spn_.find('/');
    // Example: "HTTP/web1" becomes "HTTP@web1", the service@host form that a host-based name
    // needs. "HTTP/web1@REALM" stays as it is and is imported as a Kerberos principal.
    bool withRealm = slash != std::string::npos && spn_.find('@', slash) != std::string::npos;
    std::string name =
        withRealm || slash == std::string::npos ? spn_ : spn_.substr(0, slash) + "@" + spn_.substr(slash + 1);
    gss_buffer_desc nameBuf{name.size(), const_cast<char*>(name.data())};
    major = gss_import_name(&g_.minor, &nameBuf, withRealm ? GSS_KRB5_NT_PRINCIPAL_NAME : GSS_C_NT_HOSTBASED_SERVICE,
                            &g_.target);
    if (GSS_ERROR(major)) {
      // Keeps the name marked as missing, so that a later Next runs Start again and the destructor
      // has nothing to release.
      g_.target = GSS_C_NO_NAME;
      error = GssError("Unable to import the service name", major, g_.minor);
      return false;
    }
    // Unless both user and password are given, cred stays empty, and the library then uses the
    // default credentials of the running account, such as its ticket cache.
    if (!user_.empty() && !password_.empty()) {
      gss_buffer_desc userBuf{user_.size(), const_cast<char*>(user_.data())};
      major = gss_import_name(&g_.minor, &userBuf, GSS_C_NT_USER_NAME, &g_.user);
      if (!GSS_ERROR(major)) {
        gss_buffer_desc pw{password_.size(), const_cast<char*>(password_.data())};
        gss_OID_set_desc mechs{1, &kSpnego};
        major = gss_acquire_cred_with_password(&g_.minor, g_.user, &pw, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE,
                                               &g_.cred, nullptr, nullptr);
      }
      // Covers both calls above: major holds the import's error if that failed, otherwise the
      // result of getting the credentials.
      if (GSS_ERROR(major)) {
        error = GssError("Unable to get credentials", major, g_.minor);
        return false;
      }
    }
    return true;
  }

  // One call of the context; `token` receives the output (nullptr: none is expected).
  bool Step(const std::string& serverToken, std::string* token, std::string& error) {
    // A completed context takes no more tokens, so another call is refused before it reaches the
    // library.
    if (complete_) {
      error = "Unable to negotiate: the log-on is already complete";
      return false;
    }
    gss_buffer_desc in{serverToken.size(), const_cast<char*>(serverToken.data())};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    // The first call starts with an empty context, which the library creates in g_.ctx; later
    // calls continue it. An empty server token is passed as no buffer, as the first call requires.
    OM_uint32 major = gss_init_sec_context(&g_.minor, g_.cred, &g_.ctx, g_.target, &kSpnego, GSS_C_MUTUAL_FLAG, 0,
                                           GSS_C_NO_CHANNEL_BINDINGS, serverToken.empty() ? GSS_C_NO_BUFFER : &in,
                                           nullptr, &out, &flags_, nullptr);
    if (GSS_ERROR(major)) {
      gss_release_buffer(&g_.minor, &out);
      error = GssError("Unable to negotiate", major, g_.minor);
      return false;
    }
    // The other success is "continue needed": it leaves this false, and a further server token is
    // expected.
    complete_ = major == GSS_S_COMPLETE;
    if (token) token->assign(static_cast<const char*>(out.value), out.length);
    gss_release_buffer(&g_.minor, &out);
    // For Next, an empty token would leave nothing to send, so it is an error. Finish passes
    // nullptr and skips this test.
    if (token && token->empty()) {
      error = "Unable to negotiate: no token";
      return false;
    }
    return true;
  }

  std::string spn_, user_, password_;
  GssStep g_;
  // Flags the library reports for the context, not those requested; Finish reads them.
  OM_uint32 flags_ = 0;
  bool complete_ = false;
};

// The acceptor of one client token: no context survives the call, so a client
// that asks for another pass is refused.
bool AcceptNegotiateToken(const std::string& keytab, const std::string& token, TNegotiateAcceptance& r) {
  // Its destructor deletes the context on every return below, which is why just one pass can be
  // served.
  GssStep g;
  OM_uint32 major;
  // With an empty keytab path, cred stays empty and the library uses its default acceptor
  // credentials.
  if (!keytab.empty()) {
    gss_key_value_element_desc element{"keytab", keytab.c_str()};
    gss_key_value_set_desc store{1, &element};
    // No name is given, so any service principal in the keytab can accept the client.
    major = gss_acquire_cred_from(&g.minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_ACCEPT, &store,
                                  &g.cred, nullptr, nullptr);
    if (GSS_ERROR(major)) {
      // Nothing was acquired, so the destructor must see the empty value.
      g.cred = GSS_C_NO_CREDENTIAL;
      r.error = GssError(("No service credentials in keytab " + keytab).c_str(), major, g.minor);
      return false;
    }
  }
  gss_buffer_desc in{token.size(), const_cast<char*>(token.data())}, out = GSS_C_EMPTY_BUFFER;
  major = gss_accept_sec_context(&g.minor, &g.ctx, g.cred, &in, GSS_C_NO_CHANNEL_BINDINGS, &g.user, nullptr, &out,
                                 nullptr, nullptr, nullptr);
  // Copied before the outcome is checked, so the caller gets a token produced by a failed or
  // unfinished log-on too. The null test covers a library that produced none.
  r.outToken.assign(out.value ? static_cast<const char*>(out.value) : "", out.length);
  gss_release_buffer(&g.minor, &out);
  if (GSS_ERROR(major)) {
    r.error = GssError("Unable to accept the Negotiate token", major, g.minor);
    return false;
  }
  // Not a GSS error, so it needs its own test. The separate flag lets the caller tell it from a
  // bad token.
  if (major & GSS_S_CONTINUE_NEEDED) {
    r.continueNeeded = true;
    r.error = "Negotiate: the client asks for another pass; only a two-way handshake is served";
    return false;
  }
  gss_buffer_desc name = GSS_C_EMPTY_BUFFER;
  major = gss_display_name(&g.minor, g.user, &name, nullptr);
  if (GSS_ERROR(major)) {
    r.error = GssError("Unable to name the client", major, g.minor);
    return false;
  }
  r.user.assign(static_cast<const char*>(name.value), name.length);
  gss_release_buffer(&g.minor, &name);
  // Set last, so complete implies that user is filled.
  r.complete = true;
  return true;
}

// One libkrb5 context and what it opened, released on every path.
struct Krb5Scope {
  krb5_context ctx = nullptr;
  krb5_keytab kt = nullptr;
  // The keytab is closed first, because closing it still needs the context.
  ~Krb5Scope() {
    if (kt) krb5_kt_close(ctx, kt);
    if (ctx) krb5_free_context(ctx);
  }
  // Needs a live context. The message belongs to the library, so it is copied and then given back
  // with the matching function.
  std::string Error(const std::string& what, krb5_error_code code) const {
    const char* text = krb5_get_error_message(ctx, code);
    std::string out = what + ": " + (text ? text : "error " + std::to_string(code));
    krb5_free_error_message(ctx, text);
    return out;
  }
};

std::string KeytabDefault() {
  Krb5Scope k;
  if (krb5_init_context(&k.ctx) != 0) {
    // Leaves nothing for the destructor to free after a failed start.
    k.ctx = nullptr;
    return "";
  }
  char name[1024] = {0};
  // A name that does not fit the buffer is an error for the library, and gives an empty path here.
  if (krb5_kt_default_name(k.ctx, name, sizeof name) != 0) return "";
  std::string path = name;
  if (path.rfind("FILE:", 0) == 0) path.erase(0, 5);
  // Example: "FILE:/etc/krb5.keytab" has become "/etc/krb5.keytab" and is returned. "MEMORY:x"
  // still has its colon and gives "", since it is no file. For an empty path the first test
  // already holds, so front() is not reached.
  return path.find(':') == std::string::npos || path.front() == '/' ? path : "";
}

// The entries are replaced, not added to. After a failure in the middle, the vector holds those
// read so far.
bool ReadKeytabFile(const std::string& path, std::vector<TKeytabEntry>& entries, std::string& error) {
  entries.clear();
  Krb5Scope k;
  krb5_error_code rc = krb5_init_context(&k.ctx);
  if (rc != 0) {
    // There is no context to ask for an error text, so the message below carries just the number.
    k.ctx = nullptr;
    error = "Unable to start the Kerberos library (error " + std::to_string(rc) + ")";
    return false;
  }
  // Always a file: a name with a colon must not pick another keytab kind.
  const std::string name = "FILE:" + path;
  if ((rc = krb5_kt_resolve(k.ctx, name.c_str(), &k.kt)) != 0) {
    k.kt = nullptr;
    error = k.Error("Unable to open keytab " + path, rc);
    return false;
  }
  krb5_kt_cursor cursor;
  // Once this succeeds, the cursor must be closed by krb5_kt_end_seq_get; that is why the loop
  // leaves with break and not with return.
  if ((rc = krb5_kt_start_seq_get(k.ctx, k.kt, &cursor)) != 0) {
    error = k.Error("Unable to read keytab " + path, rc);
    return false;
  }
  krb5_keytab_entry e;
  // The normal way out is KRB5_KT_END. Any other code left in rc after the loop means failure.
  while ((rc = krb5_kt_next_entry(k.ctx, k.kt, &e, &cursor)) == 0) {
    TKeytabEntry out;
    char* principal = nullptr;
    krb5_error_code nameRc = krb5_unparse_name(k.ctx, e.principal, &principal);
    if (nameRc == 0) {
      out.principal = principal;
      krb5_free_unparsed_name(k.ctx, principal);
      out.keyVersion = e.vno;
      out.timestamp = e.timestamp;
      out.encType = e.key.enctype;
      out.nameType = e.principal->type;
      // A key is raw bytes that may include zeros, so it is copied by length.
      out.key.assign(reinterpret_cast<const char*>(e.key.contents), e.key.length);
      entries.push_back(std::move(out));
    }
    // Runs for an entry whose name failed too, since the library allocated its contents either
    // way.
    krb5_free_keytab_entry_contents(k.ctx, &e);  // zeroes the key
    if (nameRc != 0) {
      // Hands the naming error to the check after the loop, which would otherwise find a success
      // code.
      rc = nameRc;
      break;
    }
  }
  // Its own result is not stored, so rc still tells how the loop ended.
  krb5_kt_end_seq_get(k.ctx, k.kt, &cursor);
  if (rc != KRB5_KT_END) {
    error = k.Error("Unable to read keytab " + path, rc);
    return false;
  }
  return true;
}

// Sets every option of one transfer on h; the answer is the header list to free after it.
curl_slist* SetupTransfer(CURL* h, const THttpTransportRequest& rq, TransferState& state, char* errbuf) {
  // libcurl does not copy the list, so it must stay alive until the transfer is over and be freed
  // by the caller.
  curl_slist* headers = nullptr;
  for (const auto& line : rq.headers) headers = curl_slist_append(headers, line.c_str());
  // libcurl adds "Expect: 100-continue" to large bodies; servers rarely want it.
  headers = curl_slist_append(headers, "Expect:");
  if (!rq.keepAlive) headers = curl_slist_append(headers, "Connection: close");
  // An idle connection older than this is not reused. Milliseconds are rounded up to whole
  // seconds: 1500 gives 2.
  if (rq.keepAlive && rq.keepAliveMs > 0)
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>((rq.keepAliveMs + 999) / 1000));

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // CollectResult takes a non-empty buffer as libcurl's detailed message, so it must start empty.
  errbuf[0] = 0;
  curl_easy_setopt(h, CURLOPT_URL, rq.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are left to PerformHttpExchange, which decides for each hop which headers and
  // cookies may go along.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Keeps libcurl from using signals for timeouts, which would be unsafe in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Always set: "" is a direct connection, and the *_proxy variables are never read.
  curl_easy_setopt(h, CURLOPT_PROXY, rq.proxy.c_str());
  // With a proxy, plain http requests go through a CONNECT tunnel as well.
  curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, rq.proxy.empty() ? 0L : 1L);
  if (!rq.userAgent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, rq.userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // libcurl also unpacks the answer, so OnWrite sees plain bytes and their count can differ from
  // Content-Length.
  if (rq.acceptGzip) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (rq.tcpKeepAliveSeconds > 0) {
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(rq.tcpKeepAliveSeconds));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(rq.tcpKeepAliveSeconds));
  }

  // Setting the method name alone would leave libcurl waiting for a body that a HEAD answer does
  // not have.
  if (rq.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (rq.method != "GET" || rq.sendBody) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, rq.method.c_str());
  }
  if (rq.sendBody && rq.bodyReader) {
    // This turns on sending a body; the line below then puts the real method, such as PUT, in the
    // request line.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, rq.method.c_str());
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &state);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, OnSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &state);
    // A known size is announced as Content-Length.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq.bodySize));
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024L);
  } else if (rq.sendBody) {
    // libcurl keeps the pointer without copying, so rq.body must not change during the transfer.
    // The explicit size lets the body hold zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, rq.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq.body.size()));
  }

  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, rq.verifyPeer ? 1L : 0L);
  // The peer check is about the certificate chain, this one about the host name in the
  // certificate. libcurl expects 2 for the full check.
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
    // Example: 1500 ms becomes 2 seconds of silence, reported as a timeout. No limit is set on the
    // whole transfer, so a long download that keeps moving is not cut.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, seconds < 1 ? 1L : seconds);
  }

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state);
  // Progress is off by default in libcurl; without this line OnProgress would not be called.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);

  return headers;
}

// Reads from the handle, so it must run before the handle is reset or freed. The status stays 0
// when no response came.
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
  // With a proxy set, the TCP connection goes to the proxy, so a refusal here comes from the proxy
  // and not from the target server.
  if (rc == CURLE_COULDNT_CONNECT && state.request && !state.request->proxy.empty()) {
    long osError = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osError);
    result.proxyRefused = osError == ECONNREFUSED;
  }
  // Comes first, so that a failing reader gets a message of its own instead of libcurl's text
  // about an aborted callback.
  if (state.readFailed) {
    result.aborted = false;
    result.error = "Unable to read the request body";
  } else if (!result.ok) {
    // The buffer names the concrete cause; the general text for the code is the fallback.
    result.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  }
}

class CurlAbortableTransport;

// Holds no data of its own: kept connections and log-on contexts live in the objects it creates.
class CurlTransport final : public IHttpTransport {
 public:
  // libcurl's global setup must come before other use of it. It runs once, as this object is a
  // static in zarn_plugin_http.
  CurlTransport() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  // Uses a new handle for each call, so its connection closes with it. NewClient is the way to
  // reuse connections.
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
    TransferState state{&cb, &rq};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = SetupTransfer(h, rq, state, errbuf);
    // Blocks until the transfer ends; state, errbuf and headers must all stay alive until then.
    CURLcode rc = curl_easy_perform(h);
    CollectResult(h, rc, state, errbuf, result);
    curl_slist_free_all(headers);
    return result;
  }

  std::unique_ptr<IHttpAbortableTransport> NewAbortable() override;

  std::unique_ptr<INegotiateSession> NewNegotiateSession(const std::string& servicePrincipal,
                                                         const std::string& user,
                                                         const std::string& password) override {
    return std::make_unique<GssNegotiateSession>(servicePrincipal, user, password);
  }

  bool AcceptNegotiate(const std::string& keytab, const std::string& token, TNegotiateAcceptance& result) override {
    return AcceptNegotiateToken(keytab, token, result);
  }
  std::string DefaultKeytabPath() override { return KeytabDefault(); }
  bool ReadKeytab(const std::string& path, std::vector<TKeytabEntry>& entries, std::string& error) override {
    return ReadKeytabFile(path, entries, error);
  }
};

// Keeps one handle, and with it open connections, across requests. A libcurl handle must not be
// used by two threads at once, so calls have to follow one another.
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
    // Clears the options of the previous request, such as its method or body, but keeps the open
    // connections.
    curl_easy_reset(h_);
    return CurlTransport::PerformOn(h_, rq, cb);
  }

 private:
  CURL* h_;
};

std::unique_ptr<IHttpTransportClient> CurlTransport::NewClient() { return std::make_unique<CurlClient>(); }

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
    // An abort stays in force until ResetAbort, so one that arrives before Perform starts is not
    // lost.
    if (abort_.load()) {
      result.aborted = true;
      result.error = "Aborted";
      return result;
    }
    curl_easy_reset(easy_);
    TransferState state{&cb, &rq};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = SetupTransfer(easy_, rq, state, errbuf);
    CURLcode rc = CURLE_OK;
    bool done = false;
    // On failure the loop is skipped, but the result and the cleanup below still run.
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      done = true;
    }
    while (!done) {
      int running = 0;
      // Moves data as far as possible without blocking; the callbacks run inside this call.
      if (curl_multi_perform(multi_, &running) != CURLM_OK) {
        rc = CURLE_RECV_ERROR;
        break;
      }
      int queued = 0;
      // In the multi interface, the result of the transfer comes as a message and not as a return
      // value.
      while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) {
          rc = m->data.result;
          done = true;
        }
      }
      // Tested before the abort flag, so a transfer that has just finished keeps its real result.
      if (done) break;
      if (abort_.load()) {
        state.aborted = true;
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      // Waits for network activity for at most one second. A wakeup sent just before this call
      // makes it return at once, so an abort in between is not missed.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    // Covers an abort that arrives while the transfer fails in another way. A transfer that
    // succeeded stays successful.
    if (!state.aborted && abort_.load() && rc != CURLE_OK) state.aborted = true;
    CollectResult(easy_, rc, state, errbuf, result);
    curl_multi_remove_handle(multi_, easy_);
    // Drops the pointers to this call's buffers; the multi handle keeps the connection.
    curl_easy_reset(easy_);
    curl_slist_free_all(headers);
    return result;
  }

  // Meant for another thread: curl_multi_wakeup is the multi function that allows this. The flag
  // is stored first, so the woken loop finds it set.
  void Abort() override {
    abort_.store(true);
    if (multi_) curl_multi_wakeup(multi_);
  }

  void ResetAbort() override { abort_.store(false); }

 private:
  CURLM* multi_;
  CURL* easy_;
  // Shared between the thread in Perform and the one that calls Abort.
  std::atomic<bool> abort_{false};
};

std::unique_ptr<IHttpAbortableTransport> CurlTransport::NewAbortable() {
  return std::make_unique<CurlAbortableTransport>();
}

}  // namespace
}  // namespace zarn

// Plain C linkage keeps the symbol name findable in the loaded module. The pointer is cast to the
// interface first, because the receiver of a void* must cast back to exactly that type. The object
// is static, so the caller must not delete it.
extern "C" __attribute__((visibility("default"))) void* zarn_plugin_http() {
  static zarn::CurlTransport transport;
  return static_cast<zarn::IHttpTransport*>(&transport);
}
