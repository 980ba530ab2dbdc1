/*
 * Answers queries for WMI classes on a Linux system. A JSON file found for the class wins; without
 * one, two classes are built live from the mount table, statvfs, os-release and uname, and any
 * other class is unknown. The file lookup goes one folder level at a time, because it must match
 * names without case on a file system that may tell case apart. Both routes give an array of
 * instances and share one routine for disk sizes.
 */
#include "platform/wmi.h"

#include <dirent.h>
#include <mntent.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/process_info.h"
#include "core/json_reader.h"
#include "platform/ascii_text.h"

namespace zarn::platform {

namespace {
using J = nlohmann::ordered_json;

// The entry of `dir` named `name` without case; "" when none.
std::string FindEntry(const std::string& dir, const std::string& name) {
  DIR* d = opendir(dir.c_str());
  if (!d) return {};
  std::string found;
  while (dirent* e = readdir(d)) {
    if (platform::SameAsciiNoCase(e->d_name, name)) {
      found = dir + "/" + e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

std::string ClassFile(const std::string& nameSpace, const std::string& className) {
  std::string dir = FindEntry(PlatformRoot(), "wmi");
  std::stringstream parts(nameSpace);
  std::string part;
  // For "root\CIMV2" this goes from wmi to its root folder and on to CIMV2. A level that is not
  // found empties dir and ends the walk; empty parts from doubled backslashes are skipped.
  while (!dir.empty() && std::getline(parts, part, '\\'))
    if (!part.empty()) dir = FindEntry(dir, part);
  return dir.empty() ? std::string() : FindEntry(dir, className + ".json");
}

void FillSpace(J& inst, const std::string& path) {
  struct statvfs vfs {};
  // On failure inst keeps whatever sizes it already had.
  if (statvfs(path.c_str(), &vfs) != 0) return;
  // Block counts are in units of f_frsize, with f_bsize as the fallback when that is zero: 4096 *
  // 2000000 gives "8192000000".
  unsigned long long block = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  inst["Size"] = std::to_string(block * vfs.f_blocks);
  // f_bavail leaves out blocks reserved for root, so this is what an ordinary user can still fill.
  inst["FreeSpace"] = std::to_string(block * vfs.f_bavail);
}

J LiveDisks() {
  static const std::set<std::string> kDiskTypes = {"ext2", "ext3", "ext4", "xfs", "btrfs", "vfat",
                                                   "exfat", "ntfs", "ntfs3", "f2fs", "zfs", "overlay"};
  J out = J::array();
  FILE* f = setmntent("/proc/self/mounts", "r");
  if (!f) return out;
  std::set<std::string> seen;
  while (mntent* m = getmntent(f)) {
    // The type test comes first, so a skipped pseudo file system does not claim its folder in
    // seen. After that the first mount listed for a folder wins.
    if (!kDiskTypes.count(m->mnt_type) || !seen.insert(m->mnt_dir).second) continue;
    J inst = J::object();
    inst["Name"] = m->mnt_dir;
    inst["DeviceID"] = m->mnt_dir;
    inst["DriveType"] = 3;
    inst["FileSystem"] = m->mnt_type;
    inst["VolumeName"] = m->mnt_fsname;
    FillSpace(inst, m->mnt_dir);
    out.push_back(inst);
  }
  endmntent(f);
  return out;
}

std::string Unquote(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  return v;
}

J LiveOperatingSystem() {
  std::ifstream in(PlatformRoot() + "/etc/os-release");
  // A successful open clears the failed state left by the constructor, so the loop below can read.
  if (!in) in.open("/etc/os-release");
  std::string line, pretty, name, version;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = Unquote(line.substr(eq + 1));
    if (key == "PRETTY_NAME") pretty = value;
    if (key == "NAME") name = value;
    if (key == "VERSION_ID") version = value;
  }
  utsname u{};
  uname(&u);
  char host[256] = {0};
  // The last byte stays zero, so a name that was cut short is still terminated.
  gethostname(host, sizeof host - 1);
  J inst = J::object();
  inst["Caption"] = pretty.empty() ? name : pretty;
  inst["Name"] = name;
  inst["Version"] = version;
  inst["BuildNumber"] = u.release;
  inst["OSArchitecture"] = u.machine;
  inst["CSName"] = host;
  return J::array({inst});
}
}  // namespace

bool WmiClassInstances(const std::string& nameSpace, const std::string& className,
                       nlohmann::ordered_json& instances) {
  std::string file = ClassFile(nameSpace, className);
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    J doc = zarn::ReadGuardedJson<J>(text);
    // A file that exists but holds no array makes the class unknown; live data does not take its
    // place.
    if (!doc.is_array()) return false;
    for (auto& inst : doc) {
      if (!inst.is_object()) continue;
      if (auto p = inst.find("_path"); p != inst.end()) {
        // The text is copied out before the erase, which invalidates p.
        std::string path = p->is_string() ? p->get<std::string>() : "";
        inst.erase("_path");
        if (!path.empty()) FillSpace(inst, path);
      }
    }
    instances = std::move(doc);
    return true;
  }
  bool cimv2 = platform::SameAsciiNoCase(nameSpace, "root\\CIMV2") || platform::SameAsciiNoCase(nameSpace, "root/CIMV2");
  if (cimv2 && platform::SameAsciiNoCase(className, "Win32_LogicalDisk")) {
    instances = LiveDisks();
    return true;
  }
  if (cimv2 && platform::SameAsciiNoCase(className, "Win32_OperatingSystem")) {
    instances = LiveOperatingSystem();
    return true;
  }
  return false;
}

}  // namespace zarn::platform
