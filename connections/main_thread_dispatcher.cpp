/*
 * Lets a worker thread have a function executed in an owner thread and wait for the outcome.
 * Synchronize wraps the work in a call, posts it and sleeps on the condition variable of the
 * worker's cancel state; Pump takes the queue in the owner's thread and runs each call, which
 * wakes the sleeper. A call's phase is guarded by the lock of that cancel state, not by the
 * queue's lock.
 */
#include "connections/main_thread_dispatcher.h"

#include <atomic>
#include <chrono>
#include <utility>

namespace zarn {

TSyncCancel::TSyncCancel() : state_(std::make_shared<State>()) {}

void TSyncCancel::Cancel() {
  {
    std::lock_guard g(state_->lock);
    state_->cancelled = true;
  }
  state_->changed.notify_all();
}

bool TSyncCancel::Cancelled() const {
  std::lock_guard g(state_->lock);
  return state_->cancelled;
}

TSyncCall::TSyncCall(std::function<void()> work, TSyncCancel cancel)
    : work_(std::move(work)), cancel_(std::move(cancel)) {}

void TSyncCall::Run() {
  auto& st = *cancel_.state_;
  {
    std::lock_guard g(st.lock);
    // Also reached when the waiter has already given up: its work may refer to locals of a caller
    // that has returned, so it must not start now.
    if (phase_ != Phase::Pending || st.cancelled) {
      phase_ = Phase::Dropped;
      st.changed.notify_all();
      return;
    }
    phase_ = Phase::Running;
  }
  try {
    // Runs without the lock, so work may use the same cancel state; the change to Done under the
    // lock then publishes error_ to the waiter.
    work_();
  } catch (...) {
    error_ = std::current_exception();
  }
  {
    std::lock_guard g(st.lock);
    phase_ = Phase::Done;
  }
  st.changed.notify_all();
}

bool TSyncCall::Waiting() const {
  std::lock_guard g(cancel_.state_->lock);
  return phase_ == Phase::Pending && !cancel_.state_->cancelled;
}

bool IMainThreadDispatcher::Synchronize(const TSyncCancel& cancel, std::function<void()> work) {
  if (cancel.Cancelled()) return false;
  // Waiting here for a posted call would block the very thread that has to run it.
  if (InOwnerThread()) {
    work();
    return true;
  }
  auto call = std::make_shared<TSyncCall>(std::move(work), cancel);
  Post(call);
  auto& st = *cancel.state_;
  std::unique_lock g(st.lock);
  // Cancelling ends the wait only for a Pending call; a Running one is waited for until Done.
  st.changed.wait(g, [&] {
    return call->phase_ == TSyncCall::Phase::Done || call->phase_ == TSyncCall::Phase::Dropped ||
           (st.cancelled && call->phase_ == TSyncCall::Phase::Pending);
  });
  if (call->phase_ != TSyncCall::Phase::Done) {
    // The queue may still hold the call; a later Run finds it Dropped and skips the work.
    call->phase_ = TSyncCall::Phase::Dropped;
    return false;
  }
  // Taken out under the lock: the exception then lives and dies in this thread,
  // whichever thread drops the call last.
  std::exception_ptr error = std::move(call->error_);
  g.unlock();
  if (error) std::rethrow_exception(error);
  return true;
}

TPumpedDispatcher::TPumpedDispatcher() : owner_(std::this_thread::get_id()) {}

void TPumpedDispatcher::SetOwnerThread() {
  std::lock_guard g(lock_);
  owner_ = std::this_thread::get_id();
}

bool TPumpedDispatcher::InOwnerThread() const {
  std::lock_guard g(lock_);
  return owner_ == std::this_thread::get_id();
}

void TPumpedDispatcher::Post(std::shared_ptr<TSyncCall> call) {
  {
    std::lock_guard g(lock_);
    calls_.push_back(std::move(call));
  }
  queued_.notify_all();
}

size_t TPumpedDispatcher::Pending() const {
  std::lock_guard g(lock_);
  size_t n = 0;
  for (const auto& call : calls_) n += call->Waiting() ? 1 : 0;
  return n;
}

bool TPumpedDispatcher::Pump(int64_t timeoutMs) {
  std::deque<std::shared_ptr<TSyncCall>> batch;
  {
    std::unique_lock g(lock_);
    if (calls_.empty() && timeoutMs > 0)
      queued_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return !calls_.empty(); });
    batch.swap(calls_);
  }
  // Runs outside lock_, so other threads can post meanwhile; their calls wait for the next Pump.
  for (auto& call : batch) call->Run();
  return !batch.empty();
}

namespace {
std::atomic<IMainThreadDispatcher*> installed{nullptr};

TPumpedDispatcher& DefaultDispatcher() {
  static TPumpedDispatcher dispatcher;
  return dispatcher;
}
}  // namespace

IMainThreadDispatcher& MainThreadDispatcher() {
  if (IMainThreadDispatcher* d = installed.load()) return *d;
  return DefaultDispatcher();
}

void SetMainThreadDispatcher(IMainThreadDispatcher* dispatcher) { installed.store(dispatcher); }

bool CheckSynchronize(int64_t timeoutMs) {
  if (installed.load()) return false;
  return DefaultDispatcher().Pump(timeoutMs);
}

}  // namespace zarn
