// A pseudo-terminal for tests: runs a program with the terminal as its standard
// input, output and error, lets the test wait for text on the screen before it
// types, and tells the terminal's mode after the program ended.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zarn::fakes {

class FakeTerminal {
 public:
  // Starts argv[0] with exactly the given environment; raises std::runtime_error.
  FakeTerminal(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~FakeTerminal();
  FakeTerminal(const FakeTerminal&) = delete;
  FakeTerminal& operator=(const FakeTerminal&) = delete;

  // Reads the screen until it holds `text` after everything already waited for;
  // false when the program ended or `timeoutMs` passed first.
  bool WaitFor(const std::string& text, int timeoutMs = 20000);
  // Sends keys as typed.
  void Type(const std::string& keys);
  // Reads the rest of the screen and waits for the end: the exit status, or 128 + N
  // for a program ended by signal N.
  int Wait();
  // Everything the program wrote so far.
  const std::string& Screen() const { return screen_; }
  // Line input and echo of the terminal, as the program left them.
  bool EchoOn() const;
  bool LineInputOn() const;

 private:
  bool ReadSome(int timeoutMs);
  int master_ = -1;
  int pid_ = -1;
  int status_ = -1;
  size_t seen_ = 0;
  std::string screen_;
};

}  // namespace zarn::fakes
