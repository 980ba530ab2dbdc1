#include "platform/archive.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "platform/plugin_loader.h"

namespace zarn::platform {

bool ArchiveExtractAll(const std::string& archiveFile, const std::string& target, std::string& error) {
  IArchiveExtractor* extractor = nullptr;
  try {
    extractor = &LoadPlugin<IArchiveExtractor>("archive");
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  // libarchive refuses to write through any link on the way, the target's own
  // folders included: resolve those first.
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(target, ec), ec);
  if (ec) {
    error = "Unable to resolve " + target + ": " + ec.message();
    return false;
  }
  return extractor->ExtractAll(archiveFile, resolved.string(), error);
}

}  // namespace zarn::platform
