// Package version texts such as 1.2.3.4-5 as five numbered parts. Ordering of
// version texts is CompareVersion (core/zarnutils.h), not this record.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zarn {

enum class TVersionPart { vpMajor, vpMinor, vpPatch, vpSubpatch, vpBuild, vpUnknow };
using enum TVersionPart;

bool VersionPartIn(TVersionPart part, std::initializer_list<TVersionPart> parts);

struct TVersion {
  // -1 marks an absent part.
  int32_t major = -1, minor = -1, patch = -1, subpatch = -1, build = -1;

  // Raises Exception "%s is not a valid version string". A part that is not a
  // 32-bit integer (a build such as rc1, an overflow) is absent, silently.
  static TVersion Parse(std::string_view text);
  std::string ToString(std::initializer_list<TVersionPart> leaveOut = {}) const;
  int32_t GetPart(TVersionPart part) const;
  void SetPart(TVersionPart part, int32_t value);
  int32_t GetBuild() const { return build; }
  void SetBuild(int32_t value) { build = value; }
  // vpUnknow: the last present part. Lower parts are never reset.
  void Increment(TVersionPart part);
};

}  // namespace zarn
