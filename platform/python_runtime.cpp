/*
 * Serves fixed tables: the known runtimes, the library folders, which depend on the processor the
 * build is for, and the interpreter names. The results refer to static storage, so callers may
 * keep them without copying.
 */
#include "platform/python_runtime.h"

namespace zarn::platform {

namespace {
// 3.4-3.7 carry the "m" ABI flag in their library name.
constexpr PythonRuntimeName kRuntimes[] = {
    {"python314.dll", "libpython3.14.so.1.0", 3, 14},
    {"python313.dll", "libpython3.13.so.1.0", 3, 13},
    {"python312.dll", "libpython3.12.so.1.0", 3, 12},
    {"python311.dll", "libpython3.11.so.1.0", 3, 11},
    {"python310.dll", "libpython3.10.so.1.0", 3, 10},
    {"python39.dll", "libpython3.9.so.1.0", 3, 9},
    {"python38.dll", "libpython3.8.so.1.0", 3, 8},
    {"python37.dll", "libpython3.7m.so.1.0", 3, 7},
    {"python36.dll", "libpython3.6m.so.1.0", 3, 6},
    {"python35.dll", "libpython3.5m.so.1.0", 3, 5},
    {"python34.dll", "libpython3.4m.so.1.0", 3, 4},
};
}  // namespace

std::span<const PythonRuntimeName> KnownPythonRuntimes() { return kRuntimes; }

// Index 3 is 3.11 in the newest-first table; an entry added at the top moves 3.11 to 4, and this
// index has to follow.
const PythonRuntimeName& DefaultPythonRuntime() { return kRuntimes[3]; }

const std::vector<std::string>& PythonLibrarySubdirs() {
#if defined(__x86_64__)
  // Debian-style systems keep libraries in a folder named after the architecture.
  static const std::vector<std::string> dirs{"", "lib", "lib/x86_64-linux-gnu"};
#elif defined(__aarch64__)
  static const std::vector<std::string> dirs{"", "lib", "lib/aarch64-linux-gnu"};
#else
  static const std::vector<std::string> dirs{"", "lib"};
#endif
  return dirs;
}

const std::vector<std::string>& PythonInterpreterNames() {
  static const std::vector<std::string> names{"zarnpython", "python", "python3"};
  return names;
}

}  // namespace zarn::platform
