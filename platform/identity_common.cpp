// The parts of the identity facility that need no system call: both systems share them.
#include "platform/identity.h"

#include <cstdio>

namespace zarn::platform {

std::string UserSidForUid(uint32_t uid) { return MachineSidPrefix() + "-" + std::to_string(uid); }

std::string GroupSidForGid(uint32_t gid) {
  return MachineSidPrefix() + "-" + std::to_string(1000000000ULL + gid);
}

std::string FormatSid(uint64_t authority, const uint32_t* subAuthorities, int count) {
  std::string out = "S-1-";
  if (authority >= (1ULL << 32)) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%012llX", static_cast<unsigned long long>(authority & 0xFFFFFFFFFFFFULL));
    out += buf;
  } else {
    out += std::to_string(authority);
  }
  for (int i = 0; i < count; ++i) out += "-" + std::to_string(subAuthorities[i]);
  return out;
}

}  // namespace zarn::platform
