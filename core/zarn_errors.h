// Exception classes. Every error the system raises derives from EZarnException;
// ClassName() is the name printed in "Error: <class> <message>" lines.
#pragma once

#include <stdexcept>
#include <string>

namespace zarn {

class EZarnException : public std::runtime_error {
 public:
  explicit EZarnException(const std::string& message) : std::runtime_error(message) {}
  virtual const char* ClassName() const noexcept { return "EZarnException"; }
};

// Declares an exception class Name derived from Base whose printed name is "Name".
#define ZARN_DECLARE_EXCEPTION(Name, Base)                                    \
  class Name : public Base {                                                  \
   public:                                                                    \
    using Base::Base;                                                         \
    const char* ClassName() const noexcept override { return #Name; }        \
  }

// A plain error with a formatted message (printed as "Exception").
ZARN_DECLARE_EXCEPTION(Exception, EZarnException);
// A text that does not convert to the asked type.
ZARN_DECLARE_EXCEPTION(EConvertError, EZarnException);

// An operating-system failure; Code() is the system error or exit code.
class EOSError : public EZarnException {
 public:
  EOSError(const std::string& message, long code = 0) : EZarnException(message), code_(code) {}
  const char* ClassName() const noexcept override { return "EOSError"; }
  long Code() const noexcept { return code_; }

 private:
  long code_;
};

// Printed class name of any exception: the declared name for ours, "Exception" otherwise.
const char* ExceptionClassName(const std::exception& e) noexcept;

}  // namespace zarn
