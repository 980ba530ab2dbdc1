/*
 * Starts a child from one joined command line and keeps only its process id; ending it opens a new
 * handle by that id, terminates the process and polls until it is gone.
 */
#include "platform/background_process.h"

#include <windows.h>

#include <cerrno>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/win32_support.h"

namespace zarn::platform {

int StartBackgroundProcess(const std::vector<std::string>& argv, uint32_t& pid) {
  pid = 0;
  if (argv.empty() || argv[0].empty()) return ENOENT;
  std::wstring cmd = detail::Wide(JoinCommandLine(argv));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, hence the mutable buffer. With no application
  // name it takes the program from the first token.
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr,
                      nullptr, &si, &pi))
    return detail::ErrnoOf(GetLastError());
  // Closing these handles does not end the process.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  pid = static_cast<uint32_t>(pi.dwProcessId);
  return 0;
}

bool EndBackgroundProcess(uint32_t pid, int64_t waitMs) {
  if (pid == 0) return false;
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (!process) return GetLastError() == ERROR_INVALID_PARAMETER;  // already gone
  TerminateProcess(process, 137);
  Clock& clock = CurrentClock();
  int64_t until = clock.MonotonicMs() + waitMs;
  bool ended = false;
  for (;;) {
    // TerminateProcess returns before the process is gone. The zero timeout only polls, so the
    // pauses and the deadline both follow the Clock.
    if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
      ended = true;
      break;
    }
    if (clock.MonotonicMs() >= until) break;
    clock.SleepMs(10);
  }
  CloseHandle(process);
  return ended;
}

}  // namespace zarn::platform
