#include "platform/console.h"

#include <windows.h>

#include <atomic>

namespace zarn::platform {

namespace {
DWORD savedMode = 0;
std::atomic<bool> modeChanged{false};

void RestoreMode() {
  if (modeChanged.exchange(false)) SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), savedMode);
}

// Ctrl+C and closing the window end the program: the console gets its mode back first.
BOOL WINAPI OnControl(DWORD) {
  RestoreMode();
  return FALSE;
}
}  // namespace

// Keys as typed and no echo: line input and echo off; Ctrl+C keeps working.
TConsoleKeyMode::TConsoleKeyMode() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &savedMode)) return;
  SetConsoleCtrlHandler(OnControl, TRUE);
  modeChanged = true;
  if (!SetConsoleMode(in, savedMode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)))
    modeChanged = false;
  active_ = modeChanged;
  if (!active_) SetConsoleCtrlHandler(OnControl, FALSE);
}

TConsoleKeyMode::~TConsoleKeyMode() {
  if (!active_) return;
  RestoreMode();
  SetConsoleCtrlHandler(OnControl, FALSE);
}

}  // namespace zarn::platform
