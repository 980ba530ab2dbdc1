// The system-use monitor of system_infos_summary: a thread that samples this
// process's CPU use and memory once a second into a ring of the last 15, with no
// Python in it. Made on first use; stopped and joined before the runtime ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zarn {

class TUsageSampler {
 public:
  static constexpr size_t kRing = 15;

  struct Reading {
    double cpuSeconds = 0;  // user plus kernel time of the process so far
    int64_t rssBytes = 0;
  };
  using Clock = std::chrono::steady_clock;
  using Probe = std::function<Reading()>;

  explicit TUsageSampler(Probe probe = ProcessReading, Clock::duration interval = std::chrono::seconds(1));
  ~TUsageSampler();  // stops and joins
  TUsageSampler(const TUsageSampler&) = delete;
  TUsageSampler& operator=(const TUsageSampler&) = delete;

  void Start();  // once; later calls do nothing
  void Stop();   // wakes the thread and joins it; safe to repeat

  // One sample from a reading at a time: the CPU share since the previous reading.
  void AddReading(const Reading& r, Clock::time_point at);

  // Blank-separated percents and MB, oldest first; "" before the second reading.
  std::string CpuText() const;
  std::string MemoryText() const;

  // This process, from the C runtime's CPU clock and /proc/self/status.
  static Reading ProcessReading();

  // The process-wide monitor, started on the first call; StopProcessSampler ends it
  // (nothing when it never started).
  static TUsageSampler& Process();
  static void StopProcessSampler();

 private:
  void Run();
  Probe probe_;
  Clock::duration interval_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false, started_ = false;
  bool havePrevious_ = false;
  Reading previous_;
  Clock::time_point previousAt_;
  std::deque<int> cpu_, memMb_;
  std::thread thread_;
};

}  // namespace zarn
