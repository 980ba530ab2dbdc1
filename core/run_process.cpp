#include "core/run_process.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "core/format_str.h"
#include "platform/c_runtime.h"
#include "platform/clock.h"
#include "platform/in_process_tools.h"
#include "platform/large_blocks.h"
#include "platform/process.h"

namespace zarn {

namespace {

int64_t NowMs() { return platform::CurrentClock().MonotonicMs(); }

// The system's name for a code, empty when it has none.
std::string SystemMessage(int code) {
  if (code <= 0) return {};
  std::string msg = platform::ErrorText(code);
  if (msg.empty() || msg.rfind("Unknown error", 0) == 0) return {};
  return msg;
}

std::string TrimLineEnds(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

constexpr size_t kReadChunk = size_t{1} << 20;

// Capacity not yet written costs no memory, while each growth copies (and so backs
// anew) what was read so far. So past a chunk the text takes kLargeOutput at once:
// an output up to that size is never copied; past it, it grows fourfold (about a
// third more than the output in all). Where the system refuses that much address
// space ahead, growth is fourfold from the start.
constexpr size_t kLargeOutput = size_t{256} << 20;

// Past this size, the capacity ahead of the text is backed this much at a time: one
// call instead of a page fault per page, which were most of the system time of a
// large output.
constexpr size_t kBackAhead = size_t{8} << 20;

// A text being collected, and how far its buffer is backed.
struct Collected {
  std::string text;
  const char* backedBuffer = nullptr;
  size_t backed = 0;

  void Append(const char* data, size_t n) {
    if (text.capacity() - text.size() < n && text.size() >= kReadChunk) {
      const size_t fourfold = std::max(text.capacity() * 4, text.size() + n);
      try {
        text.reserve(std::max(fourfold, text.capacity() < kLargeOutput ? kLargeOutput : 0));
      } catch (const std::bad_alloc&) {
        text.reserve(fourfold);
      }
    }
    if (text.size() >= kBackAhead) {
      if (backedBuffer != text.data()) backedBuffer = text.data(), backed = text.size();
      if (text.size() + n > backed && backed < text.capacity()) {
        size_t more = std::min(kBackAhead, text.capacity() - backed);
        platform::PrefaultForWrite(text.data() + backed, more);
        backed += more;
      }
    }
    text.append(data, n);
  }
};

// Buffers filled by the reader threads; read by the caller under the lock.
struct SharedOutput {
  std::mutex lock;
  std::condition_variable changed;
  Collected out, err;
  int readersLeft = 2;
};

class ChildRun {
 public:
  explicit ChildRun(platform::PipedChild child) : child_(child) {}

  ~ChildRun() {
    if (!exited_) {
      platform::KillChild(child_);
      int code;
      platform::WaitChild(child_, 5000, code);
    }
    stop_.Raise();
    for (auto* t : {&writer_, &outReader_, &errReader_})
      if (t->joinable()) t->join();
    platform::ReleaseChild(child_);
  }

  void Start(const std::string& input) {
    writer_ = std::thread([this, &input] { platform::PumpToPipe(child_.stdinFd, input, stop_); });
    outReader_ = std::thread([this] { Read(child_.stdoutFd, &SharedOutput::out); });
    errReader_ = std::thread([this] { Read(child_.stderrFd, &SharedOutput::err); });
  }

  // One slice: waits for the child's end, then for the readers' end, up to ms.
  void WaitSlice(int ms) {
    if (!exited_) {
      exited_ = platform::WaitChild(child_, ms, exitCode_);
      return;
    }
    std::unique_lock guard(shared_.lock);
    shared_.changed.wait_for(guard, std::chrono::milliseconds(ms),
                             [this] { return shared_.readersLeft == 0; });
  }

  bool Finished() {
    if (!exited_) return false;
    std::lock_guard guard(shared_.lock);
    return shared_.readersLeft == 0;
  }

  std::string OutputSnapshot() {
    std::lock_guard guard(shared_.lock);
    return shared_.out.text;
  }

  void Abort() {
    if (!exited_) {
      platform::KillChild(child_);
      exited_ = platform::WaitChild(child_, 5000, exitCode_);
    }
    stop_.Raise();
  }

  // After the end: joins the helpers and hands over the texts.
  void Collect(std::string& out, std::string& err) {
    stop_.Raise();  // a grandchild may still hold the input open
    for (auto* t : {&writer_, &outReader_, &errReader_})
      if (t->joinable()) t->join();
    out = std::move(shared_.out.text);
    err = std::move(shared_.err.text);
  }

  int pid() const { return child_.pid; }
  bool exited() const { return exited_; }
  int exitCode() const { return exitCode_; }

 private:
  void Read(int fd, Collected SharedOutput::*buffer) {
    platform::PumpFromPipe(
        fd,
        [this, buffer](const char* data, size_t n) {
          std::lock_guard guard(shared_.lock);
          (shared_.*buffer).Append(data, n);
        },
        stop_, kReadChunk);
    std::lock_guard guard(shared_.lock);
    --shared_.readersLeft;
    shared_.changed.notify_all();
  }

  platform::PipedChild child_;
  platform::StopSignal stop_;
  SharedOutput shared_;
  std::thread writer_, outReader_, errReader_;
  bool exited_ = false;
  int exitCode_ = 0;
};

}  // namespace

namespace {

// Runs to the end and answers the exit code; `commandLine` names the run in error texts.
uint32_t RunArgvCode(const std::vector<std::string>& argv, const std::string& commandLine,
                     const std::string& input, const TRunProcessOptions& options, std::string& out,
                     std::string& err) {
  if (uint32_t code = 0; platform::RunInProcessTool(commandLine, argv, code, out)) {
    err.clear();
    if (options.errorOutput) *options.errorOutput = err;
    if (options.onOutput) options.onOutput(out);
    return code;
  }
  platform::IgnoreSigPipe();
  // Starting as another user would need its password checked first.
  if (!options.user.empty())
    throw EOSError(FormatStr("System error, (OS Code %):\r\n%", 50, "The request is not supported."),
                   50);

  platform::PipedChild child;
  std::string stage;
  if (int e = platform::SpawnPiped(argv, options.workingDir, child, stage); e != 0) {
    if (stage == "stdin") throw Exception("Unable to create input Pipe for process");
    if (stage == "stdout") throw Exception("Unable to create stdout Pipe for process");
    if (stage == "stderr") throw Exception("Unable to create stderr Pipe for process");
    throw EOSError(FormatStr("System error, (OS Code %):\r\n%", e, SystemMessage(e)), e);
  }

  ChildRun run(child);
  run.Start(input);
  const int64_t start = NowMs();
  try {
    while (!run.Finished()) {
      int64_t elapsed = NowMs() - start;
      if (elapsed > options.timeoutMs) break;
      run.WaitSlice(static_cast<int>(std::min<int64_t>(100, options.timeoutMs - elapsed + 1)));
      if (options.onOutput) options.onOutput(run.OutputSnapshot());
      if (options.onCancel && options.onCancel(run.pid())) {
        run.Abort();
        throw ERunProcessAborted("Canceled by user: " + commandLine, kRunProcessAbortCode);
      }
    }
  } catch (...) {
    run.Abort();
    throw;
  }
  if (!run.Finished()) {
    run.Abort();
    if (options.onOutput) options.onOutput(run.OutputSnapshot());
    throw ERunProcessAborted("Timeout running " + commandLine, kRunProcessAbortCode);
  }
  // The slices may have ended before the readers took the last of the output.
  if (options.onOutput) options.onOutput(run.OutputSnapshot());

  run.Collect(out, err);
  if (options.errorOutput) *options.errorOutput = err;
  return static_cast<uint32_t>(run.exitCode());
}

std::string RunArgv(const std::vector<std::string>& argv, const std::string& commandLine,
                    const std::string& input, const TRunProcessOptions& options) {
  std::string out, err;
  int code = static_cast<int>(RunArgvCode(argv, commandLine, input, options, out, err));
  if (code != 0) {
    std::string sys = SystemMessage(code);
    std::string text = TrimLineEnds(err);
    throw EOSError(FormatStr("System error, (OS Code %):\r\n%", code, sys.empty() ? text : sys + " : " + text),
                   code);
  }
  return out;
}

}  // namespace

std::string RunProcessPiped(const std::string& commandLine, const std::string& input,
                            const TRunProcessOptions& options) {
  return RunArgv(platform::SplitCommandLine(commandLine), commandLine, input, options);
}

uint32_t RunProcessExitCode(const std::string& commandLine, std::string& output, const std::string& input,
                            const TRunProcessOptions& options) {
  std::string err;
  return RunArgvCode(platform::SplitCommandLine(commandLine), commandLine, input, options, output, err);
}

std::string RunProcessArgv(const std::vector<std::string>& argv, const std::string& input,
                           const TRunProcessOptions& options) {
  std::string commandLine;
  for (const std::string& a : argv) commandLine += (commandLine.empty() ? "" : " ") + a;
  return RunArgv(argv, commandLine, input, options);
}

}  // namespace zarn
