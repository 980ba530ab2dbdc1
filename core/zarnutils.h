// Host helpers of the program: administrator and LocalSystem tests, services,
// special folders, names, file versions, zip extraction, language codes, and the
// rule-bearing routines used everywhere: JoinPath, CompareVersion and the
// command-line parameter readers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/format_str.h"
#include "core/jynstrings.h"
#include "core/zarn_errors.h"
#include "core/zarn_json.h"
#include "platform/path_table.h"

namespace zarn {

// ---- Paths -----------------------------------------------------------------

// Separator of real paths on this platform.
inline constexpr char kPathDelim = platform::kPathDelim;

// Parts joined with one separator between them: none is added where a part begins
// with it or the text so far ends with it; empty parts add nothing. With
// `trailing`, one trailing separator is ensured (nothing joined: the separator
// alone); without, one trailing separator is removed.
std::string JoinPath(std::initializer_list<std::string_view> parts, bool trailing = false,
                     char sep = kPathDelim);
std::string JoinPath(const std::vector<std::string>& parts, bool trailing = false, char sep = kPathDelim);
// JoinPath with "/".
std::string JoinUrl(std::initializer_list<std::string_view> parts, bool trailing = false);
std::string JoinUrl(const std::vector<std::string>& parts, bool trailing = false);

// ---- Versions --------------------------------------------------------------

// Compares the parts before the first "-" field by field at "." (int64 fields
// numerically, others byte-wise, so results beyond -1..1 occur; a missing field is
// "0" within maxParts, none when maxParts < 1). With compareRelease and equal main
// parts, the parts after "-" decide only when both are integers. Allocates nothing.
int CompareVersion(std::string_view v1, std::string_view v2, int maxParts = -1,
                   bool compareRelease = false);

// ---- Command line ----------------------------------------------------------

// The value of "/name=", "-name=" or "--name=" (case-sensitive, first match), with
// surrounding double quotes removed; else the default.
std::string GetCmdParam(std::string_view name, std::string_view def = "");
// Long form "/long=" or "--long=", short form "-x" / "/x" with the value attached
// or in the next argument; first matching argument wins. shortName '\0': none.
std::string GetCmdParamEx(std::string_view longName, char shortName, std::string_view def = "");
// The same over a given argument list (argv[1..]).
std::string GetCmdParamOf(const TStringArray& args, std::string_view name, std::string_view def = "");
std::string GetCmdParamExOf(const TStringArray& args, std::string_view longName, char shortName,
                            std::string_view def = "");

// ---- Identity --------------------------------------------------------------

bool IsAdmin();
bool IsMemberOfBuiltinGroup(uint32_t rid);
bool IsLocalSystem();
std::string GetCurrentUserSid();

// ---- Special folders and names ---------------------------------------------

// Folder with trailing separator, created when missing; "" on failure.
std::string GetSpecialFolderPath(int folderId);
std::string GetLocalAppDataDir();
// Roaming data folder + application name (default: this program's), no trailing separator.
std::string GetUserAppDataDir(const std::string& appName = "");
// PROGRAMFILES(X86), else PROGRAMFILES, else the platform's program folder.
std::string GetProgramFiles32Dir();

std::string GetComputerNameKind(int kind);
std::string GetComputerFQDN();
std::string GetLocalComputerName();
std::string GetLocalUserName();
std::string GetUserDomainName();
// USERNAME + "@" + lower-cased USERDNSDOMAIN; with a local logon server instead,
// USERNAME + "@."; else USERNAME.
std::string GetUserAtDomain();
// From the file-backed registry; "" when missing.
std::string GetWorkgroupName();
std::string GetServerComment();

// Two-letter language code ("fr") and full code ("fr_FR") of the user's locale,
// computed once; "en" / "en_US" for C, POSIX or no locale.
const std::string& UserLanguageCode();
const std::string& UserFullLanguageCode();
// The same rule for one locale text (LANG form, e.g. "pt_PT.UTF-8@euro").
void LanguageCodesOfLocale(std::string_view locale, std::string& lang, std::string& full);

// GetSmbiosUuid and GetSmbiosSerial live in core/smbios_info.h.

// ---- Services ---------------------------------------------------------------

inline constexpr int kServiceWaitMs = 5000;

// Current state (1 stopped, 4 running, ...); 0 when it cannot be queried.
int GetServiceStatus(const std::string& machine, const std::string& service);
// Start, then re-query on the platform clock (50 ms pauses) for up to 5 s; true when running.
bool StartServiceAndWait(const std::string& machine, const std::string& service);
// Stop control, then the same wait for stopped; false when the control is refused.
bool StopServiceAndWait(const std::string& machine, const std::string& service);
bool GetServiceStartType(const std::string& machine, const std::string& service, int& startType);
bool SetServiceStartType(const std::string& machine, const std::string& service, int startType);

// ---- Files -----------------------------------------------------------------

// "a.b.c.d" of a PE file's fixed version; the build version for "" or the running
// executable; "" for anything else without a version resource.
std::string GetFileVersion(const std::string& fileName = "");

ZARN_DECLARE_EXCEPTION(EZarnUnzipError, EZarnException);
// Extracts every entry into the folder. Raises "Error extracting file from zip
// <name>" at the first entry that fails, and before writing anything for an entry
// that would land outside the folder (absolute, drive or ":", "..", symlink).
void UnzipAll(const std::string& zipFile, const std::string& folder);

// Attribute bits of FindFiles.
enum : int {
  faReadOnly = 0x01,
  faHidden = 0x02,
  faSysFile = 0x04,
  faDirectory = 0x10,
  faArchive = 0x20,
  faAnyFile = 0xFF,
};
// Entries of folder matching the Windows wildcard mask (no case; "*.*" also
// matches names without a dot). Files always match; folders need faDirectory,
// names starting with "." need faHidden. With withFolder: folder/name (empty folder:
// the current one), else the bare name. Recursive: subfolders' results follow,
// symlinked folders are not entered.
TStringArray FindFiles(const std::string& folder, const std::string& mask, bool withFolder = true,
                       int attributes = faAnyFile, bool recursive = false);
// Windows wildcard match without case ("*" any run, "?" one character).
bool MatchesMask(std::string_view name, std::string_view mask);

}  // namespace zarn
