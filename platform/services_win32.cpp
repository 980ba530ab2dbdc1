/*
 * Forwards the service calls to the Windows service control manager. WithService connects to the
 * manager of the given machine, opens the service with just the access right the caller names, and
 * runs a lambda on the handle. Both handles close when it returns, so no handle is kept between
 * calls. A failure to connect or open gives false, without telling the caller which step failed.
 */
#include "platform/services.h"

#include <windows.h>

#include <vector>

#include "platform/win32_support.h"

namespace zarn::platform {

namespace {
// Owns one manager or service handle. Copying is deleted so that a handle is closed once, and a
// null handle from a failed open may be held and is not closed.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ~ScHandle() {
    if (h_) CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

// "", ".", "localhost" and "\\\\name" forms; the manager itself answers for other machines.
std::wstring MachineArg(const std::string& machine) {
  // Drops the leading backslash pairs and puts one back, so "srv" and "\\srv" both become "\\srv".
  // An empty result stands for this computer, and WithService turns it into a null pointer.
  std::string m = machine;
  while (m.rfind("\\\\", 0) == 0) m.erase(0, 2);
  if (m.empty() || m == ".") return L"";
  return detail::Wide("\\\\" + m);
}

template <typename F>
bool WithService(const std::string& machine, const std::string& service, DWORD access, F use) {
  if (service.empty()) return false;
  std::wstring m = MachineArg(machine);
  ScHandle manager(OpenSCManagerW(m.empty() ? nullptr : m.c_str(), nullptr, SC_MANAGER_CONNECT));
  if (!manager) return false;
  // Declared after manager, so it is destroyed first. The lambda runs while both are open and can
  // read GetLastError before the closing calls have a chance to change it.
  ScHandle svc(OpenServiceW(manager.get(), detail::Wide(service).c_str(), access));
  return svc && use(svc.get());
}

bool StatusOf(SC_HANDLE svc, SERVICE_STATUS_PROCESS& status) {
  DWORD needed = 0;
  return QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                              &needed) != 0;
}
}  // namespace

int QueryServiceState(const std::string& machine, const std::string& service) {
  // Keeps 0 both when the service cannot be opened and when the status query fails, because
  // WithService's own result is ignored here.
  int state = 0;
  WithService(machine, service, SERVICE_QUERY_STATUS, [&](SC_HANDLE svc) {
    SERVICE_STATUS_PROCESS status{};
    if (StatusOf(svc, status)) state = static_cast<int>(status.dwCurrentState);
    return true;
  });
  return state;
}

// A service that already runs counts as started, so repeating the call does no harm. True means
// the request was accepted; the service may still be start-pending.
bool SendServiceStart(const std::string& machine, const std::string& service) {
  return WithService(machine, service, SERVICE_START,
                     [](SC_HANDLE svc) { return StartServiceW(svc, 0, nullptr) != 0 ||
                                                GetLastError() == ERROR_SERVICE_ALREADY_RUNNING; });
}

bool SendServiceStop(const std::string& machine, const std::string& service) {
  return WithService(machine, service, SERVICE_STOP, [](SC_HANDLE svc) {
    SERVICE_STATUS status{};
    // Stopping a service that is not active is a success too, as the wanted state is already
    // reached.
    return ControlService(svc, SERVICE_CONTROL_STOP, &status) != 0 ||
           GetLastError() == ERROR_SERVICE_NOT_ACTIVE;
  });
}

bool QueryServiceStartType(const std::string& machine, const std::string& service, int& startType) {
  return WithService(machine, service, SERVICE_QUERY_CONFIG, [&](SC_HANDLE svc) {
    DWORD needed = 0;
    // This call is expected to fail and only reports the size needed. The structure is followed in
    // the same buffer by the strings it points to, so its sizeof would not be enough.
    QueryServiceConfigW(svc, nullptr, 0, &needed);
    if (needed == 0) return false;
    std::vector<BYTE> buf(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!QueryServiceConfigW(svc, config, needed, &needed)) return false;
    startType = static_cast<int>(config->dwStartType);
    return true;
  });
}

bool ChangeServiceStartType(const std::string& machine, const std::string& service, int startType) {
  if (startType < SERVICE_BOOT_START || startType > SERVICE_DISABLED) return false;
  return WithService(machine, service, SERVICE_CHANGE_CONFIG, [&](SC_HANDLE svc) {
    // SERVICE_NO_CHANGE and the null pointers leave the other settings as they are; only the start
    // type is replaced.
    return ChangeServiceConfigW(svc, SERVICE_NO_CHANGE, static_cast<DWORD>(startType), SERVICE_NO_CHANGE,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0;
  });
}

bool IsServiceInstalled(const std::string& machine, const std::string& service) {
  return WithService(machine, service, SERVICE_QUERY_STATUS, [](SC_HANDLE) { return true; });
}

bool DeleteService(const std::string& machine, const std::string& service) {
  // The manager removes it once the last handle on it closes.
  return WithService(machine, service, DELETE, [](SC_HANDLE svc) { return ::DeleteService(svc) != 0; });
}

}  // namespace zarn::platform
