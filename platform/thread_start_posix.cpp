/*
 * Runs a stored function on a pthread with the requested stack size. State holds the function and
 * the handle, and Join, also called by the destructor, waits only while running is set.
 */
#include "platform/thread_start.h"

#include <pthread.h>

namespace zarn::platform {

struct SizedThread::State {
  pthread_t thread{};
  std::function<void()> body;
  bool running = false;
};

SizedThread::SizedThread() : state_(std::make_unique<State>()) {}

SizedThread::~SizedThread() { Join(); }

int SizedThread::Start(std::function<void()> body, size_t stackBytes) {
  // Stored before the thread is created, as the new thread may call it at once.
  state_->body = std::move(body);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackBytes);
  int rc = pthread_create(
      &state_->thread, &attr,
      [](void* self) -> void* {
        static_cast<State*>(self)->body();
        return nullptr;
      },
      state_.get());
  pthread_attr_destroy(&attr);
  state_->running = rc == 0;
  return rc;
}

void SizedThread::Join() {
  if (!state_->running) return;
  pthread_join(state_->thread, nullptr);
  state_->running = false;
}

void SetCurrentThreadName(const std::string& name) {
  // Linux rejects names over 15 bytes instead of cutting them.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace zarn::platform
