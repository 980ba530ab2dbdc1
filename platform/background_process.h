// A program started to run beside this one (a local proxy) and ended by it:
// argv as a list, never through a shell, standard streams on the null device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarn::platform {

// Starts argv[0] (searched in PATH when it holds no "/") without waiting for it.
// Returns 0 with its process id, or the errno of the failure.
int StartBackgroundProcess(const std::vector<std::string>& argv, uint32_t& pid);

// Ends a process started above (SIGKILL, TerminateProcess's twin) and waits up to
// waitMs on the clock for it to be reaped; true when it was.
bool EndBackgroundProcess(uint32_t pid, int64_t waitMs);

}  // namespace zarn::platform
