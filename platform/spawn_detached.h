// Starting a program that runs on by itself (an editor, a file browser): argv
// passed as a list, never through a shell, with extra environment variables
// given to the child only, so the caller's own environment is never touched.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zarn::platform {

using TEnvOverrides = std::vector<std::pair<std::string, std::string>>;

// Starts argv[0] (searched in PATH when it holds no "/") without waiting for it.
// Returns 0, or the errno of the failure (ENOENT for a program not found).
int SpawnDetached(const std::vector<std::string>& argv, const TEnvOverrides& env = {});

}  // namespace zarn::platform
