/*
 * A child program runs on a pseudo-terminal whose master side the test reads and writes. Output is
 * gathered in screen_ only while WaitFor() or Wait() runs, and seen_ marks how far earlier waits
 * have matched. Wait() stores the exit status, which also tells the destructor whether the child
 * is still to be killed and reaped.
 */
#include "tests/fakes/fake_terminal.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "tests/support/exec_args.h"

namespace zarn::fakes {

FakeTerminal::FakeTerminal(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  // Built before the fork, so the child has nothing to do but execve.
  test::ExecArgs exec(argv, env);
  pid_t pid = forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    execve(exec.Program(), exec.Argv(), exec.Env());
    // _exit skips the exit handlers and stdio buffers copied from the parent; 127 is what shells
    // report for a command that cannot be run.
    _exit(127);
  }
  pid_ = pid;
}

FakeTerminal::~FakeTerminal() {
  if (status_ < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

bool FakeTerminal::ReadSome(int timeoutMs) {
  pollfd p{master_, POLLIN, 0};
  int n = poll(&p, 1, timeoutMs);
  if (n <= 0) return false;
  char buf[4096];
  ssize_t r = read(master_, buf, sizeof buf);
  // EIO: every process holding the terminal has gone.
  if (r <= 0) return false;
  screen_.append(buf, static_cast<size_t>(r));
  return true;
}

bool FakeTerminal::WaitFor(const std::string& text, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Starting at seen_ means the same prompt must appear again to satisfy a second wait for it.
    size_t at = screen_.find(text, seen_);
    if (at != std::string::npos) {
      seen_ = at + text.size();
      return true;
    }
    // The limit covers the whole wait, so each read gets only the time left. Text already on the
    // screen is found even with a timeout of 0.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
  }
}

void FakeTerminal::Type(const std::string& keys) {
  size_t done = 0;
  while (done < keys.size()) {
    ssize_t w = write(master_, keys.data() + done, keys.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw std::runtime_error("terminal write failed");
    done += static_cast<size_t>(w);
  }
}

int FakeTerminal::Wait() {
  if (status_ >= 0) return status_;
  // Drained before waitpid, because a child blocked on a full terminal would not exit. The 20000
  // ms apply to each read, not to the whole run.
  while (ReadSome(20000)) {
  }
  int st = 0;
  if (waitpid(pid_, &st, 0) != pid_) return -1;
  // An exit code of 3 gives 3; a program ended by SIGKILL, signal 9, gives 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
  return status_;
}

bool FakeTerminal::EchoOn() const {
  termios t{};
  return tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

bool FakeTerminal::LineInputOn() const {
  termios t{};
  return tcgetattr(master_, &t) == 0 && (t.c_lflag & ICANON) != 0;
}

}  // namespace zarn::fakes
