/*
 * Implements the file handle on POSIX descriptors. Open turns a mode and options into open flags,
 * and the File it returns is the sole owner of the descriptor until it is moved from, closed or
 * destroyed. An unopened File holds -1, which the system calls reject with EBADF, so the methods
 * need no check of their own. Reads, writes, truncation and locking retry when a signal interrupts
 * them; other failures leave errno as the system set it.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/file_status_posix.h"

namespace zarn::platform {

namespace {
int Fd(intptr_t h) { return static_cast<int>(h); }

int Flags(OpenMode mode) {
  switch (mode) {
    case OpenMode::kRead: return O_RDONLY;
    case OpenMode::kReadWrite: return O_RDWR;
    // No O_TRUNC here: existing content survives, unlike with kCreateTruncate.
    case OpenMode::kOpenOrCreate: return O_RDWR | O_CREAT;
    case OpenMode::kCreateTruncate: return O_WRONLY | O_CREAT | O_TRUNC;
    case OpenMode::kCreateNew: return O_WRONLY | O_CREAT | O_EXCL;
    case OpenMode::kAppend: return O_WRONLY | O_CREAT | O_APPEND;
  }
  return O_RDONLY;
}
}  // namespace

// A failed close goes unnoticed here; call Close first where a late write error matters.
File::~File() {
  if (IsOpen()) ::close(Fd(handle_));
}

// The source is left unopened, so that the descriptor is closed once only.
File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = kInvalid; }

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (IsOpen()) ::close(Fd(handle_));
    handle_ = other.handle_;
    other.handle_ = kInvalid;
  }
  return *this;
}

File File::Open(const std::string& path, OpenMode mode, const OpenOptions& options) {
  int flags = Flags(mode) | O_CLOEXEC;
  if (options.noFollow) flags |= O_NOFOLLOW;
  if (options.noBlock) flags |= O_NONBLOCK;
  int fd;
  do {
    // The permission bits count only when the flags include O_CREAT.
    fd = ::open(path.c_str(), flags, options.mode);
  } while (fd < 0 && errno == EINTR);
  return File(fd < 0 ? kInvalid : fd);
}

int64_t File::Read(void* buffer, size_t n) {
  for (;;) {
    ssize_t got = ::read(Fd(handle_), buffer, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// pread may return less than asked, so the loop goes on until n bytes or the end: 100 bytes at
// offset 950 of a 1000-byte file give 50. An error after a partial read answers -1 and drops the
// count.
int64_t File::ReadAt(void* buffer, size_t n, uint64_t offset) {
  auto* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(Fd(handle_), p + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}

// On failure, part of data may already be in the file.
bool File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(Fd(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int64_t File::Size() const {
  struct stat st {};
  if (::fstat(Fd(handle_), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool File::Status(FileStatus& out) const {
  struct stat st {};
  if (::fstat(Fd(handle_), &st) != 0) return false;
  out = StatusFromStat(st);
  return true;
}

bool File::Truncate(uint64_t size) {
  int rc;
  do {
    rc = ::ftruncate(Fd(handle_), static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool File::Seek(uint64_t offset) {
  return ::lseek(Fd(handle_), static_cast<off_t>(offset), SEEK_SET) >= 0;
}

bool File::SeekToEnd() { return ::lseek(Fd(handle_), 0, SEEK_END) >= 0; }

bool File::Flush() { return ::fsync(Fd(handle_)) == 0; }

bool File::SetMode(unsigned mode) { return ::fchmod(Fd(handle_), mode & 07777) == 0; }

bool File::SetOwner(uint32_t uid, uint32_t gid) { return ::fchown(Fd(handle_), uid, gid) == 0; }

bool File::SetTimes(int64_t accessedNs, int64_t modifiedNs) {
  struct timespec times[2] = {ToTimespec(accessedNs), ToTimespec(modifiedNs)};
  return ::futimens(Fd(handle_), times) == 0;
}

// A negative time-out blocks in flock; otherwise the lock is polled. With kTryOnce the deadline
// has passed by the first check, so one refused attempt ends it.
bool File::Lock(LockKind kind, int timeoutMs) {
  int op = (kind == LockKind::kShared ? LOCK_SH : LOCK_EX);
  if (timeoutMs < 0) {
    for (;;) {
      if (::flock(Fd(handle_), op) == 0) return true;
      if (errno != EINTR) return false;
    }
  }
  // flock has no time-out of its own: try, then wait a little, until the deadline.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(Fd(handle_), op | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      // The last attempt may have ended with EINTR; callers are promised EWOULDBLOCK for a
      // time-out.
      errno = EWOULDBLOCK;
      return false;
    }
    // Pauses run 1, 2, 4, 8, 16, 32, then 50 ms, the last one cut short to end at the deadline.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

bool File::Unlock() { return ::flock(Fd(handle_), LOCK_UN) == 0; }

bool File::Close() {
  if (!IsOpen()) return true;
  int fd = Fd(handle_);
  // Cleared before the close, so that even a failed one is not repeated by the destructor on a
  // number that may since have been reused.
  handle_ = kInvalid;
  return ::close(fd) == 0;
}

bool ReadFileContent(const std::string& path, std::string& out) {
  File f = File::Open(path, OpenMode::kRead);
  if (!f) return false;
  // Emptied only after the open succeeded: a file that can't be opened leaves out as it was, while
  // a read error leaves the part read so far.
  out.clear();
  return f.ReadToEnd(out);
}

}  // namespace zarn::platform
