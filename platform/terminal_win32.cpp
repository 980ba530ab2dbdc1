/*
 * Works on the standard handles with console calls. Those calls fail on a handle that is no
 * console, and this failure serves as the terminal test.
 */
#include "platform/terminal.h"

#include <windows.h>

namespace zarn::platform {

namespace {
HANDLE Handle(StdStream s) {
  return GetStdHandle(s == StdStream::kInput    ? STD_INPUT_HANDLE
                      : s == StdStream::kOutput ? STD_OUTPUT_HANDLE
                                                : STD_ERROR_HANDLE);
}
}  // namespace

bool IsTerminal(StdStream stream) {
  DWORD mode = 0;
  HANDLE h = Handle(stream);
  return h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode);
}

int TerminalColumns(StdStream stream) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(Handle(stream), &info)) return 0;
  // Both edges are inclusive: Left 0 and Right 119 make 120 columns. The visible window is
  // measured, not the wider scroll buffer.
  return info.srWindow.Right - info.srWindow.Left + 1;
}

bool WriteToStdStream(StdStream stream, std::string_view data) {
  HANDLE h = Handle(stream);
  while (!data.empty()) {
    DWORD put = 0;
    // WriteFile takes a 32-bit count, so longer data goes out in several passes.
    DWORD want = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    if (!WriteFile(h, data.data(), want, &put, nullptr)) return false;
    data.remove_prefix(put);
  }
  return true;
}

bool SetInputEcho(bool on) {

  HANDLE h = Handle(StdStream::kInput);
  DWORD mode = 0;
  if (!GetConsoleMode(h, &mode)) return false;
  // Only the echo bit changes; the other mode bits are written back as read.
  if (on)
    mode |= ENABLE_ECHO_INPUT;
  else
    mode &= ~static_cast<DWORD>(ENABLE_ECHO_INPUT);
  return SetConsoleMode(h, mode) != 0;
}

}  // namespace zarn::platform
