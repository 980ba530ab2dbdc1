/*
 * Cuts text into pieces and provides one randomly named temporary folder, made on first request
 * and reused by the process.
 */
#include "fuzz/fuzz_support.h"

#include <filesystem>
#include <random>

namespace zarn::fuzz {

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and empty text gives one empty piece.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

const std::string& ScratchFolder() {
  static const std::string folder = [] {
    std::random_device random;
    auto path = std::filesystem::temp_directory_path() / ("zarn-fuzz-" + std::to_string(random()));
    std::filesystem::create_directories(path);
    return path.string();
  }();
  return folder;
}

}  // namespace zarn::fuzz
