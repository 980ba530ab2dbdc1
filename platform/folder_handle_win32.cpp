/*
 * Works by full path: methods join path_ and a name with a backslash while the open handle keeps
 * the folder from being swapped. OpenFolder opens and checks folders for both Open and OpenChild,
 * and leaves errno for them. handle_ and path_ belong together, so moves and Duplicate carry both,
 * and the handle has to stay open while names under path_ are in use.
 */
#include "platform/folder_handle.h"

#include <windows.h>

#include <cerrno>

#include "platform/file_system.h"
#include "platform/wide_text.h"

namespace zarn::platform {

namespace {
HANDLE H(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// The folder itself, held open without delete sharing so that it cannot be
// swapped for a link while names under it are used.
HANDLE OpenFolder(const std::string& path, bool noFollow) {
  // CreateFileW opens a folder only with the backup flag.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  // List access matters beyond listing: with attribute access alone, the system would not enforce
  // the withheld delete sharing.
  HANDLE h = CreateFileW(Widen(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    SetErrnoFromWin32(GetLastError());
    return h;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  // A junction has both the directory and the reparse attribute, so the directory test alone would
  // accept it. A plain file ends in ELOOP too.
  if (!GetFileInformationByHandle(h, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (noFollow && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
    CloseHandle(h);
    errno = ELOOP;
    return INVALID_HANDLE_VALUE;
  }
  return h;
}
}  // namespace

FolderHandle::~FolderHandle() {
  if (IsOpen()) CloseHandle(H(handle_));
}

FolderHandle::FolderHandle(FolderHandle&& other) noexcept
    : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = kInvalid;
}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  if (this != &other) {
    if (IsOpen()) CloseHandle(H(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = kInvalid;
  }
  return *this;
}

FolderHandle FolderHandle::Open(const std::string& path) {
  FolderHandle f;
  HANDLE h = OpenFolder(path, false);
  if (h != INVALID_HANDLE_VALUE) {
    f.handle_ = reinterpret_cast<intptr_t>(h);
    f.path_ = path;
  }
  return f;
}

FolderHandle FolderHandle::Duplicate() const {
  FolderHandle f;
  HANDLE copy = INVALID_HANDLE_VALUE;
  // The copy keeps the folder held even after the original handle is closed.
  if (DuplicateHandle(GetCurrentProcess(), H(handle_), GetCurrentProcess(), &copy, 0, FALSE,
                      DUPLICATE_SAME_ACCESS)) {
    f.handle_ = reinterpret_cast<intptr_t>(copy);
    f.path_ = path_;
  } else {
    SetErrnoFromWin32(GetLastError());
  }
  return f;
}

FolderHandle FolderHandle::OpenChild(const std::string& name, bool create, unsigned) const {
  FolderHandle f;
  std::string path = path_ + "\\" + name;
  HANDLE h = OpenFolder(path, true);
  // Relies on the errno OpenFolder has just set; a refused link gives ELOOP and so never leads to
  // creation.
  if (h == INVALID_HANDLE_VALUE && create && errno == ENOENT) {
    // When another process was faster, the second OpenFolder checks what it made.
    if (!CreateDirectoryW(Widen(path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      SetErrnoFromWin32(GetLastError());
      return f;
    }
    h = OpenFolder(path, true);
  }
  if (h != INVALID_HANDLE_VALUE) {
    f.handle_ = reinterpret_cast<intptr_t>(h);
    f.path_ = path;
  }
  return f;
}

File FolderHandle::CreateNewFile(const std::string& name, unsigned mode) const {
  // A mode without write bits gives the new file the read-only attribute.
  return File::Open(path_ + "\\" + name, OpenMode::kCreateNew, {.mode = mode, .noFollow = true});
}

bool FolderHandle::Rename(const std::string& from, const FolderHandle& toFolder, const std::string& to) const {
  return RenamePath(path_ + "\\" + from, toFolder.path_ + "\\" + to);
}

bool FolderHandle::RemoveFile(const std::string& name) const {
  // The qualified name is needed: a bare RemoveFile would find this method and call itself.
  return zarn::platform::RemoveFile(path_ + "\\" + name);
}

}  // namespace zarn::platform
