#include "platform/power.h"

#include <algorithm>
#include <mutex>

namespace zarn::platform {

namespace {
std::mutex& Lock() {
  static std::mutex m;
  return m;
}
std::vector<PowerRequestInfo>& Held() {
  static std::vector<PowerRequestInfo> v;
  return v;
}
}  // namespace

uint64_t PowerRequestCreate(const std::string& reason, int requestType) {
  static uint64_t next = 0;
  if (requestType < 0 || requestType > 3) return 0;
  std::lock_guard guard(Lock());
  Held().push_back({++next, reason, requestType});
  return next;
}

void PowerRequestClear(uint64_t id) {
  std::lock_guard guard(Lock());
  std::erase_if(Held(), [id](const PowerRequestInfo& r) { return r.id == id; });
}

std::vector<PowerRequestInfo> ActivePowerRequests() {
  std::lock_guard guard(Lock());
  return Held();
}

}  // namespace zarn::platform
