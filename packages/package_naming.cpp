/*
 * Derives file and directory names from a package's attributes, edits its version, name prefix and
 * dependency lists, and parses and normalizes its target systems. The state lives in the
 * attributes, so a step that sets one changes what the following steps read. The two name builders
 * gather their parts in a fixed order and leave filtering and joining to JoinParts. The prefix and
 * list methods write their results back into the attributes, and NormalizeOsConditions stores the
 * target before it has OsConditions check it.
 */
#include "packages/uzarnpackage.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <filesystem>

#include "core/jynstrings.h"
#include "core/names_dates.h"
#include "core/unicode_classes.h"
#include "core/zarnutils.h"
#include "packages/package_internal.h"

namespace zarn {

namespace fs = std::filesystem;
using pkgint::SFmt;

namespace {

// Gives a fixed 32-character lower-case result for text that can't go into a file name as it
// stands.
std::string Md5Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_md5(), nullptr);
  return HexLower(md, len);
}

// Windows-1252 bytes 0x80-0x9F; 0 where the code page has no character.
const char32_t kCp1252High[32] = {0x20AC, 0, 0x201A, 0x0192, 0x2026, 0x2020, 0x2021, 0x02C6,
                                  0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,      0,
                                  0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Outside 0x80-0x9F the code page agrees with Unicode, so the byte is its own code point: 0xE9
// gives U+00E9, while 0x80 goes through the table and gives U+20AC.
char32_t Cp1252(unsigned char b) {
  if (b >= 0x80 && b < 0xA0) return kCp1252High[b - 0x80];
  return b;
}

bool InList(const std::string& s, std::initializer_list<const char*> list) {
  for (const char* x : list)
    if (s == x) return true;
  return false;
}

std::string JoinDash(const TStringArray& a) { return StrJoin("-", a); }

// Drops empty parts and the value "all", so an unrestricted attribute leaves no trace in the name:
// {"editor", "1.0", "all", "", "windows"} gives "editor_1.0_windows". With trim set, a part is
// tested after trimming, so one of blanks alone can drop out too.
std::string JoinParts(const TStringArray& parts, bool trim) {
  TStringArray kept;
  for (auto p : parts) {
    if (trim) p = TrimControl(p);
    if (!p.empty() && p != "all") kept.push_back(p);
  }
  return StrJoin("_", kept);
}

// The first match wins, so the two-character operators must come before their one-character
// prefixes. With "<" first, "<=10" would leave "=10", which OsConditions rejects as a version.
const TStringArray kOperators = {"==", "<=", ">=", "<>", "!=", "<", ">", "="};

bool IsOsName(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '_' || c == '-')) return false;
  return true;
}

}  // namespace

std::string TZarnPackage::AsRequirement() {
  return SFmt("%s(=%s)", {GetPackage(), GetVersion()});
}

// Unlike the name builders, this keeps a slot for every field: an empty system, architecture or
// locale becomes "all" and an empty maturity becomes "PROD", so positions stay fixed.
TStringArray TZarnPackage::PackageIdent() {
  auto orAll = [](const std::string& s) { return s.empty() ? std::string("all") : s; };
  std::string maturity = GetAttributeString("maturity");
  return {GetPackage(), orAll(GetAttributeString("target_os")), orAll(JoinDash(GetArchitecture())),
          orAll(JoinDash(GetLocale())), maturity.empty() ? "PROD" : maturity};
}

std::string TZarnPackage::NewPackageUUID() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  // Set the version 4 and variant bits of a random UUID: 0xAB in byte 6 becomes 0x4B, and 0xFF in
  // byte 8 becomes 0xBF.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping of hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  SetPackageUUID(s);
  return s;
}

// Judges the name byte by byte as Windows-1252, not as decoded UTF-8. A byte without a character
// in the code page fails, and an empty name passes, so callers must test for that themselves.
bool TZarnPackage::HasValidPackageName() {
  for (unsigned char c : GetPackage()) {
    if (c == '-' || c == '.' || c == '_' || c == '~') continue;
    char32_t u = Cp1252(c);
    if (u == 0 || !IsUnicodeLetterOrDigit(u)) return false;
  }
  return true;
}

// An empty architecture list passes here; PackageFileName rejects it separately.
bool TZarnPackage::IsValidArchitecture() {
  for (const auto& a : GetArchitecture())
    if (std::find(kArchitectures.begin(), kArchitectures.end(), a) == kArchitectures.end()) return false;
  return true;
}

std::string TZarnPackage::PackageFileName(bool withMd5) {
  std::string section = GetSection();
  // These sections are excused from having the three attributes set, but the name, version and
  // architecture returned by the getters must still be non-empty.
  bool management = InList(section, {"host", "group", "unit"});
  if ((!management && !HasAttributes({"package", "version", "architecture"})) || GetPackage().empty() ||
      GetVersion().empty() || GetArchitecture().empty())
    throw Exception(SFmt("Not enough information to build the package filename for %s", {AsRequirement()}));
  // The readable name is kept when it can be; otherwise its hash stands in. A hash has no dash, so
  // a hashed name can't take the "-zarnupgrade" branch below.
  std::string name = HasValidPackageName() ? GetPackage() : Md5Hex(GetPackage());
  // An empty hash is dropped by JoinParts, so leaving it out needs no separate list of parts.
  std::string md5 = withMd5 ? GetMd5sum() : "";
  TStringArray parts;
  std::string targetOs = GetAttributeString("target_os");
  if (section == "host") {
    // A host package is named after the host alone, so its file name stays the same from one
    // version to the next.
    parts = {name};
  } else if (LowerCase(name).ends_with("-zarnupgrade") && targetOs == "windows") {
    parts = {name, GetVersion(), targetOs, GetAttributeString("maturity"), JoinDash(GetLocale()), md5};
  } else {
    TStringArray tags = GetTags();
    bool plain = std::all_of(targetOs.begin(), targetOs.end(),
                             [](unsigned char c) { return std::isalnum(c) && c < 128; });
    // A target with conditions, such as "windows(>=10)", holds characters unfit for a file name
    // and is replaced by its hash. Plain "windows" stays readable, and so does a target that is
    // also one of the tags.
    if (!targetOs.empty() && std::find(tags.begin(), tags.end(), targetOs) == tags.end() && !plain)
      targetOs = Md5Hex(targetOs);
    parts = {name,         GetVersion(),      JoinDash(GetArchitecture()), JoinDash(tags),
             targetOs,     GetMinOsVersion(), GetMaxOsVersion(),          GetMaturity(),
             JoinDash(GetLocale()), md5};
  }
  return SafeFileName(JoinParts(parts, false) + ".zarn");
}

// Needs only the package name; other empty parts are skipped. A package "editor" with version
// "1.0" and architecture "x64" and nothing else set gives "editor_1.0_x64-zarn" before
// MakeSafeName.
std::string TZarnPackage::PackageDirName() {
  if (GetPackage().empty())
    throw Exception(SFmt("Not enough information to build the package directory for %s", {GetPackage()}));
  TStringArray parts = {GetPackage(),         GetVersion(),       JoinDash(GetArchitecture()),
                        GetAttributeString("target_os"), GetMinOsVersion(), GetMaxOsVersion(),
                        GetAttributeString("maturity"),  JoinDash(GetLocale())};
  return MakeSafeName(JoinParts(parts, true) + "-zarn");
}

TVersion TZarnPackage::ParsedVersion() { return TVersion::Parse(GetVersion()); }

std::string TZarnPackage::UpstreamVersion() { return ParsedVersion().ToString({vpBuild}); }

void TZarnPackage::SetUpstreamVersion(const std::string& text, bool increment) {
  TVersion v = TVersion::Parse(text);
  // The build number is carried over from the current version and replaces any build in text. It
  // has to be read before SetVersion, because ParsedVersion parses the stored version.
  v.build = ParsedVersion().build;
  SetVersion(v.ToString());
  if (increment) IncrementVersion();
}

void TZarnPackage::IncrementVersion() {
  TVersion v = ParsedVersion();
  v.Increment(vpUnknow);
  SetVersion(v.ToString());
}

// Only the text before the first dash counts as the prefix: "old-text-editor" with new prefix
// "new" becomes "new-text-editor". Returns false and leaves name untouched when there is no dash,
// the prefix is already the new one, or a non-empty oldPrefix doesn't match.
bool ChangeNamePrefix(std::string& name, std::string_view newPrefix, std::string_view oldPrefix) {
  size_t dash = name.find('-');
  if (dash == std::string::npos) return false;
  std::string prefix = name.substr(0, dash);
  if (prefix == newPrefix) return false;
  if (!oldPrefix.empty() && prefix != oldPrefix) return false;
  name = std::string(newPrefix) + name.substr(dash);
  return true;
}

std::string ChangeRequirementPrefix(const std::string& requirement, std::string_view newPrefix,
                                    std::string_view oldPrefix) {
  std::string r = requirement;
  ChangeNamePrefix(r, newPrefix, oldPrefix);
  return r;
}

bool TZarnPackage::ChangeDependenciesPrefix(const std::string& newPrefix) {
  bool changed = false;
  for (const char* attr : {"depends", "conflicts"}) {
    TStringArray items = GetAttributeArray(attr);
    TStringArray out;
    for (const auto& i : items) out.push_back(ChangeRequirementPrefix(i, newPrefix));
    // Comparing the lists tells whether any item changed, so an attribute with nothing to rename
    // is not written.
    if (out != items) {
      SetAttributeArray(attr, out);
      changed = true;
    }
  }
  return changed;
}

bool TZarnPackage::ChangePackagePrefix(const std::string& newPrefix, bool alsoDependencies) {
  std::string name = GetPackage();
  bool changed = false;
  // Packages of these sections keep their own name, but their dependencies can still be renamed
  // below.
  if (!InList(GetSection(), {"host", "profile", "unit"})) changed = ChangeNamePrefix(name, newPrefix);
  if (alsoDependencies && ChangeDependenciesPrefix(newPrefix)) changed = true;
  if (changed) SetPackage(name);
  return changed;
}

namespace {
// Adds names to one list and takes them out of the opposite one, so that a name just added isn't
// both a dependency and a conflict. Entries are compared as whole strings: "editor" and
// "editor(>=2)" are different. Duplicates, even within names, are added once.
void AddTo(TZarnPackage& p, const char* add, const char* remove, const TStringArray& names) {
  TStringArray a = p.GetAttributeArray(add);
  for (const auto& n : names)
    if (std::find(a.begin(), a.end(), n) == a.end()) a.push_back(n);
  p.SetAttributeArray(add, a);
  TStringArray r = p.GetAttributeArray(remove);
  std::erase_if(r, [&](const std::string& s) { return std::find(names.begin(), names.end(), s) != names.end(); });
  // Writing only when the attribute exists avoids creating an empty opposite list.
  if (p.HasAttribute(remove)) p.SetAttributeArray(remove, r);
}
void RemoveFrom(TZarnPackage& p, const char* attr, const TStringArray& names) {
  TStringArray a = p.GetAttributeArray(attr);
  std::erase_if(a, [&](const std::string& s) { return std::find(names.begin(), names.end(), s) != names.end(); });
  if (p.HasAttribute(attr)) p.SetAttributeArray(attr, a);
}
}  // namespace

void TZarnPackage::AddDepends(const TStringArray& n) { AddTo(*this, "depends", "conflicts", n); }
void TZarnPackage::RemoveDepends(const TStringArray& n) { RemoveFrom(*this, "depends", n); }
void TZarnPackage::AddConflicts(const TStringArray& n) { AddTo(*this, "conflicts", "depends", n); }
void TZarnPackage::RemoveConflicts(const TStringArray& n) { RemoveFrom(*this, "conflicts", n); }

// With a source folder or a local archive, the file itself decides. Without either, non-empty
// script text proves that the script exists, but empty text proves nothing, so the method raises
// instead of returning false.
bool TZarnPackage::HasScript(TPackageScript script) {
  std::error_code ec;
  bool hasSources = !sourcesPath_.empty() && fs::is_directory(sourcesPath_, ec);
  bool hasArchive = !localPath_.empty() && fs::is_regular_file(localPath_, ec);
  if (!hasSources && !hasArchive) {
    if (!GetScriptText(script).empty()) return true;
    throw EZarnBadSetup(std::string("Unable to determine if this package has the ") +
                        PackageScriptFileName(script) +
                        " file. No sources, no local package and no script attribute");
  }
  return HasFile(PackageScriptFileName(script));
}
bool TZarnPackage::HasSetup() { return HasScript(psSetup); }
bool TZarnPackage::HasUpdatePackage() { return HasScript(psUpdatePackage); }
bool TZarnPackage::HasAnyScript() { return HasSetup() || HasUpdatePackage(); }

// Splits a target such as "windows(>=6.1 <=10),linux" into one entry per system: "windows" with
// the conditions {">=", "6.1"} and {"<=", "10"}, and "linux" with none. An empty target means
// "all". Invalid items raise when strict is set and are skipped otherwise.
TOsVersionConditionsArray TZarnPackage::OsConditions(bool strict) {
  TOsVersionConditionsArray out;
  std::string target = GetAttributeString("target_os");
  if (target.empty()) return {{"all", {}}};
  for (const auto& item : StrSplit(target, ",")) {
    TOsVersionConditions entry;
    bool valid = true;
    size_t open = item.find('('), close = item.find(')');
    if (open != std::string::npos && close != std::string::npos && open < close) {
      entry.os = TrimControl(item.substr(0, open));
      for (const auto& cond : StrSplit(item.substr(open + 1, close - open - 1), " ")) {
        const std::string* op = nullptr;
        for (const auto& o : kOperators)
          if (cond.starts_with(o)) {
            op = &o;
            break;
          }
        std::string rest = op ? cond.substr(op->size()) : "";
        bool restOk = !rest.empty() && std::all_of(rest.begin(), rest.end(), [](unsigned char c) {
          return std::isalnum(c) || c == '.';
        });
        if (!op || !restOk) {
          valid = false;
          break;
        }
        entry.conditions.push_back({*op, TrimControl(rest)});
      }
    } else if (open != std::string::npos || close != std::string::npos) {
      // A single parenthesis, or a closing one before the opening one, makes the item invalid.
      valid = false;
    } else {
      entry.os = TrimControl(item);
    }
    if (valid && !IsOsName(entry.os)) valid = false;
    if (valid) {
      out.push_back(entry);
    } else if (strict) {
      throw EZarnBadControl(SFmt("Invalid target OS for %s with target : %s", {AsRequirement(), item}));
    }
  }
  return out;
}

void TZarnPackage::NormalizeOsConditions(bool fromMinMax) {
  std::string target = LowerCase(GetAttributeString("target_os", "all"));
  SetTargetOs(target);
  std::string minV = GetMinOsVersion(), maxV = GetMaxOsVersion();
  if (fromMinMax && (!minV.empty() || !maxV.empty())) {
    std::string cond;
    if (!minV.empty()) cond = ">=" + minV;
    if (!maxV.empty()) cond += (cond.empty() ? "<=" : " <=") + maxV;
    // With minimum 10.0 and maximum 11.0 this gives "(>=10.0 <=11.0)"; the space is what
    // OsConditions splits on.
    cond = "(" + cond + ")";
    TStringArray items = StrSplit(target, ",");
    if (!items.empty()) {
      // The bare "windows", or failing that "all", gives way to the entry with the range:
      // "windows,linux" becomes "linux,windows(>=10.0)". Other systems in the list are kept.
      auto w = std::find(items.begin(), items.end(), "windows");
      if (w != items.end()) {
        items.erase(w);
      } else if (auto a = std::find(items.begin(), items.end(), "all"); a != items.end()) {
        items.erase(a);
      }
      items.push_back("windows" + cond);
      target = StrJoin(",", items);
    } else {
      target = "windows" + cond;
    }
    SetTargetOs(target);
  }
  TStringArray items = StrSplit(target, ",");
  // "all" next to other systems already covers them, so the list collapses to "all" alone.
  if (items.size() > 1 && std::find(items.begin(), items.end(), "all") != items.end()) SetTargetOs("all");
  // Called for its exception only; it reads back the target just stored, and the parsed result is
  // dropped.
  OsConditions(true);
  std::string filename = GetFilename();
  if (!filename.empty() && filename != SafeFileName(filename))
    throw EZarnBadControl(SFmt("filename %s is invalid for package %s", {filename, AsRequirement()}));
}

}  // namespace zarn
