// Windows special folders: the system's known folders on Windows, mapped to their
// XDG counterparts on POSIX.
#pragma once

#include <string>

namespace zarn::platform {

// CSIDL identifiers of the folders the program asks for.
enum SpecialFolder : int {
  CSIDL_DESKTOP = 0x0000,
  CSIDL_PROGRAMS = 0x0002,
  CSIDL_PERSONAL = 0x0005,
  CSIDL_STARTUP = 0x0007,
  CSIDL_DESKTOPDIRECTORY = 0x0010,
  CSIDL_TEMPLATES = 0x0015,
  CSIDL_COMMON_STARTMENU = 0x0016,
  CSIDL_COMMON_PROGRAMS = 0x0017,
  CSIDL_APPDATA = 0x001a,
  CSIDL_LOCAL_APPDATA = 0x001c,
  CSIDL_INTERNET_CACHE = 0x0020,
  CSIDL_COMMON_APPDATA = 0x0023,
  CSIDL_WINDOWS = 0x0024,
  CSIDL_SYSTEM = 0x0025,
  CSIDL_PROGRAM_FILES = 0x0026,
  CSIDL_PROFILE = 0x0028,
  CSIDL_PROGRAM_FILESX86 = 0x002a,
  CSIDL_COMMON_DOCUMENTS = 0x002e,
};

// The folder with a trailing separator ("/", on Windows "\\"), created (POSIX:
// mode 0700) when missing; "" for an unknown identifier or when it cannot be created.
// Local app data: $XDG_DATA_HOME or ~/.local/share; roaming: $XDG_CONFIG_HOME or ~/.config.
std::string GetSpecialFolderPath(int folderId);

// Home of the process user: $HOME (Windows: %USERPROFILE%), else the account's
// home; "" when unknown.
std::string HomeDir();

}  // namespace zarn::platform
