// The system-use monitor of system_infos_summary: its ring of samples, and a thread
// that stops at once however long its interval.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "python/usage_sampler.h"

namespace zarn {
namespace {

using namespace std::chrono_literals;

TEST(UsageSampler, SamplesFromReadings) {
  struct Row {
    double cpuSeconds;
    int64_t rssMb;
    int atMs;
    const char* cpu;
    const char* mem;
  };
  // Each row adds one reading; the texts after it.
  const Row rows[] = {
      {0.0, 10, 0, "", ""},             // the first reading only sets the start
      {0.5, 12, 1000, "50", "12"},      // half a second of CPU in one second
      {0.5, 12, 2000, "50 0", "12 12"},
      {2.5, 20, 3000, "50 0 200", "12 12 20"},  // two busy threads
      {2.4, 20, 4000, "50 0 200 0", "12 12 20 20"},  // a clock that went back is no negative share
  };
  TUsageSampler s([] { return TUsageSampler::Reading{}; });
  const auto t0 = TUsageSampler::Clock::now();
  for (const Row& r : rows) {
    s.AddReading({r.cpuSeconds, r.rssMb << 20}, t0 + std::chrono::milliseconds(r.atMs));
    EXPECT_EQ(s.CpuText(), r.cpu) << r.atMs;
    EXPECT_EQ(s.MemoryText(), r.mem) << r.atMs;
  }
}

TEST(UsageSampler, RingKeepsTheLastFifteen) {
  TUsageSampler s([] { return TUsageSampler::Reading{}; });
  const auto t0 = TUsageSampler::Clock::now();
  for (int i = 0; i <= 20; ++i) s.AddReading({0, static_cast<int64_t>(i) << 20}, t0 + std::chrono::seconds(i));
  EXPECT_EQ(s.MemoryText(), "6 7 8 9 10 11 12 13 14 15 16 17 18 19 20");
}

TEST(UsageSampler, ThreadSamplesAndStopsWithoutWaitingItsInterval) {
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  TUsageSampler s(
      [&] {
        std::lock_guard<std::mutex> lock(m);
        ++calls;
        cv.notify_all();
        return TUsageSampler::Reading{static_cast<double>(calls), 1 << 20};
      },
      1ms);
  s.Start();
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return calls >= 3; });
  }
  s.Stop();
  EXPECT_FALSE(s.CpuText().empty());

  // An hour between samples: Stop still returns at once, after the first reading.
  TUsageSampler slow(
      [&] {
        std::lock_guard<std::mutex> lock(m);
        calls = -1;
        cv.notify_all();
        return TUsageSampler::Reading{};
      },
      std::chrono::hours(1));
  slow.Start();
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return calls == -1; });
  }
  slow.Stop();
  slow.Stop();
  EXPECT_EQ(slow.CpuText(), "");
}

}  // namespace
}  // namespace zarn
