// Time from just before posix_spawn to the first Python line, which prints
// time.monotonic_ns() (the same clock). 200 interleaved runs per command; medians
// with p10/p90. Empty programs are measured to their exit.
//   bench_pystart <python home> <cmd0> [args] -- <cmd1> [args] -- ...
// A command whose first word starts with "@" is an empty program timed to exit.
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

long long NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Nanoseconds to the first line (or to the exit for empty programs); -1 on failure.
long long RunOnce(const std::vector<std::string>& cmd, char** env) {
  bool toExit = cmd[0][0] == '@';
  std::vector<char*> argv;
  std::string first = toExit ? cmd[0].substr(1) : cmd[0];
  argv.push_back(first.data());
  for (size_t i = 1; i < cmd.size(); ++i) argv.push_back(const_cast<char*>(cmd[i].c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid;
  long long start = NowNs();
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  long long end = NowNs();
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
  if (toExit) return end - start;
  return std::atoll(out.c_str()) - start;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_pystart <home> cmd... [-- cmd...]\n");
    return 2;
  }
  std::string path = "PATH=/usr/bin:/bin", base = std::string("ZARNBASEDIR=") + argv[1];
  char* env[] = {path.data(), base.data(), nullptr};
  std::vector<std::vector<std::string>> cmds(1);
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--") cmds.emplace_back();
    else cmds.back().push_back(argv[i]);
  }
  const int runs = 200;
  std::vector<std::vector<long long>> times(cmds.size());
  for (int r = 0; r < runs; ++r)
    for (size_t c = 0; c < cmds.size(); ++c) {
      long long t = RunOnce(cmds[c], env);
      if (t < 0) {
        std::fprintf(stderr, "failed: %s\n", cmds[c][0].c_str());
        return 1;
      }
      times[c].push_back(t);
    }
  std::vector<double> medians;
  for (size_t c = 0; c < cmds.size(); ++c) {
    auto& v = times[c];
    std::sort(v.begin(), v.end());
    double med = v[v.size() / 2] / 1e6, p10 = v[v.size() / 10] / 1e6, p90 = v[v.size() * 9 / 10] / 1e6;
    medians.push_back(med);
    std::string label;
    for (const auto& w : cmds[c]) label += (label.empty() ? "" : " ") + w.substr(0, 40);
    std::printf("%8.2f ms  (p10 %6.2f, p90 %6.2f)  %s\n", med, p10, p90, label.c_str());
  }
  // The first command is the yardstick: every other Python start stays within 3 ms of it.
  int status = 0;
  for (size_t c = 1; c < cmds.size(); ++c)
    if (cmds[c][0][0] != '@' && medians[c] > medians[0] + 3.0) {
      std::printf("MISSED: %s is %.2f ms over the yardstick\n", cmds[c][0].c_str(), medians[c] - medians[0]);
      status = 1;
    }
  return status;
}
