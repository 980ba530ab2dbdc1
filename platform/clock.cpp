/*
 * Keeps one process-wide clock pointer in which null stands for the system clock, so callers work
 * before anything has been installed.
 */
#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace zarn::platform {

namespace {
class SystemClock : public Clock {
 public:
  int64_t MonotonicMs() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  int64_t UnixMs() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  void SleepMs(int64_t ms) override {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
};

SystemClock g_system;
std::atomic<Clock*> g_clock{nullptr};
}  // namespace

Clock& CurrentClock() {
  // Loaded once, so a SetClock on another thread cannot turn the pointer null between the test and
  // the use.
  Clock* c = g_clock.load();
  return c ? *c : g_system;
}

void SetClock(Clock* clock) { g_clock.store(clock); }

}  // namespace zarn::platform
