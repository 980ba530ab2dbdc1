// The Python side of zarn-get: the one engine of the process, started with the
// tool's Python home, library name and paths; the native modules and the main
// module's variables; the routes that run a script, the run and shell actions or
// the base directory's zarn-get.py; and interpreter mode, where a program named like
// python3 acts as a small substitute for it.
//
// Exit codes, in every route: a system exit of None gives 0, an integer or decimal
// text that number, any other value prints its text and gives 1024. Another Python
// error prints its traceback on stderr and its message on stdout: 1024 in the
// tool's routes, 1014 in interpreter mode. A runtime that does not start: 1010.
#pragma once

#include <string>

namespace zarn {

// Fills the tool's RunPython and RunAsPythonExe hooks (from the executable's main).
void InstallPythonRoutes();

// "~" at the start of Text, followed by "/", "\" or nothing, replaced by Home;
// anything else ("~user/x") unchanged. An empty Home changes nothing.
std::string ExpandHomeTilde(const std::string& text, const std::string& home);

}  // namespace zarn
