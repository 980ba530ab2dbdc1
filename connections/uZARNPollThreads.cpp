/*
 * Runs a long-poll loop on its own thread: ask for a feed, store the answer, notify the owner
 * through the dispatcher, pause, ask again. The id of the last event read goes from one answer
 * into the next query; an error resets it together with the token and the client. lock_ guards the
 * client, the token and the shared results, but is released while a request or a notification
 * runs, so that another thread can get in and cut the request. Ending needs an order: set the
 * flag, cut the request, wake the sleeper, join, and only then free the client.
 */
#include "connections/uZARNPollThreads.h"

#include <chrono>
#include <climits>
#include <utility>

#include "core/json_utils.h"
#include "connections/http_exchange.h"
#include "connections/local_service.h"
#include "connections/local_service_api.h"
#include "connections/uZarnHttpUtils.h"
#include "core/format_str.h"
#include "core/jynstrings.h"
#include "core/log_family.h"
#include "core/zarn_errors.h"
#include "core/zarn_settings.h"
#include "platform/clock.h"

namespace zarn {

namespace api = localservice;

namespace {
constexpr size_t kStackBytes = 4u * 1024u * 1024u;
}  // namespace

TPollZarnserviceThread::TPollZarnserviceThread(std::string endpointPath, TGetTokenEvent onGetToken,
                                               int64_t pollTimeoutMs, int64_t httpTimeoutMs, TNotifyEvent onNotify,
                                               IMainThreadDispatcher* dispatcher)
    : OnNotify(std::move(onNotify)),
      endpointPath_(std::move(endpointPath)),
      onGetToken_(std::move(onGetToken)),
      pollTimeoutMs_(pollTimeoutMs),
      httpTimeoutMs_(httpTimeoutMs),
      dispatcher_(dispatcher ? dispatcher : &MainThreadDispatcher()) {
  // Settings count in seconds, the members in milliseconds: a setting of 30 gives 30000.
  if (pollTimeoutMs_ < 0) pollTimeoutMs_ = static_cast<int64_t>(ZarnSettings().ZarnservicePollTimeout) * 1000;
  if (httpTimeoutMs_ < 0) httpTimeoutMs_ = static_cast<int64_t>(ZarnSettings().ZarnserviceTimeout) * 1000;
  // The client must outwait the service. With a poll time of 60000 and an HTTP time-out of 30000,
  // the latter becomes 61000; otherwise a quiet poll would end as a client time-out.
  if (httpTimeoutMs_ < pollTimeoutMs_ + 1000) httpTimeoutMs_ = pollTimeoutMs_ + 1000;
}

// Abort comes first, or the join would wait for a loop that has no reason to end. The client is
// freed after the join because the thread uses it through a raw pointer without the lock.
TPollZarnserviceThread::~TPollZarnserviceThread() {
  SynLog(sllTrace, FormatStr("TPollZarnserviceThread.Destroy for %", endpointPath_));
  Abort();
  WaitFor();
  std::lock_guard g(lock_);
  client_.reset();
}

// A second call does nothing. If the thread can't be created, the flag goes back, so WaitFor won't
// join a thread that never ran and Start may be tried again.
void TPollZarnserviceThread::Start() {
  if (started_.exchange(true)) return;
  int rc = thread_.Start([this] { ThreadMain(this); }, kStackBytes);
  if (rc != 0) {
    started_.store(false);
    throw EOSError("Unable to start the poll thread of " + endpointPath_, rc);
  }
}

// Waiters queue on joinLock_: the first one joins, the later ones find joined_ set and return.
void TPollZarnserviceThread::WaitFor() {
  if (!started_.load()) return;
  std::lock_guard g(joinLock_);
  if (joined_) return;
  thread_.Join();
  joined_ = true;
}

void* TPollZarnserviceThread::ThreadMain(void* self) {
  auto* t = static_cast<TPollZarnserviceThread*>(self);
  try {
    t->Execute();
  } catch (...) {
    // Execute handles its errors; nothing may escape a thread.
  }
  t->finished_.store(true);
  return nullptr;
}

// An equal token returns early, so repeating it doesn't cut a running poll. When onGetToken_ is
// set, its result replaces this token at the next request.
void TPollZarnserviceThread::SetToken(const std::string& token) {
  std::lock_guard g(lock_);
  if (token == serviceToken_) return;
  serviceToken_ = token;
  if (client_) client_->Abort();
}

// Cuts the request even if the token is already empty, which SetToken("") would not do. The client
// object stays; CheckEvents resets its abort state before using it again.
void TPollZarnserviceThread::InvalidateHttpClient() {
  SynLog(sllDebug, FormatStr("% TPollZarnserviceThread.InvalidateHttpClient", endpointPath_));
  std::lock_guard g(lock_);
  serviceToken_.clear();
  if (client_) client_->Abort();
}

void TPollZarnserviceThread::Stop() {
  {
    std::lock_guard g(lock_);
    // Set under the lock that CheckEvents holds while it resets the abort state, so a stop is
    // noticed either by its second flag check or by the aborted client.
    terminated_.store(true);
    if (client_) client_->Abort();
  }
  { std::lock_guard g(sleepLock_); }
  // Taking sleepLock_ just before this closes a gap: a thread that has tested the flag but isn't
  // asleep yet still holds that lock. Without it the wake-up could be lost and the wait run its
  // full time.
  wake_.notify_all();
}

void TPollZarnserviceThread::Abort() {
  SynLog(sllTrace, FormatStr("% TPollZarnserviceThread.Abort", endpointPath_));
  Stop();
  syncCancel_.Cancel();
}

std::optional<Json> TPollZarnserviceThread::LastResult() const {
  std::lock_guard g(lock_);
  return lastResult_;
}

std::string TPollZarnserviceThread::StatusText() const {
  std::lock_guard g(lock_);
  return statusText_;
}

bool TPollZarnserviceThread::Connected() const {
  std::lock_guard g(lock_);
  return connected_;
}

int64_t TPollZarnserviceThread::LastResultAskedMs() const {
  std::lock_guard g(lock_);
  return lastResultAskedMs_;
}

void TPollZarnserviceThread::DoNotify() {
  if (OnNotify) OnNotify(*this);
}

void TPollZarnserviceThread::SynchronizedNotify() {
  dispatcher_->Synchronize(syncCancel_, [this] { DoNotify(); });
}

void TPollZarnserviceThread::Wait(int64_t ms) {
  std::unique_lock g(sleepLock_);
  // The predicate makes a wait that starts after a stop return at once, and keeps spurious
  // wake-ups from shortening the pause.
  wake_.wait_for(g, std::chrono::milliseconds(ms), [this] { return terminated_.load(); });
}

// The callback is asked for every request; without one, the stored token is reused until it is
// cleared. Both the callback and the fetch run outside lock_, which isn't recursive, so a callback
// may call SetToken without a deadlock.
std::string TPollZarnserviceThread::GetPollToken() {
  if (onGetToken_) {
    std::string token = onGetToken_();
    std::lock_guard g(lock_);
    serviceToken_ = token;
    return token;
  }
  IHttpTransportClient* client;
  {
    std::lock_guard g(lock_);
    if (!serviceToken_.empty()) return serviceToken_;
    client = client_.get();
  }
  std::string token = GetLocalServiceToken(client);
  std::lock_guard g(lock_);
  serviceToken_ = token;
  return token;
}

std::optional<Json> TPollZarnserviceThread::CheckEvents(const std::string& pathWithQuery) {
  SynLog(sllTrace, FormatStr("CheckEvents.ZARNLocalGet % timeoutMS %", pathWithQuery, httpTimeoutMs_));
  if (terminated_.load()) return std::nullopt;
  THttpExchange ex;
  ConfigureLocalServiceExchange(ex, pathWithQuery);
  IHttpAbortableTransport* client;
  {
    std::lock_guard g(lock_);
    if (!client_) {
      client_ = HttpTransport().NewAbortable();
      if (!client_) throw Exception("The HTTP transport cannot abort a request");
    }
    // An Abort or a new token from here on cuts this request.
    client_->ResetAbort();
    client = client_.get();
  }
  // Checked again because ResetAbort may have erased the abort of a Stop that ran after the first
  // check; the flag survives the reset.
  if (terminated_.load()) return std::nullopt;
  ex.originHeaders.push_back(std::string("Authorization: ") + api::kBearerPrefix + GetPollToken());
  ex.client = client;
  ex.timeoutMs = httpTimeoutMs_;
  ex.keepAlive = true;
  ex.keepAliveMs = pollTimeoutMs_ + 10000;
  ex.maxRedirects = 0;
  ex.userAgent = DefaultUserAgent();
  SynLog(sllTrace, FormatStr("Get %", pathWithQuery));
  THttpExchangeResult out = PerformHttpExchange(ex);
  // Tested before the status, so that a cut request counts as no answer and not as an error.
  if (out.transport.aborted) {
    SynLog(sllTrace, "Aborted OK");
    return std::nullopt;
  }
  THttpResponse& r = out.response;
  SynLog(sllTrace, FormatStr("Result: % % %", pathWithQuery, r.StatusCode, Utf8LeadingChars(r.Content, 255)));
  SynLog(sllTrace, "Check Http status");
  RaiseOnHttpError(r);
  SynLog(sllTrace, "Done OK");
  if (r.Content.empty()) return std::nullopt;
  Json parsed = ReadJson(r.Content);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// Takes the id from the last element of an array, or from the object itself. Events 5, 6 and 7
// store 7. A missing, non-integer or out-of-range id leaves the stored one as it was.
void TPollZarnserviceThread::TakeLastEventId(const Json& answer) {
  const Json* id = nullptr;
  if (answer.is_array() && answer.empty()) {
    // A service without events yet: every event from now on comes after 0. Asking
    // only for the latest one again would drop all but the last between two polls.
    int32_t none = -1;
    // Changes only -1 to 0. At 42, an empty answer keeps 42, so old events aren't read again.
    lastReadEventId_.compare_exchange_strong(none, 0);
    return;
  }
  if (answer.is_array()) {
    if (!answer.empty() && answer.back().is_object()) {
      auto it = answer.back().find(api::kEventId);
      if (it != answer.back().end()) id = &*it;
    }
  } else if (answer.is_object()) {
    auto it = answer.find(api::kLastEventId);
    if (it != answer.end()) id = &*it;
  }
  if (!id) return;
  // Unsigned goes first because such a number also passes is_number_integer, and a huge one would
  // wrap to a negative value when read as int64_t.
  if (id->is_number_unsigned()) {
    uint64_t v = id->get<uint64_t>();
    if (v <= static_cast<uint64_t>(INT32_MAX)) lastReadEventId_.store(static_cast<int32_t>(v));
  } else if (id->is_number_integer()) {
    int64_t v = id->get<int64_t>();
    if (v >= INT32_MIN && v <= INT32_MAX) lastReadEventId_.store(static_cast<int32_t>(v));
  }
}

void TPollZarnserviceThread::Execute() {
  SynLog(sllTrace, FormatStr("TPollZarnserviceThread.Execute for %", endpointPath_));
  while (!terminated_.load()) {
    std::string errorClass, errorText;
    try {
      {
        std::lock_guard g(lock_);
        lastResult_.reset();
        statusText_ = "Waiting for zarnservice";
      }
      int32_t lastId = lastReadEventId_.load();
      // Without a known id the query asks for one event and names no poll time; with an id it asks
      // for what follows and lets the service hold the request.
      std::string path = lastId < 0 ? FormatStr("%?%=1", endpointPath_, api::kMaxEventsCount)
                                    : FormatStr("%?%=%&%=%", endpointPath_, api::kLastReadEventId, lastId,
                                                api::kTimeout, pollTimeoutMs_);
      const int64_t asked = platform::CurrentClock().MonotonicMs();
      std::optional<Json> answer = CheckEvents(path);
      {
        std::lock_guard g(lock_);
        lastResult_ = answer;
        lastResultAskedMs_ = asked;
        connected_ = true;
      }
      // Done before the notification, so a handler that reads LastReadEventId sees the id of this
      // answer.
      if (answer) TakeLastEventId(*answer);
      SynLog(sllDebug, FormatStr("TPollZarnserviceThread.Execute for %: notify GUI", endpointPath_));
      if (!terminated_.load()) SynchronizedNotify();
      Wait(200);
      continue;
    } catch (const EHTTPException& e) {
      // A request time-out is the normal end of a quiet poll: token, id and connection are kept
      // and the next request goes out at once.
      if (e.Response.StatusCode == 408) continue;
      errorClass = e.ClassName();
      errorText = e.what();
    } catch (const std::exception& e) {
      errorClass = ExceptionClassName(e);
      errorText = e.what();
    } catch (...) {
      errorClass = "Exception";
      errorText = "unknown error";
    }
    SetToken("");
    Wait(150);
    // An error that comes from stopping ends the loop here, neither logged nor reported to the
    // owner.
    if (terminated_.load()) break;
    SynLog(sllError, FormatStr("Unexpected http error while requesting zarnservice %: %", endpointPath_, errorText));
    {
      std::lock_guard g(lock_);
      statusText_ = errorClass + " " + errorText;
      connected_ = false;
      lastResult_.reset();
      // A fresh connection for the next try.
      client_.reset();
    }
    try {
      if (!terminated_.load()) SynchronizedNotify();
    } catch (...) {
      // The owner's handler failing must not end the thread.
    }
    // The next round starts like the first one, without an event id.
    lastReadEventId_.store(-1);
    Wait(3000);
  }
}

}  // namespace zarn
