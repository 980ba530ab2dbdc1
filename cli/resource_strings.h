// The translatable texts of zarn-get: identifier and English form. ResStr
// (cli/po_reader.h) answers the current, possibly translated, text.
#pragma once

#include <span>

namespace zarn {

// An aggregate of two pointers that owns nothing: copying a row copies addresses, and the texts
// must outlive it, as string literals do.
struct TResourceString {
  const char* Identifier;
  const char* English;
};

// Gives the built-in rows in English whatever the language in use; it has no index by identifier,
// so a caller has to scan it.
std::span<const TResourceString> ResourceStringTable();

// Identifiers used by the dispatcher.
namespace rs {
// These strings are lookup keys, all lowercase with the prefix "zarnget.", so changing one here
// separates it from any translation stored under the old key.
inline constexpr const char* ZarnGetHelp = "zarnget.rszarngethelp";
inline constexpr const char* UnknownAction = "zarnget.rsunknownaction";
inline constexpr const char* NotImplementedYet = "zarnget.rsnotimplementedyet";
inline constexpr const char* UnableToStartPeercache = "zarnget.rsunabletostartpeercache";
inline constexpr const char* MissingExeFilenames = "zarnget.rsmissingexefilenames";
inline constexpr const char* MissingJsonFilenames = "zarnget.rsmissingjsonfilenames";
inline constexpr const char* MissingPackageFilenames = "zarnget.rsmissingpackagefilenames";
inline constexpr const char* OnePackageFilenameRequired = "zarnget.rsonepackagefilenamerequired";
inline constexpr const char* UnableToReadKeyData = "zarnget.rsunabletoreadkeydata";
inline constexpr const char* UsageAddConfigFromUrl = "zarnget.rsusageaddconfigfromurl";
// The 1 and 2 of such pairs are the first and second line of one usage message, each with its own
// key.
inline constexpr const char* UsageConfigFromFile1 = "zarnget.rsusageconfigfromfile1";
inline constexpr const char* UsageConfigFromFile2 = "zarnget.rsusageconfigfromfile2";
inline constexpr const char* UsageConfigFromUrl1 = "zarnget.rsusageconfigfromurl1";
inline constexpr const char* UsageConfigFromUrl2 = "zarnget.rsusageconfigfromurl2";
inline constexpr const char* UsageConfigFromBase641 = "zarnget.rsusageconfigfrombase641";
inline constexpr const char* UsageConfigFromBase642 = "zarnget.rsusageconfigfrombase642";
inline constexpr const char* UsagePelxSendStatus = "zarnget.rsusagepelxsendstatus";
inline constexpr const char* ZarnBaseDirForced = "zarnget.rszarnbasedirforced";
}  // namespace rs

}  // namespace zarn
