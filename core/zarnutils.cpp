/*
 * Gathers host helpers: text rules for paths, versions and command-line options, and thin calls
 * into the platform layer for identity, folders, names, services and files. Helpers for identity,
 * special folders, registry values and services first run EnsurePlatformHooks, which registers the
 * base directory once for the process. The plain command-line readers pass the process arguments
 * to their "Of" twins. UnzipAll turns two extractor exceptions into one, and FindFiles calls
 * itself for subfolders.
 */
#include "core/zarnutils.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/safe_unzip.h"
#include "core/zarncommon.h"
#include "platform/clock.h"
#include "platform/cmdline.h"
#include "platform/file_system.h"
#include "platform/host_names.h"
#include "platform/identity.h"
#include "platform/machine_id.h"
#include "platform/pe_version.h"
#include "platform/process_info.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/special_folders.h"

namespace zarn {

namespace {
// The platform's file-backed facilities live under the base directory unless
// ZARN_PLATFORM_ROOT says otherwise.
void EnsurePlatformHooks() {
  // exchange returns the old value, so the first caller registers the provider and later calls
  // cost one atomic operation.
  static std::atomic<bool> done{false};
  if (!done.exchange(true)) platform::SetBaseDirProvider(&ZarnBaseDir);
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

std::string LowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

// With '/' the parts "a/", "b", "", "c/" grow as "a/", "a/b", "a/b", "a/b/c/"; without trailing
// the last separator goes, leaving "a/b/c".
template <typename Range>
std::string JoinParts(const Range& parts, bool trailing, char sep) {
  std::string result;
  bool first = true;
  for (const auto& item : parts) {
    std::string_view part(item);
    // A separator is added only when neither side of the seam has one. Nothing is stripped there,
    // so "a/" and "/b" give "a//b". The empty-result test keeps leading empty parts from turning a
    // relative path into a rooted one.
    if (!first && !part.empty() && part.front() != sep && !result.empty() && result.back() != sep)
      result += sep;
    result += part;
    first = false;
  }
  if (trailing) {
    if (result.empty() || result.back() != sep) result += sep;
  } else if (!result.empty() && result.back() == sep) {
    result.pop_back();
  }
  return result;
}

// The whole text must be one integer in int64 range. from_chars takes no leading plus sign, so it
// is skipped here. The value may be changed even on false: "12a" stores 12 and then fails the end
// test.
bool ReadInt64(std::string_view s, int64_t& value) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (*b == '+') ++b;
  if (b == e) return false;
  auto [ptr, ec] = std::from_chars(b, e, value);
  return ec == std::errc() && ptr == e;
}

// Both fields must be integers for the numeric order; otherwise bytes decide, so "10" is above "9"
// but below "9a" ('1' minus '9' is -8). When one field is a prefix of the other, the length
// difference decides.
int CompareField(std::string_view a, std::string_view b) {
  int64_t x = 0, y = 0;
  if (ReadInt64(a, x) && ReadInt64(b, y)) return x < y ? -1 : x > y ? 1 : 0;
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int d = static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
    if (d != 0) return d;
  }
  return static_cast<int>(a.size()) - static_cast<int>(b.size());
}

std::string Unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// True when arg is prefix + name + "=", leaving the value after the first "=".
bool MatchNamed(std::string_view arg, std::string_view prefix, std::string_view name, std::string_view& value) {
  if (name.empty() || !StartsWith(arg, prefix)) return false;
  arg.remove_prefix(prefix.size());
  // The "=" must follow the name directly, so "port" does not match "--portable=1". With the
  // prefix "-", "--port=1" leaves "-port=1", which fails here and is matched by the prefix "--"
  // instead.
  if (!StartsWith(arg, name) || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  value = arg.substr(name.size() + 1);
  return true;
}
}  // namespace

// ---- Paths -----------------------------------------------------------------

std::string JoinPath(std::initializer_list<std::string_view> parts, bool trailing, char sep) {
  return JoinParts(parts, trailing, sep);
}
std::string JoinPath(const std::vector<std::string>& parts, bool trailing, char sep) {
  return JoinParts(parts, trailing, sep);
}
std::string JoinUrl(std::initializer_list<std::string_view> parts, bool trailing) {
  return JoinParts(parts, trailing, '/');
}
std::string JoinUrl(const std::vector<std::string>& parts, bool trailing) { return JoinParts(parts, trailing, '/'); }

// ---- Versions --------------------------------------------------------------

namespace {
// A cursor over the main part of a version: fields end at "." and the main part
// at the first "-", so the text is walked once without copies.
struct FieldCursor {
  const char* p;
  const char* end;
  std::string_view release;
  bool done = false;
  explicit FieldCursor(std::string_view v) : p(v.data()), end(v.data() + v.size()) {}
  // For "1.2-7" the calls return "1", then "2" while storing "7" as release, then empty views. An
  // empty view also stands for an empty field, as between the dots of "1..2", so it does not by
  // itself prove the end.
  std::string_view Next() {
    if (done) return {};
    const char* b = p;
    while (p != end && *p != '.' && *p != '-') ++p;
    std::string_view field(b, static_cast<size_t>(p - b));
    if (p == end) {
      done = true;
    } else if (*p == '-') {
      release = std::string_view(p + 1, static_cast<size_t>(end - p - 1));
      done = true;
    } else {
      ++p;
    }
    return field;
  }
  // The release part, once the main part is consumed.
  std::string_view Release() {
    while (!done) Next();
    return release;
  }
};

// Plain digits up to 18 of them cannot overflow int64: compare them directly.
bool ShortDigits(std::string_view s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int CompareFieldFast(std::string_view a, std::string_view b) {
  if (ShortDigits(a) && ShortDigits(b)) {
    int64_t x = 0, y = 0;
    for (char c : a) x = x * 10 + (c - '0');
    for (char c : b) y = y * 10 + (c - '0');
    return x < y ? -1 : x > y ? 1 : 0;
  }
  return CompareField(a, b);
}
}  // namespace

// Walks both versions in step. "1.2" against "1.2.0" compares 1 with 1, 2 with 2 and a filled-in
// "0" with 0, then both cursors return empty and the result is 0. With maxParts 2, "1.2.3" and
// "1.2.9" are equal because the loop stops after the second field.
int CompareVersion(std::string_view v1, std::string_view v2, int maxParts, bool compareRelease) {
  FieldCursor c1(v1), c2(v2);
  int result = 0;
  for (int i = 1;; ++i) {
    std::string_view f1 = c1.Next(), f2 = c2.Next();
    if (f1.empty() && f2.empty()) break;
    if (maxParts < 1 || i <= maxParts) {
      if (f1.empty()) f1 = "0";
      if (f2.empty()) f2 = "0";
    }
    result = CompareFieldFast(f1, f2);
    if (result != 0 || f1.empty() || f2.empty() || (maxParts >= 1 && i >= maxParts)) break;
  }
  if (compareRelease && result == 0) {
    std::string_view rel1 = c1.Release(), rel2 = c2.Release();
    if (!rel1.empty() || !rel2.empty()) {
      int64_t r1 = 0, r2 = 0;
      // A missing release counts as 0, so "1.0" is below "1.0-5". If either one is not an integer,
      // as in "1.0-beta", the result stays 0.
      if (ReadInt64(rel1.empty() ? "0" : rel1, r1) && ReadInt64(rel2.empty() ? "0" : rel2, r2))
        result = r1 < r2 ? -1 : r1 > r2 ? 1 : 0;
    }
  }
  return result;
}

// ---- Command line ----------------------------------------------------------

std::string GetCmdParamOf(const TStringArray& args, std::string_view name, std::string_view def) {
  // The three prefixes are tried on one argument before the next, so the argument order decides,
  // not the prefix. "--name=" counts as found and returns an empty text, not the default.
  for (const auto& a : args) {
    std::string_view value;
    if (MatchNamed(a, "--", name, value) || MatchNamed(a, "-", name, value) || MatchNamed(a, "/", name, value))
      return Unquote(value);
  }
  return std::string(def);
}

std::string GetCmdParamExOf(const TStringArray& args, std::string_view longName, char shortName,
                            std::string_view def) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    std::string_view value;
    // The long form is tried before the short one, or "/port=80" would be read as the short option
    // 'p' with the value "ort=80". A single "-" is left to the short form.
    if (MatchNamed(a, "--", longName, value) || MatchNamed(a, "/", longName, value)) return Unquote(value);
    if (shortName != '\0' && a.size() >= 2 && (a[0] == '-' || a[0] == '/') && a[1] == shortName) {
      if (a.size() > 2) return Unquote(a.substr(2));
      if (i + 1 < args.size()) return Unquote(args[i + 1]);
      return std::string(def);
    }
  }
  return std::string(def);
}

std::string GetCmdParam(std::string_view name, std::string_view def) {
  return GetCmdParamOf(platform::CommandLineArgs(), name, def);
}

std::string GetCmdParamEx(std::string_view longName, char shortName, std::string_view def) {
  return GetCmdParamExOf(platform::CommandLineArgs(), longName, shortName, def);
}

// ---- Identity --------------------------------------------------------------

bool IsAdmin() {
  EnsurePlatformHooks();
  return platform::IsAdmin();
}
bool IsMemberOfBuiltinGroup(uint32_t rid) {
  EnsurePlatformHooks();
  return platform::IsMemberOfBuiltinGroup(rid);
}
bool IsLocalSystem() {
  EnsurePlatformHooks();
  return platform::IsLocalSystem();
}
std::string GetCurrentUserSid() {
  EnsurePlatformHooks();
  return platform::GetCurrentUserSid();
}

// ---- Special folders and names ---------------------------------------------

std::string GetSpecialFolderPath(int folderId) {
  EnsurePlatformHooks();
  return platform::GetSpecialFolderPath(folderId);
}

std::string GetLocalAppDataDir() { return zarn::GetSpecialFolderPath(platform::CSIDL_LOCAL_APPDATA); }

std::string GetUserAppDataDir(const std::string& appName) {
  std::string roaming = zarn::GetSpecialFolderPath(platform::CSIDL_APPDATA);
  return JoinPath({roaming, appName.empty() ? platform::ApplicationName() : appName});
}

std::string GetProgramFiles32Dir() {
  // The order matters on 64-bit Windows, where PROGRAMFILES names the 64-bit folder in a 64-bit
  // process; 32-bit Windows has no (X86) variable and falls to the second.
  for (const char* var : {"PROGRAMFILES(X86)", "PROGRAMFILES"})
    if (std::string v = platform::EnvValue(var); !v.empty()) return v;
  return std::string(platform::WindowsPathLiteral(platform::WinPath::ProgramFilesDir));
}

std::string GetComputerNameKind(int kind) { return platform::ComputerNameOfKind(kind); }
std::string GetComputerFQDN() { return platform::ComputerFQDN(); }
std::string GetLocalComputerName() { return platform::LocalComputerName(); }
std::string GetLocalUserName() { return platform::LocalUserName(); }
std::string GetUserDomainName() { return platform::UserDomainName(); }

std::string GetUserAtDomain() {
  std::string user = GetLocalUserName();
  std::string dnsDomain = platform::EnvValue("USERDNSDOMAIN");
  if (!dnsDomain.empty()) return user + "@" + LowerText(dnsDomain);
  std::string logon = platform::EnvValue("LOGONSERVER");
  // LOGONSERVER has the form \\NAME. When that name is this computer, the account is a local one,
  // which Windows writes with "." as the domain.
  if (!logon.empty() && EqualsNoCase(logon, "\\\\" + GetLocalComputerName())) return user + "@.";
  return user;
}

namespace {
constexpr const char* kLanmanServerKey = "System\\CurrentControlSet\\Services\\lanmanserver\\parameters";
constexpr const char* kLanmanWorkstationKey = "System\\CurrentControlSet\\Services\\lanmanworkstation\\parameters";
}  // namespace

std::string GetWorkgroupName() {
  EnsurePlatformHooks();
  return platform::RegReadString(platform::RegHive::LocalMachine, kLanmanWorkstationKey, "workgroup");
}

std::string GetServerComment() {
  EnsurePlatformHooks();
  return platform::RegReadString(platform::RegHive::LocalMachine, kLanmanServerKey, "srvcomment");
}

void LanguageCodesOfLocale(std::string_view locale, std::string& lang, std::string& full) {
  // Cuts the encoding and modifier: "pt_PT.UTF-8@euro" becomes "pt_PT", giving lang "pt" and full
  // "pt_PT".
  locale = locale.substr(0, locale.find_first_of(".@"));
  std::string_view language = locale.substr(0, locale.find('_'));
  // The casts matter, since isalpha on a negative char is undefined. An empty locale and "C" fail
  // the length test, while "POSIX" starts with two letters and needs the explicit comparison
  // below.
  bool letters = language.size() >= 2 && std::isalpha(static_cast<unsigned char>(language[0])) &&
                 std::isalpha(static_cast<unsigned char>(language[1]));
  if (!letters || locale == "C" || locale == "POSIX") {
    lang = "en";
    full = "en_US";
    return;
  }
  lang = LowerText(language.substr(0, 2));
  full = lang;
  auto us = locale.find('_');
  if (us != std::string_view::npos) {
    std::string_view country = locale.substr(us + 1, 2);
    if (!country.empty()) {
      full += '_';
      for (char c : country) full += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
}

namespace {
struct LangCodes {
  std::string lang, full;
  LangCodes() {
    std::string locale;
    // The order is that of POSIX: LC_ALL overrides LC_MESSAGES, which overrides LANG. An empty
    // variable counts as unset.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"})
      if (locale = platform::EnvValue(var); !locale.empty()) break;
    LanguageCodesOfLocale(locale, lang, full);
  }
};
const LangCodes& Codes() {
  // Built on first use, once even with several threads, so later changes to the environment have
  // no effect.
  static const LangCodes codes;
  return codes;
}
}  // namespace

const std::string& UserLanguageCode() { return Codes().lang; }
const std::string& UserFullLanguageCode() { return Codes().full; }

// ---- Services ---------------------------------------------------------------

namespace {
constexpr int64_t kServicePollMs = 50;

// Queries before it looks at the time, so the state is read at least once and once more after the
// last pause. The monotonic clock keeps a changed system time from stretching or cutting the wait.
bool WaitForState(const std::string& machine, const std::string& service, int wanted) {
  auto& clock = platform::CurrentClock();
  int64_t start = clock.MonotonicMs();
  for (;;) {
    if (platform::QueryServiceState(machine, service) == wanted) return true;
    if (clock.MonotonicMs() - start >= kServiceWaitMs) return false;
    clock.SleepMs(kServicePollMs);
  }
}
}  // namespace

int GetServiceStatus(const std::string& machine, const std::string& service) {
  EnsurePlatformHooks();
  return platform::QueryServiceState(machine, service);
}

bool StartServiceAndWait(const std::string& machine, const std::string& service) {
  EnsurePlatformHooks();
  if (platform::QueryServiceState(machine, service) == 0) return false;  // cannot be opened
  // A refused start (already running, say) still leads to the state check.
  platform::SendServiceStart(machine, service);
  return WaitForState(machine, service, platform::SERVICE_RUNNING);
}

bool StopServiceAndWait(const std::string& machine, const std::string& service) {
  EnsurePlatformHooks();
  if (!platform::SendServiceStop(machine, service)) return false;
  return WaitForState(machine, service, platform::SERVICE_STOPPED);
}

bool GetServiceStartType(const std::string& machine, const std::string& service, int& startType) {
  EnsurePlatformHooks();
  return platform::QueryServiceStartType(machine, service, startType);
}

bool SetServiceStartType(const std::string& machine, const std::string& service, int startType) {
  EnsurePlatformHooks();
  return platform::ChangeServiceStartType(machine, service, startType);
}

// ---- Files -----------------------------------------------------------------

std::string GetFileVersion(const std::string& fileName) {
  if (fileName.empty()) return platform::BuildVersion();
  // Resolving the path lets another spelling of the running executable's path match. When it
  // cannot be resolved, the file itself is read.
  std::string real = platform::RealPath(fileName);
  if (!real.empty() && real == platform::ExecutablePath()) return platform::BuildVersion();
  return platform::PEFileVersionText(fileName);
}

namespace {
// Gives both extractor exceptions the same type and text, so callers of UnzipAll handle one error
// for them. Other exceptions pass through unchanged.
[[noreturn]] void UnzipFailed(const std::string& entry) {
  throw EZarnUnzipError("Error extracting file from zip " + entry);
}

}  // namespace

void UnzipAll(const std::string& zipFile, const std::string& folder) {
  try {
    SafeUnzip(zipFile, folder);
  } catch (const EUnsafeZipMember& e) {
    UnzipFailed(e.Member());
  } catch (const EZipExtractError& e) {
    UnzipFailed(e.Member());
  }
}

bool MatchesMask(std::string_view name, std::string_view mask) {
  if (mask == "*" || mask == "*.*") return true;
  // Iterative wildcard match with one back-track point.
  auto glob = [](std::string_view s, std::string_view p) {
    // starP is the place of the latest "*" in the mask, starS the place in the name where its run
    // ends for now. Matching "aab" against "*ab", the star first takes nothing; "a" fits, the
    // second "a" fails against "b", the star grows by one character and "ab" fits.
    size_t si = 0, pi = 0, starP = std::string_view::npos, starS = 0;
    while (si < s.size()) {
      if (pi < p.size() && (p[pi] == '?' || LowerAscii(p[pi]) == LowerAscii(s[si]))) {
        ++si;
        ++pi;
      } else if (pi < p.size() && p[pi] == '*') {
        starP = pi++;
        starS = si;
      } else if (starP != std::string_view::npos) {
        // Just the latest star has to grow: what came before it already matched with the shortest
        // run, and a longer one there could not help.
        pi = starP + 1;
        si = ++starS;
      } else {
        return false;
      }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
  };
  // "read*.*" fails on "readme" here for want of a dot; the second try below drops the ".*" and
  // matches with "read*".
  if (glob(name, mask)) return true;
  // Windows lets "x.*" match a name "x" without any dot.
  if (mask.size() >= 2 && mask.substr(mask.size() - 2) == ".*" && name.find('.') == std::string_view::npos)
    return glob(name, mask.substr(0, mask.size() - 2));
  return false;
}

TStringArray FindFiles(const std::string& folder, const std::string& mask, bool withFolder, int attributes,
                       bool recursive) {
  TStringArray result;
  std::string dir = folder.empty() ? "." : folder;
  std::vector<platform::FolderEntry> entries;
  // A folder that cannot be listed gives an empty result, not an error.
  if (!platform::ListFolder(dir, entries)) return result;
  std::vector<std::string> names;
  for (auto& e : entries) names.push_back(std::move(e.name));
  std::sort(names.begin(), names.end());
  std::vector<std::string> subdirs;
  for (const auto& n : names) {
    std::string full = JoinPath({dir, n});
    platform::FileStatus st, lst;
    if (!platform::GetFileStatus(full, st)) continue;
    bool isDir = st.IsFolder();
    // Subfolders are collected before the filters, so a search for "*.txt" still enters a folder
    // named "sub", hidden ones included. Leaving out links keeps a link to a parent folder from
    // causing endless recursion.
    if (isDir && recursive && platform::GetLinkStatus(full, lst) && !lst.IsLink()) subdirs.push_back(n);
    if (isDir && !(attributes & faDirectory)) continue;
    if (n.front() == '.' && !(attributes & faHidden)) continue;
    if (!MatchesMask(n, mask)) continue;
    result.push_back(withFolder && !folder.empty() ? JoinPath({folder, n}) : n);
  }
  for (const auto& sub : subdirs) {
    std::string subFolder = folder.empty() ? sub : JoinPath({folder, sub});
    TStringArray inner = FindFiles(subFolder, mask, withFolder, attributes, recursive);
    result.insert(result.end(), inner.begin(), inner.end());
  }
  return result;
}

}  // namespace zarn
