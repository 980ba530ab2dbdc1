// Running a child process with piped standard streams: one writer thread feeds
// its input, two reader threads gather its output and error texts, while the
// caller's thread waits in 100 ms slices and runs the callbacks.
//
// The command line is split into arguments and started directly, never through
// a shell, so metacharacters in it stay data. SIGPIPE is ignored process-wide.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/zarn_errors.h"

namespace zarn {

// Ends of a child forced by cancel, callback errors and time-outs; a plain
// exception whose ExitCode() is the one the child was ended with (1223).
class ERunProcessAborted : public Exception {
 public:
  ERunProcessAborted(const std::string& message, int exitCode)
      : Exception(message), exitCode_(exitCode) {}
  const char* ClassName() const noexcept override { return "Exception"; }
  int ExitCode() const noexcept { return exitCode_; }

 private:
  int exitCode_;
};

// Exit code given to a child ended by cancel, time-out or a callback error.
constexpr int kRunProcessAbortCode = 1223;

struct TRunProcessOptions {
  // Another user is not supported here: a given user raises EOSError code 50.
  std::string user, password, domain;
  std::string workingDir;  // empty: the current folder
  int64_t timeoutMs = 3600000;
  // Called every slice with a copy of the output gathered so far, and once more
  // after the child's end (also on a time-out) with all of it.
  std::function<void(const std::string& outputSoFar)> onOutput;
  // Called every slice with the child's process id; true cancels.
  std::function<bool(int pid)> onCancel;
  // Receives the error text when set.
  std::string* errorOutput = nullptr;
};

// Runs the command and returns its standard output. A non-zero exit code raises
// EOSError "System error, (OS Code <code>):\r\n<system message> : <error text>"
// (the error text alone when the code has no system message) with Code() the exit
// code; a child ended by signal N counts as exit code 128 + N. Cancel raises
// "Canceled by user: <command line>", the time-out "Timeout running <command line>".
std::string RunProcessPiped(const std::string& commandLine, const std::string& input = {},
                            const TRunProcessOptions& options = {});
// The same without raising on a non-zero exit: answers the exit code (32 bits: the
// in-process tools of platform/in_process_tools.h give Windows codes) and the output.
uint32_t RunProcessExitCode(const std::string& commandLine, std::string& output, const std::string& input = {},
                            const TRunProcessOptions& options = {});
// The same for an argument vector taken as it is (argv[0] searched in PATH when it
// holds no "/"); error texts name the arguments joined by blanks.
std::string RunProcessArgv(const std::vector<std::string>& argv, const std::string& input = {},
                           const TRunProcessOptions& options = {});

}  // namespace zarn
