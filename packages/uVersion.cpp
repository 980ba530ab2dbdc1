/*
 * Turns a version text into five numbers, prints it back and raises single parts. Parse first
 * checks the whole text against the grammar, then converts each group on its own, so a bad shape
 * throws while a group that does not fit a number only becomes -1. The other methods rely on that
 * -1: printing skips such a part and Increment refuses it.
 */
#include "packages/uVersion.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "packages/package_internal.h"
#include "core/zarn_errors.h"

namespace zarn {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// std::isalnum is undefined for negative values other than EOF, so a plain char above 127 has to
// pass through unsigned char.
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// A group counts only if all of it converts: 007 gives 7, while rc1, 5a and 4294967296 give -1.
// Groups that were not matched arrive empty and give -1 too.
int32_t ToPart(std::string_view group) {
  if (group.empty()) return -1;
  int32_t v = 0;
  auto [p, ec] = std::from_chars(group.data(), group.data() + group.size(), v);
  if (ec != std::errc() || p != group.data() + group.size()) return -1;
  return v;
}

// Matches ^([0-9]+)(\.([0-9]+)){0,3}(-([0-9A-Za-z]+(\.[0-9A-Za-z]+)*))?$ and gives
// the number groups and the build group.
bool MatchVersion(std::string_view s, std::string_view (&nums)[4], std::string_view& build) {
  size_t i = 0;
  int count = 0;
  while (count < 4) {
    if (count > 0) {
      if (i >= s.size() || s[i] != '.') break;
      if (i + 1 >= s.size() || !IsDigit(s[i + 1])) return false;
      ++i;
    }
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
    nums[count++] = s.substr(start, i - start);
  }
  if (i == s.size()) return true;
  if (s[i] != '-') return false;
  ++i;
  size_t start = i;
  // True at the start and after each dot, when a letter or digit must follow. It rejects 1.2-,
  // 1-a. and 1-a..b.
  bool needAlnum = true;
  while (i < s.size()) {
    if (IsAlnum(s[i])) {
      needAlnum = false;
    } else if (s[i] == '.' && !needAlnum) {
      needAlnum = true;
    } else {
      return false;
    }
    ++i;
  }
  if (needAlnum) return false;
  build = s.substr(start);
  return true;
}

}  // namespace

bool VersionPartIn(TVersionPart part, std::initializer_list<TVersionPart> parts) {
  return std::find(parts.begin(), parts.end(), part) != parts.end();
}

TVersion TVersion::Parse(std::string_view text) {
  std::string_view nums[4];
  std::string_view buildText;
  if (!MatchVersion(text, nums, buildText))
    throw Exception(pkgint::SFmt("%s is not a valid version string", {text}));
  TVersion v;
  v.major = ToPart(nums[0]);
  v.minor = ToPart(nums[1]);
  v.patch = ToPart(nums[2]);
  v.subpatch = ToPart(nums[3]);
  v.build = ToPart(buildText);
  return v;
}

std::string TVersion::ToString(std::initializer_list<TVersionPart> leaveOut) const {
  std::string out;
  const TVersionPart mains[] = {vpMajor, vpMinor, vpPatch, vpSubpatch};
  for (TVersionPart p : mains) {
    int32_t v = GetPart(p);
    if (v == -1 || VersionPartIn(p, leaveOut)) continue;
    if (!out.empty()) out += '.';
    out += std::to_string(v);
  }
  if (!VersionPartIn(vpBuild, leaveOut) && build != -1) out += "-" + std::to_string(build);
  return out;
}

int32_t TVersion::GetPart(TVersionPart part) const {
  switch (part) {
    case vpMajor: return major;
    case vpMinor: return minor;
    case vpPatch: return patch;
    case vpSubpatch: return subpatch;
    case vpBuild: return build;
    default: return -1;
  }
}

void TVersion::SetPart(TVersionPart part, int32_t value) {
  switch (part) {
    case vpMajor: major = value; break;
    case vpMinor: minor = value; break;
    case vpPatch: patch = value; break;
    case vpSubpatch: subpatch = value; break;
    case vpBuild: build = value; break;
    default: break;
  }
}

void TVersion::Increment(TVersionPart part) {
  if (part == vpUnknow) {
    // Searched from the last part to the first: 1.2.3-4 becomes 1.2.3-5, and 1.2.3 becomes 1.2.4.
    const TVersionPart order[] = {vpBuild, vpSubpatch, vpPatch, vpMinor, vpMajor};
    part = vpUnknow;
    for (TVersionPart p : order) {
      if (GetPart(p) != -1) {
        part = p;
        break;
      }
    }
    if (part == vpUnknow)
      throw Exception(pkgint::SFmt("Can't increment build of version %s", {ToString()}));
  }
  if (GetPart(part) == -1) throw Exception("Cannot incrementing a missing version part");
  // Tested before adding, because signed overflow past 2147483647 is undefined behaviour.
  if (GetPart(part) == std::numeric_limits<int32_t>::max())
    throw Exception(pkgint::SFmt("Can't increment version %s: a part is at its largest value %s",
                                 {ToString(), std::to_string(GetPart(part))}));
  SetPart(part, GetPart(part) + 1);
}

}  // namespace zarn
