/*
 * Reads facts about the host and changes a few of its settings, adding ordering, fallback and
 * selection rules on top of the platform calls. Lookups keep no state here and mostly report
 * absence as an empty result, while the taskbar and power code raises exceptions. A taskbar change
 * reads the whole list, edits it in memory and writes it back as the last step. A power request is
 * tied to an object's lifetime, from constructor to destructor.
 */
#include "core/host_utils.h"

#include <algorithm>
#include <cctype>

#include "core/json_utils.h"
#include "core/wmi.h"
#include "core/format_str.h"
#include "core/zarn_errors.h"
#include "platform/file_system.h"
#include "platform/dns.h"
#include "platform/power.h"
#include "platform/process_info.h"
#include "platform/registry.h"
#include "platform/taskbar.h"

namespace zarn {

using platform::RegHive;

// DNS

Json GetDnsSrvRecords(const std::string& name) {
  Json out = Json::array();
  for (const auto& r : platform::DnsQuerySrv(name))
    out.push_back({{"name", r.name}, {"port", r.port}, {"priority", r.priority}, {"weight", r.weight}});
  // Weight takes no part in the order; a caller that wants a weighted choice among equal
  // priorities must make it itself.
  SortSOArrayByFields(out, {"priority", "port"});
  return out;
}

Json GetDnsCnameRecords(const std::string& name) {
  Json out = Json::array();
  for (const auto& t : platform::DnsQueryCname(name)) out.push_back(t);
  return out;
}

std::vector<std::string> GetDnsServers() { return platform::DnsServerAddresses(); }

std::string GetDnsDomain() {
  const std::string key = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
  std::string d = platform::RegReadString(RegHive::LocalMachine, key, "Domain");
  // An empty string counts as unset, so a Domain value that exists but is blank still falls
  // through to the next source.
  if (d.empty()) d = platform::RegReadString(RegHive::LocalMachine, key, "DhcpDomain");
  if (d.empty()) d = platform::ResolvConfDomain();
  return d;
}

// Reboot markers

std::vector<std::string> GetRebootPendingReasons(bool includeRenames) {
  // Each row sets exactly one of subKey and value and leaves the other null; the test looks at
  // subKey first and uses value only without it.
  struct Marker {
    const char* key;
    const char* subKey;  // a sub-key that must exist, or
    const char* value;   // a value that must exist
    const char* reason;
    bool rename;
  };
  // Row order is the order of the reasons, which are not deduplicated: if both update rows hit,
  // "WindowsUpdates" appears twice.
  static const Marker kMarkers[] = {
      {"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update", "RebootRequired",
       nullptr, "WindowsUpdates", false},
      {"SOFTWARE\\Microsoft\\Updates", nullptr, "UpdateExeVolatile", "WindowsUpdates", false},
      {"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing", "RebootPending",
       nullptr, "Component Based Servicing", false},
      {"SYSTEM\\CurrentControlSet\\Control\\Session Manager", nullptr, "PendingFileRenameOperations",
       "PendingFileRenameOperations", true},
      {"SYSTEM\\CurrentControlSet\\Control\\Session Manager", nullptr, "PendingFileRenameOperations2",
       "PendingFileRenameOperations2", true},
  };
  std::vector<std::string> reasons;
  for (const auto& m : kMarkers) {
    if (m.rename && !includeRenames) continue;
    // The try sits inside the loop so that a failed read skips one marker and the remaining ones
    // are still tested.
    try {
      bool hit = m.subKey ? platform::RegKeyExists(RegHive::LocalMachine, std::string(m.key) + "\\" + m.subKey)
                          : platform::RegReadValue(RegHive::LocalMachine, m.key, m.value).has_value();
      if (hit) reasons.push_back(m.reason);
    } catch (const std::exception&) {
      // An unreadable registry is no pending reboot.
    }
  }
  return reasons;
}

// Windows-only switches

std::string GetSystemDir() { return platform::PlatformRoot() + "/system32"; }
bool ShellExecuteRunAs(const std::string&, const std::string&, bool) { return false; }
int DisableWow64FsRedirection(void*& oldValue) {
  oldValue = nullptr;
  return -1;
}
int RevertWow64FsRedirection(void*) { return -1; }

// Taskbar pins

namespace {
std::string LowerText(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
  // above 0x7F can be where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// File name without folder and extension.
std::string ProgramName(const std::string& path) {
  std::string name = path.substr(path.find_last_of("/\\") == std::string::npos ? 0 : path.find_last_of("/\\") + 1);
  // Only the last extension goes, so "app.v2.exe" gives "app.v2"; a leading dot is kept, so
  // ".tool" stays whole.
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

constexpr uint32_t kE_FAIL = 0x80004005;
constexpr uint32_t kE_ACCESSDENIED = 0x80070005;
}  // namespace

TTaskBarPinnedItems GetTaskbarPinnedItems() {
  std::vector<platform::PinnedItem> items;
  if (!platform::ReadPinnedItems(items)) throw Exception("Unable to enumerate pinned items");
  TTaskBarPinnedItems out;
  for (auto& i : items)
    if (!i.name.empty()) out.push_back({i.name, i.path});
  return out;
}

// An exception before the final write leaves the stored list as it was. Pinning a path already
// present adds no duplicate but still writes the list.
void PinProgramToTaskbar(const std::string& programPath, bool pin) {
  std::vector<platform::PinnedItem> items;
  if (!platform::ReadPinnedItems(items)) throw Exception("Unable to create an instance of IPinnedList");
  platform::FileStatus st;
  if (programPath.empty() || !platform::GetFileStatus(programPath, st)) throw Exception("Invalid ProgramPath");
  if (pin) {
    bool present = std::any_of(items.begin(), items.end(),
                               [&](const platform::PinnedItem& i) { return i.path == programPath; });
    if (!present) items.push_back({ProgramName(programPath), programPath});
  } else {
    auto before = items.size();
    std::erase_if(items, [&](const platform::PinnedItem& i) { return i.path == programPath; });
    // An unchanged size means no path matched exactly, and only then is the name tried, ignoring
    // ASCII case: "/opt/Edit.exe" finds an item named "EDIT".
    if (items.size() == before) {
      std::string want = LowerText(ProgramName(programPath));
      auto it = std::find_if(items.begin(), items.end(),
                             [&](const platform::PinnedItem& i) { return LowerText(i.name) == want; });
      if (it == items.end()) throw EOleSysError(kE_FAIL);
      items.erase(it);
    }
  }
  if (!platform::WritePinnedItems(items)) throw EOleSysError(kE_ACCESSDENIED);
}

// Power requests

std::string CutToUtf16Units(const std::string& text, size_t units) {
  size_t used = 0, i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte alone gives the sequence length, so the text is expected to be valid UTF-8.
    // Four-byte characters need a surrogate pair, hence two units: with a limit of 2, "a" plus
    // such a character is cut to "a".
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    size_t need = len == 4 ? 2 : 1;
    if (used + need > units || i + len > text.size()) break;
    used += need;
    i += len;
  }
  return text.substr(0, i);
}

// Members are initialised in declaration order, so reason_ must stay declared before id_, whose
// initialiser passes the shortened text on.
TPowerManage::TPowerManage(int requestType, const std::string& reason)
    : reason_(CutToUtf16Units(reason, 1023)),
      type_(requestType),
      id_(platform::PowerRequestCreate(reason_, requestType)) {
  // Throwing here means the destructor does not run, so an id of 0 is never cleared.
  if (id_ == 0)
    throw EOSError(FormatStr("Invalid power request type %: system error 87 (ERROR_INVALID_PARAMETER)", requestType),
                   87);
}

TPowerManage::~TPowerManage() { platform::PowerRequestClear(id_); }

// Shared ownership keeps the request held until the last copy of the pointer is gone.
std::shared_ptr<TPowerManage> CreatePowerRequest(const std::string& reason, int requestType) {
  return std::make_shared<TPowerManage>(requestType, reason);
}

}  // namespace zarn
