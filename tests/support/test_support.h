// Helpers shared by the test binaries: temporary folders, file fixtures and
// running a program as a separate process with a controlled environment.
#pragma once

#include <map>
#include <cstdio>
#include <string>
#include <vector>

namespace zarn::test {

// A fresh folder under $TMPDIR, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Sets (or, with nullptr, removes) an environment variable for the scope.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value);
  ~EnvVar();
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

// Output and errors of a shell command line (test tools such as openssl).
inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}
bool FileExists(const std::string& path);

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv[0] with exactly the given environment (no inheritance), stdin from
// `input`, and waits for it. Fails the test if it cannot start.
ProcessResult RunProgram(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env,
                         const std::string& input = "", const std::string& cwd = "");

// Lines of a text, without line ends.
std::vector<std::string> Lines(const std::string& text);

// Folders of the build and source trees, from the build system.
std::string SourceDir();
std::string BinaryDir();

}  // namespace zarn::test
