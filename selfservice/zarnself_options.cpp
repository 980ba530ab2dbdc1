/*
 * Turns the argument list into a TZarnSelfOptions and builds the help text, both driven by the
 * kOptions table. The parser looks up each dashed word there, learns from the row whether a value
 * belongs to it, and passes the row's long name to Apply, which sets the field. A new option needs
 * a row and, if its value is wanted here, a branch in Apply.
 */
#include "selfservice/zarnself_options.h"

#include <string_view>

namespace zarn {

namespace {

enum class Kind { Value, Flag };

struct TOptionRow {
  const char* name;
  char shortName;
  Kind kind;
  const char* help;  // nullptr: read elsewhere, not listed
};

constexpr TOptionRow kOptions[] = {
    {"zarngetini", 0, Kind::Value, "Path to zarn-get.ini file"},
    {"list-upgrade", 0, Kind::Flag, "Start with upgradable packages list"},
    {"list-install", 0, Kind::Flag, "Start with installed packages list"},
    {"list-non-install", 0, Kind::Flag, "Start with non installed packages list"},
    {"search", 's', Kind::Value, "Initial search keywords"},
    {"nvda", 0, Kind::Flag, "Start with limited view"},
    {"nokerberos", 0, Kind::Flag, nullptr},
    {"lang", 0, Kind::Value, nullptr},
    {"loglevel", 'l', Kind::Value, nullptr},
    {"config", 0, Kind::Value, nullptr},
    {"ConfigFilename", 'c', Kind::Value, nullptr},
    {"zarnbasedir", 0, Kind::Value, nullptr},
    {"help", 'h', Kind::Flag, "Show this help"},
};

const TOptionRow* Find(std::string_view name, bool isShort) {
  for (const auto& row : kOptions)
    if (isShort ? (name.size() == 1 && row.shortName == name[0]) : name == row.name) return &row;
  return nullptr;
}

void Apply(TZarnSelfOptions& o, std::string_view name, const std::string& value) {
  if (name == "zarngetini") o.zarngetini = value;
  else if (name == "list-upgrade") o.listUpgrade = true;
  else if (name == "list-install") o.listInstall = true;
  else if (name == "list-non-install") o.listNonInstall = true;
  else if (name == "search") o.search = value;
  else if (name == "nvda") o.nvda = true;
  else if (name == "nokerberos") o.nokerberos = true;
  else if (name == "lang") o.lang = value;
  else if (name == "help") o.help = true;
}

}  // namespace

int TZarnSelfOptions::FirstListMode() const {
  // Command-line order plays no part: with all three flags set the result is 1.
  int mode = 0;
  if (listUpgrade) mode = 2;
  if (listInstall) mode = 3;
  if (listNonInstall) mode = 1;
  return mode;
}

TZarnSelfOptions ParseZarnSelfOptions(const std::vector<std::string>& args) {
  TZarnSelfOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool isLong = a.rfind("--", 0) == 0 && a.size() > 2;
    // A lone "-" or "--" is neither long nor short and ends up in rest.
    bool isShort = !isLong && a.size() >= 2 && a[0] == '-' && a[1] != '-';
    if (!isLong && !isShort) {
      o.rest.push_back(a);
      continue;
    }
    std::string body = a.substr(isLong ? 2 : 1);
    // Only long names are split at '='; "-sa=b" keeps "a=b" as its value. With npos the whole body
    // becomes the name.
    size_t eq = isLong ? body.find('=') : std::string::npos;
    std::string name = body.substr(0, eq);
    const TOptionRow* row = Find(isShort ? std::string_view(name).substr(0, 1) : std::string_view(name), isShort);
    if (!row) {
      o.rest.push_back(a);
      continue;
    }
    std::string value;
    if (row->kind == Kind::Value) {
      // The value comes from after '=', from the rest of the short word, or from the next
      // argument, which is then consumed. At the end of the list it stays empty.
      if (eq != std::string::npos) value = body.substr(eq + 1);
      else if (isShort && name.size() > 1) value = name.substr(1);  // "-sword"
      else if (i + 1 < args.size()) value = args[++i];
    }
    // The row's name makes "-s" arrive as "search". Rows without a branch, such as loglevel, are
    // dropped here with their value.
    Apply(o, row->name, value);
  }
  return o;
}

std::string ZarnSelfHelpText() {
  std::string out = "zarnself [options]\n";
  for (const auto& row : kOptions) {
    if (!row.help) continue;
    std::string names = std::string("--") + row.name;
    if (row.shortName) names = std::string("-") + row.shortName + ", " + names;
    if (row.kind == Kind::Value) names += " <value>";
    // Help texts start in one column: "-s, --search <value>" has 20 characters and gets 8 spaces.
    // Names of 28 or more get one.
    out += "  " + names + std::string(names.size() < 28 ? 28 - names.size() : 1, ' ') + row.help + "\n";
  }
  return out;
}

}  // namespace zarn
