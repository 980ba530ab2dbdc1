// Exceptions of the Python bridge and the conversion of a pending Python error into
// one of them.
#pragma once

#include <optional>
#include <string>

#include "core/zarn_errors.h"

namespace zarn {

ZARN_DECLARE_EXCEPTION(EPyException, EZarnException);

// A Python exception turned native: the message is "<class>: <text>" (or the class
// alone when the value has no text).
class EPythonError : public EPyException {
 public:
  EPythonError(const std::string& message, std::string pyClass = "")
      : EPyException(message), pyClass_(std::move(pyClass)) {}
  const char* ClassName() const noexcept override { return "EPythonError"; }
  // Name of the Python exception class ("ValueError"); empty for our own errors.
  const std::string& PythonClassName() const noexcept { return pyClass_; }

 private:
  std::string pyClass_;
};

// SystemExit raised by Python code (the one class for it in the program): Code() is
// its integer code (0 for None), Text() the str() of a code that is not an integer
// (empty otherwise). ExitValue() is what the tool's exit-code rules read.
class EPySystemExit : public EPyException {
 public:
  EPySystemExit(int code, std::string text, bool none = false)
      : EPyException(text.empty() ? "SystemExit: " + std::to_string(code) : "SystemExit: " + text),
        code_(code), text_(std::move(text)), none_(none) {}
  const char* ClassName() const noexcept override { return "EPySystemExit"; }
  int Code() const noexcept { return code_; }
  const std::string& Text() const noexcept { return text_; }
  // True when the code was an integer (or None).
  bool IsNumeric() const noexcept { return text_.empty(); }
  bool IsNone() const noexcept { return none_; }
  // nullopt for None, the decimal text of an integer code, else Text().
  std::optional<std::string> ExitValue() const {
    if (none_) return std::nullopt;
    return IsNumeric() ? std::to_string(code_) : text_;
  }

 private:
  int code_;
  std::string text_;
  bool none_;
};

// Thrown by native code when a Python error is already set and should reach Python
// unchanged (a failed argument parse): the callable guard leaves it in place.
class EPyErrorPending : public EPyException {
 public:
  EPyErrorPending() : EPyException("Python error pending") {}
  const char* ClassName() const noexcept override { return "EPyErrorPending"; }
};

// When a Python error is pending, takes it and raises it natively: SystemExit as
// EPySystemExit (nothing printed), any other error after printing its traceback on
// sys.stderr, as EPythonError. Does nothing when no error is pending.
void CheckPyError();

// The same without the traceback, for errors native code handles itself.
void CheckPyErrorQuiet();

}  // namespace zarn
