#include "platform/pe_version.h"

#include <cstdio>
#include <cstring>

#include "platform/pe_image.h"

namespace zarn::platform {

std::optional<PEFileVersion> ParsePEFileVersion(const std::string& image) {
  return PEImage::FromMemory(image).FixedFileVersion();
}

std::optional<PEFileVersion> ReadPEFileVersion(const std::string& path) {
  return PEImage::Open(path).FixedFileVersion();
}

std::string PEFileVersionText(const std::string& path) {
  auto v = ReadPEFileVersion(path);
  if (!v) return "";
  return std::to_string((*v)[0]) + "." + std::to_string((*v)[1]) + "." + std::to_string((*v)[2]) + "." +
         std::to_string((*v)[3]);
}

bool IsElfFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char magic[4] = {};
  bool elf = std::fread(magic, 1, 4, f) == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
  std::fclose(f);
  return elf;
}

}  // namespace zarn::platform
