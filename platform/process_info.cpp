#include "platform/process_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/cmdline.h"

namespace zarn::platform {

namespace {
std::atomic<std::string (*)()> g_baseDirProvider{nullptr};

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}
}  // namespace

std::string ExecutablePath() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "";
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::string ExecutableDir() {
  std::string path = ExecutablePath();
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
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
  if (const char* env = std::getenv("ZARN_PLATFORM_ROOT"); env && *env) return env;
  auto provider = g_baseDirProvider.load();
  std::string base = provider ? provider() : ExecutableDir();
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/platform";
}

bool ReadWholeFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

bool ForceDirectories(const std::string& dir, unsigned mode) {
  if (dir.empty()) return false;
  struct stat st{};
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  auto slash = d.rfind('/');
  if (slash != std::string::npos && slash > 0 && !ForceDirectories(d.substr(0, slash), mode))
    return false;
  if (mkdir(d.c_str(), mode) == 0) return true;
  return errno == EEXIST && stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void WriteFileAtomic(const std::string& path, std::string_view content, unsigned newMode) {
  auto fail = [&path](int err) -> void {
    throw std::system_error(err, std::generic_category(), "Unable to write to " + path);
  };
  // A link is followed so that it stays a link to the new content.
  std::string target = path;
  struct stat st{};
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved)) target = resolved;
  }
  bool exists = stat(target.c_str(), &st) == 0;
  // The rename would replace even a file we may not write: keep the file's own verdict.
  if (exists && access(target.c_str(), W_OK) != 0) fail(errno);

  std::string dir = ".";
  if (auto slash = target.rfind('/'); slash != std::string::npos) dir = slash == 0 ? "/" : target.substr(0, slash);
  // Created with 0666 so that a new file gets the umask's verdict without reading it.
  std::string temp;
  int fd = -1;
  std::random_device rd;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(rd()));
    temp = dir + "/." + BaseName(target) + suffix;
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) fail(errno);
  }
  if (fd < 0) fail(EEXIST);

  int err = WriteAll(fd, content) ? 0 : errno;
  if (!err) {
    if (exists || newMode != kUmaskMode) {
      if (fchmod(fd, exists ? (st.st_mode & 07777) : newMode) != 0) err = errno;
    }
    // Only a privileged writer can hand the file back to its owner; others keep theirs.
    if (!err && exists && (st.st_uid != geteuid() || st.st_gid != getegid()))
      (void)!fchown(fd, st.st_uid, st.st_gid);
  }
  if (!err && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && !err) err = errno;
  if (!err && rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err) {
    unlink(temp.c_str());
    fail(err);
  }
  // The rename is durable only once the folder entry is on disk.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
}

}  // namespace zarn::platform
