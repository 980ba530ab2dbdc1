// Identity of the process user in Windows terms.
//
// euid 0 is the administrator and LocalSystem ("S-1-5-18"). Another user is an
// administrator only when it belongs to the group named by "admin_group" in
// <platform root>/identity.json (default: none). Of the other built-in groups
// only Users (RID 545) is answered true.
//
// SIDs: a user is "S-1-5-21-A-B-C-<uid>", a group "S-1-5-21-A-B-C-<1000000000 + gid>",
// where A, B, C are the first three 8-digit hexadecimal groups of /etc/machine-id
// read as unsigned 32-bit numbers (0 each when the file is missing).
// identity.json may override, for tests: {"admin": bool, "local_system": bool,
// "sid": text, "admin_group": text, "machine_sid": "S-1-5-21-A-B-C"}.
#pragma once

#include <cstdint>
#include <string>

namespace zarn::platform {

inline constexpr uint32_t kRidAdministrators = 544;
inline constexpr uint32_t kRidUsers = 545;
inline constexpr const char* kLocalSystemSid = "S-1-5-18";

bool IsAdmin();
bool IsMemberOfBuiltinGroup(uint32_t rid);
bool IsLocalSystem();

// SID text of the process user; "" on failure.
std::string GetCurrentUserSid();

// "S-1-5-21-A-B-C" of this machine.
std::string MachineSidPrefix();
std::string UserSidForUid(uint32_t uid);
std::string GroupSidForGid(uint32_t gid);

// Standard SID text: "S-1-" + authority (hex "0x" + 12 digits when one of its two
// high bytes is set, else decimal) + "-" + each sub-authority in decimal.
std::string FormatSid(uint64_t authority, const uint32_t* subAuthorities, int count);

// The profile folder of an account, named by its SID text (this machine's
// "S-1-5-21-A-B-C-<uid>", or S-1-5-18 for uid 0; compared in upper case) or by its
// name (exact, then ignoring case): its home folder, when that exists.
// identity.json "profiles": {"<name or SID as given>": "<folder>"} stands in, for tests.
struct UserProfile {
  std::string folder;
  uint32_t uid = 0;
  uint32_t gid = 0;
};
bool FindUserProfile(const std::string& nameOrSid, UserProfile& out);

}  // namespace zarn::platform
