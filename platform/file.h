// An open file (RAII): read, positional read, write-all, size, truncate, flush to
// disk, shared and exclusive locks with a time-out, file times. Handles are never
// inherited by child processes; on Windows they share read, write and delete, so
// that a file may be renamed or removed while open, as here.
//
// Failures answer false or -1 and leave the reason in errno (the Windows twin maps
// its error codes), so callers keep their messages built from std::strerror.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarn::platform {

enum class OpenMode {
  kRead,            // existing file, read only
  kReadWrite,       // existing file, read and write
  kOpenOrCreate,    // read and write; created when missing, never emptied
  kCreateTruncate,  // write only; created when missing, emptied when present
  kCreateNew,       // write only; fails with EEXIST when the name is taken
  kAppend,          // write only at the end; created when missing
};

struct OpenOptions {
  unsigned mode = 0666;   // permission bits of a created file, less the umask
  bool noFollow = false;  // a link as the last component fails (ELOOP)
  bool noBlock = false;   // opening a FIFO or device does not wait
};

enum class FileType { kNone, kRegular, kFolder, kLink, kOther };

// What the system knows of a file; times are nanoseconds since 1970 UTC.
struct FileStatus {
  FileType type = FileType::kNone;
  uint64_t size = 0;
  int64_t modifiedNs = 0;
  int64_t accessedNs = 0;
  int64_t changedNs = 0;         // last change of content or metadata

  unsigned mode = 0;             // permission bits (07777)
  uint64_t device = 0, inode = 0;
  bool ownedByMe = false;        // owner is the effective user
  bool writableByOthers = false; // group or others may write

  bool IsRegular() const { return type == FileType::kRegular; }
  bool IsFolder() const { return type == FileType::kFolder; }
  bool IsLink() const { return type == FileType::kLink; }
  // Both name the same file (device and file number).
  bool SameFileAs(const FileStatus& o) const { return device == o.device && inode == o.inode; }
};

enum class LockKind { kShared, kExclusive };

// Time-outs in milliseconds: kTryOnce does not wait, kWaitForever waits.
inline constexpr int kTryOnce = 0;
inline constexpr int kWaitForever = -1;

// For SetTimes: leaves that time as it is.
inline constexpr int64_t kKeepTime = INT64_MIN;


class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens path; an unopened File (IsOpen() false, errno set) on failure.
  static File Open(const std::string& path, OpenMode mode, const OpenOptions& options = {});

  bool IsOpen() const { return handle_ != kInvalid; }
  explicit operator bool() const { return IsOpen(); }

  // Up to n bytes from the current position; 0 at the end, -1 on failure.
  int64_t Read(void* buffer, size_t n);
  // Reads from the current position to the end into out (appended).
  bool ReadToEnd(std::string& out);
  // Up to n bytes at offset, fewer only at the end; the position does not move.
  int64_t ReadAt(void* buffer, size_t n, uint64_t offset);
  // All of data at the current position, retrying short and interrupted writes.
  bool WriteAll(std::string_view data);

  int64_t Size() const;  // -1 on failure
  bool Status(FileStatus& out) const;
  bool Truncate(uint64_t size);
  bool Seek(uint64_t offset);
  bool SeekToEnd();
  // Flushes data and metadata to the disk.
  bool Flush();
  bool SetMode(unsigned mode);
  // Hands the file to another account (a privileged writer's file in a user's folder).
  bool SetOwner(uint32_t uid, uint32_t gid);
  bool SetTimes(int64_t accessedNs, int64_t modifiedNs);

  // Locks the whole file; held until Unlock or close, and released by the system
  // when the process dies. false with EWOULDBLOCK when the time-out passed.
  bool Lock(LockKind kind, int timeoutMs);
  bool Unlock();

  // Closes now, reporting a failure of the close itself (a late write error).
  bool Close();

  // The descriptor (POSIX) or HANDLE (Windows), for libraries that take one.
  intptr_t NativeHandle() const { return handle_; }

  // Takes over a descriptor or HANDLE opened by another platform facility.
  static File FromNative(intptr_t handle) { return File(handle); }

 private:
  static constexpr intptr_t kInvalid = -1;
  explicit File(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = kInvalid;
};

// Reads a whole file; false (errno set) when it cannot be opened or read.
bool ReadFileContent(const std::string& path, std::string& out);

}  // namespace zarn::platform
