/*
 * Implements the by-name facility on Win32. Paths are widened on the way into the system and names
 * narrowed on the way back, while failures pass through Fail, which turns the last error into
 * errno. Status queries open a handle and share one routine that either follows a link or looks at
 * the link itself. Modes shrink to the read-only attribute, as Windows has no permission bits of
 * the POSIX kind.
 */
#include "platform/file_system.h"
#include "platform/file_system_internal.h"

#include <windows.h>

#include <cerrno>

#include "platform/file_status_win32.h"
#include "platform/wide_text.h"

namespace zarn::platform {

// Both characters separate folders on Windows, so FolderOf splits at whichever comes last.
const char detail::kPathSeparators[] = "/\\";

std::string detail::JoinInFolder(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  char last = folder.back();
  return last == '/' || last == '\\' ? folder + name : folder + "\\" + name;
}

namespace {
// Must run before another Win32 call can replace the last error; that is why it precedes
// CloseHandle and FindClose below.
bool Fail() { return SetErrnoFromWin32(GetLastError()); }

bool StatusOf(const std::string& path, FileStatus& out, bool linkItself) {
  // Backup semantics are needed to open a folder at all; the reparse flag stops at the link
  // instead of going through it.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (linkItself ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  // Asks only for attributes and shares everything, so that files others hold open can still be
  // examined.
  HANDLE h = CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail();
  BY_HANDLE_FILE_INFORMATION info{};
  bool ok = GetFileInformationByHandle(h, &info);
  if (!ok) Fail();
  CloseHandle(h);
  if (ok) out = StatusFromHandleInfo(info, linkItself);
  return ok;
}
}  // namespace

bool GetFileStatus(const std::string& path, FileStatus& out) { return StatusOf(path, out, false); }
bool GetLinkStatus(const std::string& path, FileStatus& out) { return StatusOf(path, out, true); }

bool PathExists(const std::string& path) {
  FileStatus s;
  return GetFileStatus(path, s);
}

bool IsRegularFile(const std::string& path) {
  FileStatus s;
  return !path.empty() && GetFileStatus(path, s) && s.IsRegular();
}

bool IsFolder(const std::string& path) {
  FileStatus s;
  return !path.empty() && GetFileStatus(path, s) && s.IsFolder();
}

bool ListFolder(const std::string& path, std::vector<FolderEntry>& out) {
  out.clear();
  WIN32_FIND_DATAW data{};
  // An empty path gives the pattern "*", the current folder. FindExInfoBasic leaves out the short
  // 8.3 names, which aren't used.
  HANDLE h = FindFirstFileExW(Widen(detail::JoinInFolder(path, "*")).c_str(), FindExInfoBasic, &data,
                              FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return true;  // an empty root
    return Fail();
  }
  do {
    std::string name = Narrow(data.cFileName);
    // In a do-while, continue goes to the condition, so FindNextFileW still moves on.
    if (name == "." || name == "..") continue;
    // The link test comes first, because a link to a folder carries the directory attribute as
    // well.
    FileType type = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? FileType::kLink
                    : (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)   ? FileType::kFolder
                                                                           : FileType::kRegular;
    out.push_back({std::move(name), type});
  } while (FindNextFileW(h, &data));
  // FindNextFileW answers false both at the end and on an error; only the last error tells them
  // apart, so it is read at once.
  bool ok = GetLastError() == ERROR_NO_MORE_FILES;
  if (!ok) Fail();
  // A search handle needs FindClose, not CloseHandle.
  FindClose(h);
  return ok;
}

// The mode is ignored: with no security attributes given, the new folder takes its access list
// from its parent.
bool CreateFolder(const std::string& path, unsigned) {
  return CreateDirectoryW(Widen(path).c_str(), nullptr) ? true : Fail();
}

bool RemoveFile(const std::string& path) { return DeleteFileW(Widen(path).c_str()) ? true : Fail(); }

bool RemoveFolder(const std::string& path) {
  return RemoveDirectoryW(Widen(path).c_str()) ? true : Fail();
}

// Without MOVEFILE_COPY_ALLOWED a file is not moved to another volume: the call fails instead of
// copying.
bool RenamePath(const std::string& from, const std::string& to) {
  return MoveFileExW(Widen(from).c_str(), Widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? true
             : Fail();
}

// MOVEFILE_WRITE_THROUGH already made the rename durable; a folder has no flush here.
bool FlushFolder(const std::string&) { return true; }

bool SetFileTimes(const std::string& path, int64_t accessedNs, int64_t modifiedNs) {
  HANDLE h = CreateFileW(Widen(path).c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail();
  FILETIME a = FileTimeFromNs(accessedNs), m = FileTimeFromNs(modifiedNs);
  // A null pointer leaves that time unchanged. The test uses the caller's value, as the converted
  // marker would be a meaningless date.
  const FILETIME* pa = accessedNs == kKeepTime ? nullptr : &a;
  const FILETIME* pm = modifiedNs == kKeepTime ? nullptr : &m;
  bool ok = SetFileTime(h, nullptr, pa, pm);
  if (!ok) Fail();
  CloseHandle(h);
  return ok;
}

bool SetFileMode(const std::string& path, unsigned mode) {
  std::wstring w = Widen(path);
  DWORD attributes = GetFileAttributesW(w.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Fail();
  // One write bit of the three is enough: 0644 & 0222 is 0200 and clears read-only, while 0444
  // gives 0 and sets it. Other attributes are kept.
  if (mode & 0222)
    attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  else
    attributes |= FILE_ATTRIBUTE_READONLY;
  return SetFileAttributesW(w.c_str(), attributes) ? true : Fail();
}

// Answers true once the attributes can be queried; the file itself isn't opened.
bool IsReadable(const std::string& path) {
  return GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES || Fail();
}

bool IsWritable(const std::string& path) {
  DWORD attributes = GetFileAttributesW(Widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Fail();
  // On a folder the read-only attribute doesn't stop files being created inside, so it counts for
  // files alone.
  if ((attributes & FILE_ATTRIBUTE_READONLY) && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    errno = EACCES;
    return false;
  }
  return true;
}

// Windows has no execute bit, so the extension decides, in either case: "RUN.EXE" matches as
// ".exe". A folder named "x.exe" fails the regular-file test.
bool IsExecutable(const std::string& path) {
  auto dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : path.substr(dot);
  for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (!IsRegularFile(path)) return false;
  return ext == ".exe" || ext == ".com" || ext == ".bat" || ext == ".cmd";
}

std::string RealPath(const std::string& path) {
  // Access 0 is enough to ask for the final name, so files the caller may not read resolve too.
  HANDLE h = CreateFileW(Widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    Fail();
    return "";
  }
  wchar_t buf[32768];
  DWORD n = GetFinalPathNameByHandleW(h, buf, 32768, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  CloseHandle(h);
  // On success n excludes the closing zero; when the buffer is too small it is the size needed,
  // which is why n >= 32768 means failure.
  if (n == 0 || n >= 32768) return "";
  std::wstring w(buf, n);
  if (w.rfind(L"\\\\?\\", 0) == 0) w.erase(0, 4);
  return Narrow(w);
}

bool FreeSpace(const std::string& path, uint64_t& bytes) {
  ULARGE_INTEGER avail{};
  // The first result is what the caller may use, so a disk quota lowers it.
  if (!GetDiskFreeSpaceExW(Widen(path).c_str(), &avail, nullptr, nullptr)) return Fail();
  bytes = avail.QuadPart;
  return true;
}

std::string CurrentUserTag() {
  wchar_t name[256];
  DWORD n = 256;
  if (!GetUserNameW(name, &n) || n == 0) return "user";
  // Here n does count the closing zero: "ann" comes back as 4, and 3 characters are kept.
  return Narrow(std::wstring(name, n - 1));
}

}  // namespace zarn::platform
