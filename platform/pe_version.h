// Reader of the fixed file version in a PE image's version resource, from the
// file itself (nothing is loaded or executed). Every offset is bounds-checked.
#pragma once

#include <optional>
#include <string>

#include "platform/pe_image.h"

namespace zarn::platform {

// The VS_FIXEDFILEINFO file version; none when the file is missing, not a PE
// image, or has no version resource.
std::optional<PEFileVersion> ReadPEFileVersion(const std::string& path);
std::optional<PEFileVersion> ParsePEFileVersion(const std::string& image);

// "a.b.c.d", or "" when there is none.
std::string PEFileVersionText(const std::string& path);

// True when the file starts as an ELF image.
bool IsElfFile(const std::string& path);

}  // namespace zarn::platform
