/*
 * Maps each stream to its descriptor and works on it with direct system calls, checking for a
 * terminal before asking its width or changing echo.
 */
#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>


namespace zarn::platform {

namespace {
int Fd(StdStream s) {
  return s == StdStream::kInput ? STDIN_FILENO : s == StdStream::kOutput ? STDOUT_FILENO : STDERR_FILENO;
}
}  // namespace

bool IsTerminal(StdStream stream) { return ::isatty(Fd(stream)) == 1; }

int TerminalColumns(StdStream stream) {
  struct winsize ws {};
  if (::isatty(Fd(stream)) != 1 || ::ioctl(Fd(stream), TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

bool WriteToStdStream(StdStream stream, std::string_view data) {
  // write may take only a part: after 4 of 10 bytes the next pass sends the other 6.
  while (!data.empty()) {
    ssize_t n = ::write(Fd(stream), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool SetInputEcho(bool on) {
  struct termios t {};
  if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &t) != 0) return false;
  if (on)
    t.c_lflag |= ECHO;
  else
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // TCSAFLUSH also discards unread input, so keys typed ahead do not answer the prompt.
  return ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) == 0;
}

}  // namespace zarn::platform
