/*
 * Keeps one interface list behind a mutex and hands out copies, so a later flush cannot change
 * what a caller already holds.
 */
#include <mutex>

#include "platform/netif.h"

namespace zarn::platform {

namespace {
struct Cache {
  std::mutex mutex;
  bool filled = false;
  std::vector<NetInterface> list;
};
Cache& TheCache() {
  // Not freed, so the mutex outlives static destruction at exit.
  static auto* c = new Cache;
  return *c;
}
}  // namespace

std::vector<NetInterface> CachedNetInterfaces() {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> lock(c.mutex);
  // A separate flag, because an empty list is also a valid cached result.
  if (!c.filled) {
    c.list = NetInterfaces();
    c.filled = true;
  }
  return c.list;
}

void FlushNetInterfacesCache() {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.filled = false;
  c.list.clear();
}

}  // namespace zarn::platform
