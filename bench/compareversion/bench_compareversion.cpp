// Sorts version texts (one per line) with CompareVersion in std::stable_sort,
// and counts heap allocations made inside the comparator.
// Usage: bench_compareversion <file> [repeats]
// Prints: "sort <best seconds> <count> <allocations in comparator>", sorted list on stdout with -o.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "core/zarnutils.h"

namespace {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
// GCC does not see that these pair with the replaced operator new above.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <versions file> [repeats] [-o]\n", argv[0]);
    return 2;
  }
  int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  bool print = argc > 3 && std::string(argv[3]) == "-o";
  std::ifstream in(argv[1]);
  std::vector<std::string> versions;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) versions.push_back(line);

  auto less = [](const std::string& a, const std::string& b) { return zarn::CompareVersion(a, b) < 0; };

  // Allocations of the comparator alone: every neighbour pair, both ways.
  long before = g_allocations.load();
  long sink = 0;
  for (size_t i = 1; i < versions.size(); ++i)
    sink += less(versions[i - 1], versions[i]) + less(versions[i], versions[i - 1]);
  long inComparator = g_allocations.load() - before;

  double best = 1e9;
  std::vector<std::string> sorted;
  for (int r = 0; r < repeats; ++r) {
    sorted = versions;
    auto t0 = std::chrono::steady_clock::now();
    std::stable_sort(sorted.begin(), sorted.end(), less);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, s);
  }
  if (print)
    for (const auto& v : sorted) std::printf("%s\n", v.c_str());
  std::fprintf(stderr, "sort %.6f %zu %ld (%ld)\n", best, versions.size(), inComparator, sink);
  return 0;
}
