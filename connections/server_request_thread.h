// One JSON request to the management server in a thread of its own, on a private
// copy of a connection (same session), with a completion callback that runs in
// the main thread through the main-thread dispatcher.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "connections/uzarnserverconnection.h"

namespace zarn {

// Calls that worker threads hand to the main thread. Synchronize blocks its worker
// until the main thread ran the call (CheckSynchronize) or the owner cancelled it,
// so an owner freeing its thread from the main thread never waits for itself.
class TMainThreadDispatcher {
 public:
  static TMainThreadDispatcher& Instance();
  // True when the call ran. A set `cancelled` (checked under the queue's lock, so
  // set it before Cancel) keeps the call from being queued at all.
  bool Synchronize(const void* owner, std::function<void()> call, const std::atomic<bool>* cancelled = nullptr);
  // Runs the pending calls in order; answers how many ran. Main thread only.
  int CheckSynchronize();
  // Drops the owner's pending calls and wakes their workers; a running one finishes first.
  void Cancel(const void* owner);
  size_t Pending();

 private:
  struct Job {
    const void* owner;
    std::function<void()> call;
    bool done = false, ran = false;
  };
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Job>> jobs_;
  std::shared_ptr<Job> running_;
};

class TServerRequestThread {
 public:
  static constexpr size_t kStackSize = 4194304;
  // Copies the connection (Assign) and starts at once.
  static std::shared_ptr<TServerRequestThread> Create(IZarnServer& source, const std::string& action,
                                                      const TUrlArgs& args, TServerRequestFinished onFinished,
                                                      const std::string& method = "GET",
                                                      const std::string& body = "");
  // Terminates, cancels a pending callback and waits for the end.
  ~TServerRequestThread();
  TServerRequestThread(const TServerRequestThread&) = delete;
  TServerRequestThread& operator=(const TServerRequestThread&) = delete;

  void Terminate() { terminated_ = true; }
  bool Terminated() const { return terminated_; }
  // The request and its callback (if any) are over.
  bool Finished() const { return finished_; }
  void WaitFor();

  const std::string& RequestId() const { return requestId_; }
  const std::string& Action() const { return action_; }
  const std::string& ArgumentsText() const { return argumentsText_; }
  const std::string& Method() const { return method_; }
  const std::string& Body() const { return body_; }
  // A copy of the answer; empty until the request is over.
  THttpResponse Response();
  int64_t StartTime() const { return startTime_; }
  int64_t EndTime() const { return endTime_; }
  TZarnServer& Server() { return *server_; }

  TServerRequestThread(IZarnServer& source, const std::string& action, const TUrlArgs& args,
                       TServerRequestFinished onFinished, const std::string& method, const std::string& body);

 private:
  static void* Run(void* self);
  void Execute();
  void Start();

  std::shared_ptr<TZarnServer> server_;
  std::string action_, argumentsText_, method_, body_, requestId_;
  TServerRequestFinished onFinished_;
  std::mutex responseLock_;
  THttpResponse response_;
  std::atomic<bool> terminated_{false}, finished_{false};
  std::atomic<int64_t> startTime_{0}, endTime_{0};
  pthread_t thread_{};
  bool started_ = false, joined_ = false;
  std::mutex joinLock_;
};

}  // namespace zarn
