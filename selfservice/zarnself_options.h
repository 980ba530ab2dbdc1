// The start options of zarnself: "--name=value", "--name value" and "-s value"
// for values, "--name" for flags; names are case-sensitive and the last
// occurrence wins. Options read elsewhere (loglevel, config, zarnbasedir, lang)
// are skipped here with their values.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zarn {

struct TZarnSelfOptions {
  std::optional<std::string> zarngetini;
  bool listUpgrade = false;
  bool listInstall = false;
  bool listNonInstall = false;
  std::optional<std::string> search;
  bool nvda = false;
  bool nokerberos = false;
  std::optional<std::string> lang;
  bool help = false;
  // Arguments that are no option of this program, in order (a test harness
  // reads its own from them).
  std::vector<std::string> rest;

  // The first list mode: 0, then list-upgrade 2, list-install 3, list-non-install
  // 1, each present one replacing the one before.
  int FirstListMode() const;
};

// argv[1..].
TZarnSelfOptions ParseZarnSelfOptions(const std::vector<std::string>& args);

// Every option with its help text, one per line.
std::string ZarnSelfHelpText();

}  // namespace zarn
