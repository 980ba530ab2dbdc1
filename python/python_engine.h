// Start of the embedded Python runtime. The library is found under the Python home
// only (never the system's library folders) and loaded with dlopen on first use, so
// native commands never touch Python.
#pragma once

#include <string>
#include <string_view>

namespace zarn {

// Locating the runtime library
// File name of the newest known runtime library present under Dir (in Dir, Dir/lib
// or Dir/lib/<triplet>); the 3.11 library name when none is.
std::string FindPythonDllName(const std::string& dir);

// Full path of the library DllName (FindPythonDllName(Dir) when empty) under Dir: the
// first existing of the searched folders, else Dir/DllName. Pure path computation.
std::string PythonDllPath(const std::string& dir, const std::string& dllName = "");

// Interpreter names
// True when FileName (no folder) is exactly one of the interpreter program names.
bool IsPythonInterpreterName(std::string_view fileName);

// True when the running program was invoked under an interpreter name (the file
// name of argv[0] as given, links not resolved).
bool IsPythonInterpreterExe();

}  // namespace zarn
