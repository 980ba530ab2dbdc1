#include "python/python_engine.h"

#include <sys/stat.h>

#include "platform/cmdline.h"
#include "platform/python_runtime.h"

namespace zarn {

namespace {

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (name.empty()) return dir;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// First existing location of Name under Dir, or empty.
std::string LocateLibrary(const std::string& dir, const std::string& name) {
  for (const std::string& sub : platform::PythonLibrarySubdirs()) {
    std::string path = Join(Join(dir, sub), name);
    if (IsFile(path)) return path;
  }
  return {};
}

}  // namespace

std::string FindPythonDllName(const std::string& dir) {
  for (const auto& rt : platform::KnownPythonRuntimes())
    if (!LocateLibrary(dir, rt.fileName).empty()) return rt.fileName;
  return platform::DefaultPythonRuntime().fileName;
}

std::string PythonDllPath(const std::string& dir, const std::string& dllName) {
  std::string name = dllName.empty() ? FindPythonDllName(dir) : dllName;
  std::string found = LocateLibrary(dir, name);
  return found.empty() ? Join(dir, name) : found;
}

bool IsPythonInterpreterName(std::string_view fileName) {
  for (const std::string& n : platform::PythonInterpreterNames())
    if (fileName == n) return true;
  return false;
}

bool IsPythonInterpreterExe() {
  const std::string& arg0 = platform::ProgramArg0();
  size_t slash = arg0.rfind('/');
  return IsPythonInterpreterName(slash == std::string::npos ? std::string_view(arg0)
                                                           : std::string_view(arg0).substr(slash + 1));
}

}  // namespace zarn
