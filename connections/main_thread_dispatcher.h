// Running a piece of work in the owner's (main) thread while a worker thread
// waits for it. zarn-get pumps the queue from its wait loop; zarnself posts the
// calls to its event loop. A worker that is being shut down cancels its pending
// call, so an owner waiting for the worker's end never waits on itself.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace zarn {

// Cancels the calls of one worker: those pending return at once without
// running, and later ones do not run at all. Copies share the state.
class TSyncCancel {
 public:
  TSyncCancel();
  void Cancel();
  bool Cancelled() const;

 private:
  friend class TSyncCall;
  friend class IMainThreadDispatcher;
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    bool cancelled = false;
  };
  std::shared_ptr<State> state_;
};

// One call handed to the owner's thread; Run() there executes it unless it was
// cancelled before it started.
class TSyncCall {
 public:
  TSyncCall(std::function<void()> work, TSyncCancel cancel);
  void Run();
  // Neither started nor cancelled.
  bool Waiting() const;

 private:
  friend class IMainThreadDispatcher;
  enum class Phase { Pending, Running, Done, Dropped };
  std::function<void()> work_;
  TSyncCancel cancel_;
  Phase phase_ = Phase::Pending;
  std::exception_ptr error_;
};

class IMainThreadDispatcher {
 public:
  virtual ~IMainThreadDispatcher() = default;
  // Runs work in the owner's thread and waits for it; an exception of work is
  // raised again here. False when cancelled before work started.
  bool Synchronize(const TSyncCancel& cancel, std::function<void()> work);

 protected:
  // True in the owner's thread, where work runs directly.
  virtual bool InOwnerThread() const = 0;
  // Hands the call to the owner's thread, which calls Run() on it once.
  virtual void Post(std::shared_ptr<TSyncCall> call) = 0;
};

// A queue that the owner's thread empties with Pump (zarn-get's wait loop).
class TPumpedDispatcher final : public IMainThreadDispatcher {
 public:
  // The owner is the constructing thread.
  TPumpedDispatcher();
  // Runs the calls queued so far, waiting up to timeoutMs for a first one;
  // true when at least one ran.
  bool Pump(int64_t timeoutMs = 0);
  // Moves the ownership to the calling thread.
  void SetOwnerThread();
  // Queued calls still waiting to run.
  size_t Pending() const;

 protected:
  bool InOwnerThread() const override;
  void Post(std::shared_ptr<TSyncCall> call) override;

 private:
  mutable std::mutex lock_;
  std::condition_variable queued_;
  std::deque<std::shared_ptr<TSyncCall>> calls_;
  std::thread::id owner_;
};

// The process's dispatcher: a TPumpedDispatcher owned by the first thread that
// asked, unless the program installed its own.
IMainThreadDispatcher& MainThreadDispatcher();
// nullptr restores the default; the caller keeps ownership.
void SetMainThreadDispatcher(IMainThreadDispatcher* dispatcher);
// Pumps the default dispatcher (no-op when another one is installed).
bool CheckSynchronize(int64_t timeoutMs = 0);

}  // namespace zarn
