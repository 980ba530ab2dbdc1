// One JSON request to the management server in a thread of its own, on a private
// copy of a connection (same session), with a completion callback that runs in
// the owner's thread through the main-thread dispatcher.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "connections/main_thread_dispatcher.h"
#include "connections/uzarnserverconnection.h"
#include "platform/thread_start.h"

namespace zarn {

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

  // Also releases a worker waiting for its callback to run.
  void Terminate();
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
  IMainThreadDispatcher* dispatcher_;
  TSyncCancel cancel_;
  std::mutex responseLock_;
  THttpResponse response_;
  std::atomic<bool> terminated_{false}, finished_{false};
  std::atomic<int64_t> startTime_{0}, endTime_{0};
  platform::SizedThread thread_;
  bool started_ = false, joined_ = false;
  std::mutex joinLock_;
};

}  // namespace zarn
