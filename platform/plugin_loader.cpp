#include "platform/plugin_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace zarn::platform {

namespace {
std::string ExeDir() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return ".";
  std::string path(buf.data(), static_cast<size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}
}  // namespace

std::string PluginDir() { return ExeDir() + "/plugins"; }

void* LoadPluginEntry(const std::string& name) {
  static std::mutex lock;
  static std::map<std::string, void*> loaded;
  std::lock_guard guard(lock);
  if (auto it = loaded.find(name); it != loaded.end()) return it->second;

  std::vector<std::string> dirs{PluginDir()};
  if (const char* env = std::getenv("ZARN_PLUGIN_DIR"); env && *env) dirs.emplace_back(env);
#ifdef ZARN_BUILD_PLUGIN_DIR
  dirs.emplace_back(ZARN_BUILD_PLUGIN_DIR);
#endif
  std::string file = "libzarn_" + name + ".so";
  std::string lastError = "not found";
  for (const auto& dir : dirs) {
    std::string path = dir + "/" + file;
    if (access(path.c_str(), R_OK) != 0) continue;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* err = dlerror();
      lastError = err ? err : "dlopen failed";
      continue;
    }
    auto entry = reinterpret_cast<void* (*)()>(dlsym(handle, ("zarn_plugin_" + name).c_str()));
    if (!entry) {
      lastError = "no entry point";
      dlclose(handle);
      continue;
    }
    void* object = entry();
    loaded[name] = object;
    return object;
  }
  // platform/ sits below core, so it raises a std exception; callers wrap it.
  throw std::runtime_error("Unable to load plugin " + name + ": " + lastError);
}

void* OpenSharedLibrary(const std::string& path, bool exportSymbols, std::string* why) {
  dlerror();
  void* h = dlopen(path.c_str(), RTLD_NOW | (exportSymbols ? RTLD_GLOBAL : RTLD_LOCAL));
  if (!h && why) {
    const char* err = dlerror();
    *why = err ? err : "unknown error";
  }
  return h;
}

void* SharedLibrarySymbol(void* library, const char* name) { return dlsym(library, name); }

void CloseSharedLibrary(void* library) { dlclose(library); }

void* LazyLibrarySymbol(const char* soname, const char* symbol) {
  static std::mutex lock;
  static std::map<std::string, void*, std::less<>> opened;
  void* library = nullptr;
  {
    std::lock_guard guard(lock);
    void*& slot = opened[soname];
    if (!slot) {
      std::string why;
      slot = OpenSharedLibrary(soname, false, &why);
      if (!slot) throw std::runtime_error(std::string("Unable to load ") + soname + ": " + why);
    }
    library = slot;
  }
  void* address = dlsym(library, symbol);
  if (!address) throw std::runtime_error(std::string("Unable to load ") + soname + ": no " + symbol);
  return address;
}

std::string LibraryDefining(const char* symbol) {
  void* addr = dlsym(RTLD_DEFAULT, symbol);
  Dl_info info{};
  if (addr && dladdr(addr, &info) && info.dli_fname) return info.dli_fname;
  return "";
}

}  // namespace zarn::platform
