// The user-visible texts of zarnself by identifier, their English forms, and
// their translation from "languages/zarnself.<code>.po" of the base directory.
#pragma once

#include <string>
#include <vector>

#include "cli/po_reader.h"

namespace zarn {

// Identifiers: resource strings as "uzarnselfres.<name>", captions and hints as
// "<form>.<control>.<property>" (the .po files' msgctxt).
namespace st {
inline constexpr const char* LoginFailed = "uzarnselfres.rszarnserviceloginfailed";
inline constexpr const char* ServiceNotRunning = "uzarnselfres.rsservicenotrunning";
inline constexpr const char* NoPackageFound = "uzarnselfres.rsnopackagefound";
inline constexpr const char* CurrentUser = "uzarnselfres.rscurrentuser";
inline constexpr const char* TaskBar = "uzarnselfres.rstaskbar";
inline constexpr const char* WrongPasswordUsername = "uzarnselfres.rswrong_password_username";
inline constexpr const char* NoRules = "uzarnselfres.rsno_rules";
inline constexpr const char* LastElapsed = "uzarnselfres.rslastelapsed";
inline constexpr const char* MainCaption = "tviszarnself.caption";
inline constexpr const char* Home = "tviszarnself.labelhome.caption";
inline constexpr const char* HomeHint = "tviszarnself.labelhome.hint";
inline constexpr const char* Upgradable = "tviszarnself.labelupgradable.caption";
inline constexpr const char* UpgradableHint = "tviszarnself.labelupgradable.hint";
inline constexpr const char* Installed = "tviszarnself.labelinstalled.caption";
inline constexpr const char* InstalledHint = "tviszarnself.labelinstalled.hint";
inline constexpr const char* UpdateCatalog = "tviszarnself.btnupdatecatalogue.caption";
inline constexpr const char* UpgradeAll = "tviszarnself.btnupgradeall.caption";
inline constexpr const char* ShowAllVariants = "tviszarnself.labelshowallvariants.caption";
inline constexpr const char* ShowAllVariantsHint = "tviszarnself.labelshowallvariants.hint";
inline constexpr const char* SortAz = "tviszarnself.labelfilteraz.caption";
inline constexpr const char* SortDate = "tviszarnself.labelfilterdate.caption";
inline constexpr const char* Settings = "tviszarnself.labelsettings.caption";
inline constexpr const char* CurrentUserLabel = "tviszarnself.labuser.caption";
inline constexpr const char* NoResultFound = "tviszarnself.labstatus.caption";
inline constexpr const char* SearchHint = "tviszarnself.edsearch.texthint";
inline constexpr const char* SignIn = "tvislogin.caption";
inline constexpr const char* LoginLabel = "tvislogin.labellogin.caption";
inline constexpr const char* PasswordLabel = "tvislogin.labelpassword.caption";
inline constexpr const char* WrongPasswordOrLogin = "tvislogin.warningtext.caption";
inline constexpr const char* Ok = "tvislogin.butok.caption";
inline constexpr const char* Cancel = "tvislogin.butcancel.caption";
inline constexpr const char* Close = "uzarnselfres.rsclose";
inline constexpr const char* ErrorCaption = "uzarnselfres.rserror";
inline constexpr const char* ActionInstall = "uzarnselfres.rsactioninstall";
inline constexpr const char* ActionUpgrade = "uzarnselfres.rsactionupgrade";
inline constexpr const char* ActionDowngrade = "uzarnselfres.rsactiondowngrade";
inline constexpr const char* StatusInstalled = "uzarnselfres.rsstatusinstalled";
inline constexpr const char* Action = "uzarnselfres.rsaction";
inline constexpr const char* WaitingRemove = "uzarnselfres.rswaitingremove";
inline constexpr const char* OperationFailed = "uzarnselfres.rsoperationfailed";
inline constexpr const char* SameVersionNotSameUuid = "uzarnselfres.rspackagesameversionbutnotsameuuid";
inline constexpr const char* ImpactedProcesses = "uzarnselfres.rsimpacted_processes";
inline constexpr const char* Search = "uzarnselfres.rssearch";
inline constexpr const char* CardRemove = "tfrmpackage.btnremove.caption";
inline constexpr const char* CardCancel = "tfrmpackage.btncancel.caption";
inline constexpr const char* WaitingInstall = "tfrmpackage.textwaitinstall.caption";
inline constexpr const char* TasksCaption = "tvistask.caption";
inline constexpr const char* LastTasks = "tvistask.label1.caption";
inline constexpr const char* CurrentEvents = "tvistask.label2.caption";
inline constexpr const char* CancelTasks = "tvistask.btncanceltasks.caption";
inline constexpr const char* SettingsCaption = "tvissettings.caption";
inline constexpr const char* SettingsUser = "tvissettings.labuser.caption";
inline constexpr const char* ChangeUser = "tvissettings.btnchangeuser.caption";
inline constexpr const char* LanguageLabel = "tvissettings.language.caption";
inline constexpr const char* CatAll = "tviszarnself.labelallcategories.caption";
inline constexpr const char* CatMore = "tviszarnself.labelcategories.caption";
}  // namespace st

// The current text of an identifier (the identifier itself when unknown).
const std::string& SelfText(const std::string& id);
// SelfText with its one "%s" replaced by the value.
std::string SelfTextF(const std::string& id, const std::string& value);

// An entry replaces the text whose identifier is its msgctxt or, without one,
// every text whose English form is its msgid.
void ApplySelfTranslations(const std::vector<TPoEntry>& entries);
void ResetSelfTranslations();

// The interface language: language, else the option value, else [global]
// language of iniFile, else the user's locale. Its "zarnself.<code>.po" in the
// languages folder of baseDir is applied over the English texts; a code that
// could name a file elsewhere loads nothing. Answers the code chosen.
std::string SetupSelfLanguage(const std::string& language, const std::string& optionValue,
                              const std::string& iniFile, const std::string& baseDir);

}  // namespace zarn
