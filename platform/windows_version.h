// The Windows version of the machine. Off Windows it is the stand-in's:
// <platform root>/windows_version.json {"major", "minor", "build", "server"},
// 10.0 workstation when the file is missing or unreadable.
#pragma once

namespace zarn::platform {

struct WindowsVersion {
  int major = 10, minor = 0, build = 0;
  bool server = false;
};

WindowsVersion GetWindowsVersion();

}  // namespace zarn::platform
