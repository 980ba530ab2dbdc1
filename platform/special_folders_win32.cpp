/*
 * Translates a folder identifier to a Windows known folder through kFolders and asks the shell for
 * its current path. KnownFolder does the asking for both public functions. It turns a failure into
 * an empty string, which GetSpecialFolderPath checks before it looks at the last character.
 */
#include "platform/special_folders.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/win32_support.h"

namespace zarn::platform {

namespace {
struct Row {
  int id;
  const KNOWNFOLDERID* folder;
};
const Row kFolders[] = {
    {CSIDL_DESKTOP, &FOLDERID_Desktop},
    {CSIDL_DESKTOPDIRECTORY, &FOLDERID_Desktop},
    {CSIDL_PROGRAMS, &FOLDERID_Programs},
    {CSIDL_PERSONAL, &FOLDERID_Documents},
    {CSIDL_STARTUP, &FOLDERID_Startup},
    {CSIDL_TEMPLATES, &FOLDERID_Templates},
    {CSIDL_COMMON_STARTMENU, &FOLDERID_CommonStartMenu},
    {CSIDL_COMMON_PROGRAMS, &FOLDERID_CommonPrograms},
    {CSIDL_APPDATA, &FOLDERID_RoamingAppData},
    {CSIDL_LOCAL_APPDATA, &FOLDERID_LocalAppData},
    {CSIDL_INTERNET_CACHE, &FOLDERID_InternetCache},
    {CSIDL_COMMON_APPDATA, &FOLDERID_ProgramData},
    {CSIDL_WINDOWS, &FOLDERID_Windows},
    {CSIDL_SYSTEM, &FOLDERID_System},
    {CSIDL_PROGRAM_FILES, &FOLDERID_ProgramFiles},
    {CSIDL_PROFILE, &FOLDERID_Profile},
    {CSIDL_PROGRAM_FILESX86, &FOLDERID_ProgramFilesX86},
    {CSIDL_COMMON_DOCUMENTS, &FOLDERID_PublicDocuments},
};

std::string KnownFolder(const KNOWNFOLDERID& id, DWORD flags) {
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, flags, nullptr, &path))) out = detail::Utf8(path);
  // Runs after a failure too: the shell function leaves freeing to the caller in both cases, and a
  // null pointer is accepted.
  CoTaskMemFree(path);
  return out;
}
}  // namespace

std::string HomeDir() {
  if (std::string h = detail::EnvUtf8("USERPROFILE"); !h.empty()) return h;
  return KnownFolder(FOLDERID_Profile, 0);
}

std::string GetSpecialFolderPath(int folderId) {
  for (const auto& row : kFolders) {
    if (row.id != folderId) continue;
    // KF_FLAG_CREATE makes a missing folder, whereas HomeDir passes 0 and only asks.
    std::string path = KnownFolder(*row.folder, KF_FLAG_CREATE);
    if (path.empty()) return "";
    // C:\Windows becomes C:\Windows\, so callers can append a file name directly.
    if (path.back() != '\\') path += '\\';
    return path;
  }
  return "";
}

}  // namespace zarn::platform
