/*
 * Holds the arguments in a function-local static, built on first use, so it is ready even for
 * static initialisers elsewhere.
 */
#include "platform/cmdline.h"

namespace zarn::platform {

namespace {
struct CmdLine {
  std::vector<std::string> args;
  std::string arg0;
};
CmdLine& State() {
  static CmdLine state;
  return state;
}
}  // namespace

void SetCommandLine(int argc, const char* const* argv) {
  CmdLine& s = State();
  // A second call replaces the earlier arguments instead of adding to them.
  s.args.clear();
  s.arg0 = argc > 0 && argv[0] ? argv[0] : "";
  for (int i = 1; i < argc; ++i) s.args.emplace_back(argv[i] ? argv[i] : "");
}

const std::vector<std::string>& CommandLineArgs() { return State().args; }

const std::string& ProgramArg0() { return State().arg0; }

}  // namespace zarn::platform
