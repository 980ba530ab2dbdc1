// The one translation of Win32 file information into FileStatus, for the Windows twins.
#pragma once

#include <windows.h>

#include "platform/file.h"

namespace zarn::platform {

// 100-nanosecond ticks since 1601 to nanoseconds since 1970, and back.
inline int64_t NsFromFileTime(FILETIME ft) {
  int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (ticks - 116444736000000000LL) * 100;
}
inline FILETIME FileTimeFromNs(int64_t ns) {
  int64_t ticks = ns / 100 + 116444736000000000LL;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ft;
}

inline FileStatus StatusFromAttributes(DWORD attributes, FILETIME modified, FILETIME accessed,
                                       uint64_t size, bool linkItself) {
  FileStatus s;
  if (linkItself && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    s.type = FileType::kLink;
  else if (attributes & FILE_ATTRIBUTE_DIRECTORY)
    s.type = FileType::kFolder;
  else if (attributes & FILE_ATTRIBUTE_DEVICE)
    s.type = FileType::kOther;
  else
    s.type = FileType::kRegular;
  s.size = s.type == FileType::kRegular ? size : 0;
  s.modifiedNs = NsFromFileTime(modified);
  s.accessedNs = NsFromFileTime(accessed);
  s.changedNs = s.modifiedNs;  // the handle information carries no change time

  s.mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  if (s.type == FileType::kFolder) s.mode |= 0111;
  // Windows guards files by ACLs: the owner test is left to the ACL of the profile.
  s.ownedByMe = true;
  s.writableByOthers = false;
  return s;
}

inline FileStatus StatusFromHandleInfo(const BY_HANDLE_FILE_INFORMATION& i, bool linkItself) {
  FileStatus s = StatusFromAttributes(
      i.dwFileAttributes, i.ftLastWriteTime, i.ftLastAccessTime,
      (static_cast<uint64_t>(i.nFileSizeHigh) << 32) | i.nFileSizeLow, linkItself);
  s.device = i.dwVolumeSerialNumber;
  s.inode = (static_cast<uint64_t>(i.nFileIndexHigh) << 32) | i.nFileIndexLow;
  return s;
}

}  // namespace zarn::platform
