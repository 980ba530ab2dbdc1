// The parts of the test helpers that need no system call: both systems share them.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/test_support.h"

#include "platform/host_names.h"

namespace zarn::test {

namespace fs = std::filesystem;

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing; an exception leaving a
  // destructor would end the test program.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// An empty value counts as unset: Windows keeps no empty variables.
EnvVar::EnvVar(const char* name, const char* value) : name_(name) {
  // The old value must be read before the new one replaces it, so that the destructor can restore
  // it.
  old_ = platform::EnvValue(name);
  had_ = !old_.empty();
  platform::SetEnvValue(name, value);
}

EnvVar::~EnvVar() { platform::SetEnvValue(name_.c_str(), had_ ? old_.c_str() : nullptr); }

void WriteFile(const std::string& path, const std::string& content) {
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened reads as empty, without an error; FileExists tells the two apart.
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A final line end adds no empty line, but empty lines in between are kept: "a\r\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream s(text);
  while (std::getline(s, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string SourceDir() { return ZARN_TEST_SOURCE_DIR; }
std::string BinaryDir() { return ZARN_TEST_BINARY_DIR; }

}  // namespace zarn::test
