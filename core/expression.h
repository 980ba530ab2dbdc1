// The expression evaluator shared by the EVALUATE template helper and the Python
// evaluate function: literals (integers, floats, 'text' with '' inside, True,
// False), identifiers supplied by the caller, operators (high to low: not and
// unary -; * / div mod; + -; comparisons; and; or xor) and built-in functions.
// if() and case() evaluate only the branch they select.
//
// Integer overflow, division by zero, type mismatches and unknown identifiers
// raise EExpressionError; so does input nested deeper than kExprMaxDepth, which
// keeps hostile input from exhausting the stack.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/zarn_errors.h"

namespace zarn {

ZARN_DECLARE_EXCEPTION(EExpressionError, EZarnException);

inline constexpr int kExprMaxDepth = 256;

enum class TExprKind { kBoolean, kInteger, kFloat, kDateTime, kString };

struct TExprValue {
  TExprKind kind = TExprKind::kInteger;
  bool boolean = false;
  int64_t integer = 0;
  double number = 0;  // float, or TDateTime days for kDateTime
  std::string text;

  static TExprValue Boolean(bool b);
  static TExprValue Integer(int64_t i);
  static TExprValue Float(double d);
  static TExprValue DateTime(double days);
  static TExprValue String(std::string s);
};

// Answers the value of an identifier, or nullopt when it is unknown.
using TExprResolver = std::function<std::optional<TExprValue>(std::string_view name)>;

// Parses and evaluates `expression`; raises EExpressionError.
TExprValue EvaluateExpression(std::string_view expression, const TExprResolver& resolve = nullptr);

// ISO text "yyyy-mm-ddThh:nn:ss" of a TDateTime (milliseconds as ".zzz" when not 0).
std::string ExprDateTimeToIso(double days);

}  // namespace zarn
