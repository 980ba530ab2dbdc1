// Version comparison: CompareVersion beside libapt's debVS.CmpVersion in the same
// program on the same pairs (the whole-process sort is bench_versionsort).
// Usage: bench_compareversion pairs <file> ours|apt <repeats>  (one "<", "=" or ">" per pair on stdout)
//        bench_compareversion agree <file>   (the pairs both rule sets order alike, on stdout)
// A line of a pairs file is "<version>\t<version>". The time of the comparisons
// alone goes to stderr as BENCH_SECONDS=; the ours side fails if the comparator allocates.
#include <apt-pkg/debversion.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <utility>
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

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs ReadPairs(const char* path) {
  Pairs pairs;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    size_t tab = line.find('\t');
    if (tab != std::string::npos) pairs.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return pairs;
}

int Ours(const std::string& a, const std::string& b) { return zarn::CompareVersion(a, b, -1, true); }
int Apt(const std::string& a, const std::string& b) {
  return debVS.DoCmpVersion(a.c_str(), a.c_str() + a.size(), b.c_str(), b.c_str() + b.size());
}
char Sign(int c) { return c < 0 ? '<' : c > 0 ? '>' : '='; }

template <class F>
int RunPairs(const Pairs& pairs, int repeats, F cmp) {
  std::string signs(pairs.size(), '?');
  long before = g_allocations.load();
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < repeats; ++r)
    for (size_t i = 0; i < pairs.size(); ++i) signs[i] = Sign(cmp(pairs[i].first, pairs[i].second));
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long allocations = g_allocations.load() - before;
  std::fwrite(signs.data(), 1, signs.size(), stdout);
  std::fprintf(stderr, "BENCH_SECONDS=%.6f\nallocations %ld\n", s, allocations);
  return allocations;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 2 ? argv[1] : "";
  if (mode == "pairs" && argc > 4) {
    Pairs pairs = ReadPairs(argv[2]);
    int repeats = std::atoi(argv[4]);
    if (std::string(argv[3]) == "apt") {
      RunPairs(pairs, repeats, Apt);
      return 0;
    }
    if (RunPairs(pairs, repeats, Ours) != 0) {
      std::fprintf(stderr, "the comparator allocated\n");
      return 1;
    }
    return 0;
  }
  if (mode == "agree") {
    long differ = 0;
    for (const auto& [a, b] : ReadPairs(argv[2])) {
      if (Sign(Ours(a, b)) == Sign(Apt(a, b)))
        std::printf("%s\t%s\n", a.c_str(), b.c_str());
      else
        ++differ;
    }
    std::fprintf(stderr, "%ld\n", differ);
    return 0;
  }
  std::fprintf(stderr, "usage: %s pairs <file> ours|apt <repeats> | agree <file>\n", argv[0]);
  return 2;
}
