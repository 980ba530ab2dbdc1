// Path separators of this platform and the Windows path literals that the
// program's documented rules name. The literals sit in one table so that a
// Windows twin of this file can give them their real meaning.
#pragma once

#include <string_view>

namespace zarn::platform {

// Separator inside a path and between the entries of PATH-like lists.
inline constexpr char kPathDelim = '/';
inline constexpr char kPathListDelim = ':';

enum class WinPath {
  PyScripterDir,      // folder of the Python development environment
  DefaultInstallDir,  // installation folder used when running inside it
  DeveloperSourceDir, // developer source folder tried first under it
  WindowsDir,         // Windows folder when SystemRoot/windir are unset
  ProgramFilesDir,    // program files when PROGRAMFILES(X86)/PROGRAMFILES are unset
  VSCodeCmd,          // VS Code's command-line starter
  VSCodiumCmd,        // VSCodium's command-line starter
  PelxInstallDir,     // folder of the deployment service's fallback token file
};

// The literal of an entry (Windows spelling where Windows has the folder).
std::string_view WindowsPathLiteral(WinPath which);

}  // namespace zarn::platform
