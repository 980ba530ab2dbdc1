/*
 * Keeps one process-wide table of interface texts, filled with the English rows of kTexts and
 * overwritten by translations. SetupSelfLanguage chooses a language code, puts the table back to
 * English and applies the matching .po file if there is one; SelfText and SelfTextF then look
 * texts up by identifier. The table's lock is taken by each function that reads or changes it.
 */
#include "selfservice/self_texts.h"

#include <filesystem>
#include <map>
#include <mutex>

#include "core/jyninifiles.h"
#include "core/zarnutils.h"

namespace zarn {

namespace {

struct TSelfTextRow {
  const char* id;
  // Serves both as the default text and as the msgid by which an entry without context is matched,
  // so rewording it here loses such translations until the .po files follow.
  const char* english;
};

// Identifiers must be lower case, because ApplySelfTranslations lower-cases an entry's context
// before comparing. English forms may repeat: "Installed" stands for both a list label and a
// status.
constexpr TSelfTextRow kTexts[] = {
    {st::LoginFailed, "Unable to login on local zarn service."},
    {st::ServiceNotRunning,
     "The local Zarn service is not answering to our requests. It is problably not started. Aborting."},
    {st::NoPackageFound, "There is no result"},
    {st::CurrentUser, "Current User : %s"},
    {st::TaskBar, "Task bar"},
    {st::WrongPasswordUsername, "Wrong username or password"},
    {st::NoRules, "There is no rules for self-service"},
    {st::LastElapsed, "Last elapsed time (ms) : "},
    {st::MainCaption, "Zarn Self-service"},
    {st::Home, "Home"},
    {st::HomeHint, "Show all packages"},
    {st::Upgradable, "Upgradable"},
    {st::UpgradableHint, "Show upgradable packages"},
    {st::Installed, "Installed"},
    {st::InstalledHint, "Show installed packages"},
    {st::UpdateCatalog, "Update catalog"},
    {st::UpgradeAll, "Upgrade all"},
    {st::ShowAllVariants, "Show all variants"},
    {st::ShowAllVariantsHint, "Show all available maturities and locales variants of the package"},
    {st::SortAz, "A-Z"},
    {st::SortDate, "Date"},
    {st::Settings, "Settings"},
    {st::CurrentUserLabel, "Current User:"},
    {st::NoResultFound, "Sorry there is no result found."},
    {st::SearchHint, "Search"},
    {st::SignIn, "Sign in"},
    {st::LoginLabel, "Login : "},
    {st::PasswordLabel, "Password :"},
    {st::WrongPasswordOrLogin, "Wrong password or login !"},
    {st::Ok, "OK"},
    {st::Cancel, "Cancel"},
    {st::Close, "Close"},
    {st::ErrorCaption, "Error"},
    {st::ActionInstall, "Install"},
    {st::ActionUpgrade, "Upgrade"},
    {st::ActionDowngrade, "Downgrade"},
    {st::StatusInstalled, "Installed"},
    {st::Action, "Action"},
    {st::WaitingRemove, "Waiting for uninstall..."},
    {st::OperationFailed, "The operation %s has failed."},
    {st::SameVersionNotSameUuid,
     "The package is the same version as the one in the repository,\r\n but has been replaced by another package"},
    {st::ImpactedProcesses,
     "Some processes (see list below) may be closed during installation/removal.\rDo you want to continue ?\r"
     "Impacted processes : %s"},
    {st::Search, "Search"},
    {st::CardRemove, "Remove"},
    {st::CardCancel, "Cancel"},
    {st::WaitingInstall, "Waiting for install..."},
    {st::TasksCaption, "Tasks and events"},
    {st::LastTasks, "Last tasks"},
    {st::CurrentEvents, "Current events"},
    {st::CancelTasks, "Cancel tasks"},
    {st::SettingsCaption, "Settings"},
    {st::SettingsUser, "Current User:"},
    {st::ChangeUser, "Change User"},
    {st::LanguageLabel, "Language : "},
    {st::CatAll, "All categories"},
    {st::CatMore, "More categories"},
    {"uzarnselfres.rscatoffice", "Office"},
    {"uzarnselfres.rscatdependency", "Dependency"},
    {"uzarnselfres.rscatdevelopment", "Development"},
    {"uzarnselfres.rscatdev", "Dev"},
    {"uzarnselfres.rscateducation", "Education"},
    {"uzarnselfres.rscatextension", "Extension"},
    {"uzarnselfres.rscatinternet", "Internet"},
    {"uzarnselfres.rscatmedia", "Media"},
    {"uzarnselfres.rscatmessaging", "Messaging"},
    {"uzarnselfres.rscatnetwork", "Network"},
    {"uzarnselfres.rscatdrivers", "Drivers"},
    {"uzarnselfres.rscatfont", "Font"},
    {"uzarnselfres.rscatsecurity", "Security"},
    {"uzarnselfres.rscatstorage", "Storage"},
    {"uzarnselfres.rscatsystem", "System"},
    {"uzarnselfres.rscatsystemandnetwork", "System and network"},
    {"uzarnselfres.rscattemplate", "Template"},
    {"uzarnselfres.rscatutilities", "Utilities"},
};

struct TTextState {
  std::mutex lock;
  std::map<std::string, std::string> byId;
  TTextState() { Reset(); }
  // Takes no lock itself: the constructor runs before the state is shared, and
  // ResetSelfTranslations already holds the lock.
  void Reset() {
    byId.clear();
    for (const auto& r : kTexts) byId[r.id] = r.english;
  }
};

TTextState& State() {
  // Built at the first call, once even if threads race for it, so the English texts are there
  // before any language is set up.
  static TTextState s;
  return s;
}

}  // namespace

const std::string& SelfText(const std::string& id) {
  TTextState& s = State();
  std::lock_guard g(s.lock);
  // An unknown identifier is stored as its own text, because the returned reference needs a string
  // that outlives the call.
  auto it = s.byId.find(id);
  // Entries are never erased, so the reference stays valid.
  if (it == s.byId.end()) it = s.byId.emplace(id, id).first;
  return it->second;
}

std::string SelfTextF(const std::string& id, const std::string& value) {
  // Works on a copy, so the table keeps its placeholder for the next call. Only the first "%s" is
  // replaced and the value is not searched: "Current User : %s" with "a%s" gives "Current User :
  // a%s". A translation without the placeholder comes back unchanged, without the value.
  std::string text = SelfText(id);
  size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, value);
  return text;
}

void ApplySelfTranslations(const std::vector<TPoEntry>& entries) {
  TTextState& s = State();
  std::lock_guard g(s.lock);
  // Entries apply in file order, so a later one for the same text wins.
  for (const TPoEntry& e : entries) {
    // A context names one text exactly, and an unknown one is skipped without falling back to the
    // msgid. "TVisZarnSelf.LabelHome.Caption" therefore changes st::Home alone.
    if (!e.Context.empty()) {
      std::string ctx = LowerCase(e.Context);
      for (const auto& r : kTexts)
        if (ctx == r.id) s.byId[r.id] = e.Str;
      continue;
    }
    // Without a context the whole table is scanned: msgid "Cancel" changes both the login button
    // and the card button. The empty msgid of a .po header matches no row.
    for (const auto& r : kTexts)
      if (e.Id == r.english) s.byId[r.id] = e.Str;
  }
}

void ResetSelfTranslations() {
  TTextState& s = State();
  std::lock_guard g(s.lock);
  s.Reset();
}

std::string SetupSelfLanguage(const std::string& language, const std::string& optionValue,
                              const std::string& iniFile, const std::string& baseDir) {
  std::string code = language;
  if (code.empty()) code = optionValue;
  if (code.empty() && !iniFile.empty()) {
    // An ini file that cannot be read must not stop the start of the interface; the code stays
    // empty and the user's locale decides.
    try {
      code = IniReadString(iniFile, "global", "language", "");
    } catch (const std::exception&) {
      code.clear();
    }
  }
  if (code.empty()) code = UserLanguageCode();
  // Comes before loading, so texts missing from the new file show in English instead of keeping
  // the previous language.
  ResetSelfTranslations();
  std::string file = TranslationFilePath(baseDir, "zarnself.%s.po", code);
  std::error_code ec;
  // The error_code overload reports a failed file check as false instead of throwing. With no
  // usable file the texts stay English, yet the chosen code is still returned.
  if (!file.empty() && std::filesystem::is_regular_file(file, ec)) ApplySelfTranslations(ReadPoFile(file));
  return code;
}

}  // namespace zarn
