/*
 * Measures process load on a background thread and keeps the latest values for readers on other
 * threads. Run takes a reading from the probe, AddReading compares it with the previous one and
 * appends to both rings, and the text methods join a ring under the same mutex. A stopped sampler
 * cannot be restarted, because stop_ is never cleared.
 */
#include "python/usage_sampler.h"

#include <cmath>
#include <ctime>
#include <sstream>

#include "platform/file.h"

namespace zarn {

namespace {

std::string Join(const std::deque<int>& values) {
  std::string out;
  for (int v : values) out += (out.empty() ? "" : " ") + std::to_string(v);
  return out;
}

}  // namespace

TUsageSampler::TUsageSampler(Probe probe, Clock::duration interval)
    : probe_(std::move(probe)), interval_(interval) {}

TUsageSampler::~TUsageSampler() { Stop(); }

void TUsageSampler::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { Run(); });
}

void TUsageSampler::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // The lock is released before the join, since Run must take the mutex again to see stop_ and
  // finish.
  if (thread_.joinable()) thread_.join();
}

void TUsageSampler::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    // AddReading locks this non-recursive mutex itself, so it must be free here; text readers also
    // need not wait for the probe.
    lock.unlock();
    const Reading r = probe_();
    const Clock::time_point now = Clock::now();
    AddReading(r, now);
    lock.lock();
    wake_.wait_for(lock, interval_, [this] { return stop_; });
  }
}

void TUsageSampler::AddReading(const Reading& r, Clock::time_point at) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (havePrevious_) {
    const double wall = std::chrono::duration<double>(at - previousAt_).count();
    // CPU time rising from 2.0 to 2.5 s within one second gives 50. Several busy threads can push
    // the share past 100.
    const double share = wall > 0 ? (r.cpuSeconds - previous_.cpuSeconds) * 100.0 / wall : 0;
    cpu_.push_back(static_cast<int>(std::lround(share < 0 ? 0 : share)));
    memMb_.push_back(static_cast<int>(r.rssBytes >> 20));
    if (cpu_.size() > kRing) cpu_.pop_front();
    if (memMb_.size() > kRing) memMb_.pop_front();
  }
  previous_ = r;
  previousAt_ = at;
  havePrevious_ = true;
}

std::string TUsageSampler::CpuText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Join(cpu_);
}

std::string TUsageSampler::MemoryText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Join(memMb_);
}

TUsageSampler::Reading TUsageSampler::ProcessReading() {
  Reading r;
  r.cpuSeconds = static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
  std::string text;
  platform::ReadFileContent("/proc/self/status", text);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) {
      // A line "VmRSS: 2048 kB" gives 2048 * 1024 = 2097152 bytes; without such a line rssBytes
      // stays 0.
      std::istringstream f(line.substr(6));
      int64_t kb = 0;
      f >> kb;
      r.rssBytes = kb * 1024;
    }
  return r;
}

namespace {
std::mutex gProcessMutex;
TUsageSampler* gProcess = nullptr;
}  // namespace

TUsageSampler& TUsageSampler::Process() {
  std::lock_guard<std::mutex> lock(gProcessMutex);
  if (!gProcess) {
    // Never deleted, so references stay valid after StopProcessSampler; later calls return the
    // stopped sampler with its last values.
    gProcess = new TUsageSampler;
    gProcess->Start();
  }
  return *gProcess;
}

void TUsageSampler::StopProcessSampler() {
  std::lock_guard<std::mutex> lock(gProcessMutex);
  if (gProcess) gProcess->Stop();
}

}  // namespace zarn
