// zarnlicences: host, hardware and network facts.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/format_str.h"
#include "core/host_utils.h"
#include "core/smbios_info.h"
#include "core/wmi.h"
#include "core/zarncommon.h"
#include "platform/file.h"
#include "platform/host_names.h"
#include "platform/machine_id.h"
#include "platform/netif.h"
#include "platform/wmi.h"
#include "python/uPyConverter.h"
#include "python/uPythonClass.h"
#include "python/usage_sampler.h"
#include "python/zarnlicences_internal.h"

namespace zarn::zl {

namespace {

// Converts a JSON document to a Python object. A null result means the conversion failed with a
// Python error pending, so it is turned into EPyErrorPending and callers can return the result of
// Doc without a check of their own.
PPyObject Doc(const Json& doc) {
  PPyObject o = DocVariantToPyObject(doc, true);
  if (!o) throw EPyErrorPending();
  return o;
}

// "<logical processors> x <model> [<cache>]" from /proc/cpuinfo.
struct TCpu {
  // logical counts the "processor" entries. sockets is set to 1 or more by ReadCpu, even when the
  // file names no physical package. cacheBytes is the number form of the text in cache.
  int logical = 0, sockets = 0;
  int64_t cacheBytes = 0;
  std::string model, cache, flags;
};

// Walks the "key : value" lines of /proc/cpuinfo, which repeats a block per logical processor. The
// processor lines are counted, while model, cache and flags keep the first non-empty value found.
// With no text to read, logical stays 0, the strings stay empty and sockets becomes 1.
TCpu ReadCpu() {
  TCpu cpu;
  std::string text;
  platform::ReadFileContent("/proc/cpuinfo", text);
  std::istringstream in(text);
  // Distinct "physical id" values. Eight logical processors with ids 0,0,0,0,1,1,1,1 leave two
  // entries here, hence two sockets.
  std::vector<std::string> packages;
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    // The file pads its keys with tabs before the colon, and the comparisons below need the bare
    // key. For a blank key find_last_not_of gives npos, npos + 1 wraps to 0 and the whole key is
    // erased.
    key.erase(key.find_last_not_of(" \t") + 1);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (key == "processor") ++cpu.logical;
    else if (key == "model name" && cpu.model.empty()) cpu.model = value;
    else if (key == "cache size" && cpu.cache.empty()) cpu.cache = value;
    else if ((key == "flags" || key == "Features") && cpu.flags.empty()) cpu.flags = value;
    else if (key == "physical id" && std::find(packages.begin(), packages.end(), value) == packages.end())
      packages.push_back(value);
  }
  cpu.sockets = packages.empty() ? 1 : static_cast<int>(packages.size());
  if (!cpu.cache.empty()) {
    // atoll stops at the blank before the unit. "8192 KB" gives 8192, then 8192 * 1024 = 8388608
    // bytes; "8 MB" gives 8 << 20, the same size. Text with neither unit is taken as bytes.
    int64_t n = std::atoll(cpu.cache.c_str());
    cpu.cacheBytes = cpu.cache.find("KB") != std::string::npos ? n * 1024 : cpu.cache.find("MB") != std::string::npos ? n << 20 : n;
  }
  return cpu;
}

std::string CpuText(const TCpu& cpu) {
  return FormatStr("% x % [%]", cpu.logical, cpu.model, cpu.cache);
}

// Takes the distribution's name from os-release and falls back to "Linux". With full set and a
// kernel release known, " - Linux " and that release are appended; the short form leaves the
// kernel out.
std::string OsText(bool full) {
  std::string text, pretty;
  platform::ReadFileContent("/etc/os-release", text);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      // 12 is the length of "PRETTY_NAME=". The quotes that may surround the value are then
      // removed, so PRETTY_NAME="Some Linux" gives Some Linux.
      pretty = line.substr(12);
      pretty.erase(std::remove(pretty.begin(), pretty.end(), '"'), pretty.end());
    }
  std::string kernel;
  // The kernel ends this file with a newline, which has to be stripped or it would end up inside
  // the returned text.
  platform::ReadFileContent("/proc/sys/kernel/osrelease", kernel);
  while (!kernel.empty() && (kernel.back() == '\n' || kernel.back() == ' ')) kernel.pop_back();
  if (!full) return pretty.empty() ? "Linux" : pretty;
  return (pretty.empty() ? "Linux" : pretty) + (kernel.empty() ? "" : " - Linux " + kernel);
}

// Figures in bytes, converted from the kB values of /proc/meminfo. An entry that is not found
// stays 0. "Free" memory here is MemAvailable, which counts reclaimable cache, and not MemFree.
Json MemoryDoc() {
  std::string text;
  platform::ReadFileContent("/proc/meminfo", text);
  std::istringstream in(text);
  int64_t total = 0, available = 0, swapTotal = 0, swapFree = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string key;
    int64_t kb = 0;
    // Splits on white space, so the key keeps its colon and the comparisons below include it. From
    // "MemTotal: 16384 kB" this reads "MemTotal:" and 16384; the unit is left unread.
    f >> key >> kb;
    if (key == "MemTotal:") total = kb * 1024;
    else if (key == "MemAvailable:") available = kb * 1024;
    else if (key == "SwapTotal:") swapTotal = kb * 1024;
    else if (key == "SwapFree:") swapFree = kb * 1024;
  }
  Json m = Json::object();
  // Percent in use, with a guard against dividing by 0 when no total was read. The share available
  // is rounded down, so the share in use is rounded up: 1000 available of 3000 gives 100 - 33 =
  // 67.
  m["percent"] = total > 0 ? static_cast<int>(100 - available * 100 / total) : 0;
  m["memtotal"] = total;
  m["memfree"] = available;
  m["swaptotal"] = swapTotal;
  m["swapfree"] = swapFree;
  return m;
}

std::string ProcessMemoryText() { return FormatStr("% MB", TUsageSampler::ProcessReading().rssBytes >> 20); }

// "<mount> <free> MB free of <size> MB" per mounted disk file system.
std::string DiskText() {
  nlohmann::ordered_json disks;
  // An instance list that can't be had gives an empty text, not an error, so the system summary
  // still gets its other fields.
  if (!platform::WmiClassInstances(kWmiDefaultNamespace, "Win32_LogicalDisk", disks) || !disks.is_array()) return "";
  std::string out;
  for (const auto& d : disks) {
    if (!d.is_object()) continue;
    // Sizes are expected as decimal strings of bytes: "1073741824" >> 20 is 1024 MB. A missing or
    // non-string property counts as 0, so the disk is still listed.
    auto mb = [&](const char* key) {
      const auto it = d.find(key);
      return it != d.end() && it->is_string() ? std::atoll(it->get<std::string>().c_str()) >> 20 : 0;
    };
    const auto name = d.find("Name");
    if (name == d.end() || !name->is_string()) continue;
    out += (out.empty() ? "" : ", ") +
           FormatStr("% % MB free of % MB", name->get<std::string>(), mb("FreeSpace"), mb("Size"));
  }
  return out;
}

// ---- interfaces

Json InterfaceDoc(const platform::NetInterface& e) {
  Json d = Json::object();
  d["adapter_name"] = e.name;
  d["address"] = e.mac;
  d["broadcast"] = e.ipv4Broadcast.empty() ? "" : e.ipv4Broadcast.front();
  d["dhcp"] = e.dhcpServer;
  std::string dns;
  // The servers and the suffix are asked for without naming an interface, so they are facts of the
  // host and not of this adapter.
  for (const auto& s : GetDnsServers()) dns += (dns.empty() ? "" : ",") + s;
  d["dns"] = dns;
  d["dns_suffix"] = GetDnsDomain();
  d["friendly_name"] = e.name;
  d["gateway"] = e.gateway;
  d["ifindex"] = e.ifindex;
  d["ip"] = e.ipv4.empty() ? "" : e.ipv4.front();
  d["kind"] = static_cast<int>(e.kind);
  d["mtu"] = e.mtu;
  d["name"] = e.name;
  d["netmask"] = e.ipv4Netmask.empty() ? "" : e.ipv4Netmask.front();
  d["speed"] = e.speedMbps;
  return d;
}

// Loopback and interfaces without a hardware address are left out.
std::vector<platform::NetInterface> Interfaces(bool upAndDown, bool flush) {
  // The flush has to come before CachedNetInterfaces below, or this call would still work on the
  // earlier list.
  if (flush) platform::FlushNetInterfacesCache();
  // Holds copies of the cached entries. A pointer into the returned vector therefore depends on
  // the life of that vector, not on the cache.
  std::vector<platform::NetInterface> out;
  for (auto& e : platform::CachedNetInterfaces())
    if (!e.loopback && !e.mac.empty() && (upAndDown || e.up)) out.push_back(e);
  return out;
}

// Bits of the filter argument, to be combined with "or". The first four exclude interfaces; the
// last three switch off a ranking step in MainInterface. For example 5 admits interfaces that are
// up and have a private first address, and 48 ranks by gateway and speed without the kind.
enum : int {
  mafUpOnly = 1, mafEthernetOnly = 2, mafLocalOnly = 4, mafRequireBroadcast = 8,
  mafIgnoreGateway = 16, mafIgnoreKind = 32, mafIgnoreSpeed = 64,
};

// Tests for 10.x.x.x, 172.16.x.x to 172.31.x.x and 192.168.x.x. Text that is not four dotted
// numbers is not private.
bool IsPrivateIpv4(const std::string& ip) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  if (std::sscanf(ip.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return false;
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

int KindRank(platform::NetKind k) {
  return k == platform::NetKind::Ethernet ? 2 : k == platform::NetKind::Wifi ? 1 : 0;
}

// The first past the filter, ranked by gateway, kind, speed, then the lowest ifindex.
const platform::NetInterface* MainInterface(const std::vector<platform::NetInterface>& all, int filter) {
  const platform::NetInterface* best = nullptr;
  // A later criterion counts only when the earlier ones tie or are switched off. A wireless
  // adapter with a gateway beats a faster wired one without; given mafIgnoreGateway, the wired one
  // wins by its kind.
  auto better = [&](const platform::NetInterface& a, const platform::NetInterface& b) {
    if (!(filter & mafIgnoreGateway) && a.gateway.empty() != b.gateway.empty()) return !a.gateway.empty();
    if (!(filter & mafIgnoreKind) && KindRank(a.kind) != KindRank(b.kind)) return KindRank(a.kind) > KindRank(b.kind);
    if (!(filter & mafIgnoreSpeed) && a.speedMbps != b.speedMbps) return a.speedMbps > b.speedMbps;
    return a.ifindex < b.ifindex;
  };
  for (const auto& e : all) {
    // Interfaces drops those that are down unless asked to keep them, so this bit matters when the
    // list was built with up_and_down set.
    if ((filter & mafUpOnly) && !e.up) continue;
    if ((filter & mafEthernetOnly) && e.kind != platform::NetKind::Ethernet) continue;
    if ((filter & mafLocalOnly) && (e.ipv4.empty() || !IsPrivateIpv4(e.ipv4.front()))) continue;
    if ((filter & mafRequireBroadcast) && (e.ipv4Broadcast.empty() || e.ipv4Broadcast.front().empty())) continue;
    // One pass is enough: best is the top of those seen so far. On a full tie better gives false
    // and the earlier entry stays.
    if (!best || better(e, *best)) best = &e;
  }
  return best;
}

}  // namespace

PPyObject Uptime(PPyObject, PPyObject, PPyObject) { return Int(platform::UptimeSeconds()); }

PPyObject BootupTimeUtcFn(PPyObject, PPyObject, PPyObject) { return Int(BootupTimeUtc()); }

PPyObject HasRebooted(PPyObject, PPyObject args, PPyObject) {
  static const char* const kw[] = {"last_bootup_time", nullptr};
  long long last = 0;
  // The keyword dict is not handed on, so last_bootup_time has to be passed by position.
  PyParseArgs(args, nullptr, "L:has_rebooted(last_bootup_time: int) -> bool", kw, &last);
  return Bool(BootTimeChanged(last));
}

// Gives the list of reasons and not a bool. A script can still test it as a condition, since an
// empty list is false in Python.
PPyObject IsWaitingForReboot(PPyObject, PPyObject, PPyObject) {
  return StringArrayToPyList(GetRebootPendingReasons(false));
}

PPyObject CpuInfosText(PPyObject, PPyObject, PPyObject) { return Str(CpuText(ReadCpu())); }

// Gathers the facts of this module in one dict. The Windows fields are filled with fixed neutral
// values, so scripts find the same keys on this platform.
PPyObject SystemInfosSummary(PPyObject, PPyObject, PPyObject) {
  const TCpu cpu = ReadCpu();
  const Json bios = GetBiosInfos();
  const Json memory = MemoryDoc();
  Json d = Json::object();
  d["host"] = platform::LocalComputerName();
  d["user"] = platform::LocalUserName();
  d["os"] = OsText(true);
  d["os_version_short"] = OsText(false);
  d["cpu"] = CpuText(cpu);
  d["cpu_cache_size"] = cpu.cacheBytes;
  d["cpu_sockets"] = cpu.sockets;
  d["cpu_logical_cores"] = cpu.logical;
  d["bios"] = FormatStr("% % %", bios.value("bios_vendor", ""), bios.value("bios_version", ""),
                        bios.value("bios_date", ""));
  d["bios_uuid"] = GetSmbiosUuid();
  d["bios_serial_nr"] = GetSmbiosSerial();
  d["wow64"] = false;
  d["windows_ubr"] = 0;
  d["windows_product_name"] = "";
  d["windows_display_version"] = "";
  d["cpufeatures"] = cpu.flags;
  TUsageSampler& sampler = TUsageSampler::Process();
  d["processcpu"] = sampler.CpuText();
  const std::string mem = sampler.MemoryText();
  // The sampler's memory text may be empty; the process is then measured directly by
  // ProcessMemoryText.
  d["processmem"] = mem.empty() ? ProcessMemoryText() : mem;
  d["system_memory"] = memory;
  // Built from the same reading as system_memory above, so the two fields agree with one another.
  d["freemem"] = FormatStr("% MB / % MB", memory["memfree"].get<int64_t>() >> 20,
                           memory["memtotal"].get<int64_t>() >> 20);
  d["disk"] = DiskText();
  return Doc(d);
}

PPyObject WmiQueryFn(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"wmi_class", "property_names", "query", "namespace", nullptr};
  const char* cls = nullptr;
  PPyObject names = nullptr;
  const char* query = nullptr;
  const char* ns = nullptr;
  PyParseArgs(args, kwargs,
              "s|Ozz:wmi_query(wmi_class: str, property_names: list=None, query: str='', namespace: str='root\\CIMV2') -> list",
              kw, &cls, &names, &query, &ns);
  // An omitted argument leaves a null pointer and an explicit None arrives as Py_None. Both give
  // an empty property list.
  TStringArray props = names && names != Py().Py_None ? Utf8ArrayFromPy(names) : TStringArray{};
  Json result;
  WmiQuery(cls, props, query ? query : "", result, ns && *ns ? ns : kWmiDefaultNamespace);
  // A result that isn't an array becomes None. An empty array is still a document and is returned
  // as an empty list.
  if (!result.is_array()) return None();
  return Doc(result);
}

PPyObject WmiGet(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"wmi_class", "filter", "namespace", nullptr};
  const char* cls = nullptr;
  PPyObject filter = nullptr;
  const char* ns = nullptr;
  PyParseArgs(args, kwargs, "s|Oz:wmi_get(wmi_class: str, filter: dict=None, namespace: str='root\\CIMV2') -> dict",
              kw, &cls, &filter, &ns);
  // names and values run in parallel: the entry at one index is a property and the value it must
  // have, so both are appended to in the same pass.
  TStringArray names;
  std::vector<Json> values;
  if (filter && filter != Py().Py_None) {
    if (!PyHasTypeFlag(filter, Py_TPFLAGS_DICT_SUBCLASS)) throw EInvalidArgument("Invalid value for dict argument");
    Py_ssize_t pos = 0;
    PPyObject key = nullptr, value = nullptr;
    // PyDict_Next hands out borrowed references, so key and value are not released here, and the
    // dict must not gain or lose keys during the loop.
    while (Py().PyDict_Next(filter, &pos, &key, &value)) {
      names.push_back(PyStrOf(key));
      // Values match by their text form (3 = "3").
      Json v = PyObjectToDocVariant(value);
      // Strings are kept as they are, None becomes an empty string, and other values take their
      // Python text.
      values.push_back(v.is_string() ? v : Json(v.is_null() ? std::string() : PyStrOf(value)));
    }
  }
  Json result;
  WmiGetObject(cls, names, values, result, ns && *ns ? ns : kWmiDefaultNamespace);
  // Just the first match is returned, even if several fit the filter. No match gives None rather
  // than an empty dict.
  if (!result.is_array() || result.empty() || !result[0].is_object()) return None();
  return Doc(result[0]);
}

PPyObject GetBiosInfosFn(PPyObject, PPyObject, PPyObject) { return Doc(GetBiosInfos()); }

PPyObject GetDmiInfosFn(PPyObject, PPyObject, PPyObject) {
  Json doc;
  // Replaces an EZarnException with a message a script user can act on. Other exception types pass
  // through unchanged, and so do errors of the conversion below, which is outside the try block.
  try {
    doc = GetDmiInfos();
  } catch (const EZarnException&) {
    throw Exception("BIOS info unavailable. Perhaps needs have admin rights or no BIOS");
  }
  return Doc(doc);
}

PPyObject GetMacAddresses(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"up_and_down", "flush_cache", nullptr};
  // The defaults must be set before parsing, because PyParseArgs leaves the variables of omitted
  // arguments alone. "p" stores a truth value into an int, hence no bool here.
  int upAndDown = 0, flush = 1;
  PyParseArgs(args, kwargs, "|pp:get_mac_addresses(up_and_down: bool=False, flush_cache: bool=True) -> list", kw,
              &upAndDown, &flush);
  Json list = Json::array();
  for (const auto& e : Interfaces(upAndDown != 0, flush != 0)) list.push_back(InterfaceDoc(e));
  return Doc(list);
}

PPyObject GetMainMacAddress(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"interface_name", "filter", "up_and_down", "flush_cache", nullptr};
  const char* name = nullptr;
  int filter = 0, upAndDown = 0, flush = 1;
  PyParseArgs(args, kwargs,
              "|zipp:get_main_mac_address(interface_name: str=None, filter: int=0, up_and_down: bool=False, "
              "flush_cache: bool=True) -> dict",
              kw, &name, &filter, &upAndDown, &flush);
  // Keeps the list alive to the end of the call, since found points into it.
  const auto all = Interfaces(upAndDown != 0, flush != 0);
  const platform::NetInterface* found = nullptr;
  // A given name decides alone and filter is then not consulted. up_and_down still applies, so an
  // interface that is down isn't found by name unless that is set.
  if (name && *name) {
    for (const auto& e : all)
      if (e.name == name) found = &e;
  } else {
    found = MainInterface(all, filter);
  }
  return found ? Doc(InterfaceDoc(*found)) : None();
}

PPyObject GetIpAddresses(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"kind", nullptr};
  int kind = 0;
  PyParseArgs(args, kwargs, "|i:get_ip_addresses(kind: int=0) -> list", kw, &kind);
  // Kinds: 0 all addresses, 1 IPv4, 2 IPv6, 3 public IPv4, 4 private IPv4, 5 leased IPv4, 6 leased
  // public, 7 leased private.
  if (kind < 0 || kind > 7) throw Exception(FormatStr("Invalid address kind %", kind));
  TStringArray out;
  // Reads the cache directly and not through Interfaces, so interfaces that are down or have no
  // hardware address contribute too, and no flush takes place.
  for (const auto& e : platform::CachedNetInterfaces()) {
    if (e.loopback) continue;
    for (size_t i = 0; i < e.ipv4.size() && kind != 2; ++i) {
      const std::string& ip = e.ipv4[i];
      const bool priv = IsPrivateIpv4(ip);
      // ipv4Dynamic is matched to ipv4 by index and may be shorter; an address without an entry
      // counts as not leased.
      const bool leased = i < e.ipv4Dynamic.size() && e.ipv4Dynamic[i];
      // 3/4 and 6/7: public and private, of all addresses or of the leased ones.
      const bool wanted = kind <= 1 || (kind == 3 && !priv) || (kind == 4 && priv) ||
                          (leased && (kind == 5 || (kind == 6 && !priv) || (kind == 7 && priv)));
      if (wanted) out.push_back(ip);
    }
    if (kind == 0 || kind == 2)
      for (const auto& ip : e.ipv6) out.push_back(ip);
  }
  return StringArrayToPyList(out);
}

PPyObject GetLocalIpAddress(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"remote", nullptr};
  const char* remote = nullptr;
  PyParseArgs(args, kwargs, "s:get_local_ip_address(remote: str) -> str", kw, &remote);
  return Str(platform::LocalAddressFor(remote));
}

}  // namespace zarn::zl
