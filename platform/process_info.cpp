#include "platform/process_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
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

void WriteFileAtomic(const std::string& path, const std::string& content, unsigned newMode) {
  std::string dir = ".";
  if (auto slash = path.rfind('/'); slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
  mode_t mode = newMode;
  struct stat st{};
  if (stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::string tmp = path + ".tmpXXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) ThrowErrno("Unable to create " + tmp);
  auto fail = [&](const std::string& what) {
    int saved = errno;
    close(fd);
    unlink(name.data());
    errno = saved;
    ThrowErrno(what);
  };
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Unable to write " + path);
    }
    done += static_cast<size_t>(n);
  }
  if (fchmod(fd, mode) != 0) fail("Unable to set mode of " + path);
  if (fsync(fd) != 0) fail("Unable to flush " + path);
  if (close(fd) != 0) {
    unlink(name.data());
    ThrowErrno("Unable to close " + path);
  }
  if (rename(name.data(), path.c_str()) != 0) {
    int saved = errno;
    unlink(name.data());
    errno = saved;
    ThrowErrno("Unable to replace " + path);
  }
  // The rename is durable only once the folder entry is on disk.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
}

}  // namespace zarn::platform
