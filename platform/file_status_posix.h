// The one translation of struct stat into FileStatus, for the POSIX files.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.h"

namespace zarn::platform {

// Type kLink can come only from lstat data, since stat and fstat report the link's target.
inline FileStatus StatusFromStat(const struct stat& st) {
  FileStatus s;
  s.type = S_ISREG(st.st_mode)   ? FileType::kRegular
           : S_ISDIR(st.st_mode) ? FileType::kFolder
           : S_ISLNK(st.st_mode) ? FileType::kLink
                                 : FileType::kOther;
  s.size = static_cast<uint64_t>(st.st_size);
  // Widened before multiplying, so a 32-bit time_t can't overflow: 1 s and 500000000 ns make
  // 1500000000.
  s.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.accessedNs = static_cast<int64_t>(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec;
  s.changedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;

  s.mode = st.st_mode & 07777;
  s.device = static_cast<uint64_t>(st.st_dev);
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.ownedByMe = st.st_uid == ::geteuid();
  // Either bit is enough: 0664 gives true, 0644 false.
  s.writableByOthers = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return s;
}

inline struct timespec ToTimespec(int64_t ns) {
  // Must come before the division, which would turn the marker into a real date; UTIME_OMIT makes
  // the system leave that time alone.
  if (ns == kKeepTime) return {0, UTIME_OMIT};
  return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

}  // namespace zarn::platform
