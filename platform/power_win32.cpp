#include "platform/power.h"

#include <windows.h>

#include <algorithm>
#include <mutex>

#include "platform/win32_support.h"

namespace zarn::platform {

namespace {
struct Held {
  PowerRequestInfo info;
  HANDLE request;  // nullptr when the system refused it: the record stays all the same
};
std::mutex& Lock() {
  static std::mutex m;
  return m;
}
std::vector<Held>& Requests() {
  static std::vector<Held> v;
  return v;
}

HANDLE SystemRequest(const std::string& reason, int requestType) {
  std::wstring text = detail::Wide(reason);
  REASON_CONTEXT context{};
  context.Version = POWER_REQUEST_CONTEXT_VERSION;
  context.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
  context.Reason.SimpleReasonString = text.data();
  HANDLE h = PowerCreateRequest(&context);
  if (h == INVALID_HANDLE_VALUE || !h) return nullptr;
  if (!PowerSetRequest(h, static_cast<POWER_REQUEST_TYPE>(requestType))) {
    CloseHandle(h);
    return nullptr;
  }
  return h;
}
}  // namespace

uint64_t PowerRequestCreate(const std::string& reason, int requestType) {
  static uint64_t next = 0;
  if (requestType < 0 || requestType > 3) return 0;
  HANDLE h = SystemRequest(reason, requestType);
  std::lock_guard guard(Lock());
  Requests().push_back({{++next, reason, requestType}, h});
  return next;
}

void PowerRequestClear(uint64_t id) {
  std::lock_guard guard(Lock());
  std::erase_if(Requests(), [id](const Held& r) {
    if (r.info.id != id) return false;
    if (r.request) {
      PowerClearRequest(r.request, static_cast<POWER_REQUEST_TYPE>(r.info.requestType));
      CloseHandle(r.request);
    }
    return true;
  });
}

std::vector<PowerRequestInfo> ActivePowerRequests() {
  std::lock_guard guard(Lock());
  std::vector<PowerRequestInfo> out;
  for (const auto& r : Requests()) out.push_back(r.info);
  return out;
}

}  // namespace zarn::platform
