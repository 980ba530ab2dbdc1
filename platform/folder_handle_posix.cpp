/*
 * Holds a directory descriptor and gives it to the "at" system calls, so names are looked up in
 * the open directory even after its path has been renamed or replaced. Failure comes back as a
 * closed object or false, with errno from the system call. path_ is only carried along; no call
 * here reaches a file through it.
 */
#include "platform/folder_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace zarn::platform {

namespace {
// O_DIRECTORY refuses anything but a folder, and O_CLOEXEC keeps the descriptor out of programs
// started by exec.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
int Fd(intptr_t h) { return static_cast<int>(h); }
}  // namespace

FolderHandle::~FolderHandle() {
  if (IsOpen()) ::close(Fd(handle_));
}

FolderHandle::FolderHandle(FolderHandle&& other) noexcept
    : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = kInvalid;
}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  if (this != &other) {
    if (IsOpen()) ::close(Fd(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = kInvalid;
  }
  return *this;
}

FolderHandle FolderHandle::Open(const std::string& path) {
  FolderHandle f;
  int fd = ::open(path.c_str(), kFolderFlags);
  if (fd >= 0) {
    f.handle_ = fd;
    f.path_ = path;
  }
  return f;
}

FolderHandle FolderHandle::Duplicate() const {
  FolderHandle f;
  // Plain dup would lose the close-on-exec flag.
  int fd = ::fcntl(Fd(handle_), F_DUPFD_CLOEXEC, 0);
  if (fd >= 0) {
    f.handle_ = fd;
    f.path_ = path_;
  }
  return f;
}

FolderHandle FolderHandle::OpenChild(const std::string& name, bool create, unsigned mode) const {
  FolderHandle f;
  // Opened first: mkdir locks the parent even when the folder is there.
  int fd = ::openat(Fd(handle_), name.c_str(), kFolderFlags | O_NOFOLLOW);
  if (fd < 0 && create && errno == ENOENT) {
    // EEXIST means someone else made the name in between; the second open then decides, and still
    // refuses a link.
    if (::mkdirat(Fd(handle_), name.c_str(), mode) != 0 && errno != EEXIST) return f;
    fd = ::openat(Fd(handle_), name.c_str(), kFolderFlags | O_NOFOLLOW);
  }
  if (fd >= 0) {
    f.handle_ = fd;
    f.path_ = path_ + "/" + name;
  }
  return f;
}

File FolderHandle::CreateNewFile(const std::string& name, unsigned mode) const {
  // O_EXCL makes a taken name fail; the process umask may remove bits from mode.
  int fd = ::openat(Fd(handle_), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  return fd < 0 ? File() : File::FromNative(fd);
}

bool FolderHandle::Rename(const std::string& from, const FolderHandle& toFolder, const std::string& to) const {
  // An existing file named to is replaced; both folders must be on one file system.
  return ::renameat(Fd(handle_), from.c_str(), Fd(toFolder.handle_), to.c_str()) == 0;
}

bool FolderHandle::RemoveFile(const std::string& name) const {
  return ::unlinkat(Fd(handle_), name.c_str(), 0) == 0;
}

}  // namespace zarn::platform
