/*
 * Presents POSIX users and groups as Windows-style identities: SIDs, administrator rights,
 * built-in groups and profile folders. Matching keys in identity.json take precedence over the
 * effective user and the account database. A user's SID is read as MachineSidPrefix, a dash and
 * the uid, and FindUserProfile takes it apart that way to reach the account. As the overrides are
 * reread, two calls in a row may answer differently.
 */
#include "platform/identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/file_system.h"
#include "platform/machine_id.h"
#include "platform/process_info.h"
#include "core/json_reader.h"

namespace zarn::platform {

namespace {
// identity.json, read on every call: tests change it between calls.
nlohmann::json IdentityOverrides() {
  std::string text;
  if (!ReadWholeFile(PlatformRoot() + "/identity.json", text)) return nlohmann::json::object();
  auto doc = zarn::ReadGuardedJson<nlohmann::json>(text);
  // Callers can look up keys without checking the type, since a missing file or any other kind of
  // document counts as an empty object.
  return doc.is_object() ? doc : nlohmann::json::object();
}

bool InGroup(const std::string& group) {
  if (group.empty()) return false;
  struct group* gr = getgrnam(group.c_str());
  if (!gr) return false;
  // Tested on its own because getgroups need not list the effective group.
  if (getegid() == gr->gr_gid) return true;
  // A size of 0 only asks for the count. If the second call fails, n is -1 and the loop does not
  // run.
  int n = getgroups(0, nullptr);
  if (n > 0) {
    std::vector<gid_t> groups(static_cast<size_t>(n));
    n = getgroups(n, groups.data());
    for (int i = 0; i < n; ++i)
      if (groups[static_cast<size_t>(i)] == gr->gr_gid) return true;
  }
  return false;
}
}  // namespace

bool IsAdmin() {
  // An explicit boolean wins even over root: "is_admin": false makes a root process no
  // administrator.
  auto ov = IdentityOverrides();
  // "is_admin" is the spelling test set-ups use; "admin" is kept for older files.
  for (const char* key : {"is_admin", "admin"})
    if (ov.contains(key) && ov[key].is_boolean()) return ov[key].get<bool>();
  if (geteuid() == 0) return true;
  std::string group = ov.value("admin_group", std::string());
  return InGroup(group);
}

bool IsMemberOfBuiltinGroup(uint32_t rid) {
  if (rid == kRidAdministrators) return IsAdmin();
  // Every user counts as a member of Users; other groups are denied.
  return rid == kRidUsers;
}

bool IsLocalSystem() { return GetCurrentUserSid() == kLocalSystemSid; }

std::string GetCurrentUserSid() {
  auto ov = IdentityOverrides();
  // Order matters: a given sid beats local_system, which beats the root rule. With local_system
  // false, root gets an ordinary user SID built from uid 0.
  if (ov.contains("sid") && ov["sid"].is_string()) return ov["sid"].get<std::string>();
  if (ov.contains("local_system") && ov["local_system"].is_boolean())
    return ov["local_system"].get<bool>() ? kLocalSystemSid : UserSidForUid(geteuid());
  if (geteuid() == 0) return kLocalSystemSid;
  return UserSidForUid(geteuid());
}

namespace {
bool ProfileOfEntry(const struct passwd& entry, UserProfile& out) {
  // An account whose home folder does not exist has no profile, and out stays untouched.
  if (!entry.pw_dir || !IsFolder(entry.pw_dir)) return false;
  out.folder = entry.pw_dir;
  out.uid = entry.pw_uid;
  out.gid = entry.pw_gid;
  return true;
}

std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}
}  // namespace

bool FindUserProfile(const std::string& nameOrSid, UserProfile& out) {
  auto ov = IdentityOverrides();
  if (ov.contains("profiles") && ov["profiles"].is_object()) {
    const auto& profiles = ov["profiles"];
    auto it = profiles.find(nameOrSid);
    // A profiles object replaces the account database: a name it lacks fails here and is not
    // looked up further.
    if (it == profiles.end() || !it->is_string()) return false;
    out.folder = it->get<std::string>();
    out.uid = geteuid();
    out.gid = getegid();
    return IsFolder(out.folder);
  }
  std::vector<char> buf(1 << 16);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (nameOrSid.rfind("S-", 0) == 0) {
    const std::string sid = UpperAscii(nameOrSid);
    uid_t uid;
    // The dash stops a machine prefix ending in 3 from matching a SID where that number is 30.
    const std::string prefix = MachineSidPrefix() + "-";
    if (sid == kLocalSystemSid) {
      uid = 0;
    } else if (sid.rfind(prefix, 0) == 0 && sid.size() > prefix.size() && sid.size() - prefix.size() <= 10 &&
               sid.find_first_not_of("0123456789", prefix.size()) == std::string::npos) {
      unsigned long long v = std::stoull(sid.substr(prefix.size()));
      // Ten digits at most always fit in 64 bits, but 9999999999 is beyond a 32-bit uid.
      // 0xFFFFFFFF is left out as well, being the value (uid_t)-1 that stands for no user.
      if (v > 0xFFFFFFFEull) return false;
      uid = static_cast<uid_t>(v);
    } else {
      return false;
    }
    return getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found && ProfileOfEntry(entry, out);
  }
  // The exact spelling goes first; if that account exists but has no folder, the walk below is not
  // tried.
  if (getpwnam_r(nameOrSid.c_str(), &entry, buf.data(), buf.size(), &found) == 0 && found)
    return ProfileOfEntry(entry, out);
  // Account names compare without case, as the system the names come from does.
  static std::mutex passwdWalk;
  // getpwent moves one cursor shared by the whole process, so two walks must not overlap.
  std::lock_guard g(passwdWalk);
  const std::string wanted = UpperAscii(nameOrSid);
  bool ok = false;
  setpwent();
  while (struct passwd* e = getpwent())
    if (e->pw_name && UpperAscii(e->pw_name) == wanted) {
      ok = ProfileOfEntry(*e, out);
      break;
    }
  endpwent();
  return ok;
}

std::string MachineSidPrefix() {
  auto ov = IdentityOverrides();
  if (ov.contains("machine_sid") && ov["machine_sid"].is_string())
    return ov["machine_sid"].get<std::string>();
  std::string id = MachineId();
  uint32_t sub[4] = {21, 0, 0, 0};
  // The first 24 hex digits give three numbers of eight digits each: 0000000a, 0000000b and
  // 0000000c make sub 21, 10, 11, 12. An id of another length leaves the three at zero.
  if (id.size() == 32) {
    for (int i = 0; i < 3; ++i)
      sub[i + 1] = static_cast<uint32_t>(std::stoul(id.substr(static_cast<size_t>(i) * 8, 8), nullptr, 16));
  }
  return FormatSid(5, sub, 4);
}

}  // namespace zarn::platform
