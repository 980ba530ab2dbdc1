/*
 * Answers DNS questions by handing the name servers from resolv.conf to the resolver plugin. The
 * file is read anew whenever the servers or the domain are needed, so edits take effect without a
 * restart. Each query turns a missing plugin, an empty name or a failed lookup into an empty list,
 * so callers cannot tell these apart.
 */
#include "platform/dns.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/plugin_loader.h"
#include "platform/process_info.h"

namespace zarn::platform {

namespace {
constexpr int kDnsTimeoutMs = 1000;

std::vector<std::pair<std::string, std::string>> ResolvEntries() {
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream in(ResolvConfPath());
  std::string line;
  while (std::getline(in, line)) {
    // Comments are cut off first. Only the first value after the key is kept, and a line without
    // one is skipped.
    if (auto hash = line.find_first_of("#;"); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string key, value;
    if (words >> key >> value) out.emplace_back(key, value);
  }
  return out;
}

// A loader exception becomes null here, which the queries test before anything else.
IDnsResolver* Resolver() {
  try {
    return &LoadPlugin<IDnsResolver>("dns");
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string ServersCsv() {
  std::string csv;
  for (const auto& s : DnsServerAddresses()) csv += (csv.empty() ? "" : ",") + s;
  return csv;
}
}  // namespace

std::string ResolvConfPath() {
  std::string own = PlatformRoot() + "/resolv.conf";
  struct stat st {};
  return ::stat(own.c_str(), &st) == 0 ? own : "/etc/resolv.conf";
}

std::vector<std::string> DnsServerAddresses() {
  std::vector<std::string> out;
  for (const auto& [key, value] : ResolvEntries())
    if (key == "nameserver") out.push_back(value);
  return out;
}

std::string ResolvConfDomain() {
  std::string search;
  for (const auto& [key, value] : ResolvEntries()) {
    // A domain entry wins even when it follows a search entry, so search is only remembered until
    // the end.
    if (key == "domain") return value;
    if (key == "search" && search.empty()) search = value;
  }
  return search;
}

std::vector<DnsSrvRecord> DnsQuerySrv(const std::string& name) {
  std::vector<DnsSrvRecord> out;
  IDnsResolver* r = Resolver();
  // A failed query may leave records behind, hence the clear.
  if (!r || name.empty() || !r->QuerySrv(name, ServersCsv(), kDnsTimeoutMs, out)) out.clear();
  return out;
}

std::vector<DnsSrvRecord> DnsQuerySrv(const std::string& name, const std::string& servers, int timeoutMs) {
  std::vector<DnsSrvRecord> out;
  IDnsResolver* r = Resolver();
  if (!r || name.empty() || !r->QuerySrv(name, servers.empty() ? ServersCsv() : servers, timeoutMs, out))
    out.clear();
  return out;
}

std::vector<std::string> DnsQueryCname(const std::string& name) {
  std::vector<std::string> out;
  IDnsResolver* r = Resolver();
  if (!r || name.empty() || !r->QueryCname(name, ServersCsv(), kDnsTimeoutMs, out)) out.clear();
  return out;
}

std::vector<std::string> DnsQueryA(const std::string& name, int timeoutMs) {
  std::vector<std::string> out;
  IDnsResolver* r = Resolver();
  if (!r || name.empty() || !r->QueryA(name, ServersCsv(), timeoutMs, out)) out.clear();
  return out;
}

}  // namespace zarn::platform
