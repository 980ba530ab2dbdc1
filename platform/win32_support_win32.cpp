/*
 * Supplies text conversion, error mapping and environment lookup for Win32 calls. Both conversions
 * measure the result and then fill a string of that size. EnvUtf8 builds on both: the name goes
 * out through Wide and the value comes back through Utf8.
 */
#include "platform/win32_support.h"

#include <windows.h>

#include <cerrno>
#include <vector>

namespace zarn::platform::detail {

std::wstring Wide(std::string_view utf8) {
  // Returns early because the system call rejects a length of 0.
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Utf8(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  // The measure is in bytes: a single UTF-16 unit holding the euro sign gives n = 3.
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// Code 0 also ends at EIO, so the caller must already know that something failed.
int ErrnoOf(unsigned long error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH: return ENOENT;
    case ERROR_DIRECTORY: return ENOTDIR;
    // A file another process holds open is a refused access, as the C runtime maps it.
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_BAD_EXE_FORMAT: return ENOEXEC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case WAIT_TIMEOUT:
    case ERROR_IO_PENDING: return EWOULDBLOCK;
    default: return EIO;
  }
}

std::string EnvUtf8(const char* name) {
  std::wstring wname = Wide(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::vector<wchar_t> buf(n);
  // The first call counts the terminator, this one does not: for the value abc n goes from 4 to 3,
  // which keeps the null out of the result.
  n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  return Utf8(std::wstring_view(buf.data(), n));
}

}  // namespace zarn::platform::detail
