/*
 * Draws random names inside one private folder per user, remembers the registered ones in two
 * process-wide lists and deletes them when the run ends. A name request first checks the private
 * folder, then draws until the name is free, then registers it; the first registration also books
 * the clean-up step. The clean-up takes both lists under the lock and deletes outside it, so other
 * threads can register meanwhile. TemporaryDirectory stands apart: it counts instead of drawing,
 * and neither creates nor registers what it returns.
 */
#include "core/temp_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/random_password.h"
#include "core/zarncommon.h"
#include "platform/file_system.h"

namespace zarn {

namespace fs = std::filesystem;

namespace {
std::mutex& Lock() {
  static std::mutex m;
  return m;
}
std::vector<std::string>& Files() {
  static std::vector<std::string> v;
  return v;
}
std::vector<std::string>& Dirs() {
  static std::vector<std::string> v;
  return v;
}

// Runs before the list lock is taken; the once flag keeps many registrations from booking the step
// again.
void EnsureCleanupStep() {
  static std::once_flag once;
  std::call_once(once, [] { SetEndOfRunStep(EndOfRunStep::TempCleanup, CleanupTempFiles); });
}

// Asks about the link itself, so a link whose target is gone still counts as a taken name.
bool Exists(const std::string& path) {
  platform::FileStatus st;
  return platform::GetLinkStatus(path, st);
}

std::string RandomName(const std::string& prefix, const std::string& suffix) {
  return prefix + RandomText(8, "abcdefghijklmnopqrstuvwxyz0123456789") + suffix;
}

// Normalised absolute path ending with one separator, for prefix tests.
std::string DirPrefix(const std::string& path) {
  // The closing separator makes prefix tests respect folder borders: "/tmp/zarn-10/" is no prefix
  // of "/tmp/zarn-1000/", while without it the test would match.
  std::string p = fs::absolute(fs::path(path)).lexically_normal().string();
  if (p.empty() || p.back() != '/') p.push_back('/');
  return p;
}
}  // namespace

std::string SystemTempDir() {
  for (const char* var : {"TEMP", "TMP", "TMPDIR"}) {
    const char* v = std::getenv(var);
    // A variable that is set but empty counts as unset, and the next one is tried.
    if (v && *v) {
      std::string s = v;
      while (s.size() > 1 && s.back() == '/') s.pop_back();
      return s;
    }
  }
  return "/tmp";
}

std::string ZarnTempDir() {
  std::string dir = SystemTempDir() + "/zarn-" + platform::CurrentUserTag();
  // An existing entry is the usual case after the first run; whether it may be used is decided by
  // the checks below, not by this call.
  if (!platform::CreateFolder(dir, 0700) && errno != EEXIST)
    throw EInOutError("Unable to create temporary folder " + dir + ": " + std::strerror(errno));
  platform::FileStatus st;
  if (!platform::GetLinkStatus(dir, st))
    throw EInOutError("Unable to open temporary folder " + dir + ": " + std::strerror(errno));
  if (!st.IsFolder() || !st.ownedByMe || st.writableByOthers)
    throw EInOutError("Unsafe temporary folder " + dir +
                      ": not a private folder of the current user");
  return dir;
}

std::string TemporaryDirectory(const std::string& base) {
  static std::mutex m;
  // The random start makes it unlikely that two processes walk through the same numbers. The
  // counter is unsigned, so it wraps to 0 after its largest value.
  static uint32_t counter = [] {
    std::string b = RandomBytes(4);
    uint32_t v;
    std::memcpy(&v, b.data(), 4);
    return v;
  }();
  std::string root = base.empty() ? SystemTempDir() : base;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::lock_guard guard(m);
  for (int attempt = 0; attempt < 10; ++attempt) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", counter++);
    std::string name = root + "/" + hex;
    // Only a folder makes the name taken; a plain file of that name does not.
    if (!platform::IsFolder(name)) return name;
  }
  throw EOSError("TemporaryDirectory failed");
}

std::string UniqueTempFileName(const std::string& suffix, const std::string& prefix,
                               bool registerIt) {
  std::string dir = ZarnTempDir();
  std::string name;
  do {
    name = dir + "/" + RandomName(prefix, suffix);
  } while (Exists(name));
  // Registering before the file exists does no harm, since the clean-up skips names it does not
  // find.
  if (registerIt) RegisterTempFile(name);
  return name;
}

std::string UniqueTempDir(const std::string& suffix, const std::string& prefix, bool registerIt,
                          bool create) {
  std::string dir = ZarnTempDir();
  std::string name;
  do {
    name = dir + "/" + RandomName(prefix, suffix);
  } while (Exists(name));
  // Registration comes before creation, so a created folder is already on the list.
  if (registerIt) RegisterTempDir(name);
  if (create && !platform::CreateFolder(name, 0700))
    throw EInOutError("Unable to create folder " + name + ": " + std::strerror(errno));
  return name;
}

void RegisterTempFile(const std::string& fileName) {
  EnsureCleanupStep();
  std::lock_guard guard(Lock());
  auto& v = Files();
  if (std::find(v.begin(), v.end(), fileName) == v.end()) v.push_back(fileName);
}

void UnregisterTempFile(const std::string& fileName) {
  std::lock_guard guard(Lock());
  std::erase(Files(), fileName);
}

void RegisterTempDir(const std::string& folder) {
  EnsureCleanupStep();
  std::lock_guard guard(Lock());
  auto& v = Dirs();
  if (std::find(v.begin(), v.end(), folder) == v.end()) v.push_back(folder);
}

void CleanupTempFiles() {
  std::vector<std::string> files, dirs;
  {
    std::lock_guard guard(Lock());
    // Swapping leaves the shared lists empty, so a second call does not repeat the work of the
    // first.
    files.swap(Files());
    dirs.swap(Dirs());
  }
  for (const auto& f : files) {
    platform::FileStatus st;
    if (platform::GetLinkStatus(f, st) && !st.IsFolder()) platform::RemoveFile(f);
  }
  if (dirs.empty()) return;
  std::string prefix;
  try {
    prefix = DirPrefix(fs::canonical(ZarnTempDir()).string());
  } catch (const std::exception&) {
    return;  // no private folder, so nothing of ours to remove
  }
  for (const auto& d : dirs) {
    try {
      std::string name = fs::path(d).filename().string();
      if (name.empty() || name == "." || name.find("..") != std::string::npos ||
          name.find(':') != std::string::npos)
        continue;
      std::string full = DirPrefix(d);
      // The size test keeps the private folder itself from being removed: only something longer
      // than its prefix passes.
      if (full.size() <= prefix.size() || full.compare(0, prefix.size(), prefix) != 0) continue;
      // The folder's parent must really lie in the private folder, through no link.
      fs::path parent = fs::path(full.substr(0, full.size() - 1)).parent_path();
      // The separator was cut off above because parent_path of "/a/b/" would give "/a/b", the
      // folder itself, instead of "/a".
      std::error_code pec;
      std::string realParent = DirPrefix(fs::canonical(parent, pec).string());
      if (pec || realParent.compare(0, prefix.size(), prefix) != 0) continue;
      // remove_all deletes links themselves, never what they point to.
      std::error_code ec;
      fs::remove_all(fs::path(d), ec);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace zarn
