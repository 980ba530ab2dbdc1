#include "platform/console.h"

#include <windows.h>
#include <io.h>

#include <mutex>

namespace zarn::platform {

namespace {
HANDLE ConsoleOf(FILE* stream) {
  if (!stream) return INVALID_HANDLE_VALUE;
  int fd = _fileno(stream);
  if (fd < 0) return INVALID_HANDLE_VALUE;
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode = 0;
  // A character device that is no console (NUL) answers no mode.
  return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) ? h : INVALID_HANDLE_VALUE;
}

// The attributes the console had before the first colour: what a reset gives back.
WORD OriginalAttributes(HANDLE h) {
  static std::once_flag once;
  static WORD original = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;
  std::call_once(once, [h] {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(h, &info)) original = info.wAttributes;
  });
  return original;
}
}  // namespace

bool IsTerminal(FILE* stream) { return ConsoleOf(stream) != INVALID_HANDLE_VALUE; }

// The colour numbers are the console's own foreground bits.
void SetConsoleTextColor(FILE* stream, int color) {
  HANDLE h = ConsoleOf(stream);
  if (h == INVALID_HANDLE_VALUE || color < 0 || color > 15) return;
  WORD keep = OriginalAttributes(h) & 0xF0;
  std::fflush(stream);
  SetConsoleTextAttribute(h, static_cast<WORD>(keep | color));
}

void ResetConsoleTextColor(FILE* stream) {
  HANDLE h = ConsoleOf(stream);
  if (h == INVALID_HANDLE_VALUE) return;
  std::fflush(stream);
  SetConsoleTextAttribute(h, OriginalAttributes(h));
}

void HideConsoleWindow() {
  if (HWND w = GetConsoleWindow()) ShowWindow(w, SW_HIDE);
}

void ShowConsoleWindow() {
  if (HWND w = GetConsoleWindow()) ShowWindow(w, SW_SHOW);
}

void AllocConsoleWindow() {
  if (!GetConsoleWindow()) AllocConsole();
}

void SetConsoleUtf8Output() { SetConsoleOutputCP(CP_UTF8); }

}  // namespace zarn::platform
