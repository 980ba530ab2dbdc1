// Power requests ("keep the system awake" while held). A request records its
// reason and type, process-wide, while it lives; on Windows it is also a system
// power request (PowerCreateRequest), POSIX has no such call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarn::platform {

struct PowerRequestInfo {
  uint64_t id = 0;
  std::string reason;  // UTF-8
  int requestType = 0;
};

// Returns the request's id; 0 for a type outside 0-3 (display, system, away mode,
// execution required), which the system refuses with ERROR_INVALID_PARAMETER (87).
uint64_t PowerRequestCreate(const std::string& reason, int requestType);
void PowerRequestClear(uint64_t id);
// Requests held now, oldest first.
std::vector<PowerRequestInfo> ActivePowerRequests();

}  // namespace zarn::platform
