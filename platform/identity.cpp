#include "platform/identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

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
  return doc.is_object() ? doc : nlohmann::json::object();
}

bool InGroup(const std::string& group) {
  if (group.empty()) return false;
  struct group* gr = getgrnam(group.c_str());
  if (!gr) return false;
  if (getegid() == gr->gr_gid) return true;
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
  return rid == kRidUsers;
}

bool IsLocalSystem() { return GetCurrentUserSid() == kLocalSystemSid; }

std::string GetCurrentUserSid() {
  auto ov = IdentityOverrides();
  if (ov.contains("sid") && ov["sid"].is_string()) return ov["sid"].get<std::string>();
  if (ov.contains("local_system") && ov["local_system"].is_boolean())
    return ov["local_system"].get<bool>() ? kLocalSystemSid : UserSidForUid(geteuid());
  if (geteuid() == 0) return kLocalSystemSid;
  return UserSidForUid(geteuid());
}

std::string MachineSidPrefix() {
  auto ov = IdentityOverrides();
  if (ov.contains("machine_sid") && ov["machine_sid"].is_string())
    return ov["machine_sid"].get<std::string>();
  std::string id = MachineId();
  uint32_t sub[4] = {21, 0, 0, 0};
  if (id.size() == 32) {
    for (int i = 0; i < 3; ++i)
      sub[i + 1] = static_cast<uint32_t>(std::stoul(id.substr(static_cast<size_t>(i) * 8, 8), nullptr, 16));
  }
  return FormatSid(5, sub, 4);
}

}  // namespace zarn::platform
