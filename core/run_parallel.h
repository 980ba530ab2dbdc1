// Runs fn(0..n-1) on n threads at once, fn(0) on the calling thread; rethrows the
// first failure once every call has ended. When no thread can be had, the rest
// runs on the calling thread.
#pragma once

#include <exception>
#include <thread>
#include <vector>

namespace zarn {

template <typename Fn>
void RunParallel(unsigned n, Fn fn) {
  std::vector<std::exception_ptr> errors(n);
  std::vector<std::thread> threads;
  threads.reserve(n > 0 ? n - 1 : 0);
  auto guarded = [&](unsigned i) {
    try {
      fn(i);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  };
  try {
    for (unsigned i = 1; i < n; ++i) threads.emplace_back(guarded, i);
  } catch (...) {
    for (unsigned i = static_cast<unsigned>(threads.size()) + 1; i < n; ++i) guarded(i);
  }
  if (n > 0) guarded(0);
  for (auto& t : threads) t.join();
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace zarn
