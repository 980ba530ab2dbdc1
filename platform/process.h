// Child processes with piped standard streams, started directly (never through
// a shell) from an argument vector; waiting on the child itself (a pidfd on
// Linux, the process handle on Windows). On Windows the "descriptors" below are
// handles, which the system keeps within 32 bits.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::platform {

// Splits a command line by the Windows rules: blanks separate arguments, double
// quotes group, backslashes are literal unless they precede a double quote
// (2n+1 backslashes and a quote give n backslashes and a literal quote), and ""
// inside quotes is a literal quote. The program name takes no backslash escapes.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// The command line that SplitCommandLine splits back into `argv`: arguments
// quoted where needed, backslashes doubled only before a quote.
std::string JoinCommandLine(const std::vector<std::string>& argv);

// SIGPIPE is ignored for the whole process, so that writing to a pipe whose
// reader has gone fails with EPIPE instead of ending the program. Idempotent.
void IgnoreSigPipe();

// The status a process ends with to report `code`: on Windows the code itself
// (32 bits); on POSIX, which keeps 8 bits, 0-255 unchanged, 1000-1055 as
// 200 + (code - 1000), any other value 1 (never 0).
int ProcessExitStatus(int code);

struct PipedChild {
  pid_t pid = -1;
  int pidfd = -1;     // readable once the child has ended
  int tree = -1;      // Windows: the job object holding the child and its descendants
  int stdinFd = -1;   // our write end of the child's input
  int stdoutFd = -1;  // our read ends of the child's outputs
  int stderrFd = -1;
};

// Starts argv[0] (searched in PATH when it holds no "/") with the three pipes, in
// `workingDir` when not empty. Returns 0, or the errno of the failure; `stage`
// then names what failed: "stdin", "stdout", "stderr" (pipes) or "spawn".
int SpawnPiped(const std::vector<std::string>& argv, const std::string& workingDir,
               PipedChild& child, std::string& stage);

// Waits up to `timeoutMs` for the child to end; true when it has, with its exit
// code in `exitCode` (128 + N for a child ended by signal N; on Windows the full
// 32-bit code, 137 for one ended by KillChild). Reaps the child.
bool WaitChild(PipedChild& child, int timeoutMs, int& exitCode);

// Sends SIGKILL (the child is reaped by a following WaitChild). On Windows it
// ends the child's whole tree (its job object).
void KillChild(const PipedChild& child);

// Closes whatever descriptors are still open; reaps the child when it has ended.
void ReleaseChild(PipedChild& child);

// Closes a descriptor and sets it to -1.
void CloseFd(int& fd);

// A one-way signal that wakes the pipe pumps below, which otherwise block until
// their pipe is ready (a grandchild may keep a pipe open after the child ended).
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  void Raise();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Writes `data` to the pipe in chunks of up to `chunk` bytes, then closes it. A
// reader that went away (EPIPE) or the stop signal ends it quietly.
void PumpToPipe(int& fd, std::string_view data, const StopSignal& stop, size_t chunk = 65536);

// Reads the pipe in chunks of up to `chunk` bytes, handing each to `sink`, until
// end of file, a read error or the stop signal.
void PumpFromPipe(int fd, const std::function<void(const char*, size_t)>& sink,
                  const StopSignal& stop, size_t chunk = 65536);

}  // namespace zarn::platform
