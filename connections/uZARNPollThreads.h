// Long-poll threads of the local agent service: each follows one feed
// ("events.json", "tasks.json", ...) and hands every answer to its owner in the
// owner's thread (through the main-thread dispatcher). Abort ends the thread
// at once: the request in flight is cut, waits are woken and a notification
// not yet run by the owner is dropped, so the owner may join right after.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "connections/http_transport.h"
#include "connections/main_thread_dispatcher.h"
#include "core/zarn_json.h"
#include "platform/thread_start.h"

namespace zarn {

class TPollZarnserviceThread {
 public:
  using TNotifyEvent = std::function<void(TPollZarnserviceThread& sender)>;
  using TGetTokenEvent = std::function<std::string()>;

  // A negative pollTimeoutMs means zarnservice_poll_timeout seconds, a negative
  // httpTimeoutMs zarnservice_timeout seconds; the HTTP time-out is then at
  // least pollTimeoutMs + 1000. Created suspended: the owner calls Start. The
  // owner's thread is that of the dispatcher (the process's one by default).
  TPollZarnserviceThread(std::string endpointPath, TGetTokenEvent onGetToken, int64_t pollTimeoutMs,
                         int64_t httpTimeoutMs, TNotifyEvent onNotify, IMainThreadDispatcher* dispatcher = nullptr);
  // Aborts and waits for the thread.
  virtual ~TPollZarnserviceThread();
  TPollZarnserviceThread(const TPollZarnserviceThread&) = delete;
  TPollZarnserviceThread& operator=(const TPollZarnserviceThread&) = delete;

  // Starts the thread once (with a 4 MiB stack).
  void Start();
  bool Suspended() const { return !started_.load(); }
  bool Finished() const { return finished_.load(); }
  bool Terminated() const { return terminated_.load(); }
  // Waits for the end of a started thread (Abort first, or it runs on).
  void WaitFor();

  // Uses token from the next request on; a change cuts the request in flight.
  void SetToken(const std::string& token);
  // After a change of user: forgets the token and cuts the request in flight,
  // so the next request fetches a fresh token; from any thread.
  void InvalidateHttpClient();
  // Asks the thread to end and cuts the request in flight; from any thread.
  void Abort();
  // Like Abort, except that a notification already handed to the owner still
  // runs when the owner next pumps; Abort afterwards drops any later one.
  void Stop();

  // Copies taken under the thread's lock, safe from any thread.
  std::optional<Json> LastResult() const;
  std::string StatusText() const;
  bool Connected() const;
  // Monotonic time (platform clock) at which the request of LastResult went
  // out: the answer tells nothing the service learnt before that moment.
  int64_t LastResultAskedMs() const;
  int32_t LastReadEventId() const { return lastReadEventId_.load(); }

  const std::string& EndpointPath() const { return endpointPath_; }
  int64_t PollTimeoutMS() const { return pollTimeoutMs_; }
  int64_t HttpTimeoutMS() const { return httpTimeoutMs_; }

  // Set before Start; runs in the owner's thread.
  TNotifyEvent OnNotify;

 protected:
  virtual void DoNotify();
  virtual void Execute();

 private:
  static void* ThreadMain(void* self);
  // The answer to one request; nothing for an empty body or a cut request.
  std::optional<Json> CheckEvents(const std::string& pathWithQuery);
  std::string GetPollToken();
  // Notifies the owner and waits for it; returns at once once aborted.
  void SynchronizedNotify();
  // Sleeps up to ms; Abort wakes it.
  void Wait(int64_t ms);
  void TakeLastEventId(const Json& answer);

  const std::string endpointPath_;
  TGetTokenEvent onGetToken_;
  int64_t pollTimeoutMs_;
  int64_t httpTimeoutMs_;
  IMainThreadDispatcher* dispatcher_;
  TSyncCancel syncCancel_;

  platform::SizedThread thread_;
  std::atomic<bool> started_{false};
  std::mutex joinLock_;
  bool joined_ = false;
  std::atomic<bool> finished_{false};
  std::atomic<bool> terminated_{false};
  std::atomic<int32_t> lastReadEventId_{-1};

  // Guards the client, the token and the shared results.
  mutable std::mutex lock_;
  std::unique_ptr<IHttpAbortableTransport> client_;
  std::string serviceToken_;
  std::optional<Json> lastResult_;
  int64_t lastResultAskedMs_ = 0;
  std::string statusText_;
  bool connected_ = false;

  std::mutex sleepLock_;
  std::condition_variable wake_;
};

}  // namespace zarn
