/*
 * Plays a service manager out of a JSON document. The public calls go through WithService or
 * WithServiceIn, which load the document under the store lock, find the service's entry and pass
 * it to a lambda. The lambda's return value becomes the call's result, while a separate save flag
 * decides whether the document is written back, so queries leave the file alone. Start and stop
 * only rewrite the stored state, steered by the outcome texts in the entry.
 */
#include "platform/services.h"

#include "platform/host_names.h"
#include "platform/json_store.h"
#include "platform/process_info.h"

namespace zarn::platform {

using detail::FindNoCase;
using detail::StoreJson;

namespace {
std::string ServicesPath() { return PlatformRoot() + "/services.json"; }

// Leading pairs of backslashes are dropped first, so "\\localhost" compares like "localhost", and
// a name made only of such pairs ends up empty and counts as local.
bool IsLocal(const std::string& machine) {
  std::string m = machine;
  while (m.rfind("\\\\", 0) == 0) m.erase(0, 2);
  return m.empty() || m == "." || detail::EqualsNoCase(m, "localhost") ||
         detail::EqualsNoCase(m, LocalComputerName());
}

// A value that is missing or not a string reads as def, so a malformed entry behaves like the
// default outcome.
std::string Text(const StoreJson& entry, const char* key, const char* def) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : def;
}

// Runs `change` on the document and the service's entry under the lock and saves
// when it says so.
template <typename F>
bool WithServiceIn(const std::string& machine, const std::string& service, F change) {
  if (!IsLocal(machine) || service.empty()) return false;
  // Held across load, change and save, so two callers using this lock cannot start from the same
  // old document and lose one of the changes.
  std::lock_guard guard(detail::StoreLock());
  std::string path = ServicesPath();
  auto doc = detail::LoadStore(path);
  auto it = FindNoCase(doc, service);
  if (it == doc.end() || !it->is_object()) return false;
  bool save = false;
  bool ok = change(doc, it, save);
  if (save) detail::SaveStore(path, doc);
  return ok;
}

// For calls that touch only the entry itself; DeleteService needs the document and iterator too,
// and so uses WithServiceIn.
template <typename F>
bool WithService(const std::string& machine, const std::string& service, F change) {
  return WithServiceIn(machine, service,
                       [&](StoreJson&, StoreJson::iterator it, bool& save) { return change(*it, save); });
}
}  // namespace

int QueryServiceState(const std::string& machine, const std::string& service) {
  // Stays 0 when the lambda never runs: another machine, an empty name or no such entry. An
  // existing entry without an integer state gives SERVICE_STOPPED, 1.
  int state = 0;
  WithService(machine, service, [&](StoreJson& e, bool&) {
    auto s = e.find("state");
    state = s != e.end() && s->is_number_integer() ? s->get<int>() : SERVICE_STOPPED;
    return true;
  });
  return state;
}

bool SendServiceStart(const std::string& machine, const std::string& service) {
  return WithService(machine, service, [](StoreJson& e, bool& save) {
    std::string outcome = Text(e, "start_outcome", "running");
    auto type = e.find("start_type");
    bool disabled = type != e.end() && type->is_number_integer() && type->get<int>() == SERVICE_DISABLED;
    // Leaves before save is set, so the stored state is kept. Being disabled outweighs the outcome
    // text: "never" with start type 4 still fails.
    if (outcome == "fail" || disabled) return false;
    e["state"] = outcome == "never" ? SERVICE_START_PENDING : SERVICE_RUNNING;
    save = true;
    return true;
  });
}

bool SendServiceStop(const std::string& machine, const std::string& service) {
  return WithService(machine, service, [](StoreJson& e, bool& save) {
    std::string outcome = Text(e, "stop_outcome", "stopped");
    if (outcome == "refuse") return false;
    // With "never" the call still succeeds, and later queries keep returning 3, stop-pending.
    e["state"] = outcome == "never" ? SERVICE_STOP_PENDING : SERVICE_STOPPED;
    save = true;
    return true;
  });
}

bool QueryServiceStartType(const std::string& machine, const std::string& service, int& startType) {
  return WithService(machine, service, [&](StoreJson& e, bool&) {
    auto s = e.find("start_type");
    // Written only when the entry is found; on a false result the caller's variable keeps its old
    // value.
    startType = s != e.end() && s->is_number_integer() ? s->get<int>() : SERVICE_DEMAND_START;
    return true;
  });
}

bool ChangeServiceStartType(const std::string& machine, const std::string& service, int startType) {
  if (startType < SERVICE_BOOT_START || startType > SERVICE_DISABLED) return false;
  return WithService(machine, service, [&](StoreJson& e, bool& save) {
    e["start_type"] = startType;
    save = true;
    return true;
  });
}

bool IsServiceInstalled(const std::string& machine, const std::string& service) {
  return WithService(machine, service, [](StoreJson&, bool&) { return true; });
}

bool DeleteService(const std::string& machine, const std::string& service) {
  return WithServiceIn(machine, service, [](StoreJson& doc, StoreJson::iterator it, bool& save) {
    if (Text(*it, "delete_outcome", "deleted") == "refuse") return false;
    // The erase invalidates the iterator, so neither this lambda nor WithServiceIn may use it
    // afterwards.
    doc.erase(it);
    save = true;
    return true;
  });
}

}  // namespace zarn::platform
