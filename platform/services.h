// The service manager. On Windows the system's (a machine name other than "",
// "." reaches that machine's manager). On POSIX file-backed: <platform root>/services.json holds
// {service name → {"state": int, "start_type": int, "start_outcome": text,
// "stop_outcome": text, "delete_outcome": text}}. Names compare without case.
// start_outcome: "running" (default), "never" (stays start-pending), "fail"
// (the start call fails); stop_outcome: "stopped" (default), "never" (stays
// stop-pending), "refuse" (the stop control is refused); delete_outcome:
// "deleted" (default, the entry goes), "refuse" (the delete fails).
// There only the local machine is managed: machine "", ".", "localhost" or this
// computer. A disabled service does not start.
#pragma once

#include <string>

namespace zarn::platform {

// Windows service states and start types.
enum ServiceState : int {
  SERVICE_STOPPED = 1,
  SERVICE_START_PENDING = 2,
  SERVICE_STOP_PENDING = 3,
  SERVICE_RUNNING = 4,
};
enum ServiceStartType : int {
  SERVICE_BOOT_START = 0,
  SERVICE_SYSTEM_START = 1,
  SERVICE_AUTO_START = 2,
  SERVICE_DEMAND_START = 3,
  SERVICE_DISABLED = 4,
};

// Current state; 0 when the manager or the service cannot be opened.
int QueryServiceState(const std::string& machine, const std::string& service);
// Sends the start; false when the service is unknown or the start fails.
bool SendServiceStart(const std::string& machine, const std::string& service);
// Sends the stop control; false when the service is unknown or refuses it.
bool SendServiceStop(const std::string& machine, const std::string& service);
bool QueryServiceStartType(const std::string& machine, const std::string& service, int& startType);
bool ChangeServiceStartType(const std::string& machine, const std::string& service, int startType);
// True when the service exists (it can be opened).
bool IsServiceInstalled(const std::string& machine, const std::string& service);
// Removes the service; false when it is unknown or the removal fails.
bool DeleteService(const std::string& machine, const std::string& service);

}  // namespace zarn::platform
