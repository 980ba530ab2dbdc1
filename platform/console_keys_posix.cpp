#include "platform/console.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

namespace zarn::platform {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Read by the signal handler: plain data set before the handlers go in.
struct termios savedMode;
std::atomic<bool> modeChanged{false};
struct sigaction previous[sizeof kSignals / sizeof kSignals[0]];

void RestoreMode() {
  if (modeChanged.exchange(false)) tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
}

// Puts the terminal back, then lets the signal do what it would have done.
void OnSignal(int sig) {
  RestoreMode();
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
    if (kSignals[i] == sig) sigaction(sig, &previous[i], nullptr);
  raise(sig);
}

}  // namespace

TConsoleKeyMode::TConsoleKeyMode() {
  if (isatty(STDIN_FILENO) != 1 || tcgetattr(STDIN_FILENO, &savedMode) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
    sigaction(kSignals[i], nullptr, &previous[i]);
    // An ignored signal stays ignored (a program run in the background).
    if (previous[i].sa_handler != SIG_IGN) sigaction(kSignals[i], &sa, nullptr);
  }
  struct termios raw = savedMode;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  modeChanged = true;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) modeChanged = false;
  active_ = modeChanged;
}

TConsoleKeyMode::~TConsoleKeyMode() {
  if (!active_) return;
  RestoreMode();
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
    if (previous[i].sa_handler != SIG_IGN) sigaction(kSignals[i], &previous[i], nullptr);
}

}  // namespace zarn::platform
