// Opening a document with the user's default application. The opener is the
// command named on the first line of <platform root>/shell_open (tests set it),
// else xdg-open; it gets the file as its one argument, never through a shell.
#pragma once

#include <string>

namespace zarn::platform {

// True when the opener started and exited with status 0.
bool ShellOpenDocument(const std::string& path);

// The program that starts the editor named `name` ("code", "codium"): the first
// line of <platform root>/editor_<name> when that file exists (tests point it at a
// script), else the name itself, searched in PATH.
std::string EditorProgram(const std::string& name);

}  // namespace zarn::platform
