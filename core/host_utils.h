// Host utilities: DNS service and alias records, the reboot-pending markers, the
// taskbar's pinned list, power requests held while an object lives, and the
// Windows-only switches that answer "not offered" here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/zarn_json.h"

namespace zarn {

// DNS

// [{name, port, priority, weight}] of the SRV answer, by priority then port;
// [] when the query fails, the answer is bad or there is none.
Json GetDnsSrvRecords(const std::string& name);
// Targets of the CNAME answer, as an array of strings; [] on any failure.
Json GetDnsCnameRecords(const std::string& name);
// Name server addresses in order; empty when none is set.
std::vector<std::string> GetDnsServers();
// Registry Domain, else DhcpDomain (the Tcpip Parameters key of the local machine),
// else the resolver configuration's domain; "" when none.
std::string GetDnsDomain();

// Reboot markers

// "WindowsUpdates", "Component Based Servicing" and, with `includeRenames`,
// "PendingFileRenameOperations" / "PendingFileRenameOperations2", in that order,
// from the registry; empty when no reboot is pending.
std::vector<std::string> GetRebootPendingReasons(bool includeRenames = false);

// Windows-only switches

// The system folder: <platform root>/system32 here, where stand-in tools live.
std::string GetSystemDir();
// Elevation prompts do not exist here: false.
bool ShellExecuteRunAs(const std::string& file, const std::string& parameters, bool hide = false);
// -1: not offered.
int DisableWow64FsRedirection(void*& oldValue);
int RevertWow64FsRedirection(void* oldValue);

// Taskbar pins

struct TTaskBarPinnedItem {
  std::string name;  // display name
  std::string path;
};
using TTaskBarPinnedItems = std::vector<TTaskBarPinnedItem>;

// Raises Exception "Unable to enumerate pinned items" when the list cannot be read.
TTaskBarPinnedItems GetTaskbarPinnedItems();
// Pins (or unpins) a program. Raises "Invalid ProgramPath" for a path that does not
// exist, "Unable to create an instance of IPinnedList" when the list cannot be
// read, and EOleSysError when unpinning finds nothing or the list cannot be written.
// Unpinning falls back to the first item named like the program's file.
void PinProgramToTaskbar(const std::string& programPath, bool pin = true);

// Power requests

// A power request held while the object lives; the reason is cut to 1023 UTF-16 units.
class TPowerManage {
 public:
  TPowerManage(int requestType, const std::string& reason);
  ~TPowerManage();
  TPowerManage(const TPowerManage&) = delete;
  TPowerManage& operator=(const TPowerManage&) = delete;
  const std::string& Reason() const { return reason_; }
  int RequestType() const { return type_; }

 private:
  std::string reason_;
  int type_;
  uint64_t id_;
};

// Power request types.
enum : int { PowerRequestDisplayRequired = 0, PowerRequestSystemRequired = 1,
             PowerRequestAwayModeRequired = 2, PowerRequestExecutionRequired = 3 };

std::shared_ptr<TPowerManage> CreatePowerRequest(const std::string& reason, int requestType);

// The longest prefix of UTF-8 text that fits in `units` UTF-16 code units,
// never splitting a character.
std::string CutToUtf16Units(const std::string& text, size_t units);

}  // namespace zarn
