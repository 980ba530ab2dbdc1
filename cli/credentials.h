// Login-method words and the console readers behind the tool's credential prompts.
#pragma once

#include <cstdint>
#include <string>

namespace zarn {

enum TZarnLoginMethod : uint8_t;

// ---- Login methods

// Empty text gives def; the words are compared lower-cased (ASCII); any other text
// raises Exception "Unknown login method: %" with the text as given.
TZarnLoginMethod StrToLoginMethod(const std::string& text, TZarnLoginMethod def);
// The enumeration name ("zlmPassword"); "" for a value out of range.
std::string LoginMethodName(int method);

// ---- Console input

// The key handling of the masked reader, one byte at a time: BS or DEL removes the
// last whole UTF-8 character (and echoes one BS), CR or LF ends the line, any other
// byte is kept with one mask per character.
class TMaskedLine {
 public:
  explicit TMaskedLine(char mask) : mask_(mask) {}
  ~TMaskedLine();
  TMaskedLine(const TMaskedLine&) = delete;
  TMaskedLine& operator=(const TMaskedLine&) = delete;
  // False once the line has ended; echo receives what to show for the key.
  bool Feed(unsigned char key, std::string& echo);
  // The text so far; the object wipes it when it goes.
  std::string& Text() { return text_; }

 private:
  char mask_;
  std::string text_;
};

// True once standard input has reached its end: no prompt waits any more.
bool ConsoleInputEnded();
// Writes the prompt, then reads one line in clear (without its line end).
std::string ReadConsoleLine(const std::string& prompt);
// Switches a terminal to unechoed key input, writes the prompt, reads a masked line
// until CR, LF or end of input, and writes one line end. Bytes stay UTF-8.
std::string ReadPasswordFromConsole(char mask, const std::string& prompt);

}  // namespace zarn
