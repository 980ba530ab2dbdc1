/*
 * Answers questions about the running program through the wide Windows calls, converting with Utf8
 * and Wide, and takes both "/" and "\" as separators. The base directory provider sits in an
 * atomic pointer that PlatformRoot reads on each call; the environment variable outranks it, and
 * ExecutableDir stands in when none is set. Files are opened through an owning Handle, while
 * WriteAll borrows the handle behind a C descriptor.
 */
#include "platform/process_info.h"

#include <windows.h>
#include <io.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <system_error>
#include <vector>

#include "platform/cmdline.h"
#include "platform/win32_support.h"

namespace zarn::platform {

using detail::ErrnoOf;
using detail::Utf8;
using detail::Wide;

namespace {
std::atomic<std::string (*)()> g_baseDirProvider{nullptr};

size_t LastSeparator(const std::string& path) { return path.find_last_of("\\/"); }

std::string BaseName(const std::string& path) {
  auto slash = LastSeparator(path);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Owns a file handle. INVALID_HANDLE_VALUE is the empty state because CreateFileW returns that,
// not null, on failure.
struct Handle {
  HANDLE h;
  explicit Handle(HANDLE v) : h(v) {}
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return h != INVALID_HANDLE_VALUE; }
};

bool WriteHandle(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    // WriteFile counts in 32 bits, so a longer text goes out in pieces of at most 1 GiB.
    DWORD n = static_cast<DWORD>(std::min<size_t>(data.size(), size_t{1} << 30));
    DWORD written = 0;
    if (!WriteFile(h, data.data(), n, &written, nullptr)) return false;
    data.remove_prefix(written);
  }
  return true;
}
}  // namespace

std::string ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    // A result equal to the buffer size means the path was cut off; the buffer then doubles from
    // 260 up to 33280 characters before giving up.
    if (n < buf.size()) return Utf8(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return "";
    buf.resize(buf.size() * 2);
  }
}

std::string ExecutableDir() {
  std::string path = ExecutablePath();
  auto slash = LastSeparator(path);
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash);
}

std::string ApplicationName() {
  std::string name = BaseName(ProgramArg0());
  if (name.empty()) name = BaseName(ExecutablePath());
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

void SetBaseDirProvider(std::string (*provider)()) { g_baseDirProvider.store(provider); }

std::string PlatformRoot() {
  if (std::string env = detail::EnvUtf8("ZARN_PLATFORM_ROOT"); !env.empty()) return env;
  auto provider = g_baseDirProvider.load();
  std::string base = provider ? provider() : ExecutableDir();
  if (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.pop_back();
  return base + "\\platform";
}

bool ReadWholeFile(const std::string& path, std::string& out) {
  // Full sharing lets other processes write, rename or delete the file while it is read.
  Handle f(CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) return false;
  std::string text;
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(f.h, buf, sizeof buf, &got, nullptr) && got > 0) text.append(buf, got);
  out = std::move(text);
  return true;
}

bool ForceDirectories(const std::string& dir, unsigned) {
  if (dir.empty()) return false;
  std::wstring w = Wide(dir);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  std::string d = dir;
  while (d.size() > 1 && (d.back() == '/' || d.back() == '\\')) d.pop_back();
  // For "C:\a" the separator is at 2 with ":" before it, so no parent is asked for; "C:\a\b" asks
  // for "C:\a" first.
  auto slash = LastSeparator(d);
  // "C:" and "\\server\share" are roots: never created.
  if (slash != std::string::npos && slash > 0 && d[slash - 1] != ':' && d[slash - 1] != '\\' &&
      !ForceDirectories(d.substr(0, slash)))
    return false;
  if (CreateDirectoryW(Wide(d).c_str(), nullptr)) return true;
  // CreateDirectoryW also fails when another process made the folder first, so the attributes
  // decide.
  attrs = GetFileAttributesW(Wide(d).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool WriteAll(int fd, std::string_view data) {
  // The descriptor keeps owning this handle, so it is not wrapped in Handle and not closed here.
  intptr_t h = _get_osfhandle(fd);
  if (h == -1) {
    errno = EBADF;
    return false;
  }
  if (WriteHandle(reinterpret_cast<HANDLE>(h), data)) return true;
  errno = ErrnoOf(GetLastError());
  return false;
}

}  // namespace zarn::platform
