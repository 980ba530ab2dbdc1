// The standard streams as terminals: detection, width, and echo off for prompts.
#pragma once

#include <string_view>


namespace zarn::platform {

enum class StdStream { kInput, kOutput, kError };

bool IsTerminal(StdStream stream);
// Columns of the terminal behind the stream; 0 when it is none or does not say.
int TerminalColumns(StdStream stream);

// Writes all of data to the stream unbuffered (next to stdio's buffer, as the
// system's own write would); false on failure.
bool WriteToStdStream(StdStream stream, std::string_view data);

// Turns the echo of typed characters on or off on the input terminal; false when
// the input is no terminal (nothing changed).
bool SetInputEcho(bool on);

// Echo off for the lifetime of the object (a password prompt), then back on.
class InputEchoOff {
 public:
  InputEchoOff() : active_(SetInputEcho(false)) {}
  ~InputEchoOff() {
    if (active_) SetInputEcho(true);
  }
  InputEchoOff(const InputEchoOff&) = delete;
  InputEchoOff& operator=(const InputEchoOff&) = delete;
  bool Active() const { return active_; }

 private:
  bool active_;
};

}  // namespace zarn::platform
