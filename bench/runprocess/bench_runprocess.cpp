// RunProcessPiped: the output of a child that cats a file, collected (one side of
// a row of bench/runprocess/run); the growth of its cost with the size; the
// return time of a child that exits at once.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/run_process.h"

namespace {
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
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
  std::string mode = argc > 2 ? argv[1] : "";
  const size_t mb = 1 << 20;
  if (mode == "make") {  // make <file> <MiB>
    MakeFile(argv[2], std::stoul(argv[3]) * mb);
    return 0;
  }
  if (mode == "cat") {  // the bytes a child cats, collected; their count on stdout
    std::string out = zarn::RunProcessPiped(std::string("cat ") + argv[2]);
    std::printf("%zu\n", out.size());
    return 0;
  }
  if (mode == "growth") {  // growth <dir>: per-MB cost at 200 MB over that at 50 MB
    std::vector<double> perMb;
    for (size_t size : {50 * mb, 200 * mb}) {
      std::string file = std::string(argv[2]) + "/cat-" + std::to_string(size / mb);
      MakeFile(file, size);
      perMb.push_back(Best(3, [&] { return Ours(file, (size + 1023) / 1024 * 1024); }) / static_cast<double>(size / mb));
      unlink(file.c_str());
    }
    std::printf("%.3f\n", perMb[1] / perMb[0]);
    return 0;
  }
  if (mode == "quick") {  // quick <n>: median ms of a child that exits at once
    std::vector<double> quick;
    for (int i = 0; i < std::atoi(argv[2]); ++i) {
      double t = Now();
      zarn::RunProcessPiped("true");
      quick.push_back(Now() - t);
    }
    std::sort(quick.begin(), quick.end());
    std::printf("%.3f\n", quick[quick.size() / 2] * 1000);
    return 0;
  }
  std::fprintf(stderr, "usage: %s make <file> <MiB> | cat <file> | growth <dir> | quick <n>\n", argv[0]);
  return 2;
}
