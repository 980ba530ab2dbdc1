// Package requests and OS conditions (declared in packages/uZarnRepo.h).
#include "packages/uZarnRepo.h"

#include <algorithm>
#include <charconv>
#include <pcre2.h>

#include "core/zarnutils.h"

namespace zarn {

namespace {

// The result has at least one element: an empty text gives one empty string, and "1..2" gives "1",
// "", "2". Callers can therefore read element 0 without a size check.
TStringArray SplitKeep(std::string_view text, char sep) {
  TStringArray out;
  size_t start = 0;
  for (;;) {
    size_t p = text.find(sep, start);
    out.emplace_back(text.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

// Empty pieces vanish, so "a,,b" gives two items and an empty text gives an empty list, unlike
// SplitKeep.
TStringArray SplitDropEmpty(std::string_view text, char sep) {
  TStringArray out;
  for (auto& s : SplitKeep(text, sep))
    if (!s.empty()) out.push_back(std::move(s));
  return out;
}

bool Contains(const TStringArray& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool ReadInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole string must be consumed, so "10a" fails, as does a number too large for int64_t.
  // CompareVersionParts then falls back to a text comparison.
  return ec == std::errc() && p == s.data() + s.size();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

const char* const kUnixNames[] = {"ubuntu", "debian", "linuxmint", "raspbian", "rhel",
                                  "centos", "fedora", "macos",     "darwin",   "linux"};
const char* const kLinuxNames[] = {"ubuntu", "debian",       "linuxmint", "raspbian",    "rhel",
                                   "centos", "fedora",       "debian_based", "rhel_based", "redhat_based"};

template <size_t N>
bool InList(const char* const (&list)[N], std::string_view name) {
  for (const char* n : list)
    if (name == n) return true;
  return false;
}

// The version condition of one operator; false for an unknown operator.
bool VersionHolds(std::string_view op, std::string_view entryVersion, std::string_view version, int parts,
                  bool build) {
  // The entry's version is the left operand: with ">=", entry 2.0 against requested 1.5 gives c >
  // 0 and holds.
  int c = CompareVersion(entryVersion, version, parts, build);
  if (op == "=") return c == 0;
  if (op == ">=") return c >= 0;
  if (op == "<=") return c <= 0;
  if (op == ">") return c > 0;
  if (op == "<") return c < 0;
  return false;
}

}  // namespace

// ---- OS conditions

int CompareVersionParts(const TStringArray& a, const TStringArray& b, int count, std::string_view filler) {
  // With no count given, one position past the longer list is compared too. There both sides are
  // the filler and equal, so {"10"} and {"10","0"} with filler "0" still give 0.
  if (count < 1) count = static_cast<int>(std::max(a.size(), b.size())) + 1;
  for (int i = 0; i < count; ++i) {
    auto idx = static_cast<size_t>(i);
    std::string_view x = idx < a.size() ? std::string_view(a[idx]) : filler;
    std::string_view y = idx < b.size() ? std::string_view(b[idx]) : filler;
    int64_t nx, ny;
    int c;
    // Two numbers compare by value, so "10" is above "9". If either side is not a number the bytes
    // decide, which puts "10" below "9a".
    if (ReadInt(x, nx) && ReadInt(y, ny)) c = nx < ny ? -1 : nx > ny ? 1 : 0;
    else c = x.compare(y) < 0 ? -1 : x.compare(y) > 0 ? 1 : 0;
    if (c != 0) return c;
  }
  return 0;
}

// A single pass over the characters drives the state below; partStart marks where the current
// version part begins. For "windows(>=10.0 <11)" the name is "windows", MinVersion becomes
// {"10","0"} and inclusive, and MaxVersion becomes {"11"} and exclusive.
TOsCondition ParseOsCondition(std::string_view text) {
  TOsCondition r;
  if (text.empty()) return r;
  // An empty text has returned already and keeps the defaults of TOsCondition; every other text
  // starts with exclusive bounds, which an "=" turns inclusive.
  r.MinInclusive = r.MaxInclusive = false;
  // 0 start, 1 name, 2 in parentheses, 3 lower bound, 4 upper bound, 5 closed,
  // 6 "=" (both bounds at one version), 7 "!" waiting for its "=".
  int state = 0;
  bool equal = false, noMatch = false;
  size_t partStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (state == 0) state = 1;
    if (state == 1) {
      if (c == '(') {
        r.OsName = std::string(Trim(text.substr(0, i)));
        state = 2;
        partStart = i + 1;
      }
      continue;
    }
    // Text after the closing parenthesis is ignored.
    if (state == 5) continue;
    // A dot ends a part, a space ends a bound and a parenthesis ends the condition. A space goes
    // back to state 2, so that a second operator can follow.
    if (c == ' ' || c == ')' || c == '.') {
      std::string part(text.substr(partStart, i - partStart));
      // State 6 feeds both lists, so "=10.0" ends with the same lower and upper bound.
      if (state == 3 || state == 6) r.MinVersion.push_back(part);
      if (state == 4 || state == 6) r.MaxVersion.push_back(part);
      if (c == ')') state = 5;
      else if (c == ' ') state = 2;
      partStart = i + 1;
      continue;
    }
    if (state == 2 && c == '<') {
      state = 4;
      partStart = i + 1;
    } else if (state == 2 && c == '>') {
      state = 3;
      partStart = i + 1;
    } else if (state == 2 && c == '=') {
      state = 6;
      equal = true;
      partStart = i + 1;
    } else if (state == 2 && c == '!') {
      state = 7;
      partStart = i + 1;
    } else if (state == 7 && c == '=') {
      state = 6;
      equal = noMatch = true;
      // The ">" counts as the second half of "<>" only directly after the "<", before any part of
      // the upper bound was stored.
      partStart = i + 1;
    } else if (state == 4 && c == '>' && i == partStart && r.MaxVersion.empty()) {
      state = 6;  // "<>"
      equal = noMatch = true;
      partStart = i + 1;
    } else if (c == '=' && state == 3) {
      r.MinInclusive = true;
      partStart = i + 1;
    } else if (c == '=' && state == 4) {
      r.MaxInclusive = true;
      partStart = i + 1;
    } else if (c == '=' && state == 6) {
      partStart = i + 1;  // "=="
    }
  }
  // No parenthesis was seen, so the whole text is the name and both bounds stay empty, meaning no
  // version limit. Any state other than 5 here is an unclosed parenthesis and throws.
  if (state == 1) {
    r.OsName = std::string(Trim(text));
  } else if (state != 5) {
    throw Exception("Badly formed OS condition string: " + std::string(text));
  }
  if (equal) {
    // An exclusive range of one version holds none.
    r.MinInclusive = r.MaxInclusive = !noMatch;
  }
  return r;
}

TOsConditions ParseOsConditions(const TStringArray& texts) {
  TOsConditions out;
  for (const auto& t : texts) {
    TOsCondition c = ParseOsCondition(t);
    if (c.MinVersion.empty() && c.MaxVersion.empty()) {
      // Only conditions without versions are checked for duplicates: "windows" twice gives one
      // entry, while equal conditions with bounds are both kept.
      bool dup = std::any_of(out.begin(), out.end(), [&](const TOsCondition& o) {
        return o.MinVersion.empty() && o.MaxVersion.empty() && o.OsName == c.OsName &&
               o.MinInclusive == c.MinInclusive && o.MaxInclusive == c.MaxInclusive;
      });
      if (dup) continue;
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Writes the syntax that ParseOsCondition reads: bounds {"10","0"} inclusive and {"11"} exclusive
// come out as "windows(>=10.0 <11)". A condition without versions is just its name.
std::string OsConditionAsText(const TOsCondition& c) {
  std::string s = c.OsName;
  if (c.MinVersion.empty() && c.MaxVersion.empty()) return s;
  s += "(";
  if (!c.MinVersion.empty()) s += (c.MinInclusive ? ">=" : ">") + StrJoin(".", c.MinVersion);
  if (!c.MaxVersion.empty()) {
    if (!c.MinVersion.empty()) s += " ";
    s += (c.MaxInclusive ? "<=" : "<") + StrJoin(".", c.MaxVersion);
  }
  return s + ")";
}

TStringArray OsConditionsAsText(const TOsConditions& conditions) {
  TStringArray out;
  for (const auto& c : conditions) out.push_back(OsConditionAsText(c));
  return out;
}

bool MatchOsCondition(const TOsCondition& pc, std::string_view osName, const TStringArray& versionParts) {
  // A lower bound demands the exact OS name. The family names "unix" and "linux" are therefore
  // tried only for conditions without one, such as "linux" against "ubuntu".
  if (pc.OsName != osName && !pc.MinVersion.empty()) return false;
  if (pc.OsName != osName) {
    if (!((pc.OsName == "unix" && InList(kUnixNames, osName)) ||
          (pc.OsName == "linux" && InList(kLinuxNames, osName))))
      return false;
  }
  // With no version parts for the OS, neither bound is tested and the name alone decides.
  if (!pc.MinVersion.empty() && !versionParts.empty()) {
    int c = CompareVersionParts(versionParts, pc.MinVersion, 4, "0");
    if (!(c > 0 || (c == 0 && pc.MinInclusive))) return false;
  }
  if (!pc.MaxVersion.empty() && !versionParts.empty()) {
    int c = CompareVersionParts(versionParts, pc.MaxVersion, 4, "0");
    if (!(c < 0 || (c == 0 && pc.MaxInclusive))) return false;
  }
  return true;
}

// ---- Requests

void TPackageRequest::Clear() { *this = TPackageRequest(); }

void TPackageRequest::Parse(std::string_view text) {
  // This resets the OS conditions, the lists and AndRequest as well, so they must be set after
  // Parse, not before.
  Clear();
  if (text.empty()) return;
  // A text in braces is a package UUID, stored without the braces; the package name then stays
  // empty and Matches does not test it.
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    PackageUUID = std::string(text.substr(1, text.size() - 2));
    return;
  }
  size_t paren = text.find('(');
  if (paren != std::string_view::npos && paren > 0 && text.back() == ')') {
    // Group 1 is the name, 3 and 4 the first operator and version, 6 and 7 the optional second
    // pair. "app(>=1.2.3-4, <2)" gives "app", ">=", "1.2.3-4", "<" and "2".
    static const char* kPattern =
        R"(([^()]+)\s*(\(\s*([<=>]*)\s*([^\s,]+)(,\s*([<=>]*)\s*(\S+))?\s*\))?)";
    int err = 0;
    PCRE2_SIZE errOff = 0;
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED, 0, &err,
                                   &errOff, nullptr);
    pcre2_match_data* md = re ? pcre2_match_data_create_from_pattern(re, nullptr) : nullptr;
    if (md && pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, nullptr) >= 0) {
      uint32_t n = pcre2_get_ovector_count(md);
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      auto group = [&](uint32_t g) {
        // An optional group that took no part in the match has unset offsets, which must not reach
        // substr; it becomes an empty string. An empty Operator2 later tells Matches to skip the
        // second condition.
        if (g >= n || ov[2 * g] == PCRE2_UNSET) return std::string();
        return std::string(text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
      };
      auto& vc = VersionCondition;
      vc.Package = group(1);
      vc.Operator1 = group(3);
      vc.Version1 = group(4);
      vc.Operator2 = group(6);
      vc.Version2 = group(7);
      // The number of parts comes from the dots: "1.2.3-4" has two, so three parts are compared,
      // and its "-" turns on the build comparison.
      vc.VersionParts = static_cast<int32_t>(std::count(vc.Version1.begin(), vc.Version1.end(), '.')) + 1;
      vc.HasBuild = vc.Version1.find('-') != std::string::npos;
      vc.VersionParts2 = static_cast<int32_t>(std::count(vc.Version2.begin(), vc.Version2.end(), '.')) + 1;
      vc.HasBuild2 = vc.Version2.find('-') != std::string::npos;
    }
    if (md) pcre2_match_data_free(md);
    if (re) pcre2_code_free(re);
    Package = VersionCondition.Package;
    return;
  }
  Package = std::string(text);
}

void TPackageRequest::AddOsCondition(const std::string& osName, const std::string& version) {
  TOsCondition c;
  c.OsName = osName;
  c.MinVersion = SplitKeep(version, '.');
  // Both bounds hold the one version, inclusive. Matches reads only the name and MinVersion of a
  // request's condition, as the version of the machine.
  c.MaxVersion = c.MinVersion;
  c.MinInclusive = c.MaxInclusive = true;
  OsConditions.push_back(std::move(c));
}

bool TPackageRequest::IsMatchingPackage(const Json& entry) const {
  // The single entry is wrapped as an index source and tested at position 0, so JSON entries and a
  // parsed index go through the same Matches.
  TJsonIndexSource s(entry);
  return Matches(s, 0, false);
}

bool TPackageRequest::IsMatchingPackageDV(const Json& entry) const {
  TJsonIndexSource s(entry);
  return Matches(s, 0, true);
}

namespace {

// Architecture and locale in the list form.
bool ListAttributeMatches(const TIndexSource& src, size_t i, std::string_view key, const TStringArray& wanted) {
  // Only the first wanted value is checked for the wildcard: an empty list, an empty first value
  // or "all" accepts every entry.
  if (wanted.empty() || wanted[0].empty() || wanted[0] == "all") return true;
  TStringArray items;
  if (src.GetArray(i, key, items)) {
    if (items.empty() || items[0].empty() || items[0] == "all") return true;
  } else {
    std::string_view v;
    // An entry that lacks the attribute is not restricted by it and matches.
    if (!src.Get(i, key, v)) return true;
    if (v.empty() || v == "all") return true;
    items = SplitKeep(v, ',');
  }
  // One common value is enough: an entry with "x86,x64" matches a request for {"x64"}.
  return std::any_of(items.begin(), items.end(), [&](const std::string& s) { return Contains(wanted, s); });
}

}  // namespace

// Each filled field of the request is one test, and the first that fails ends the call; an empty
// field accepts everything. The doc flag selects different rules for architecture, locale and
// target OS.
bool TPackageRequest::Matches(const TIndexSource& src, size_t i, bool doc) const {
  if (!PackageUUID.empty() && src.Text(i, "package_uuid") != PackageUUID) return false;
  std::string_view package = src.Text(i, "package");
  if (!Package.empty() && package != Package) {
    if (!IgnorePrefix) return false;
    // The prefix ends at the first dash, so "abc-my-app" matches the name "my-app" but not "app".
    size_t dash = package.find('-');
    if (dash == std::string_view::npos || package.substr(dash + 1) != Package) return false;
  }
  std::string_view version = src.Text(i, "version");
  if (!Version.empty() && version != Version) return false;
  const auto& vc = VersionCondition;
  if (!vc.Operator1.empty()) {
    // The full name is compared here, so IgnorePrefix does not help an entry past a version
    // condition.
    if (package != vc.Package) return false;
    if (!VersionHolds(vc.Operator1, version, vc.Version1, vc.VersionParts, vc.HasBuild)) return false;
  }
  if (!vc.Operator2.empty()) {
    if (package != vc.Package) return false;
    if (!VersionHolds(vc.Operator2, version, vc.Version2, vc.VersionParts2, vc.HasBuild2)) return false;
  }
  if (!Sections.empty() && !Contains(Sections, src.Text(i, "section"))) return false;
  if (doc) {
    std::string_view arch = src.Text(i, "architecture");
    if (!Architectures.empty() && !arch.empty() && arch != "all") {
      auto items = SplitKeep(arch, ',');
      if (!std::any_of(items.begin(), items.end(), [&](const std::string& s) { return Contains(Architectures, s); }))
        return false;
    }
  } else if (!ListAttributeMatches(src, i, "architecture", Architectures)) {
    return false;
  }
  if (!Maturities.empty()) {
    std::string_view m = src.Text(i, "maturity");
    // An entry without a maturity counts as "PROD". Only when the whole text does not match is it
    // split at commas.
    bool ok = m == "ALL" || Contains(Maturities, m) || (m.empty() && Contains(Maturities, "PROD"));
    if (!ok) {
      auto items = SplitDropEmpty(m, ',');
      ok = std::any_of(items.begin(), items.end(), [&](const std::string& s) { return Contains(Maturities, s); });
    }
    if (!ok) return false;
  }
  if (doc) {
    std::string_view loc = src.Text(i, "locale");
    // In this form the locale is compared as one text, without splitting at commas.
    if (!Locales.empty() && !loc.empty() && loc != "all" && !Contains(Locales, loc)) return false;
  } else if (!ListAttributeMatches(src, i, "locale", Locales)) {
    return false;
  }
  if (!OsConditions.empty()) {
    TStringArray targets;
    bool isArray = src.GetArray(i, "target_os", targets);
    std::string_view t;
    if (!isArray) t = src.Text(i, "target_os");
    // The list form skips the OS test when the request's first OS is "all" or the entry names no
    // target. The doc form goes on, but an empty target list still accepts the entry below.
    bool check = doc ? true : (OsConditions[0].OsName != "all" && (isArray || (!t.empty() && t != "all")));
    if (check) {
      if (!isArray) targets = SplitDropEmpty(t, ',');
      if (!targets.empty() && !targets[0].empty() && targets[0] != "all") {
        // A badly formed target_os throws from here, and the exception leaves Matches.
        TOsConditions pcs = ParseOsConditions(targets);
        std::string_view minOs = src.Text(i, "min_os_version"), maxOs = src.Text(i, "max_os_version");
        for (auto& pc : pcs) {
          // The separate version fields fill only bounds that the condition itself left open:
          // "windows" with min_os_version "10.0" becomes ">=10.0". A lower bound filled in this
          // way also makes MatchOsCondition require the exact OS name.
          if (pc.MinVersion.empty() && !minOs.empty()) {
            pc.MinVersion = SplitKeep(minOs, '.');
            pc.MinInclusive = true;
          }
          if (pc.MaxVersion.empty() && !maxOs.empty()) {
            pc.MaxVersion = SplitKeep(maxOs, '.');
            pc.MaxInclusive = true;
          }
        }
        bool any = false;
        // One pair of an entry condition and a request condition that fit is enough.
        for (const auto& pc : pcs) {
          for (const auto& rc : OsConditions)
            if (MatchOsCondition(pc, rc.OsName, rc.MinVersion)) {
              any = true;
              break;
            }
          if (any) break;
        }
        if (!any) return false;
      }
    }
  }
  // The chained request must accept the same entry too, and it may carry a further request of its
  // own.
  if (AndRequest && !AndRequest->Matches(src, i, doc)) return false;
  return true;
}

// Version, VersionCondition, IgnorePrefix and AndRequest are not written, so the request cannot be
// rebuilt from this JSON.
Json TPackageRequest::AsJson() const {
  Json j = Json::object();
  j["package"] = Package;
  j["package_uuid"] = PackageUUID;
  j["target_os"] = OsConditionsAsText(OsConditions);
  j["architectures"] = Architectures;
  j["maturities"] = Maturities;
  j["locales"] = Locales;
  j["sections"] = Sections;
  return j;
}

}  // namespace zarn
