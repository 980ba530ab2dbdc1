// The one injectable clock of the program: everything that waits or stamps
// time asks it, so tests can run minutes of waiting in no real time.
#pragma once

#include <cstdint>

namespace zarn::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic milliseconds, for waits.
  virtual int64_t MonotonicMs() = 0;
  // Wall clock, Unix milliseconds UTC.
  virtual int64_t UnixMs() = 0;
  virtual void SleepMs(int64_t ms) = 0;
};

// The clock in force: the system clock unless a test installed another.
Clock& CurrentClock();
// Installs a clock (nullptr: back to the system clock); the caller keeps ownership.
void SetClock(Clock* clock);

// A clock that only moves when slept on or advanced.
class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t startUnixMs = 1'700'000'000'000) : unix_(startUnixMs) {}
  int64_t MonotonicMs() override { return mono_; }
  int64_t UnixMs() override { return unix_ + mono_; }
  void SleepMs(int64_t ms) override { Advance(ms); }
  void Advance(int64_t ms) {
    mono_ += ms;
    ++sleeps_;
  }
  int64_t Sleeps() const { return sleeps_; }

 private:
  int64_t unix_;
  int64_t mono_ = 0;
  int64_t sleeps_ = 0;
};

}  // namespace zarn::platform
