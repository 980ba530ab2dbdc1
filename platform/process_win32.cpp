/*
 * Starts a child with its three standard streams on pipes, moves data through them, and waits for
 * the child or ends it. SpawnPiped fills a PipedChild with the process, job and pipe handles; the
 * two pumps then block on the pipes until the data ends, a transfer fails or a StopSignal is
 * raised. WaitChild sets pid to -1 once the child has finished, after which KillChild does
 * nothing. ReleaseChild closes the handles that remain, so it comes last, after the pumps are
 * done. Handles are kept as int descriptors, with -1 for none.
 */
#include "platform/process.h"

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/win32_support.h"

namespace zarn::platform {

using detail::ErrnoOf;

namespace {
// The exit code of a child ended by KillChild: what POSIX reports for SIGKILL.
constexpr UINT kKilledCode = 137;

// Windows handles carry only 32 significant bits, so they survive the trip through int; sign
// extension turns -1 back into INVALID_HANDLE_VALUE.
HANDLE H(int v) { return LongToHandle(v); }
int Fd(HANDLE h) { return HandleToLong(h); }

// A pipe whose end of ours allows overlapped I/O, so that a pump blocked on it can
// be woken (anonymous pipes cannot); the child's end is inheritable.
std::atomic<unsigned> g_pipeSerial{0};
bool MakePipe(bool childReads, HANDLE& ours, HANDLE& theirs) {
  wchar_t name[80];
  std::swprintf(name, 80, L"\\\\.\\pipe\\zarn-%lu-%u", GetCurrentProcessId(), ++g_pipeSerial);
  DWORD mode = (childReads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED |
               FILE_FLAG_FIRST_PIPE_INSTANCE;
  ours = CreateNamedPipeW(name, mode, PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 1 << 16,
                          1 << 16, 0, nullptr);
  if (ours == INVALID_HANDLE_VALUE) return false;
  // TRUE makes just this handle inheritable. Opened without the overlapped flag, it acts for the
  // child like an ordinary synchronous pipe.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  theirs = CreateFileW(name, childReads ? GENERIC_READ : GENERIC_WRITE, 0, &sa, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  if (theirs == INVALID_HANDLE_VALUE) {
    CloseHandle(ours);
    return false;
  }
  return true;
}

void CloseH(HANDLE& h) {
  if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
}

// Waits for an overlapped transfer; false when it failed or the stop signal came
// first (the transfer is then cancelled).
bool AwaitIo(HANDLE h, OVERLAPPED& ov, const StopSignal& stop, DWORD& n) {
  // When both are signalled the lowest index wins, so a finished transfer is still counted after a
  // stop.
  HANDLE waits[2] = {ov.hEvent, H(stop.fd())};
  DWORD r = WaitForMultipleObjects(stop.fd() != -1 ? 2 : 1, waits, FALSE, INFINITE);
  if (r != WAIT_OBJECT_0) {
    CancelIoEx(h, &ov);
    // Waits until the system has let go of ov and the data buffer, which the callers free after
    // returning.
    GetOverlappedResult(h, &ov, &n, TRUE);
    return false;
  }
  return GetOverlappedResult(h, &ov, &n, FALSE) != 0;
}

// Starts one transfer and waits for it; false at the end of the pipe, on failure or stop.
template <typename Start>
bool Transfer(HANDLE h, const StopSignal& stop, DWORD& n, Start start) {
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ov.hEvent) return false;
  // A transfer done at once also signals the event, so both outcomes go through AwaitIo, which
  // fetches the count.
  bool ok = start(&ov) || GetLastError() == ERROR_IO_PENDING;
  ok = ok && AwaitIo(h, ov, stop, n);
  CloseHandle(ov.hEvent);
  return ok;
}
}  // namespace

int ProcessExitStatus(int code) { return code; }

// Windows has no SIGPIPE; a write to a closed pipe simply fails.
void IgnoreSigPipe() {}

void CloseFd(int& fd) {
  if (fd != -1) CloseHandle(H(fd));
  fd = -1;
}

int SpawnPiped(const std::vector<std::string>& argv, const std::string& workingDir,
               PipedChild& child, std::string& stage) {
  stage = "spawn";
  if (argv.empty() || argv[0].empty()) return ENOENT;
  // The program name in a Windows command line has no way to escape a quote.
  if (argv[0].find('"') != std::string::npos) return EINVAL;
  HANDLE ours[3] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
  HANDLE theirs[3] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
  auto closeAll = [&] {
    for (int i = 0; i < 3; ++i) CloseH(ours[i]), CloseH(theirs[i]);
  };
  const char* names[3] = {"stdin", "stdout", "stderr"};
  for (int i = 0; i < 3; ++i) {
    if (!MakePipe(i == 0, ours[i], theirs[i])) {
      int e = ErrnoOf(GetLastError());
      closeAll();
      stage = names[i];
      return e;
    }
  }

  // Only the three pipe ends are inherited, even while other threads start children.
  SIZE_T size = 0;
  // This call fails on purpose and only reports the size needed.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::unique_ptr<char[]> attrBuf(new char[size]);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.get());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    int e = ErrnoOf(GetLastError());
    closeAll();
    return e;
  }
  // The list keeps a pointer to theirs, so the array has to outlive CreateProcessW.
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, theirs, sizeof theirs, nullptr,
                            nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = theirs[0];
  si.StartupInfo.hStdOutput = theirs[1];
  si.StartupInfo.hStdError = theirs[2];
  si.lpAttributeList = attrs;

  std::wstring cmd = detail::Wide(JoinCommandLine(argv));
  std::wstring dir = detail::Wide(workingDir);
  PROCESS_INFORMATION pi{};
  // Suspended until it is in its job, so that no descendant escapes the job.
  BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                                CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  DWORD error = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  // With a copy left open here, the output pipes would never report their end once the child has
  // exited.
  for (HANDLE& h : theirs) CloseH(h);
  if (!started) {
    closeAll();
    return ErrnoOf(error);
  }
  // Without a job the child still runs; tree is then -1 and KillChild ends only the process
  // itself.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job && !AssignProcessToJobObject(job, pi.hProcess)) CloseH(job);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);

  child.pid = static_cast<pid_t>(pi.dwProcessId);
  child.pidfd = Fd(pi.hProcess);
  child.tree = job ? Fd(job) : -1;
  child.stdinFd = Fd(ours[0]);
  child.stdoutFd = Fd(ours[1]);
  child.stderrFd = Fd(ours[2]);
  return 0;
}

bool WaitChild(PipedChild& child, int timeoutMs, int& exitCode) {
  if (child.pid <= 0) return true;
  // A negative timeout waits without limit and 0 only polls.
  DWORD r = WaitForSingleObject(H(child.pidfd), timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
  if (r == WAIT_TIMEOUT) return false;
  DWORD code = 0;
  exitCode = r == WAIT_OBJECT_0 && GetExitCodeProcess(H(child.pidfd), &code) ? static_cast<int>(code) : -1;
  child.pid = -1;
  return true;
}

void KillChild(const PipedChild& child) {
  if (child.pid <= 0) return;
  if (child.tree == -1 || !TerminateJobObject(H(child.tree), kKilledCode))
    TerminateProcess(H(child.pidfd), kKilledCode);
}

// Closes handles without ending anything: the job has no kill-on-close limit, so a running child
// goes on.
void ReleaseChild(PipedChild& child) {
  CloseFd(child.stdinFd);
  CloseFd(child.stdoutFd);
  CloseFd(child.stderrFd);
  CloseFd(child.tree);
  CloseFd(child.pidfd);
  child.pid = -1;
}

StopSignal::StopSignal() {
  // Manual reset keeps the event signalled once raised, so one Raise stops every pump that waits
  // on it, now or later.
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  fd_ = h ? Fd(h) : -1;
}
StopSignal::~StopSignal() { CloseFd(fd_); }
void StopSignal::Raise() {
  if (fd_ != -1) SetEvent(H(fd_));
}

void PumpToPipe(int& fd, std::string_view data, const StopSignal& stop, size_t chunk) {
  HANDLE h = H(fd);
  size_t done = 0;
  while (done < data.size()) {
    // 100000 bytes with a chunk of 65536 go out as 65536 and 34464 when each write is taken whole.
    DWORD n = static_cast<DWORD>(std::min<size_t>({chunk, data.size() - done, size_t{1} << 30}));
    DWORD written = 0;
    if (!Transfer(h, stop, written,
                  [&](OVERLAPPED* ov) { return WriteFile(h, data.data() + done, n, nullptr, ov) != 0; }))
      break;  // the child does not want more input, or stopped
    done += written;
  }
  // Closing tells the child that its input has ended, also after a stop. The caller's fd becomes
  // -1, so a later CloseFd on it does nothing.
  CloseFd(fd);
}

void PumpFromPipe(int fd, const std::function<void(const char*, size_t)>& sink,
                  const StopSignal& stop, size_t chunk) {
  HANDLE h = H(fd);
  DWORD size = static_cast<DWORD>(std::min<size_t>(chunk, size_t{1} << 30));
  std::unique_ptr<char[]> buf(new char[size]);
  for (;;) {
    DWORD got = 0;
    if (!Transfer(h, stop, got, [&](OVERLAPPED* ov) { return ReadFile(h, buf.get(), size, nullptr, ov) != 0; }))
      return;  // end of the pipe (ERROR_BROKEN_PIPE), failure or stop
    // A zero-length write by the child arrives as an empty read, which is not the end of the pipe.
    if (got > 0) sink(buf.get(), got);
  }
}

}  // namespace zarn::platform
