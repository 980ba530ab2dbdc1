// Programs served inside this process in place of starting them: the stand-ins of
// Windows tools (dism.exe, wusa.exe) whose 32-bit exit codes a POSIX status cannot
// carry. The process runner asks this table before it starts anything.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zarn::platform {

// Gets the command line as given and its arguments (argv[0] the program); answers the exit code.
using InProcessTool =
    std::function<uint32_t(const std::string& commandLine, const std::vector<std::string>& argv, std::string& output)>;

// `path` answers the program's full path when asked (it may follow the platform root).
void RegisterInProcessTool(std::function<std::string()> path, InProcessTool tool);
// Runs the tool registered for argv[0] (path compared without ASCII case); false when none is
// or when a file exists at that path.
bool RunInProcessTool(const std::string& commandLine, const std::vector<std::string>& argv, uint32_t& code,
                      std::string& output);

}  // namespace zarn::platform
