/*
 * Spawns a child and hands back only its process id; ending it sends SIGKILL, then polls waitpid,
 * which also collects the exit status so that no zombie stays.
 */
#include "platform/background_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/clock.h"

extern char** environ;

namespace zarn::platform {

int StartBackgroundProcess(const std::vector<std::string>& argv, uint32_t& pid) {
  pid = 0;
  if (argv.empty() || argv[0].empty()) return ENOENT;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These opens run in the child before the program starts; the parent's own streams are
  // untouched.
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t child = -1;
  // posix_spawnp returns the error number itself, so errno is not consulted.
  int rc = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return rc;
  pid = static_cast<uint32_t>(child);
  return 0;
}

bool EndBackgroundProcess(uint32_t pid, int64_t waitMs) {
  // kill with pid 0 would signal this process's whole group.
  if (pid == 0) return false;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  Clock& clock = CurrentClock();
  int64_t until = clock.MonotonicMs() + waitMs;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, so it counts as ended.
    if (r == static_cast<pid_t>(pid) || (r < 0 && errno == ECHILD)) return true;
    if (clock.MonotonicMs() >= until) return false;
    clock.SleepMs(10);
  }
}

}  // namespace zarn::platform
