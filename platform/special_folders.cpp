/*
 * Resolves a folder identifier by searching kFolders and creates the folder before answering. The
 * row's environment variable is tried first, and its base decides where to look when that gives
 * nothing. HomeDir serves the home-based rows and can be called alone. Every route ends in the
 * same last steps, so the slash and the creation apply to environment paths and fixed paths alike.
 */
#include "platform/special_folders.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "platform/host_names.h"
#include "platform/path_table.h"
#include "platform/process_info.h"

namespace zarn::platform {

namespace {
enum class Base { Home, Root, Fixed };

// One row per folder: the XDG variable (or none), else a path under home, else
// under the platform root, else a fixed system folder.
struct Row {
  int id;
  const char* envVar;
  // Null is allowed in Fixed rows only, where GetSpecialFolderPath picks the path itself. Home and
  // Root rows append this to a string, so it must be set there.
  const char* fallback;
  Base base;
};
constexpr Row kFolders[] = {
    {CSIDL_LOCAL_APPDATA, "XDG_DATA_HOME", ".local/share", Base::Home},
    {CSIDL_APPDATA, "XDG_CONFIG_HOME", ".config", Base::Home},
    {CSIDL_INTERNET_CACHE, "XDG_CACHE_HOME", ".cache", Base::Home},
    {CSIDL_DESKTOP, "XDG_DESKTOP_DIR", "Desktop", Base::Home},
    {CSIDL_DESKTOPDIRECTORY, "XDG_DESKTOP_DIR", "Desktop", Base::Home},
    {CSIDL_PERSONAL, "XDG_DOCUMENTS_DIR", "Documents", Base::Home},
    {CSIDL_TEMPLATES, "XDG_TEMPLATES_DIR", "Templates", Base::Home},
    {CSIDL_PROGRAMS, nullptr, ".local/share/applications", Base::Home},
    {CSIDL_STARTUP, nullptr, ".config/autostart", Base::Home},
    {CSIDL_PROFILE, nullptr, "", Base::Home},
    {CSIDL_COMMON_APPDATA, nullptr, "ProgramData", Base::Root},
    {CSIDL_COMMON_DOCUMENTS, nullptr, "Public/Documents", Base::Root},
    {CSIDL_COMMON_STARTMENU, nullptr, "ProgramData/StartMenu", Base::Root},
    {CSIDL_COMMON_PROGRAMS, nullptr, "ProgramData/StartMenu/Programs", Base::Root},
    {CSIDL_WINDOWS, nullptr, nullptr, Base::Fixed},
    {CSIDL_SYSTEM, nullptr, "/usr/bin", Base::Fixed},
    {CSIDL_PROGRAM_FILES, nullptr, nullptr, Base::Fixed},
    {CSIDL_PROGRAM_FILESX86, nullptr, nullptr, Base::Fixed},
};

// Both /home/u and /home/u/ give /home/u/, while an empty string becomes "/".
std::string WithSlash(std::string p) {
  if (p.empty() || p.back() != '/') p += '/';
  return p;
}
}  // namespace

std::string HomeDir() {
  // An empty HOME counts as unset and leads to the account entry.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  std::string name, home;
  return CurrentPasswdEntry(name, home) ? home : "";
}

std::string GetSpecialFolderPath(int folderId) {
  for (const auto& row : kFolders) {
    if (row.id != folderId) continue;
    std::string path;
    if (row.envVar) {
      const char* v = std::getenv(row.envVar);
      // A relative value is ignored, as the XDG base directory rules ask, and the fallback
      // applies.
      if (v && *v == '/') path = v;
    }
    if (path.empty()) {
      switch (row.base) {
        case Base::Home: {
          std::string home = HomeDir();
          // Stops here because WithSlash would turn an empty home into "/" and place the folder
          // under the filesystem root.
          if (home.empty()) return "";
          path = WithSlash(home) + row.fallback;
          break;
        }
        case Base::Root:
          path = PlatformRoot() + "/" + row.fallback;
          break;
        case Base::Fixed:
          if (row.fallback) path = row.fallback;
          else if (folderId == CSIDL_WINDOWS) path = std::string(WindowsPathLiteral(WinPath::WindowsDir));
          else path = std::string(WindowsPathLiteral(WinPath::ProgramFilesDir));
          break;
      }
    }
    path = WithSlash(path);
    // Fixed folders pass through here too, so a failure gives an empty result for them as well.
    if (!ForceDirectories(path, 0700)) return "";
    return path;
  }
  return "";
}

}  // namespace zarn::platform
