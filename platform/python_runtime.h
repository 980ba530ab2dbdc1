// Facts about the Python runtime library that differ between platforms: the file
// names of the known runtime versions, the folders below a Python home that hold the
// library, and the interpreter program names.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace zarn::platform {

// One known runtime version; `label` is the name used in reports ("python311.dll"),
// `fileName` the library file on this platform.
struct PythonRuntimeName {
  const char* label;
  const char* fileName;
  int major;
  int minor;
};

// Newest first.
std::span<const PythonRuntimeName> KnownPythonRuntimes();

// The runtime used when none of the known ones is present (3.11).
const PythonRuntimeName& DefaultPythonRuntime();

// Folders below a Python home searched for the library, in order ("" is the home).
const std::vector<std::string>& PythonLibrarySubdirs();

// Program file names that make the tool act as a Python interpreter.
const std::vector<std::string>& PythonInterpreterNames();

}  // namespace zarn::platform
