/*
 * Evaluates a text expression to one typed value in two stages. TParser reads one token ahead and
 * builds a tree of TExpr nodes by recursive descent; TEvaluator then walks the tree, asks the
 * caller's resolver for identifiers and runs the built-in functions by name. Errors found on the
 * way are raised through Fail as EExpressionError. Types are checked during evaluation, and
 * strings, numbers and booleans are not converted into each other unless a function does it.
 * Date-times are days since 1899-12-30 with the time of day as the fraction, which lets them mix
 * with numbers.
 */
#include "core/expression.h"

#include "core/names_dates.h"
#include "platform/c_runtime.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <vector>

namespace zarn {

// Each factory sets the kind and the one field that goes with it; the other fields keep their
// defaults, so a reader must check the kind first.
TExprValue TExprValue::Boolean(bool b) {
  TExprValue v;
  v.kind = TExprKind::kBoolean;
  v.boolean = b;
  return v;
}
TExprValue TExprValue::Integer(int64_t i) {
  TExprValue v;
  v.kind = TExprKind::kInteger;
  v.integer = i;
  return v;
}
TExprValue TExprValue::Float(double d) {
  TExprValue v;
  v.kind = TExprKind::kFloat;
  v.number = d;
  return v;
}
// Shares the number field with Float, which lets AsDouble read both kinds the same way.
TExprValue TExprValue::DateTime(double days) {
  TExprValue v;
  v.kind = TExprKind::kDateTime;
  v.number = days;
  return v;
}
TExprValue TExprValue::String(std::string s) {
  TExprValue v;
  v.kind = TExprKind::kString;
  v.text = std::move(s);
  return v;
}

namespace {

using TValue = TExprValue;
using TKind = TExprKind;

// Being [[noreturn]], it can end a branch of a value-returning function without a return after it.
[[noreturn]] void Fail(const std::string& message) { throw EExpressionError(message); }

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes above 127 become where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const char* KindName(TKind k) {
  switch (k) {
    case TKind::kBoolean: return "boolean";
    case TKind::kInteger: return "integer";
    case TKind::kFloat: return "float";
    case TKind::kDateTime: return "date-time";
    default: return "string";
  }
}

// ---- Dates ------------------------------------------------------------------------

constexpr double kUnixEpochDays = 25569.0;


// Reports a bad date without throwing, so callers can choose between an error and a fallback. The
// month is tested before it indexes kDays. By the century rule 29 February passes for 2000 but not
// for 1900.
bool ValidDate(int64_t y, int64_t m, int64_t d) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// The calendar helper counts from 1970-01-01; adding 25569 moves the start to 1899-12-30, so
// 1900-01-01 becomes 2.
double EncodeDate(int64_t y, int64_t m, int64_t d) {
  if (!ValidDate(y, m, d)) Fail("Invalid date");
  return static_cast<double>(DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d))) +
         kUnixEpochDays;
}

// Divides the milliseconds since midnight by those of a full day: 18:00 is 64800000 / 86400000 =
// 0.75. Hour 24 and second 60 are refused, so the result stays below 1.
double EncodeTime(int64_t h, int64_t n, int64_t s, int64_t ms) {
  if (h < 0 || h > 23 || n < 0 || n > 59 || s < 0 || s > 59 || ms < 0 || ms > 999)
    Fail("Invalid time");
  return (((h * 60 + n) * 60 + s) * 1000 + ms) / 86400000.0;
}

struct TParts {
  int year, month, day, hour, minute, second, msec, weekday;  // weekday 1 = Sunday
};

// Splits a day count into calendar fields. Using floor rather than truncation makes the time run
// forward from midnight for negative days too: -0.25 is day -1 plus 0.75, which is 1899-12-29
// 18:00.
TParts Decode(double days) {
  // The range starts at 0001-01-01 and ends before 10000-01-01. NaN and infinity are refused
  // first, as converting them to an integer would be undefined.
  if (!std::isfinite(days) || days < -693593.0 || days >= 2958466.0) Fail("Invalid date-time");
  double whole = std::floor(days);
  int64_t ms = static_cast<int64_t>(std::llround((days - whole) * 86400000.0));
  int64_t dayNumber = static_cast<int64_t>(whole);
  // Rounding can reach a full day: a fraction of 0.999999999999 gives 86400000 ms, which must
  // become midnight of the next day and not hour 24.
  if (ms >= 86400000) {
    ms -= 86400000;
    ++dayNumber;
  }
  TParts p{};
  CivilFromDays(dayNumber - static_cast<int64_t>(kUnixEpochDays), p.year, p.month, p.day);
  p.hour = static_cast<int>(ms / 3600000);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.msec = static_cast<int>(ms % 1000);
  // 1899-12-30 (day 0) was a Saturday.
  int64_t wd = ((dayNumber % 7) + 7 + 6) % 7;
  // The 7 added before the modulo keeps negative days in range: day -1 gives (-1 + 7 + 6) % 7 = 5,
  // so weekday 6, a Friday.
  p.weekday = static_cast<int>(wd) + 1;
  return p;
}

// The clock is read once, and both the calendar fields and the milliseconds come from that
// reading, so they cannot belong to two different seconds.
double NowLocal() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  platform::LocalTime(t, tm);
  return EncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) +
         EncodeTime(tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

// Indexed by weekday - 1, so Sunday must stay first; the month tables are indexed by month - 1.
const char* const kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday",
                                 "Saturday"};
const char* const kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

std::string Pad(int v, int width) {
  std::string s = std::to_string(v);
  return s.size() >= static_cast<size_t>(width) ? s : std::string(width - s.size(), '0') + s;
}

// Walks the pattern in runs of one letter, ignoring case, and the run length picks the form. For
// 2024-03-05, "d.m.yy" gives "5.3.24" and "dd mmm yyyy" gives "05 Mar 2024". The letter m always
// means the month; minutes are n.
std::string FormatDateTime(std::string_view fmt, double days) {
  TParts p = Decode(days);
  std::string out;
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c == '"' || c == '\'') {
      size_t end = fmt.find(c, i + 1);
      // A quote that is never closed takes the rest of the pattern as literal text, and the min
      // below then keeps i from passing the end.
      if (end == std::string_view::npos) end = fmt.size();
      out.append(fmt.substr(i + 1, end - i - 1));
      i = std::min(end + 1, fmt.size());
      continue;
    }
    char lc = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t n = 1;
    while (i + n < fmt.size() && std::tolower(static_cast<unsigned char>(fmt[i + n])) == lc) ++n;
    switch (lc) {
      case 'y': out += n >= 3 ? Pad(p.year, 4) : Pad(p.year % 100, 2); break;
      case 'm':
        out += n >= 4 ? kLongMonths[p.month - 1] : n == 3 ? kShortMonths[p.month - 1]
               : n == 2 ? Pad(p.month, 2) : std::to_string(p.month);
        break;
      case 'd':
        out += n >= 4 ? kLongDays[p.weekday - 1] : n == 3 ? kShortDays[p.weekday - 1]
               : n == 2 ? Pad(p.day, 2) : std::to_string(p.day);
        break;
      case 'h': out += n >= 2 ? Pad(p.hour, 2) : std::to_string(p.hour); break;
      case 'n': out += n >= 2 ? Pad(p.minute, 2) : std::to_string(p.minute); break;
      case 's': out += n >= 2 ? Pad(p.second, 2) : std::to_string(p.second); break;
      case 'z': out += n >= 3 ? Pad(p.msec, 3) : std::to_string(p.msec); break;
      default: out.append(fmt.substr(i, n)); break;
    }
    i += n;
  }
  return out;
}

// "yyyy-mm-dd", "hh:nn[:ss[.zzz]]" or both joined by "T" or a blank.
bool ParseDateTime(std::string_view s, bool wantDate, bool wantTime, double& out) {
  // sscanf needs a terminated string, which a string_view does not promise.
  std::string text(s);
  int y = 0, m = 0, d = 0, h = 0, n = 0, sec = 0, ms = 0, used = 0;
  const char* p = text.c_str();
  double value = 0;
  if (wantDate) {
    // %n yields the number of characters read, and asking for 10 enforces full-width fields:
    // "2024-3-5" has three numbers but only 8 characters and is no match.
    if (std::sscanf(p, "%4d-%2d-%2d%n", &y, &m, &d, &used) != 3 || used != 10) {
      // When both parts are wanted, text that is no date is tried as a time alone, so "12:30" is
      // accepted and falls on day 0.
      if (!wantTime) return false;
      wantDate = false;
    } else {
      // Checked here because EncodeDate would throw, while the caller needs false to be able to
      // use a default.
      if (!ValidDate(y, m, d)) return false;
      value = EncodeDate(y, m, d);
      p += used;
      // A date alone is enough even when a time may follow; it means midnight.
      if (*p == '\0') {
        out = value;
        return true;
      }
      if (!wantTime || (*p != 'T' && *p != ' ')) return false;
      ++p;
    }
  }
  if (wantTime) {
    if (std::sscanf(p, "%2d:%2d%n", &h, &n, &used) != 2 || used != 5) return false;
    p += used;
    if (*p == ':') {
      if (std::sscanf(p + 1, "%2d%n", &sec, &used) != 1 || used != 2) return false;
      p += 3;
      if (*p == '.') {
        if (std::sscanf(p + 1, "%3d%n", &ms, &used) != 1) return false;
        // Scales the fraction by its digit count: ".5" reads 5 from one digit and becomes 500 ms,
        // ".05" becomes 50 ms.
        for (int k = used; k < 3; ++k) ms *= 10;
        p += 1 + used;
      }
    }
    // Leftover text fails the parse, including a fourth digit after the dot.
    if (*p != '\0' || h > 23 || n > 59 || sec > 59) return false;
    value += EncodeTime(h, n, sec, ms);
  }
  out = value;
  return true;
}

// ---- Tree -----------------------------------------------------------------------------

struct TExpr;
using TExprPtr = std::unique_ptr<TExpr>;

// kLiteral and kIdent have no arguments, kNot and kNeg one, kCall as many as were written. The
// others have exactly two, which Eval relies on when it reads args[0] and args[1].
enum class TOp {
  kLiteral, kIdent, kCall, kNot, kNeg, kMul, kDiv, kIntDiv, kMod, kAdd, kSub,
  kEq, kNe, kLt, kGt, kLe, kGe, kAnd, kOr, kXor
};

// A node owns its children, so freeing the root frees the tree recursively. A leaf has height 1,
// any other node one more than its tallest child.
struct TExpr {
  TOp op;
  TValue literal;
  std::string name;  // identifier or function (lower case for functions)
  std::vector<TExprPtr> args;
  int height = 1;
};

// Bounds the recursion of evaluating and freeing a tree (long operator chains
// build deep trees without nesting parentheses).
constexpr int kMaxTreeHeight = 1024;

// Has to be called once the arguments are in place, as the height is derived from them. In 1 + 1 +
// 1 and so on, each operator adds a level: 1023 operators reach height 1024 and pass, one more
// fails.
TExprPtr Finish(TExprPtr e) {
  for (const TExprPtr& a : e->args) e->height = std::max(e->height, a->height + 1);
  if (e->height > kMaxTreeHeight) Fail("Expression nested too deeply");
  return e;
}

// ---- Lexer and parser -----------------------------------------------------------------

enum class TTok { kEnd, kNumber, kString, kIdent, kOp, kLParen, kRParen, kComma };

// The text is what messages quote and what the operator and word tests compare; value is filled
// for numbers and strings alone.
struct TToken {
  TTok kind;
  std::string text;
  TValue value;
};

// Keeps one token of lookahead in tok_. Each binary level parses the next tighter level and then
// loops over its own operators, which groups them from the left: 10 - 4 - 3 is (10 - 4) - 3 = 3.
// From loosest to tightest the levels are or and xor, and, comparisons, + and -, then * / div mod,
// and last the unary operators.
class TParser {
 public:
  explicit TParser(std::string_view src) : src_(src) { Next(); }

  TExprPtr ParseAll() {
    TExprPtr e = ParseOr();
    // Without this test "1 2" would give 1 and ignore the rest. Positions in messages count from
    // 1.
    if (tok_.kind != TTok::kEnd) Fail("Unexpected \"" + tok_.text + "\" at position " + std::to_string(tokPos_ + 1));
    return e;
  }

 private:
  struct TDepthGuard {
    explicit TDepthGuard(int& depth) : depth_(depth) {
      if (++depth_ > kExprMaxDepth) Fail("Expression nested too deeply");
    }
    ~TDepthGuard() { --depth_; }
    int& depth_;
  };

  // Skips white space, then reads the token at pos_ into tok_ and leaves pos_ behind it; tokPos_
  // keeps the token's start for messages.
  void Next() {
    while (pos_ < src_.size() && std::isspace(static_cast<unsigned char>(src_[pos_]))) ++pos_;
    tokPos_ = pos_;
    tok_ = {};
    if (pos_ >= src_.size()) {
      tok_.kind = TTok::kEnd;
      tok_.text = "end of expression";
      return;
    }
    char c = src_[pos_];
    // A dot starts a number only when a digit follows, so ".5" is a number and a lone "." is an
    // unexpected character.
    if (std::isdigit(static_cast<unsigned char>(c)) || (c == '.' && pos_ + 1 < src_.size() &&
                                                        std::isdigit(static_cast<unsigned char>(src_[pos_ + 1])))) {
      size_t start = pos_;
      bool isFloat = false;
      while (pos_ < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_]))) ++pos_;
      if (pos_ < src_.size() && src_[pos_] == '.') {
        isFloat = true;
        ++pos_;
        while (pos_ < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_]))) ++pos_;
      }
      if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
        // An e without digits behind it is given back: "2e" becomes the number 2 and the
        // identifier e, which the parser then rejects.
        size_t save = pos_++;
        if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) ++pos_;
        if (pos_ < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_]))) {
          isFloat = true;
          while (pos_ < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_]))) ++pos_;
        } else {
          pos_ = save;
        }
      }
      tok_.kind = TTok::kNumber;
      tok_.text = std::string(src_.substr(start, pos_ - start));
      if (isFloat) {
        tok_.value = TValue::Float(std::strtod(tok_.text.c_str(), nullptr));
      } else {
        // strtoll leaves errno alone on success, so it must be cleared first. The minus sign is a
        // separate operator, so 9223372036854775808 is out of range here even with a minus before
        // it.
        errno = 0;
        long long v = std::strtoll(tok_.text.c_str(), nullptr, 10);
        if (errno == ERANGE) Fail("Integer literal out of range: " + tok_.text);
        tok_.value = TValue::Integer(v);
      }
      return;
    }
    if (c == '\'') {
      std::string text;
      ++pos_;
      while (true) {
        if (pos_ >= src_.size()) Fail("Unterminated string at position " + std::to_string(tokPos_ + 1));
        if (src_[pos_] == '\'') {
          // Two quotes in a row stand for one, so 'it''s' reads as it's.
          if (pos_ + 1 < src_.size() && src_[pos_ + 1] == '\'') {
            text.push_back('\'');
            pos_ += 2;
            continue;
          }
          ++pos_;
          break;
        }
        text.push_back(src_[pos_++]);
      }
      tok_.kind = TTok::kString;
      tok_.text = "'" + text + "'";
      tok_.value = TValue::String(std::move(text));
      return;
    }
    // A dot after the first character belongs to the name, so a.b reaches the resolver as one
    // identifier.
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t start = pos_;
      while (pos_ < src_.size() && (std::isalnum(static_cast<unsigned char>(src_[pos_])) ||
                                    src_[pos_] == '_' || src_[pos_] == '.'))
        ++pos_;
      tok_.kind = TTok::kIdent;
      tok_.text = std::string(src_.substr(start, pos_ - start));
      return;
    }
    // Stepping past c first lets the cases below look at the second character of <>, <= and >=.
    ++pos_;
    switch (c) {
      case '(': tok_.kind = TTok::kLParen; tok_.text = "("; return;
      case ')': tok_.kind = TTok::kRParen; tok_.text = ")"; return;
      case ',': tok_.kind = TTok::kComma; tok_.text = ","; return;
      case '<':
        if (pos_ < src_.size() && (src_[pos_] == '>' || src_[pos_] == '=')) {
          tok_.text = std::string("<") + src_[pos_++];
        } else {
          tok_.text = "<";
        }
        tok_.kind = TTok::kOp;
        return;
      case '>':
        if (pos_ < src_.size() && src_[pos_] == '=') {
          ++pos_;
          tok_.text = ">=";
        } else {
          tok_.text = ">";
        }
        tok_.kind = TTok::kOp;
        return;
      case '=': case '+': case '-': case '*': case '/':
        tok_.kind = TTok::kOp;
        tok_.text = std::string(1, c);
        return;
      default:
        Fail(std::string("Unexpected character \"") + c + "\" at position " + std::to_string(tokPos_ + 1));
    }
  }

  // Word operators arrive as identifier tokens. The kind is tested too, so the string 'and' does
  // not count as one; word must be given in lower case.
  bool IsWord(const char* word) const {
    return tok_.kind == TTok::kIdent && Lower(tok_.text) == word;
  }
  bool IsOp(const char* op) const { return tok_.kind == TTok::kOp && tok_.text == op; }

  static TExprPtr Binary(TOp op, TExprPtr a, TExprPtr b) {
    auto e = std::make_unique<TExpr>();
    e->op = op;
    e->args.push_back(std::move(a));
    e->args.push_back(std::move(b));
    return Finish(std::move(e));
  }

  // Both operators share this level, so a or b xor c is (a or b) xor c.
  TExprPtr ParseOr() {
    TExprPtr e = ParseAnd();
    while (IsWord("or") || IsWord("xor")) {
      TOp op = IsWord("or") ? TOp::kOr : TOp::kXor;
      Next();
      e = Binary(op, std::move(e), ParseAnd());
    }
    return e;
  }

  // Binds looser than the comparisons, so a = 1 and b = 2 needs no parentheses.
  TExprPtr ParseAnd() {
    TExprPtr e = ParseCompare();
    while (IsWord("and")) {
      Next();
      e = Binary(TOp::kAnd, std::move(e), ParseCompare());
    }
    return e;
  }

  // Chains group from the left: 1 < 2 = true is (1 < 2) = true, while 1 < 2 < 3 parses but fails
  // in evaluation, where a boolean meets an integer.
  TExprPtr ParseCompare() {
    TExprPtr e = ParseAdd();
    while (tok_.kind == TTok::kOp) {
      TOp op;
      if (tok_.text == "=") op = TOp::kEq;
      else if (tok_.text == "<>") op = TOp::kNe;
      else if (tok_.text == "<") op = TOp::kLt;
      else if (tok_.text == ">") op = TOp::kGt;
      else if (tok_.text == "<=") op = TOp::kLe;
      else if (tok_.text == ">=") op = TOp::kGe;
      else break;
      Next();
      e = Binary(op, std::move(e), ParseAdd());
    }
    return e;
  }

  TExprPtr ParseAdd() {
    TExprPtr e = ParseMul();
    while (IsOp("+") || IsOp("-")) {
      TOp op = IsOp("+") ? TOp::kAdd : TOp::kSub;
      Next();
      e = Binary(op, std::move(e), ParseMul());
    }
    return e;
  }

  // The operator words are not reserved: where an operand is expected, ParsePrimary takes div,
  // mod, and, or and xor as plain names.
  TExprPtr ParseMul() {
    TExprPtr e = ParseUnary();
    while (IsOp("*") || IsOp("/") || IsWord("div") || IsWord("mod")) {
      TOp op = IsOp("*") ? TOp::kMul : IsOp("/") ? TOp::kDiv : IsWord("div") ? TOp::kIntDiv : TOp::kMod;
      Next();
      e = Binary(op, std::move(e), ParseUnary());
    }
    return e;
  }

  // Parentheses, call arguments and unary signs all lead back here, so this one guard bounds the
  // parser's recursion. Unary operators bind tightest: not a = b means (not a) = b, and - - x is
  // allowed.
  TExprPtr ParseUnary() {
    TDepthGuard guard(depth_);
    if (IsWord("not") || IsOp("-") || IsOp("+")) {
      bool isNot = IsWord("not"), isPlus = IsOp("+");
      Next();
      TExprPtr operand = ParseUnary();
      if (isPlus) return operand;
      auto e = std::make_unique<TExpr>();
      e->op = isNot ? TOp::kNot : TOp::kNeg;
      e->args.push_back(std::move(operand));
      return Finish(std::move(e));
    }
    return ParsePrimary();
  }

  // Entered with the operand's first token in tok_ and left with the token that follows the
  // operand.
  TExprPtr ParsePrimary() {
    auto e = std::make_unique<TExpr>();
    switch (tok_.kind) {
      case TTok::kNumber:
      case TTok::kString:
        e->op = TOp::kLiteral;
        e->literal = tok_.value;
        Next();
        return e;
      case TTok::kLParen: {
        Next();
        TExprPtr inner = ParseOr();
        if (tok_.kind != TTok::kRParen) Fail("Expected \")\" at position " + std::to_string(tokPos_ + 1));
        Next();
        // Parentheses steer the grouping and add no node, so they do not count towards the tree
        // height.
        return inner;
      }
      case TTok::kIdent: {
        std::string name = tok_.text;
        // A call stores the lowered name, which makes function names ignore case. A plain
        // identifier keeps its spelling, so the resolver decides whether case matters.
        std::string lower = Lower(name);
        Next();
        if (tok_.kind == TTok::kLParen) {
          Next();
          e->op = TOp::kCall;
          e->name = lower;
          if (tok_.kind != TTok::kRParen) {
            while (true) {
              // A comma demands another argument, so f(1,) fails on the closing parenthesis.
              e->args.push_back(ParseOr());
              if (tok_.kind == TTok::kComma) {
                Next();
                continue;
              }
              break;
            }
          }
          if (tok_.kind != TTok::kRParen) Fail("Expected \")\" at position " + std::to_string(tokPos_ + 1));
          Next();
          return Finish(std::move(e));
        }
        // Turned into literals while parsing, so a resolver is never asked for them and cannot
        // redefine them.
        if (lower == "true" || lower == "false") {
          e->op = TOp::kLiteral;
          e->literal = TValue::Boolean(lower == "true");
          return e;
        }
        e->op = TOp::kIdent;
        e->name = name;
        return e;
      }
      default:
        Fail("Unexpected \"" + tok_.text + "\" at position " + std::to_string(tokPos_ + 1));
    }
  }

  std::string_view src_;
  size_t pos_ = 0;
  size_t tokPos_ = 0;
  TToken tok_;
  int depth_ = 0;
};

// ---- Evaluation -------------------------------------------------------------------------

bool IsNumeric(const TValue& v) { return v.kind == TKind::kInteger || v.kind == TKind::kFloat; }
// Meant for integers, floats and date-times; callers check the kind first, as number is not set
// for the others. Integers beyond 2^53 may be rounded.
double AsDouble(const TValue& v) {
  return v.kind == TKind::kInteger ? static_cast<double>(v.integer) : v.number;
}

[[noreturn]] void Mismatch(const char* op, const TValue& a, const TValue& b) {
  Fail(std::string("Type mismatch: ") + KindName(a.kind) + " " + op + " " + KindName(b.kind));
}

// Catches a result that left the range of a double, such as 1e308 * 10, before it can spread into
// later steps.
double CheckedFloat(double d) {
  if (!std::isfinite(d)) Fail("Floating point overflow");
  return d;
}

// Gives -1, 0 or 1. Two integers are compared as integers, because 9007199254740993 and
// 9007199254740992 would be equal as doubles. Mixed numbers and date-times are compared as
// doubles, strings byte by byte with case, and false comes before true. Other pairs raise the
// mismatch error.
int Compare(const TValue& a, const TValue& b, const char* op) {
  if (a.kind == TKind::kInteger && b.kind == TKind::kInteger)
    return a.integer < b.integer ? -1 : a.integer > b.integer ? 1 : 0;
  if ((IsNumeric(a) || a.kind == TKind::kDateTime) && (IsNumeric(b) || b.kind == TKind::kDateTime)) {
    double x = AsDouble(a), y = AsDouble(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.kind == TKind::kString && b.kind == TKind::kString) {
    int c = a.text.compare(b.text);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.kind == TKind::kBoolean && b.kind == TKind::kBoolean) return static_cast<int>(a.boolean) - static_cast<int>(b.boolean);
  Mismatch(op, a, b);
}

// Fifteen significant digits hide binary rounding, so 0.1 + 0.2 prints as 0.3. Large values switch
// to an exponent, as in 1e+20.
std::string FloatText(double d) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.15g", d);
  return buffer;
}

// FormatFloat patterns: "0", "0.00", "#,##0.0#", literal text around them.
std::string FormatFloat(std::string_view fmt, double x) {
  // The pattern runs from the first to the last placeholder, and the text around it is copied as
  // it stands. Without a placeholder the format comes back without the number.
  size_t first = fmt.find_first_of("0#");
  if (first == std::string_view::npos) return std::string(fmt);
  size_t last = fmt.find_last_of("0#");
  std::string_view pattern = fmt.substr(first, last - first + 1);
  size_t dot = pattern.find('.');
  bool thousands = pattern.substr(0, dot).find(',') != std::string_view::npos;
  int minDecimals = 0, maxDecimals = 0;
  if (dot != std::string_view::npos) {
    for (char c : pattern.substr(dot + 1)) {
      if (c == '0') ++minDecimals, ++maxDecimals;
      else if (c == '#') ++maxDecimals;
    }
  }
  int minInt = 0;
  for (char c : pattern.substr(0, dot)) {
    if (c == '0') ++minInt;
  }
  // For "#,##0.0#" and 1234.5 there are one to two decimals: printing gives "1234.50", the zero
  // beyond the minimum is cut, the comma goes in, and the result is "1,234.5".
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.*f", maxDecimals, std::fabs(x));
  std::string digits = buffer;
  std::string intPart = digits.substr(0, digits.find('.'));
  std::string decPart = maxDecimals ? digits.substr(digits.find('.') + 1) : "";
  while (static_cast<int>(decPart.size()) > minDecimals && decPart.back() == '0') decPart.pop_back();
  // With no 0 before the dot a lone zero is left out: "#.##" turns 0.5 into ".5".
  if (intPart == "0" && minInt == 0) intPart.clear();
  while (static_cast<int>(intPart.size()) < minInt) intPart.insert(0, "0");
  if (thousands) {
    // Inserting from the right keeps the positions still to come valid: 1234567 gets a comma at 4
    // and then at 1.
    for (int i = static_cast<int>(intPart.size()) - 3; i > 0; i -= 3) intPart.insert(i, ",");
  }
  std::string number = intPart + (decPart.empty() ? "" : "." + decPart);
  // The sign is decided after rounding, so -0.001 with "0.00" gives "0.00" and not "-0.00".
  bool negative = x < 0 && number.find_first_not_of("0.,") != std::string::npos;
  return std::string(fmt.substr(0, first)) + (negative ? "-" : "") + number +
         std::string(fmt.substr(last + 1));
}

// Walks the tree recursively, to a depth bounded by the height check made while parsing. It keeps
// a reference to the resolver, which must outlive it.
class TEvaluator {
 public:
  explicit TEvaluator(const TExprResolver& resolve) : resolve_(resolve) {}

  TValue Eval(const TExpr& e) {
    switch (e.op) {
      case TOp::kLiteral: return e.literal;
      case TOp::kIdent: {
        // The resolver comes first, so a caller's own now, date or time hides the built-in one
        // written without parentheses.
        std::optional<TValue> v = resolve_ ? resolve_(e.name) : std::nullopt;
        if (!v) {
          std::string lower = Lower(e.name);
          if (lower == "now" || lower == "date" || lower == "time") {
            // A node with no arguments makes Call treat the bare word like now().
            TExpr call;
            call.op = TOp::kCall;
            call.name = lower;
            return Call(call);
          }
          Fail("Unknown identifier: " + e.name);
        }
        return *v;
      }
      case TOp::kCall: return Call(e);
      case TOp::kNot: {
        TValue v = Eval(*e.args[0]);
        if (v.kind == TKind::kBoolean) return TValue::Boolean(!v.boolean);
        // On an integer this flips the bits: not 0 is -1.
        if (v.kind == TKind::kInteger) return TValue::Integer(~v.integer);
        Fail(std::string("Type mismatch: not ") + KindName(v.kind));
      }
      case TOp::kNeg: {
        TValue v = Eval(*e.args[0]);
        if (v.kind == TKind::kInteger) {
          // The smallest integer has no positive counterpart, and negating it would be undefined
          // in C++.
          if (v.integer == std::numeric_limits<int64_t>::min()) Fail("Integer overflow");
          return TValue::Integer(-v.integer);
        }
        if (v.kind == TKind::kFloat) return TValue::Float(-v.number);
        Fail(std::string("Type mismatch: -") + KindName(v.kind));
      }
      case TOp::kAnd:
      case TOp::kOr:
      case TOp::kXor: return Logical(e);
      default: break;
    }
    // The operators left are binary. Both sides are evaluated, left first, before their types are
    // compared.
    TValue a = Eval(*e.args[0]);
    TValue b = Eval(*e.args[1]);
    switch (e.op) {
      case TOp::kAdd: return Add(a, b);
      case TOp::kSub: return Sub(a, b);
      case TOp::kMul: {
        if (a.kind == TKind::kInteger && b.kind == TKind::kInteger) {
          int64_t r;
          // Integer overflow is an error; the result neither wraps nor turns into a float.
          if (__builtin_mul_overflow(a.integer, b.integer, &r)) Fail("Integer overflow");
          return TValue::Integer(r);
        }
        if (IsNumeric(a) && IsNumeric(b)) return TValue::Float(CheckedFloat(AsDouble(a) * AsDouble(b)));
        Mismatch("*", a, b);
      }
      case TOp::kDiv: {
        // Gives a float even for two integers: 7 / 2 is 3.5 and 6 / 3 is the float 2. The integer
        // form is div.
        if (!IsNumeric(a) || !IsNumeric(b)) Mismatch("/", a, b);
        if (AsDouble(b) == 0) Fail("Division by zero");
        return TValue::Float(CheckedFloat(AsDouble(a) / AsDouble(b)));
      }
      case TOp::kIntDiv:
      case TOp::kMod: {
        if (a.kind != TKind::kInteger || b.kind != TKind::kInteger) Mismatch(e.op == TOp::kMod ? "mod" : "div", a, b);
        if (b.integer == 0) Fail("Division by zero");
        // The quotient 2^63 does not fit, and C++ leaves both / and % undefined for this pair, so
        // the remainder 0 is returned without computing it.
        if (a.integer == std::numeric_limits<int64_t>::min() && b.integer == -1) {
          if (e.op == TOp::kMod) return TValue::Integer(0);
          Fail("Integer overflow");
        }
        // Both round towards zero as in C++: -7 div 2 is -3 and -7 mod 2 is -1.
        return TValue::Integer(e.op == TOp::kMod ? a.integer % b.integer : a.integer / b.integer);
      }
      case TOp::kEq: return TValue::Boolean(Compare(a, b, "=") == 0);
      case TOp::kNe: return TValue::Boolean(Compare(a, b, "<>") != 0);
      case TOp::kLt: return TValue::Boolean(Compare(a, b, "<") < 0);
      case TOp::kGt: return TValue::Boolean(Compare(a, b, ">") > 0);
      case TOp::kLe: return TValue::Boolean(Compare(a, b, "<=") <= 0);
      case TOp::kGe: return TValue::Boolean(Compare(a, b, ">=") >= 0);
      default: Fail("Unsupported operator");
    }
  }

 private:
  // Both sides are evaluated even when the left one decides, so x <> 0 and 10 div x > 1 still
  // fails for x = 0; the if function is the lazy form. Two integers are combined bit by bit: 6 and
  // 3 is 2.
  TValue Logical(const TExpr& e) {
    TValue a = Eval(*e.args[0]);
    TValue b = Eval(*e.args[1]);
    const char* name = e.op == TOp::kAnd ? "and" : e.op == TOp::kOr ? "or" : "xor";
    if (a.kind == TKind::kBoolean && b.kind == TKind::kBoolean) {
      bool r = e.op == TOp::kAnd ? (a.boolean && b.boolean) : e.op == TOp::kOr ? (a.boolean || b.boolean)
                                                                              : (a.boolean != b.boolean);
      return TValue::Boolean(r);
    }
    if (a.kind == TKind::kInteger && b.kind == TKind::kInteger) {
      int64_t r = e.op == TOp::kAnd ? (a.integer & b.integer) : e.op == TOp::kOr ? (a.integer | b.integer)
                                                                              : (a.integer ^ b.integer);
      return TValue::Integer(r);
    }
    Mismatch(name, a, b);
  }

  // Integers stay integers and strings are joined. A number added to a date-time counts as days,
  // so date + 0.5 is noon today; two date-times cannot be added.
  static TValue Add(const TValue& a, const TValue& b) {
    if (a.kind == TKind::kInteger && b.kind == TKind::kInteger) {
      int64_t r;
      if (__builtin_add_overflow(a.integer, b.integer, &r)) Fail("Integer overflow");
      return TValue::Integer(r);
    }
    if (a.kind == TKind::kString && b.kind == TKind::kString) return TValue::String(a.text + b.text);
    if (IsNumeric(a) && IsNumeric(b)) return TValue::Float(CheckedFloat(AsDouble(a) + AsDouble(b)));
    if (a.kind == TKind::kDateTime && IsNumeric(b)) return TValue::DateTime(a.number + AsDouble(b));
    if (IsNumeric(a) && b.kind == TKind::kDateTime) return TValue::DateTime(AsDouble(a) + b.number);
    Mismatch("+", a, b);
  }

  // The difference of two date-times is a float in days, so 36 hours apart gives 1.5. A number
  // minus a date-time is a mismatch.
  static TValue Sub(const TValue& a, const TValue& b) {
    if (a.kind == TKind::kInteger && b.kind == TKind::kInteger) {
      int64_t r;
      if (__builtin_sub_overflow(a.integer, b.integer, &r)) Fail("Integer overflow");
      return TValue::Integer(r);
    }
    if (IsNumeric(a) && IsNumeric(b)) return TValue::Float(CheckedFloat(AsDouble(a) - AsDouble(b)));
    if (a.kind == TKind::kDateTime && IsNumeric(b)) return TValue::DateTime(a.number - AsDouble(b));
    if (a.kind == TKind::kDateTime && b.kind == TKind::kDateTime) return TValue::Float(a.number - b.number);
    Mismatch("-", a, b);
  }

  // Argument accessors that check the kind.
  static void Count(const TExpr& e, size_t min, size_t max) {
    // Has to run before the accessors below, which index args without a check of their own.
    if (e.args.size() < min || e.args.size() > max)
      Fail("Wrong number of arguments for " + e.name + ": " + std::to_string(e.args.size()));
  }
  // Each call evaluates the argument anew, so a function should fetch an argument once. The
  // accessors do not convert between strings and numbers, and Int refuses even the float 2.0.
  std::string Str(const TExpr& e, size_t i) {
    TValue v = Eval(*e.args[i]);
    if (v.kind != TKind::kString) Fail("Type mismatch: " + e.name + " expects a string as argument " + std::to_string(i + 1));
    return v.text;
  }
  int64_t Int(const TExpr& e, size_t i) {
    TValue v = Eval(*e.args[i]);
    if (v.kind != TKind::kInteger) Fail("Type mismatch: " + e.name + " expects an integer as argument " + std::to_string(i + 1));
    return v.integer;
  }
  double Num(const TExpr& e, size_t i) {
    TValue v = Eval(*e.args[i]);
    if (!IsNumeric(v)) Fail("Type mismatch: " + e.name + " expects a number as argument " + std::to_string(i + 1));
    return AsDouble(v);
  }
  // A plain number is taken as a day count: dayofweek(2) means 1900-01-01, a Monday, and gives 2.
  double Date(const TExpr& e, size_t i) {
    TValue v = Eval(*e.args[i]);
    if (v.kind != TKind::kDateTime && !IsNumeric(v))
      Fail("Type mismatch: " + e.name + " expects a date-time as argument " + std::to_string(i + 1));
    return AsDouble(v);
  }
  bool Bool(const TExpr& e, size_t i) {
    TValue v = Eval(*e.args[i]);
    if (v.kind != TKind::kBoolean) Fail("Type mismatch: " + e.name + " expects a boolean as argument " + std::to_string(i + 1));
    return v.boolean;
  }

  // Casting a double outside the 64-bit range is undefined, so the size is tested first; the limit
  // is 2^63, the first positive value that does not fit.
  static int64_t Truncate(double d) {
    if (!std::isfinite(d) || std::fabs(d) >= 9.2233720368547758e18) Fail("Integer overflow");
    return static_cast<int64_t>(d);
  }

  static std::string LowerText(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  static std::string UpperText(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }

  // strtoll skips leading blanks and stops at the first foreign character, so both ends are tested
  // here: "42" and "-7" pass, " 42" and "42x" do not.
  static std::optional<int64_t> ParseInt(const std::string& s) {
    std::string t(s);
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(t.c_str(), &end, 10);
    if (t.empty() || *end != '\0' || errno == ERANGE || std::isspace(static_cast<unsigned char>(t[0])))
      return std::nullopt;
    return v;
  }
  // The isfinite test turns down "inf", "nan" and numbers too large for a double such as "1e999",
  // which strtod itself reads to the end.
  static std::optional<double> ParseFloat(const std::string& s) {
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (s.empty() || *end != '\0' || !std::isfinite(v) || std::isspace(static_cast<unsigned char>(s[0])))
      return std::nullopt;
    return v;
  }
  static std::optional<bool> ParseBool(const std::string& s) {
    std::string l = LowerText(s);
    if (l == "true" || l == "-1" || l == "1") return true;
    if (l == "false" || l == "0") return false;
    return std::nullopt;
  }

  // Compares the lowered name with each function in turn; a name that matches none reaches the
  // error at the end.
  TValue Call(const TExpr& e) {
    const std::string& f = e.name;
    // Lazy forms first: only the selected branch is evaluated.
    if (f == "if" || f == "iff" || f == "ifs" || f == "ifd" || f == "ifi") {
      // Because the other branch stays unevaluated, if(x = 0, 0, 10 div x) does not divide by
      // zero. The two branches may differ in type.
      Count(e, 3, 3);
      return Eval(*e.args[Bool(e, 0) ? 1 : 2]);
    }
    if (f == "case") {
      // A value, one or more pairs and a default make an even count of at least four.
      if (e.args.size() < 4 || e.args.size() % 2 != 0)
        Fail("Wrong number of arguments for case: " + std::to_string(e.args.size()));
      TValue v = Eval(*e.args[0]);
      // In case(2, 1, 'a', 2, 'b', 'c') the test at i = 1 fails and the one at i = 3 returns 'b'.
      // The loop bound keeps the default, at index 5, from being taken for a candidate.
      for (size_t i = 1; i + 1 < e.args.size(); i += 2) {
        if (Compare(v, Eval(*e.args[i]), "=") == 0) return Eval(*e.args[i + 1]);
      }
      return Eval(*e.args.back());
    }
    // Strings.
    if (f == "length") { Count(e, 1, 1); return TValue::Integer(static_cast<int64_t>(Str(e, 0).size())); }
    if (f == "copy" || f == "delete") {
      Count(e, 3, 3);
      std::string s = Str(e, 0);
      int64_t index = Int(e, 1), count = Int(e, 2);
      // Positions count from 1, in bytes. copy('hello', 2, 3) gets start 1 and n = min(3, 5 - 1) =
      // 3 and returns "ell"; delete with the same arguments returns "ho".
      int64_t start = std::max<int64_t>(index, 1) - 1;
      if (count < 0) count = 0;
      // Clamping to the length keeps substr and erase from throwing, and a position past the end
      // leaves n at 0.
      if (start > static_cast<int64_t>(s.size())) start = static_cast<int64_t>(s.size());
      int64_t n = std::min<int64_t>(count, static_cast<int64_t>(s.size()) - start);
      // An index below 1 means 1 for copy but makes delete leave the text whole.
      if (index < 1 && f == "delete") n = 0;
      if (f == "copy") return TValue::String(s.substr(start, n));
      return TValue::String(s.erase(start, n));
    }
    if (f == "pos") {
      Count(e, 2, 2);
      std::string needle = Str(e, 0), hay = Str(e, 1);
      // An empty needle counts as not found and gives 0; find would report a match at the start.
      size_t at = needle.empty() ? std::string::npos : hay.find(needle);
      return TValue::Integer(at == std::string::npos ? 0 : static_cast<int64_t>(at) + 1);
    }
    if (f == "lowercase") { Count(e, 1, 1); return TValue::String(LowerText(Str(e, 0))); }
    if (f == "uppercase") { Count(e, 1, 1); return TValue::String(UpperText(Str(e, 0))); }
    if (f == "stringreplace") {
      Count(e, 5, 5);
      std::string s = Str(e, 0), from = Str(e, 1), to = Str(e, 2);
      bool all = Bool(e, 3), noCase = Bool(e, 4);
      // An empty search text would match without moving pos, and the loop would never end.
      if (from.empty()) return TValue::String(s);
      // The search runs on the lowered copy and the cutting on the original. Lowering byte by byte
      // keeps the length, so positions agree.
      std::string hay = noCase ? LowerText(s) : s, needle = noCase ? LowerText(from) : from, out;
      size_t pos = 0;
      while (true) {
        size_t at = hay.find(needle, pos);
        if (at == std::string::npos) break;
        out.append(s, pos, at - pos).append(to);
        // Continues behind the match in the source, so inserted text is not searched again:
        // replacing every a by aa in 'aba' gives 'aabaa'.
        pos = at + needle.size();
        if (!all) break;
      }
      return TValue::String(out + s.substr(pos));
    }
    if (f == "comparetext") {
      Count(e, 2, 2);
      int c = LowerText(Str(e, 0)).compare(LowerText(Str(e, 1)));
      return TValue::Integer(c < 0 ? -1 : c > 0 ? 1 : 0);
    }
    // Date and time.
    if (f == "now") { Count(e, 0, 0); return TValue::DateTime(NowLocal()); }
    if (f == "date") { Count(e, 0, 0); return TValue::DateTime(std::floor(NowLocal())); }
    // One clock reading serves both terms; two readings could fall on either side of midnight.
    if (f == "time") { Count(e, 0, 0); double n = NowLocal(); return TValue::DateTime(n - std::floor(n)); }
    if (f == "dayofweek") { Count(e, 1, 1); return TValue::Integer(Decode(Date(e, 0)).weekday); }
    if (f.rfind("extract", 0) == 0) {
      Count(e, 1, 1);
      TParts p = Decode(Date(e, 0));
      // A part without a match below, as in extractweek, falls through to the unknown function
      // error after its argument was evaluated.
      std::string part = f.substr(7);
      if (part == "year") return TValue::Integer(p.year);
      if (part == "month") return TValue::Integer(p.month);
      if (part == "day") return TValue::Integer(p.day);
      if (part == "hour") return TValue::Integer(p.hour);
      if (part == "min") return TValue::Integer(p.minute);
      if (part == "sec") return TValue::Integer(p.second);
      if (part == "msec") return TValue::Integer(p.msec);
    }
    if (f == "encodedate") { Count(e, 3, 3); return TValue::DateTime(EncodeDate(Int(e, 0), Int(e, 1), Int(e, 2))); }
    if (f == "encodetime") { Count(e, 4, 4); return TValue::DateTime(EncodeTime(Int(e, 0), Int(e, 1), Int(e, 2), Int(e, 3))); }
    if (f == "encodedatetime") {
      Count(e, 7, 7);
      double d = EncodeDate(Int(e, 0), Int(e, 1), Int(e, 2));
      return TValue::DateTime(d + EncodeTime(Int(e, 3), Int(e, 4), Int(e, 5), Int(e, 6)));
    }
    if (f == "shortdayname" || f == "longdayname") {
      Count(e, 1, 1);
      int64_t n = Int(e, 0);
      // 1 is Sunday, the numbering dayofweek returns, so shortdayname(dayofweek(now)) works.
      if (n < 1 || n > 7) Fail("Day number out of range: " + std::to_string(n));
      return TValue::String(f == "shortdayname" ? kShortDays[n - 1] : kLongDays[n - 1]);
    }
    if (f == "shortmonthname" || f == "longmonthname") {
      Count(e, 1, 1);
      int64_t n = Int(e, 0);
      if (n < 1 || n > 12) Fail("Month number out of range: " + std::to_string(n));
      return TValue::String(f == "shortmonthname" ? kShortMonths[n - 1] : kLongMonths[n - 1]);
    }
    if (f == "formatdatetime") { Count(e, 2, 2); std::string fmt = Str(e, 0); return TValue::String(FormatDateTime(fmt, Date(e, 1))); }
    // Maths.
    if (f == "abs") {
      Count(e, 1, 1);
      TValue v = Eval(*e.args[0]);
      if (v.kind == TKind::kInteger) {
        if (v.integer == std::numeric_limits<int64_t>::min()) Fail("Integer overflow");
        return TValue::Integer(v.integer < 0 ? -v.integer : v.integer);
      }
      if (v.kind == TKind::kFloat) return TValue::Float(std::fabs(v.number));
      Fail("Type mismatch: abs expects a number as argument 1");
    }
    if (f == "sqr") {
      Count(e, 1, 1);
      TValue v = Eval(*e.args[0]);
      if (v.kind == TKind::kInteger) {
        int64_t r;
        if (__builtin_mul_overflow(v.integer, v.integer, &r)) Fail("Integer overflow");
        return TValue::Integer(r);
      }
      if (v.kind == TKind::kFloat) return TValue::Float(CheckedFloat(v.number * v.number));
      Fail("Type mismatch: sqr expects a number as argument 1");
    }
    if (f == "sqrt" || f == "ln" || f == "log") {
      Count(e, 1, 1);
      double x = Num(e, 0);
      // Zero is allowed for sqrt but not for the logarithms, which have no finite value there. ln
      // is the natural logarithm, log the one to base 10.
      if (f == "sqrt" ? x < 0 : x <= 0) Fail("Invalid argument for " + f);
      return TValue::Float(f == "sqrt" ? std::sqrt(x) : f == "ln" ? std::log(x) : std::log10(x));
    }
    if (f == "exp") { Count(e, 1, 1); return TValue::Float(CheckedFloat(std::exp(Num(e, 0)))); }
    if (f == "sin") { Count(e, 1, 1); return TValue::Float(std::sin(Num(e, 0))); }
    if (f == "cos") { Count(e, 1, 1); return TValue::Float(std::cos(Num(e, 0))); }
    if (f == "arctan") { Count(e, 1, 1); return TValue::Float(std::atan(Num(e, 0))); }
    // frac and int split towards zero: -2.5 gives -0.5 and -2. The result of int is still a float,
    // while trunc gives an integer.
    if (f == "frac") { Count(e, 1, 1); double x = Num(e, 0); return TValue::Float(x - std::trunc(x)); }
    if (f == "int") { Count(e, 1, 1); return TValue::Float(std::trunc(Num(e, 0))); }
    if (f == "trunc") { Count(e, 1, 1); return TValue::Integer(Truncate(Num(e, 0))); }
    // nearbyint rounds halves to the even neighbour in the default rounding mode: 2.5 becomes 2
    // and 3.5 becomes 4.
    if (f == "round") { Count(e, 1, 1); return TValue::Integer(Truncate(std::nearbyint(Num(e, 0)))); }
    // Boolean and bits.
    if (f == "shl" || f == "shr") {
      Count(e, 2, 2);
      int64_t a = Int(e, 0), n = Int(e, 1);
      // C++ leaves a shift by a negative count or by 64 and more undefined, so those give 0 here.
      if (n < 0 || n > 63) return TValue::Integer(0);
      // Shifting as unsigned fills with zeros from the left: shr(-1, 63) is 1.
      uint64_t u = static_cast<uint64_t>(a);
      return TValue::Integer(static_cast<int64_t>(f == "shl" ? u << n : u >> n));
    }
    // Conversion.
    if (f == "inttostr") { Count(e, 1, 1); return TValue::String(std::to_string(Int(e, 0))); }
    if (f == "floattostr") { Count(e, 1, 1); return TValue::String(FloatText(Num(e, 0))); }
    if (f == "booltostr") { Count(e, 1, 1); return TValue::String(Bool(e, 0) ? "True" : "False"); }
    if (f == "datetostr") { Count(e, 1, 1); return TValue::String(FormatDateTime("yyyy-mm-dd", Date(e, 0))); }
    if (f == "timetostr") { Count(e, 1, 1); return TValue::String(FormatDateTime("hh:nn:ss", Date(e, 0))); }
    if (f == "formatfloat") { Count(e, 2, 2); std::string fmt = Str(e, 0); return TValue::String(FormatFloat(fmt, Num(e, 1))); }
    if (f.rfind("strto", 0) == 0) return Convert(e);
    Fail("Unknown function: " + f);
  }

  // The name carries both the target type and the choice of a default: strtointdef without "strto"
  // and "def" leaves "int" and needs two arguments, while strtoint takes one.
  TValue Convert(const TExpr& e) {
    std::string f = e.name;
    bool withDefault = f.size() > 3 && f.compare(f.size() - 3, 3, "def") == 0;
    std::string kind = f.substr(5, f.size() - 5 - (withDefault ? 3 : 0));
    Count(e, withDefault ? 2 : 1, withDefault ? 2 : 1);
    std::string s = Str(e, 0);
    auto fallback = [&](const char* what) -> TValue {
      // The default is evaluated only after a failed conversion and keeps its own type, so
      // strtointdef('x', 'none') gives a string.
      if (withDefault) return Eval(*e.args[1]);
      Fail("\"" + s + "\" is not a valid " + what);
    };
    if (kind == "int") {
      if (auto v = ParseInt(s)) return TValue::Integer(*v);
      return fallback("integer");
    }
    if (kind == "float") {
      if (auto v = ParseFloat(s)) return TValue::Float(*v);
      return fallback("float");
    }
    if (kind == "bool") {
      if (auto v = ParseBool(s)) return TValue::Boolean(*v);
      return fallback("boolean");
    }
    double d = 0;
    // The two flags say which parts are allowed; strtodatetime takes a date, a time or both.
    if (kind == "date" && ParseDateTime(s, true, false, d)) return TValue::DateTime(d);
    if (kind == "time" && ParseDateTime(s, false, true, d)) return TValue::DateTime(d);
    if (kind == "datetime" && ParseDateTime(s, true, true, d)) return TValue::DateTime(d);
    if (kind == "date" || kind == "time" || kind == "datetime") return fallback(kind == "datetime" ? "date-time" : kind.c_str());
    Fail("Unknown function: " + f);
  }

  const TExprResolver& resolve_;
};

}  // namespace

// The whole text is parsed before anything is evaluated, so a syntax error shows even in a branch
// that if would skip, and the resolver has not been called by then.
TExprValue EvaluateExpression(std::string_view expression, const TExprResolver& resolve) {
  TParser parser(expression);
  TExprPtr tree = parser.ParseAll();
  TEvaluator evaluator(resolve);
  return evaluator.Eval(*tree);
}

// Milliseconds appear only when not zero: 0.75 gives "1899-12-30T18:00:00", and half a second more
// adds ".500". A day count outside the range of Decode raises its error.
std::string ExprDateTimeToIso(double days) {
  TParts p = Decode(days);
  std::string out = Pad(p.year, 4) + "-" + Pad(p.month, 2) + "-" + Pad(p.day, 2) + "T" + Pad(p.hour, 2) +
                    ":" + Pad(p.minute, 2) + ":" + Pad(p.second, 2);
  if (p.msec) out += "." + Pad(p.msec, 3);
  return out;
}

}  // namespace zarn
