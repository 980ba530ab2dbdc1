// A Python home for tests: lib/libpython3.11.so.1.0 and lib/python3.11 linked to
// Debian's runtime and standard library (and its debug runtime when installed).
#pragma once

#include <filesystem>
#include <string>

namespace zarn::test {

inline const char* kSystemPythonLib = "/usr/lib/x86_64-linux-gnu/libpython3.11.so.1.0";
inline const char* kSystemPythonStdlib = "/usr/lib/python3.11";
// Debian's debug runtime (libpython3.11-dbg), when installed.
inline const char* kSystemPythonDebugLib = "/usr/lib/x86_64-linux-gnu/libpython3.11d.so.1.0";

inline void MakePythonHome(const std::string& dir) {
  std::filesystem::create_directories(dir + "/lib");
  std::filesystem::create_symlink(kSystemPythonLib, dir + "/lib/libpython3.11.so.1.0");
  std::filesystem::create_directory_symlink(kSystemPythonStdlib, dir + "/lib/python3.11");
  if (std::filesystem::exists(kSystemPythonDebugLib))
    std::filesystem::create_symlink(kSystemPythonDebugLib, dir + "/lib/libpython3.11d.so.1.0");
}

}  // namespace zarn::test
