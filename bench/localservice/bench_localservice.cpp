// Latencies of the long-poll thread against the fake agent service.
//   bench_localservice latency          push-to-notification and Abort-to-end
//   bench_localservice serve DIR        runs the fake (TLS, certificate in DIR), prints its port
//   bench_localservice idle SECONDS PORT DIR   two idle poll threads for SECONDS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "connections/local_service.h"
#include "connections/main_thread_dispatcher.h"
#include "connections/uZARNPollThreads.h"
#include "core/zarn_settings.h"
#include "tests/fakes/fake_agent_service.h"

using namespace zarn;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void UseService(int port, const std::string& dir) {
  ZarnSettings().ZarnservicePort = port;
  ZarnSettings().PublicDir = dir;
  ZarnSettings().DisableTLS = false;
  ZarnSettings().ZarnserviceTimeout = 10;
  ZarnSettings().ZarnservicePollTimeout = 30;
}

int Latency() {
  char tmpl[] = "/tmp/zarn-bench-ls-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  fakes::FakeAgentService fake(fakes::FakeAgentOptions::Tls(dir));
  UseService(fake.Port(), dir);
  std::string token = GetLocalServiceToken();
  fake.PushEvent("PRINT", "start");

  TPumpedDispatcher dispatcher;
  int notified = 0;
  auto t = std::make_unique<TPollZarnserviceThread>("events.json", nullptr, 30000, -1,
                                                    [&](TPollZarnserviceThread&) { ++notified; }, &dispatcher);
  t->SetToken(token);
  t->Start();
  while (notified == 0) dispatcher.Pump(10);
  std::vector<double> push;
  for (int i = 0; i < 30; ++i) {
    // Pushes at varying points of the thread's cycle (in a poll, or in its 200 ms pause).
    std::this_thread::sleep_for(std::chrono::milliseconds(37 * (i % 9)));
    int before = notified;
    auto t0 = Clock::now();
    fake.PushEvent("PRINT", "line");
    while (notified == before) dispatcher.Pump(1);
    push.push_back(Ms(Clock::now() - t0));
  }
  t.reset();

  std::vector<double> abortMs;
  for (int i = 0; i < 20; ++i) {
    bool pump = i % 2 == 0;  // odd runs leave the first notification pending
    int seen = 0;
    TPollZarnserviceThread th("events.json", nullptr, 30000, -1, [&](TPollZarnserviceThread&) { ++seen; },
                              &dispatcher);
    th.SetToken(token);
    th.Start();
    if (pump) {
      while (seen == 0) dispatcher.Pump(5);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // in the long poll, or blocked notifying
    auto t0 = Clock::now();
    th.Abort();
    th.WaitFor();
    abortMs.push_back(Ms(Clock::now() - t0));
    dispatcher.Pump();
  }
  std::sort(push.begin(), push.end());
  std::sort(abortMs.begin(), abortMs.end());
  std::printf("event push to notification: median %.1f ms, max %.1f ms (target <= 300)\n", push[push.size() / 2],
              push.back());
  std::printf("Abort to thread end: median %.1f ms, max %.1f ms (target <= 100)\n", abortMs[abortMs.size() / 2],
              abortMs.back());
  std::system(("rm -rf " + dir).c_str());
  return push.back() <= 300 && abortMs.back() <= 100 ? 0 : 1;
}

int Serve(const std::string& dir) {
  fakes::FakeAgentService fake(fakes::FakeAgentOptions::Tls(dir));
  std::cout << fake.Port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

int Idle(int seconds, int port, const std::string& dir) {
  UseService(port, dir);
  TPumpedDispatcher dispatcher;
  TPollZarnserviceThread events("events.json", nullptr, -1, -1, {}, &dispatcher);
  TPollZarnserviceThread tasks("tasks.json", nullptr, -1, -1, {}, &dispatcher);
  events.Start();
  tasks.Start();
  // The owner's loop of zarn-get: pump in 100 ms slices.
  auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) dispatcher.Pump(100);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "latency";
  if (mode == "latency") return Latency();
  if (mode == "serve" && argc > 2) return Serve(argv[2]);
  if (mode == "idle" && argc > 4) return Idle(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
  std::cerr << "usage: bench_localservice latency | serve DIR | idle SECONDS PORT DIR\n";
  return 2;
}
