// The parts of the process facility that need no system call: both systems share them.
#include "platform/process.h"

namespace zarn::platform {

std::vector<std::string> SplitCommandLine(std::string_view s) {
  std::vector<std::string> args;
  size_t i = 0, n = s.size();
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (i < n && blank(s[i])) ++i;
  if (i >= n) return args;
  // The program name: quoted up to the next quote, else up to a blank.
  std::string prog;
  if (s[i] == '"') {
    ++i;
    while (i < n && s[i] != '"') prog.push_back(s[i++]);
    if (i < n) ++i;
  } else {
    while (i < n && !blank(s[i])) prog.push_back(s[i++]);
  }
  args.push_back(prog);
  for (;;) {
    while (i < n && blank(s[i])) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !blank(s[i]))) {
      if (s[i] == '\\') {
        size_t slashes = 0;
        while (i < n && s[i] == '\\') {
          ++slashes;
          ++i;
        }
        if (i < n && s[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
      } else if (s[i] == '"') {
        if (quoted && i + 1 < n && s[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.push_back(s[i++]);
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

namespace {
// An argument by the rules of SplitCommandLine: quotes when it is empty or holds
// a blank or a quote; 2n+1 backslashes before a literal quote, 2n before the closing one.
std::string QuoteArgument(const std::string& a) {
  if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) return a;
  std::string out = "\"";
  for (size_t i = 0;; ++i) {
    size_t slashes = 0;
    while (i < a.size() && a[i] == '\\') ++i, ++slashes;
    if (i == a.size()) {
      out.append(slashes * 2, '\\');
      break;
    }
    if (a[i] == '"') out.append(slashes * 2 + 1, '\\');
    else out.append(slashes, '\\');
    out += a[i];
  }
  return out + "\"";
}
}  // namespace

std::string JoinCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += ' ';
    // The program name takes no escapes: only quotes around a name with blanks.
    if (i == 0) line += argv[0].find_first_of(" \t") == std::string::npos && !argv[0].empty()
                            ? argv[0] : "\"" + argv[0] + "\"";
    else line += QuoteArgument(argv[i]);
  }
  return line;
}

}  // namespace zarn::platform
