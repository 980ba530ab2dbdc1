#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

extern char** environ;

namespace zarn::platform {

int ProcessExitStatus(int code) {
  if (code >= 0 && code <= 255) return code;
  if (code >= 1000 && code <= 1055) return 200 + (code - 1000);
  // Anything else would be cut to 8 bits by the system, possibly to 0.
  return 1;
}

void IgnoreSigPipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int SpawnPiped(const std::vector<std::string>& argv, const std::string& workingDir,
               PipedChild& child, std::string& stage) {
  if (argv.empty() || argv[0].empty()) {
    stage = "spawn";
    return ENOENT;
  }
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {in, out, err}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  struct {
    int* fds;
    const char* name;
  } pipes[] = {{in, "stdin"}, {out, "stdout"}, {err, "stderr"}};
  for (auto& p : pipes) {
    if (::pipe2(p.fds, O_CLOEXEC) != 0) {
      int e = errno;
      closeAll();
      stage = p.name;
      return e;
    }
  }
  // Larger pipes move big outputs with fewer wake-ups; failure is harmless.
  ::fcntl(out[0], F_SETPIPE_SZ, 1 << 20);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling, SIGPIPE included.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    closeAll();
    stage = "spawn";
    return rc;
  }
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  child.pid = pid;
  child.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  child.stdinFd = in[1];
  child.stdoutFd = out[0];
  child.stderrFd = err[0];
  return 0;
}

namespace {
bool Reap(PipedChild& child, int& exitCode) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(child.pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  if (r < 0) {
    exitCode = -1;
  } else if (WIFEXITED(status)) {
    exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exitCode = 128 + WTERMSIG(status);
  } else {
    return false;
  }
  child.pid = -1;
  return true;
}
}  // namespace

bool WaitChild(PipedChild& child, int timeoutMs, int& exitCode) {
  if (child.pid <= 0) return true;
  if (child.pidfd >= 0) {
    pollfd p{child.pidfd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    return Reap(child, exitCode);
  }
  // Without pidfd (old kernels): poll the status in short steps.
  for (int waited = 0;; waited += 5) {
    if (Reap(child, exitCode)) return true;
    if (waited >= timeoutMs) return false;
    ::usleep(5000);
  }
}

void KillChild(const PipedChild& child) {
  if (child.pid > 0) ::kill(child.pid, SIGKILL);
}

void ReleaseChild(PipedChild& child) {
  CloseFd(child.stdinFd);
  CloseFd(child.stdoutFd);
  CloseFd(child.stderrFd);
  if (child.pid > 0) {
    int code;
    Reap(child, code);
  }
  CloseFd(child.pidfd);
}

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
StopSignal::~StopSignal() { CloseFd(fd_); }
void StopSignal::Raise() {
  uint64_t one = 1;
  if (fd_ >= 0) [[maybe_unused]] auto r = ::write(fd_, &one, sizeof one);
}

namespace {
// Waits until `fd` is ready for `events`; false when stopped or the wait fails.
bool WaitReady(int fd, short events, const StopSignal& stop) {
  pollfd p[2] = {{fd, events, 0}, {stop.fd(), POLLIN, 0}};
  for (;;) {
    int r = ::poll(p, stop.fd() >= 0 ? 2 : 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (p[1].revents) return false;
    return true;
  }
}
}  // namespace

void PumpToPipe(int& fd, std::string_view data, const StopSignal& stop, size_t chunk) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  size_t done = 0;
  while (done < data.size()) {
    size_t n = std::min(chunk, data.size() - done);
    ssize_t w = ::write(fd, data.data() + done, n);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitReady(fd, POLLOUT, stop)) break;
      continue;
    }
    break;  // EPIPE: the child does not want more input
  }
  CloseFd(fd);
}

void PumpFromPipe(int fd, const std::function<void(const char*, size_t)>& sink,
                  const StopSignal& stop, size_t chunk) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::unique_ptr<char[]> buf(new char[chunk]);
  for (;;) {
    ssize_t r = ::read(fd, buf.get(), chunk);
    if (r > 0) {
      sink(buf.get(), static_cast<size_t>(r));
      continue;
    }
    if (r == 0) return;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitReady(fd, POLLIN, stop)) return;
      continue;
    }
    return;
  }
}

}  // namespace zarn::platform
