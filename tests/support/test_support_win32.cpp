// Windows side of the test helpers: the folders only (programs run through the
// platform's process facility there).
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

#include "tests/support/test_support.h"

namespace zarn::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  fs::path base = fs::temp_directory_path();
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = base / ("zarntest-" + std::to_string(rd()));
    std::error_code ec;
    // create_directory answers false for a folder that was already there: take another name.
    if (fs::create_directory(p, ec)) {
      path_ = p.generic_string();
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

}  // namespace zarn::test
