/*
 * Runs expression text through the evaluator and compares the outcome with tables. A string goes
 * to Eval, which resolves names against one fixed variable map, and Show turns the resulting
 * tagged value into a kind letter plus text. Because the letter is part of the comparison, a right
 * number of the wrong type fails too. Rejected expressions are checked by exception type and a
 * piece of the message, and the last tests cover deep nesting and the clock functions.
 */
#include "core/expression.h"

#include <gtest/gtest.h>

#include <map>

namespace zarn {
namespace {

// The prefix keeps integer 3 ("i:3") apart from float 3 ("f:3"). Floats are cut to ten significant
// digits, so binary rounding noise does not reach the comparison.
std::string Show(const TExprValue& v) {
  switch (v.kind) {
    case TExprKind::kBoolean: return v.boolean ? "b:True" : "b:False";
    case TExprKind::kInteger: return "i:" + std::to_string(v.integer);
    case TExprKind::kFloat: {
      char b[64];
      std::snprintf(b, sizeof b, "f:%.10g", v.number);
      return b;
    }
    // A date-time is read from the same number field as a float, so only the kind tells the two
    // apart.
    case TExprKind::kDateTime: return "d:" + ExprDateTimeToIso(v.number);
    default: return "s:" + v.text;
  }
}

// Built on the first call and shared by all evaluations, hence const. big sits at the top of the
// int64 range so that adding 1 or doubling it overflows.
const std::map<std::string, TExprValue>& Vars() {
  static const std::map<std::string, TExprValue> vars = {
      {"x", TExprValue::Float(2.5)}, {"n", TExprValue::Integer(7)}, {"flag", TExprValue::Boolean(true)},
      {"s", TExprValue::String("Hello")}, {"big", TExprValue::Integer(INT64_MAX)}};
  return vars;
}

// An empty result from the resolver is how a name is reported as unknown; the evaluator turns it
// into "Unknown identifier". Variable lookup respects case (X is not x), while function names do
// not (LENGTH works).
TExprValue Eval(const std::string& e) {
  return EvaluateExpression(e, [](std::string_view name) -> std::optional<TExprValue> {
    auto it = Vars().find(std::string(name));
    if (it == Vars().end()) return std::nullopt;
    return it->second;
  });
}

// The expected kinds pin the typing rules: / gives a float even for 6 / 2, div and mod truncate
// towards zero (-7 mod 3 is -1), and not and and work on bits for integers (6 and 3 is 2). The if
// row holds 1 div 0 in the branch not taken, so evaluating both branches would raise. String
// positions start at 1. round(2.5) + trunc(-1.7) is 2 + -1 = 1, so a half rounds to the even
// neighbour.
const std::pair<const char*, const char*> kCases[] = {
    {"1+2", "i:3"},
    {"1 + 2 * 3 - 4", "i:3"},
    {"(1 + 2) * 3", "i:9"},
    {"7 / 2", "f:3.5"},
    {"6 / 2", "f:3"},
    {"7 div 2", "i:3"},
    {"-7 mod 3", "i:-1"},
    {"x * 2", "f:5"},
    {"n * x", "f:17.5"},
    {"--n", "i:7"},
    {"2.5e2", "f:250"},
    {"'it''s' + ' ' + s", "s:it's Hello"},
    {"flag", "b:True"},
    {"not flag or False", "b:False"},
    {"True xor flag", "b:False"},
    {"n > 5 and n <= 7", "b:True"},
    {"1 = 1.0", "b:True"},
    {"'a' < 'b'", "b:True"},
    {"s <> 'Hello'", "b:False"},
    {"not 0", "i:-1"},
    {"6 and 3", "i:2"},
    {"if(n > 5, 'big', 1 div 0)", "s:big"},
    {"case(n, 1, 'one', 7, 'seven', 'other')", "s:seven"},
    {"case(n, 1, 'one', 'other')", "s:other"},
    {"ifi(False, 1, 2)", "i:2"},
    {"length(s)", "i:5"},
    {"copy(s, 2, 3)", "s:ell"},
    {"delete(s, 1, 1)", "s:ello"},
    {"pos('ll', s)", "i:3"},
    {"uppercase(s) + lowercase('ABC')", "s:HELLOabc"},
    {"stringreplace('aXbxc', 'x', '-', True, True)", "s:a-b-c"},
    {"stringreplace('aXbxc', 'x', '-', False, False)", "s:aXb-c"},
    {"comparetext('abc', 'ABD')", "i:-1"},
    {"encodedate(2024, 2, 29)", "d:2024-02-29T00:00:00"},
    {"encodedatetime(2024, 2, 29, 13, 5, 9, 250)", "d:2024-02-29T13:05:09.250"},
    {"encodedate(2024, 2, 29) + 1", "d:2024-03-01T00:00:00"},
    {"extractyear(encodedate(1999, 12, 31))", "i:1999"},
    {"extractmsec(encodetime(1, 2, 3, 4))", "i:4"},
    {"dayofweek(encodedate(2024, 7, 1))", "i:2"},
    {"longdayname(1) + shortmonthname(12)", "s:SundayDec"},
    {"formatdatetime('yyyy/mm/dd hh:nn', encodedatetime(2024, 1, 2, 3, 4, 0, 0))", "s:2024/01/02 03:04"},
    {"abs(-3) + sqr(4)", "i:19"},
    {"sqrt(16)", "f:4"},
    {"round(2.5) + trunc(-1.7)", "i:1"},
    {"frac(2.25) + int(3.9)", "f:3.25"},
    {"shl(1, 10) + shr(1024, 3)", "i:1152"},
    {"inttostr(n) + floattostr(x) + booltostr(flag)", "s:72.5True"},
    {"strtoint('42') + strtointdef('x', 1)", "i:43"},
    {"strtofloat('1.5')", "f:1.5"},
    {"strtobooldef('maybe', True)", "b:True"},
    {"strtodatetime('2024-05-06T07:08:09')", "d:2024-05-06T07:08:09"},
    {"datetostr(strtodate('2024-05-06')) + ' ' + timetostr(strtotime('07:08'))", "s:2024-05-06 07:08:00"},
    {"formatfloat('#,##0.00', 1234567.891)", "s:1,234,567.89"},
    {"formatfloat('0.#', 2)", "s:2"},
    {"LENGTH(s)", "i:5"},
};

TEST(Expression, CaseTable) {
  for (const auto& [expression, expected] : kCases) {
    // Caught per row, so one raising expression is recorded and the rows after it still run.
    try {
      EXPECT_EQ(Show(Eval(expression)), expected) << expression;
    } catch (const std::exception& e) {
      ADD_FAILURE() << expression << " raised " << e.what();
    }
  }
}

// The second member is a part of the message, not the whole. In the third row the left side is one
// above the int64 minimum, so subtracting 2 passes below it.
const std::pair<const char*, const char*> kErrors[] = {
    {"big + 1", "Integer overflow"},
    {"big * 2", "Integer overflow"},
    {"-9223372036854775807 - 2", "Integer overflow"},
    {"99999999999999999999", "Integer literal out of range"},
    {"1 / 0", "Division by zero"},
    {"1 mod 0", "Division by zero"},
    {"'a' + 1", "Type mismatch"},
    {"flag + 1", "Type mismatch"},
    {"'a' < 1", "Type mismatch"},
    {"length(1)", "Type mismatch"},
    {"missing + 1", "Unknown identifier: missing"},
    {"X", "Unknown identifier: X"},
    {"nosuch(1)", "Unknown function: nosuch"},
    {"copy('a')", "Wrong number of arguments for copy"},
    {"1 +", "Unexpected \"end of expression\""},
    {"(1", "Expected \")\""},
    {"1 2", "Unexpected \"2\""},
    {"'open", "Unterminated string"},
    {"1 # 2", "Unexpected character \"#\""},
    {"strtoint('1x')", "is not a valid integer"},
    {"encodedate(2023, 2, 29)", "Invalid date"},
    {"sqrt(-1)", "Invalid argument for sqrt"},
};

TEST(Expression, Errors) {
  for (const auto& [expression, part] : kErrors) {
    try {
      TExprValue v = Eval(expression);
      // Reached only when nothing was thrown; the value is printed to show what the evaluator
      // accepted.
      ADD_FAILURE() << expression << " gave " << Show(v);
    } catch (const EExpressionError& e) {
      EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << expression << " -> " << e.what();
    }
  }
}

// Each input must end in an ordinary exception instead of running the stack out. The three shapes
// load different paths: brackets, a prefix operator and a chain of binary operators.
TEST(Expression, HostileNestingIsAnError) {
  const std::string deepParens = std::string(100000, '(') + "1" + std::string(100000, ')');
  const std::string deepNot = [] {
    std::string s;
    for (int i = 0; i < 50000; ++i) s += "not ";
    return s + "True";
  }();
  // This one has no brackets at all, yet a flat run of 100000 additions must be refused as well.
  const std::string longChain = [] {
    std::string s = "1";
    for (int i = 0; i < 100000; ++i) s += "+1";
    return s;
  }();
  for (const std::string& e : {deepParens, deepNot, longChain}) {
    EXPECT_THROW(Eval(e), EExpressionError);
  }
  // Guards the other side of the limit: 200 levels of brackets must still evaluate.
  std::string ok = std::string(200, '(') + "1" + std::string(200, ')');
  EXPECT_EQ(Show(Eval(ok)), "i:1");
}

TEST(Expression, NowIsADateTime) {
  // Date-times count in days, as encodedate(...) + 1 above shows, so now minus today's date is the
  // elapsed part of the day, from 0 up to but not including 1. The difference of two date-times is
  // a plain float.
  TExprValue v = Eval("now - date()");
  EXPECT_EQ(v.kind, TExprKind::kFloat);
  EXPECT_GE(v.number, 0.0);
  EXPECT_LT(v.number, 1.0);
}

}  // namespace
}  // namespace zarn
