/*
 * Turns a package entry into what its card shows and asks for. CardFlagsOf compares the installed
 * copy with the offered one, and CardButtonsOf reduces the resulting set to at most one visible
 * button. A click goes the other way: InstallClickAction works out the action from the entry
 * again, and PackageActionPath writes the request for an action. The remaining functions prepare
 * texts and icon choices. Nothing is kept between calls, so each result depends on the arguments
 * and, for dates, on the local time zone and default locale.
 */
#include "selfservice/card_rules.h"

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>

#include "core/jynstrings.h"
#include "core/names_dates.h"
#include "core/zarnutils.h"
#include "selfservice/package_list.h"

namespace zarn {

TCardFlags CardFlagsOf(const Json& entry, bool* replaced) {
  TCardFlags flags;
  if (replaced) *replaced = false;
  // Any status other than OK counts as not installed, so a failed install offers Install alone,
  // even when an installed version is recorded.
  if (EntryText(entry, "installed.install_status") != "OK") {
    flags.Add(caInstall);
    return flags;
  }
  const std::string installedVersion = EntryText(entry, "installed.version");
  const std::string version = EntryText(entry, "version");
  if (EntryText(entry, "installed.package_uuid") == EntryText(entry, "package_uuid")) {
    flags.Add(caRemove);
  } else if (CompareVersion(installedVersion, version, -1, true) == 0) {
    // The same version under another uuid is still removable. With another uuid and another
    // version neither branch applies: installed 1.0 against offered 2.0 gives Upgrade alone, and
    // CardButtonsOf adds Remove where allowed.
    flags.Add(caRemove);
    if (replaced) *replaced = true;
  }
  int c = CompareVersion(installedVersion, version, -1, true);
  if (c < 0) flags.Add(caUpgrade);
  if (c > 0) flags.Add(caDowngrade);
  return flags;
}

TCardButtons CardButtonsOf(TCardFlags flags, bool uninstallAllowed) {
  TCardButtons b;
  if (flags.Has(caInstall) || flags.Has(caUpgrade) || flags.Has(caDowngrade)) {
    if (flags.Has(caUpgrade) || flags.Has(caDowngrade)) {
      b.action = flags.Has(caUpgrade) ? TActionKind::Upgrade : TActionKind::Downgrade;
      // Enters the set but not the display: {Upgrade} with uninstalling allowed gives flags
      // {Upgrade, Remove}, actionVisible true and removeVisible false.
      if (uninstallAllowed) flags.Add(caRemove);
    } else {
      b.action = TActionKind::Install;
    }
    b.actionVisible = true;
  }
  // Remove never shows where uninstalling is not allowed, whatever the flags.
  b.removeVisible = flags.Has(caRemove) && uninstallAllowed && !b.actionVisible;
  b.flags = flags;
  return b;
}

int InstallClickAction(const Json& entry) {
  const std::string installedVersion = EntryText(entry, "installed.version");
  if (installedVersion.empty()) return caInstall;
  int c = CompareVersion(installedVersion, EntryText(entry, "version"), -1, true);
  return c < 0 ? caUpgrade : c > 0 ? caDowngrade : caInstall;
}

std::string PackageActionPath(int action, const Json& entry, bool force) {
  std::string verb;
  if (action == caInstall || action == caUpgrade || action == caDowngrade) verb = "install";
  else if (action == caRemove) verb = "remove";
  else return "";
  std::string argument = "{" + EntryText(entry, "package_uuid") + "}";
  // A replaced copy has a uuid of its own, so the entry's uuid would not name what is installed.
  // With installed uuid a, offered uuid b and equal versions, the removal asks for the package
  // name instead of "{b}".
  if (action == caRemove && EntryText(entry, "installed.install_status") == "OK" &&
      EntryText(entry, "installed.package_uuid") != EntryText(entry, "package_uuid") &&
      CompareVersion(EntryText(entry, "installed.version"), EntryText(entry, "version"), -1, true) == 0)
    argument = EntryText(entry, "package");
  return verb + ".json?package=" + PercentEncode(argument) + "&force=" + PercentEncode(force ? "1" : "0") +
         "&notify_server_on_finish=1";
}

std::string DisplayDateText(const std::string& text) {
  if (TrimControl(text).empty() || text.rfind("9999-12-31", 0) == 0 || text.rfind("31/12/9999", 0) == 0) return "";
  QDate date = QDate::fromString(QString::fromStdString(text.substr(0, 10)), "yyyy-MM-dd");
  if (!date.isValid()) return text;
  QTime time(0, 0, 0);
  // Index 10 is the separator, whatever character it is, and the time starts at 11. A text of 11
  // characters or fewer counts as midnight UTC.
  if (text.size() > 11) {
    time = QTime::fromString(QString::fromStdString(text.substr(11, 8)), "HH:mm:ss");
    // Accepts times without seconds: "2024-05-01T10:30" fails the first pattern and passes this
    // one.
    if (!time.isValid()) time = QTime::fromString(QString::fromStdString(text.substr(11, 5)), "HH:mm");
    if (!time.isValid()) return text;
  }
  QDateTime local = QDateTime(date, time, Qt::UTC).toLocalTime();
  QLocale locale;
  QString out = locale.toString(local.date(), QLocale::ShortFormat);
  // The test is on local time. 22:00 UTC in a zone two hours ahead is midnight of the next day and
  // shows as a date alone.
  if (local.time() != QTime(0, 0, 0)) {
    // Qt's long format ends in the zone's name: the others do not show it.
    QString format = locale.timeFormat(QLocale::LongFormat);
    format.remove('t');
    out += " " + locale.toString(local.time(), format.trimmed());
  }
  return out.toStdString();
}

std::string WrapText(const std::string& text) {
  if (text.find(' ') == std::string::npos) return text;
  std::string out, line;
  for (const std::string& word : StrSplit(text, " ")) {
    // Measured before the word is added, so a line takes one more word after passing 50
    // characters: at 50 it stays open, at 51 the next word closes it.
    bool close = Utf8Length(line) > 50;
    line = line.empty() ? word : line + " " + word;
    if (close) {
      out += out.empty() ? line : "\r\n" + line;
      line.clear();
    }
  }
  if (!line.empty()) out += out.empty() ? line : "\r\n" + line;
  return out;
}

std::string CardDescriptionText(const std::string& text) {
  if (Utf8Length(text) <= 180) return text;
  return Utf8LeadingChars(text, 180) + "...";
}

std::string CardVersionLabel(const Json& entry, const std::string& interfaceLanguage) {
  std::string label = EntryText(entry, "version");
  const std::string maturity = EntryText(entry, "maturity");
  // PROD and all add nothing. Version 1.2 with maturity BETA and locale fr, under an interface in
  // en, gives "1.2 (BETA) (fr)".
  if (!maturity.empty() && maturity != "PROD" && maturity != "all") label += " (" + maturity + ")";
  const std::string locale = EntryText(entry, "locale");
  if (!locale.empty() && locale != "all" && locale != interfaceLanguage) label += " (" + locale + ")";
  return label;
}

std::vector<std::string> ImpactedProcessesOf(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& item : StrSplit(text, ",", true))
    if (!item.empty()) out.push_back(item);
  return out;
}

int SectionIconIndex(const std::string& section) {
  struct Row {
    const char* section;
    int index;
  };
  static const Row rows[] = {{"base", 3},        {"group", 4}, {"unit", 4},   {"profile", 0},
                             {"selfservice", 5}, {"wsus", 7},  {"config", 6}, {"host", 1}};
  for (const Row& r : rows)
    if (section == r.section) return r.index;
  // An unlisted section gets the general icon; the comparison is case-sensitive, so "Base" ends
  // here too.
  return 2;
}

bool IsIconSum(const std::string& sum) {
  if (sum.empty()) return false;
  for (char c : sum)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace zarn
