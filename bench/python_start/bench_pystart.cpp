// Time from just before posix_spawn to the first Python line, which prints
// time.monotonic_ns() (the same clock), as BENCH_SECONDS= on stderr; the rest of
// the command's output on stdout. A command whose first word starts with "@" is
// an empty program timed to its exit.
//   bench_pystart cmd [args...]
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

long long NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Nanoseconds to the first line (or to the exit for empty programs); -1 on failure.
long long RunOnce(const std::vector<std::string>& cmd, char** env, std::string& rest) {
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
  size_t nl = out.find('\n');
  rest = nl == std::string::npos ? "" : out.substr(nl + 1);
  return std::atoll(out.c_str()) - start;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_pystart cmd [args...]\n");
    return 2;
  }
  std::vector<std::string> cmd(argv + 1, argv + argc);
  std::string rest;
  long long t = RunOnce(cmd, environ, rest);
  if (t < 0) {
    std::fprintf(stderr, "failed: %s\n", cmd[0].c_str());
    return 1;
  }
  std::fprintf(stderr, "BENCH_SECONDS=%.6f\n", static_cast<double>(t) / 1e9);
  std::fwrite(rest.data(), 1, rest.size(), stdout);
  return 0;
}
