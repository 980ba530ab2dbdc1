// RunProcessPiped throughput: a child cats a file to its output, beside
// `cat file > /dev/null` and `cat file | cat > /dev/null` (no pipe / one pipe) run
// in the same process; output growth at three sizes;
// and the return time of a child that exits at once. Exit status 1 when a target
// is missed.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/run_process.h"

extern char** environ;

namespace {
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Shell(const std::string& script) {
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  double t = Now();
  pid_t pid;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status;
  waitpid(pid, &status, 0);
  return Now() - t;
}

double Ours(const std::string& file, size_t expect) {
  double t = Now();
  std::string out = zarn::RunProcessPiped("cat " + file);
  double d = Now() - t;
  if (out.size() != expect) std::fprintf(stderr, "short output: %zu\n", out.size());
  return d;
}

double Best(int n, auto f) {
  double best = 1e9;
  for (int i = 0; i < n; ++i) best = std::min(best, f());
  return best;
}

void MakeFile(const std::string& path, size_t size) {
  std::ofstream f(path, std::ios::binary);
  std::string line(1023, 'x');
  line += '\n';
  for (size_t done = 0; done < size; done += line.size()) f << line;
}
}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "/tmp";
  int status = 0;
  const size_t mb = 1 << 20;
  std::vector<std::pair<size_t, double>> growth;
  for (size_t size : {50 * mb, 100 * mb, 200 * mb}) {
    std::string file = dir + "/cat-" + std::to_string(size / mb);
    MakeFile(file, size);
    double ours = Best(3, [&] { return Ours(file, (size + 1023) / 1024 * 1024); });
    growth.emplace_back(size, ours);
    if (size == 200 * mb) {
      double yard = Best(3, [&] { return Shell("cat '" + file + "' > /dev/null"); });
      // The same bytes through one pipe: the floor of any piped reader here.
      double floor = Best(3, [&] { return Shell("cat '" + file + "' | cat > /dev/null"); });
      std::printf("200 MB: ours %.3f s; cat > /dev/null %.3f s (ratio %.2f); "
                  "cat | cat > /dev/null %.3f s (ratio %.2f, target <= 1.5)\n",
                  ours, yard, ours / yard, floor, ours / floor);
      if (ours / floor > 1.5) status = 1;
    }
    unlink(file.c_str());
  }
  for (auto [size, t] : growth)
    std::printf("%4zu MB: %.3f s, %.1f ms per MB\n", size / mb, t, t * 1000 / (size / mb));
  double perMbSmall = growth.front().second / 50, perMbBig = growth.back().second / 200;
  std::printf("per-MB cost 200 MB / 50 MB: %.2f (linear: about 1)\n", perMbBig / perMbSmall);
  if (perMbBig / perMbSmall > 1.5) status = 1;
  std::vector<double> quick;
  for (int i = 0; i < 20; ++i) {
    double t = Now();
    zarn::RunProcessPiped("true");
    quick.push_back(Now() - t);
  }
  std::sort(quick.begin(), quick.end());
  std::printf("child exiting at once: median %.2f ms, max %.2f ms (target < 20 ms)\n",
              quick[10] * 1000, quick.back() * 1000);
  if (quick[10] * 1000 >= 20) status = 1;
  return status;
}
