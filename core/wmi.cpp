/*
 * Answers WMI queries in memory: the platform layer supplies the instances of a class as JSON, and
 * the filtering and projection happen here. A condition is split into tokens, parsed by recursive
 * descent into a tree and evaluated against each instance, with comparison rules that treat
 * numbers and numeric texts alike. The query checks names and condition before it fetches
 * anything, so a malformed query is reported ahead of an unknown class. The object getter bypasses
 * the parser and compares filter values directly, with case counting in texts.
 */
#include "core/wmi.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <memory>

#include "core/json_utils.h"
#include "platform/services.h"
#include "platform/wmi.h"

namespace zarn {

EOleSysError::EOleSysError(uint32_t hresult)
    : EZarnException([hresult] {
        char buf[32];
        std::snprintf(buf, sizeof buf, "OLE error %08X", hresult);
        return std::string(buf);
      }()),
      code_(hresult) {}

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Property lookup without case, as WMI names are.
const Json* Property(const Json& inst, const std::string& name) {
  // An exact spelling wins; otherwise the first key equal without case is taken by a linear scan.
  // The pointer leads into inst and lasts only as long as inst stays unchanged.
  if (auto it = inst.find(name); it != inst.end()) return &*it;
  std::string want = Lower(name);
  for (auto it = inst.begin(); it != inst.end(); ++it)
    if (Lower(it.key()) == want) return &it.value();
  return nullptr;
}

bool AsNumber(const Json& v, long double& out) {
  if (v.is_number()) {
    // Unsigned is tested before signed because a value above INT64_MAX would turn negative when
    // read as int64.
    out = v.is_number_float() ? v.get<double>()
          : v.is_number_unsigned() ? static_cast<long double>(v.get<uint64_t>())
                                   : static_cast<long double>(v.get<int64_t>());
    return true;
  }
  if (v.is_boolean()) {
    out = v.get<bool>() ? 1 : 0;
    return true;
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty()) return false;
    double d;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    // The whole text must be a number: 42 passes, while 42 KB stops at the space and is refused.
    if (ec != std::errc() || end != s.data() + s.size()) return false;
    out = d;
    return true;
  }
  return false;
}

// -1, 0, 1, or 2 when the pair does not compare. Numbers (and numeric texts, as
// WMI gives uint64 as text) by value; texts without case, or exactly with `exact`.
int CompareLoose(const Json& a, const Json& b, bool exact) {
  // Null equals only null; against any other value the pair is incomparable, not smaller.
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null() ? 0 : 2;
  long double x, y;
  bool textPair = a.is_string() && b.is_string();
  // Two texts skip this branch and compare as text, so "10" sorts before "9", while the number 10
  // against the text "9" compares by value and is greater.
  if (!textPair && AsNumber(a, x) && AsNumber(b, y)) return x < y ? -1 : (y < x ? 1 : 0);
  if (textPair) {
    std::string s = a.get<std::string>(), t = b.get<std::string>();
    if (!exact) {
      s = Lower(s);
      t = Lower(t);
    }
    int c = s.compare(t);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // Arrays, objects and mixed pairs that are not both numeric get only equal or incomparable,
  // never an order.
  return SOEquals(a, b) ? 0 : 2;
}

// Only the latest % is remembered, in star, with mark as the text position where its run ends. On
// a mismatch that run grows by one character and matching resumes after the %. With text svchost
// and pattern %st, the first s matches but v fails against t, so mark steps from 0 up to 5, where
// st matches to the end.
bool Like(std::string_view text, std::string_view pat) {
  // Iterative wildcard match: % any run, _ one character; no case.
  size_t t = 0, p = 0, star = std::string_view::npos, mark = 0;
  auto eq = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  while (t < text.size()) {
    if (p < pat.size() && (pat[p] == '_' || (pat[p] != '%' && eq(pat[p], text[t])))) {
      ++t;
      ++p;
    } else if (p < pat.size() && pat[p] == '%') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '%') ++p;
  return p == pat.size();
}

// WHERE clause parsed into a tree, evaluated per instance.
struct Tok {
  enum Kind { Ident, Str, Num, Op, LParen, RParen, End } kind;
  std::string text;
};

// The list ends with an End token, which lets the parser read the current token without a bounds
// check.
std::vector<Tok> Lex(const std::string& s) {
  std::vector<Tok> out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t j = i;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      out.push_back({Tok::Ident, s.substr(i, j - i)});
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               (c == '-' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      // Digits and dots are gathered loosely; 1.2.3 becomes one token, which the parser later
      // refuses when the conversion stops short.
      size_t j = i + 1;
      while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
      out.push_back({Tok::Num, s.substr(i, j - i)});
      i = j;
    } else if (c == '\'' || c == '"') {
      std::string text;
      size_t j = i + 1;
      bool closed = false;
      while (j < s.size()) {
        // A backslash is dropped and the next character kept as is, so a doubled backslash yields
        // one and an escaped quote does not close the text.
        if (s[j] == '\\' && j + 1 < s.size()) {
          text.push_back(s[j + 1]);
          j += 2;
        } else if (s[j] == c) {
          closed = true;
          ++j;
          break;
        } else {
          text.push_back(s[j++]);
        }
      }
      if (!closed) throw EOleSysError(WBEM_E_INVALID_QUERY);
      out.push_back({Tok::Str, text});
      i = j;
    } else if (c == '(' || c == ')') {
      out.push_back({c == '(' ? Tok::LParen : Tok::RParen, std::string(1, c)});
      ++i;
    } else if (c == '=' || c == '<' || c == '>' || c == '!') {
      std::string op(1, c);
      if (i + 1 < s.size() && (s[i + 1] == '=' || (c == '<' && s[i + 1] == '>'))) op.push_back(s[i + 1]);
      if (op == "!") throw EOleSysError(WBEM_E_INVALID_QUERY);
      out.push_back({Tok::Op, op});
      i += op.size();
    } else {
      throw EOleSysError(WBEM_E_INVALID_QUERY);
    }
  }
  out.push_back({Tok::End, ""});
  return out;
}

// Cmp uses property, op and literal; Not uses left alone; And and Or use both children.
struct Node {
  enum Kind { And, Or, Not, Cmp } kind;
  std::unique_ptr<Node> left, right;
  std::string property, op;
  Json literal;
};

// Each precedence level is one method: Or calls And, And calls Unary, so a=1 or b=2 and c=3 groups
// as a=1 or (b=2 and c=3).
class WhereParser {
 public:
  explicit WhereParser(std::vector<Tok> toks) : t_(std::move(toks)) {}

  std::unique_ptr<Node> Parse() {
    auto n = Or();
    // Leftover tokens, such as a second comparison with no "and" between, invalidate the query.
    if (t_[i_].kind != Tok::End) Fail();
    return n;
  }

 private:
  [[noreturn]] static void Fail() { throw EOleSysError(WBEM_E_INVALID_QUERY); }
  bool Keyword(const char* kw) {
    if (t_[i_].kind == Tok::Ident && Lower(t_[i_].text) == kw) {
      ++i_;
      return true;
    }
    return false;
  }
  std::unique_ptr<Node> Or() {
    auto n = And();
    while (Keyword("or")) n = Join(Node::Or, std::move(n), And());
    return n;
  }
  std::unique_ptr<Node> And() {
    auto n = Unary();
    while (Keyword("and")) n = Join(Node::And, std::move(n), Unary());
    return n;
  }
  std::unique_ptr<Node> Unary() {
    // Counts nesting of parentheses and "not", bounding the recursion; the decrement on the way
    // out keeps sibling conditions from adding up.
    if (++depth_ > 64) Fail();
    std::unique_ptr<Node> n;
    if (Keyword("not")) {
      n = std::make_unique<Node>();
      n->kind = Node::Not;
      n->left = Unary();
    } else if (t_[i_].kind == Tok::LParen) {
      ++i_;
      n = Or();
      if (t_[i_].kind != Tok::RParen) Fail();
      ++i_;
    } else {
      n = Comparison();
    }
    --depth_;
    return n;
  }
  std::unique_ptr<Node> Comparison() {
    if (t_[i_].kind != Tok::Ident || IsReserved(t_[i_].text)) Fail();
    auto n = std::make_unique<Node>();
    n->kind = Node::Cmp;
    n->property = t_[i_++].text;
    if (t_[i_].kind == Tok::Op) {
      n->op = t_[i_++].text;
      if (n->op == "!=") n->op = "<>";
    } else if (Keyword("like")) {
      n->op = "like";
    } else {
      Fail();
    }
    const Tok& v = t_[i_];
    if (v.kind == Tok::Str) {
      n->literal = v.text;
    } else if (v.kind == Tok::Num) {
      double d;
      auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
      if (ec != std::errc() || end != v.text.data() + v.text.size()) Fail();
      // Without a dot the literal is an integer, so 5 is stored as int64 and 5.0 as a double.
      n->literal = v.text.find('.') == std::string::npos ? Json(static_cast<int64_t>(d)) : Json(d);
    } else if (v.kind == Tok::Ident && (Lower(v.text) == "true" || Lower(v.text) == "false")) {
      n->literal = Lower(v.text) == "true";
    } else if (v.kind == Tok::Ident && Lower(v.text) == "null") {
      n->literal = nullptr;
    } else {
      Fail();
    }
    // Eval takes the pattern by string reference without checking, and relies on this test.
    if (n->op == "like" && !n->literal.is_string()) Fail();
    ++i_;
    return n;
  }
  static bool IsReserved(const std::string& w) {
    std::string l = Lower(w);
    return l == "and" || l == "or" || l == "not" || l == "like" || l == "null" || l == "true" ||
           l == "false";
  }
  static std::unique_ptr<Node> Join(Node::Kind k, std::unique_ptr<Node> a, std::unique_ptr<Node> b) {
    auto n = std::make_unique<Node>();
    n->kind = k;
    n->left = std::move(a);
    n->right = std::move(b);
    return n;
  }
  std::vector<Tok> t_;
  size_t i_ = 0;
  int depth_ = 0;
};

bool Eval(const Node& n, const Json& inst) {
  switch (n.kind) {
    case Node::And: return Eval(*n.left, inst) && Eval(*n.right, inst);
    case Node::Or: return Eval(*n.left, inst) || Eval(*n.right, inst);
    case Node::Not: return !Eval(*n.left, inst);
    case Node::Cmp: break;
  }
  static const Json kNull = nullptr;
  const Json* p = Property(inst, n.property);
  // A missing property is treated as null: x = null matches it, x <> 5 holds, and x < 5 is false.
  const Json& v = p ? *p : kNull;
  if (n.op == "like") return v.is_string() && Like(v.get_ref<const std::string&>(), n.literal.get_ref<const std::string&>());
  int c = CompareLoose(v, n.literal, false);
  if (n.op == "=") return c == 0;
  if (n.op == "<>") return c != 0;
  if (c == 2) return false;
  if (n.op == "<") return c < 0;
  if (n.op == ">") return c > 0;
  if (n.op == "<=") return c <= 0;
  if (n.op == ">=") return c >= 0;
  return false;
}

Json Instances(const std::string& nameSpace, const std::string& className) {
  Json instances;
  if (!platform::WmiClassInstances(nameSpace, className, instances))
    throw EOleSysError(WBEM_E_INVALID_CLASS);
  return instances;
}

std::unique_ptr<Node> ParseCondition(const std::string& condition) {
  std::vector<Tok> toks = Lex(condition);
  if (toks.size() == 1) return nullptr;  // blank condition
  if (toks[0].kind != Tok::Ident || Lower(toks[0].text) != "where")
    throw EOleSysError(WBEM_E_INVALID_QUERY);
  toks.erase(toks.begin());
  return WhereParser(std::move(toks)).Parse();
}

}  // namespace

void WmiQuery(const std::string& className, const std::vector<std::string>& propertyNames,
              const std::string& condition, Json& result, const std::string& nameSpace) {
  // The class name becomes part of the query text, so it must be a name.
  if (className.empty()) throw EOleSysError(WBEM_E_INVALID_QUERY);
  for (char c : className)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') throw EOleSysError(WBEM_E_INVALID_QUERY);
  for (const auto& p : propertyNames)
    for (char c : p)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') throw EOleSysError(WBEM_E_INVALID_QUERY);
  // Parsed before the fetch, so a bad condition raises even for a class without instances, and
  // result is still untouched.
  std::unique_ptr<Node> where = ParseCondition(condition);
  Json instances = Instances(nameSpace, className);
  result = Json::array();
  for (const auto& inst : instances) {
    if (!inst.is_object() || (where && !Eval(*where, inst))) continue;
    if (propertyNames.empty()) {
      result.push_back(inst);
      continue;
    }
    Json obj = Json::object();
    for (const auto& name : propertyNames) {
      const Json* v = Property(inst, name);
      // Keys take the spelling the caller asked for, not the stored one; a name given twice yields
      // one key.
      obj[name] = v ? *v : Json(nullptr);
    }
    result.push_back(std::move(obj));
  }
}

void WmiGetObject(const std::string& className, const std::vector<std::string>& filterNames,
                  const std::vector<Json>& filterValues, Json& result, const std::string& nameSpace) {
  Json instances = Instances(nameSpace, className);
  result = Json::array();
  for (const auto& inst : instances) {
    if (!inst.is_object()) continue;
    bool all = true;
    for (size_t i = 0; i < filterNames.size() && all; ++i) {
      const Json* v = Property(inst, filterNames[i]);
      // Unlike in a WHERE clause, a missing property never matches, even a null filter, and a name
      // without a value matches nothing.
      all = v && i < filterValues.size() && CompareLoose(*v, filterValues[i], true) == 0;
    }
    if (all) result.push_back(inst);
  }
}

bool IsServiceRunning(const std::string& serviceName) {
  return platform::QueryServiceState("", serviceName) == platform::SERVICE_RUNNING;
}

}  // namespace zarn
