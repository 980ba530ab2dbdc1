/*
 * Finds the running program through /proc/self/exe and argv[0], derives the platform root from
 * that, and adds small file helpers. PlatformRoot asks the environment first, then the provider
 * held in an atomic pointer, then ExecutableDir, so a provider has to be set before the first call
 * that should see it. The root is worked out anew on each call and never cached.
 */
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
}  // namespace

std::string ExecutablePath() {
  std::vector<char> buf(4096);
  // readlink adds no NUL, so the text is built from the returned length.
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
  // "tool.bin" becomes "tool"; a name whose only dot comes first, such as ".tool", stays whole.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

void SetBaseDirProvider(std::string (*provider)()) { g_baseDirProvider.store(provider); }

std::string PlatformRoot() {
  if (const char* env = std::getenv("ZARN_PLATFORM_ROOT"); env && *env) return env;
  auto provider = g_baseDirProvider.load();
  std::string base = provider ? provider() : ExecutableDir();
  // A base of "/" becomes empty here, so the root is "/platform" and not "//platform".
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
  // For "/a/b/" the stripped "/a/b" has its last slash at 2, so "/a" is made first; a slash at 0
  // ends the recursion.
  auto slash = d.rfind('/');
  if (slash != std::string::npos && slash > 0 && !ForceDirectories(d.substr(0, slash), mode))
    return false;
  if (mkdir(d.c_str(), mode) == 0) return true;
  // Another process may have made the folder between stat and mkdir; that counts as success.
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

}  // namespace zarn::platform
