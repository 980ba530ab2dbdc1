// Facts about the running process: its executable, application name and the
// platform root where file-backed stand-ins for Windows facilities live.
#pragma once

#include <string>
#include <string_view>

#include "platform/atomic_replace.h"

namespace zarn::platform {

// Full path of the running executable (/proc/self/exe); "" when unknown.
std::string ExecutablePath();

// Folder of the running executable, without trailing separator.
std::string ExecutableDir();

// Program name without folder and extension (from argv[0], else the executable).
std::string ApplicationName();

// Root of the file-backed registry, service manager and identity:
// $ZARN_PLATFORM_ROOT, else <base directory>/platform. The base directory comes
// from the provider core installs; without one, the executable's folder.
std::string PlatformRoot();
void SetBaseDirProvider(std::string (*provider)());

// Writes all of data to fd, retrying short and interrupted writes; false with
// errno set on failure.
bool WriteAll(int fd, std::string_view data);

// Reads a whole file; false when it cannot be opened.
bool ReadWholeFile(const std::string& path, std::string& out);

// Creates the folder and its missing parents with the given mode; false on failure.
bool ForceDirectories(const std::string& dir, unsigned mode = 0755);

}  // namespace zarn::platform
