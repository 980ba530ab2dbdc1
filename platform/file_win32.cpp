/*
 * Wraps one Win32 file handle, stored as an integer, behind methods that report failure the POSIX
 * way, through a result and errno. Open creates the object, moves hand the handle on, and Close,
 * the destructor or a move assignment gives it back. Read, WriteAll, Seek and SeekToEnd work at
 * the handle's file position, while ReadAt is told its offset. Lock and Unlock name the same byte
 * range, which is what lets one undo the other.
 */
#include "platform/file.h"

#include <windows.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/file_status_win32.h"
#include "platform/wide_text.h"

namespace zarn::platform {

namespace {
HANDLE H(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Must run straight after the failed call, because another API call may replace the thread's last
// error. Callers return its result as their own failure value.
bool Fail() { return SetErrnoFromWin32(GetLastError()); }
}  // namespace

File::~File() {
  if (IsOpen()) CloseHandle(H(handle_));
}

// The source is set to kInvalid so that one object alone closes the handle.
File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = kInvalid; }

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the handle and then mark the object as closed.
  if (this != &other) {
    if (IsOpen()) CloseHandle(H(handle_));
    handle_ = other.handle_;
    other.handle_ = kInvalid;
  }
  return *this;
}

File File::Open(const std::string& path, OpenMode mode, const OpenOptions& options) {
  // These defaults are the whole of kRead; the other modes replace what differs.
  DWORD access = GENERIC_READ, disposition = OPEN_EXISTING;
  switch (mode) {
    case OpenMode::kRead: break;
    case OpenMode::kReadWrite: access = GENERIC_READ | GENERIC_WRITE; break;
    case OpenMode::kOpenOrCreate: access = GENERIC_READ | GENERIC_WRITE; disposition = OPEN_ALWAYS; break;
    case OpenMode::kCreateTruncate: access = GENERIC_WRITE; disposition = CREATE_ALWAYS; break;
    case OpenMode::kCreateNew: access = GENERIC_WRITE; disposition = CREATE_NEW; break;
    // With append access and no general write access, the system puts each write at the end of the
    // file, wherever the position stands.
    case OpenMode::kAppend: access = FILE_APPEND_DATA; disposition = OPEN_ALWAYS; break;
  }
  // Shared like a POSIX file: others may read, write, rename and delete it meanwhile.
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  // Opens a link itself instead of its target, so that the attribute check below can recognise it.
  if (options.noFollow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  // Only the write bits count: 0444 & 0222 is 0, so a new file becomes read-only, while 0644
  // leaves 0200 and it stays writable. Opening an existing file without replacing it keeps its
  // attributes.
  if ((options.mode & 0222) == 0) flags |= FILE_ATTRIBUTE_READONLY;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};  // never inherited
  HANDLE h = CreateFileW(Widen(path).c_str(), access, share, &sa, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    Fail();
    return File();
  }
  if (options.noFollow) {
    BY_HANDLE_FILE_INFORMATION info{};
    // Asked of the open handle and not of the path, so the answer concerns the very object that
    // was opened.
    if (GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      CloseHandle(h);
      errno = ELOOP;
      return File();
    }
  }
  return File(reinterpret_cast<intptr_t>(h));
}

int64_t File::Read(void* buffer, size_t n) {
  DWORD got = 0;
  // ReadFile takes a 32-bit count, and a plain cast would turn a request of 0x100000000 bytes into
  // 0. Larger requests are cut to 0x40000000, so the caller may get less than it asked for before
  // the end.
  DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  if (!ReadFile(H(handle_), buffer, want, &got, nullptr)) {
    // The writer of a pipe has closed its end: this is the end of the data, not an error.
    if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
    Fail();
    return -1;
  }
  return got;
}

// Repeats until n bytes are in or the file ends, so a short count means the end was reached. An
// error returns -1 even if earlier rounds have already filled part of the buffer.
int64_t File::ReadAt(void* buffer, size_t n, uint64_t offset) {
  auto* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < n) {
    OVERLAPPED ov{};
    uint64_t at = offset + done;
    // The 64-bit offset travels in two halves: 0x100000010 becomes Offset 0x10 and OffsetHigh 1.
    ov.Offset = static_cast<DWORD>(at & 0xFFFFFFFF);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD want = n - done > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n - done);
    DWORD got = 0;
    if (!ReadFile(H(handle_), p + done, want, &got, &ov)) {
      // A read with an explicit offset at or past the end can fail with this code instead of
      // succeeding with 0 bytes; both end the loop.
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      Fail();
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return static_cast<int64_t>(done);
}

// Empty data succeeds without a system call. After a failure, the pieces already written stay in
// the file.
bool File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    DWORD put = 0;
    DWORD want = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    if (!WriteFile(H(handle_), data.data(), want, &put, nullptr)) return Fail();
    data.remove_prefix(put);
  }
  return true;
}

int64_t File::Size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(H(handle_), &size)) {
    Fail();
    return -1;
  }
  return size.QuadPart;
}

bool File::Status(FileStatus& out) const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(H(handle_), &info)) return Fail();
  out = StatusFromHandleInfo(info, false);
  return true;
}

bool File::Truncate(uint64_t size) {
  FILE_END_OF_FILE_INFO eof{};
  // Sets the length directly, so the file position need not be moved there first. A size beyond
  // the present end extends the file.
  eof.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return SetFileInformationByHandle(H(handle_), FileEndOfFileInfo, &eof, sizeof eof) ? true : Fail();
}

bool File::Seek(uint64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(H(handle_), to, nullptr, FILE_BEGIN) ? true : Fail();
}

bool File::SeekToEnd() {
  LARGE_INTEGER to{};
  return SetFilePointerEx(H(handle_), to, nullptr, FILE_END) ? true : Fail();
}

bool File::Flush() { return FlushFileBuffers(H(handle_)) ? true : Fail(); }

// A file made in a profile folder inherits that folder's access list: nothing to hand over.
bool File::SetOwner(uint32_t, uint32_t) { return true; }

bool File::SetMode(unsigned mode) {
  // Read first so that the other attributes go back unchanged; of mode, only the presence of a
  // write bit matters.
  FILE_BASIC_INFO info{};
  if (!GetFileInformationByHandleEx(H(handle_), FileBasicInfo, &info, sizeof info)) return Fail();
  if (mode & 0222)
    info.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  else
    info.FileAttributes |= FILE_ATTRIBUTE_READONLY;
  // Zero would mean "leave the attributes alone", so clearing the last one needs NORMAL in its
  // place.
  if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(H(handle_), FileBasicInfo, &info, sizeof info) ? true : Fail();
}

bool File::SetTimes(int64_t accessedNs, int64_t modifiedNs) {
  FILETIME a = FileTimeFromNs(accessedNs), m = FileTimeFromNs(modifiedNs);
  // A null pointer tells SetFileTime to keep that time; the creation time is always kept.
  const FILETIME* pa = accessedNs == kKeepTime ? nullptr : &a;
  const FILETIME* pm = modifiedNs == kKeepTime ? nullptr : &m;
  return SetFileTime(H(handle_), nullptr, pa, pm) ? true : Fail();
}

bool File::Lock(LockKind kind, int timeoutMs) {
  DWORD flags = kind == LockKind::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
  OVERLAPPED ov{};
  // A negative timeout waits inside the system for as long as it takes. The range starts at offset
  // 0 and has the greatest length, so it also covers bytes added later.
  if (timeoutMs < 0) return LockFileEx(H(handle_), flags, 0, MAXDWORD, MAXDWORD, &ov) ? true : Fail();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    OVERLAPPED each{};
    if (LockFileEx(H(handle_), flags | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &each))
      return true;
    // Only a conflict with another lock is worth another try.
    if (GetLastError() != ERROR_LOCK_VIOLATION) return Fail();
    auto now = std::chrono::steady_clock::now();
    // Checked after an attempt, so a timeout of 0 still tries once.
    if (now >= deadline) {
      errno = EWOULDBLOCK;
      return false;
    }
    // Waits double from 1 ms up to 50 ms and are cut to the time left. With a timeout of 10 ms
    // they are about 1, 2, 4 and 3 ms, followed by a last try.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

bool File::Unlock() {
  OVERLAPPED ov{};
  return UnlockFileEx(H(handle_), 0, MAXDWORD, MAXDWORD, &ov) ? true : Fail();
}

bool File::Close() {
  if (!IsOpen()) return true;
  HANDLE h = H(handle_);
  // Cleared before closing, so a failed CloseHandle is not repeated by the destructor.
  handle_ = kInvalid;
  return CloseHandle(h) ? true : Fail();
}

bool ReadFileContent(const std::string& path, std::string& out) {
  File f = File::Open(path, OpenMode::kRead);
  if (!f) return false;
  // A file that cannot be opened leaves out as it was; from here on its old text is gone, even if
  // reading fails.
  out.clear();
  return f.ReadToEnd(out);
}

}  // namespace zarn::platform
