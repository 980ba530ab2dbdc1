// Console colours and window visibility. Colours are the 16 Windows console
// colours, given only when the stream is a terminal: as ANSI sequences on POSIX,
// as console text attributes on Windows. POSIX has no console window, so hide
// and show do nothing there.
#pragma once

#include <cstdio>

namespace zarn::platform {

enum ConsoleColor : int {
  ccBlack = 0, ccBlue, ccGreen, ccCyan, ccRed, ccMagenta, ccBrown, ccLightGray,
  ccDarkGray, ccLightBlue, ccLightGreen, ccLightCyan, ccLightRed, ccLightMagenta,
  ccYellow, ccWhite,
};

bool IsTerminal(FILE* stream);
// Foreground colour for the following text of the stream; no-op off a terminal.
void SetConsoleTextColor(FILE* stream, int color);
void ResetConsoleTextColor(FILE* stream);
// ANSI sequence for a colour ("" for an unknown one).
const char* AnsiColorSequence(int color);

void HideConsoleWindow();
void ShowConsoleWindow();
// Opening a console where the program has none (nothing to do on POSIX).
void AllocConsoleWindow();

// Text the program writes to its console is UTF-8, its own encoding (on
// Windows the console is switched to it; POSIX terminals take the bytes as they are).
void SetConsoleUtf8Output();

// ---- Key input for typed secrets

// While it lives, a terminal on standard input hands over each key as typed and
// echoes nothing (line input and echo off); signal keys still work. The former
// mode comes back when it ends, and also on SIGINT, SIGTERM or SIGHUP, which then
// take their normal course. Off a terminal it changes nothing.
class TConsoleKeyMode {
 public:
  TConsoleKeyMode();
  ~TConsoleKeyMode();
  TConsoleKeyMode(const TConsoleKeyMode&) = delete;
  TConsoleKeyMode& operator=(const TConsoleKeyMode&) = delete;
  // True when the mode of a terminal was changed.
  bool Active() const { return active_; }

 private:
  bool active_ = false;
};

}  // namespace zarn::platform
