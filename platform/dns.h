// DNS service (SRV) and alias (CNAME) records, asked of the name servers directly
// (never the hosts file, no search domains) through c-ares, which lives in the
// plugin module "dns" so that programs not asking DNS do not load it.
#pragma once

#include <string>
#include <vector>

namespace zarn::platform {

struct DnsSrvRecord {
  std::string name;
  int port = 0;
  int priority = 0;
  int weight = 0;
};

// What the plugin offers. `servers` is a c-ares server list ("addr[:port],...",
// empty: c-ares' own configuration). False when the query fails or the answer is bad.
class IDnsResolver {
 public:
  virtual ~IDnsResolver() = default;
  virtual bool QuerySrv(const std::string& name, const std::string& servers, int timeoutMs,
                        std::vector<DnsSrvRecord>& out) = 0;
  virtual bool QueryCname(const std::string& name, const std::string& servers, int timeoutMs,
                          std::vector<std::string>& out) = 0;
  // IPv4 addresses in dotted form.
  virtual bool QueryA(const std::string& name, const std::string& servers, int timeoutMs,
                      std::vector<std::string>& out) = 0;
};

// resolv.conf of the platform root when present, else /etc/resolv.conf.
std::string ResolvConfPath();
// Its "nameserver" entries in order ("addr", or "addr:port" / "[v6]:port").
std::vector<std::string> DnsServerAddresses();
// Its "domain" entry, else the first "search" entry; "" when none.
std::string ResolvConfDomain();

// Records of the answer; empty on any failure (also when the plugin is missing).
std::vector<DnsSrvRecord> DnsQuerySrv(const std::string& name);
// The same through the given servers (a c-ares server list; "" the configured ones)
// within timeoutMs.
std::vector<DnsSrvRecord> DnsQuerySrv(const std::string& name, const std::string& servers, int timeoutMs);
std::vector<std::string> DnsQueryCname(const std::string& name);
// IPv4 addresses of a name from the configured servers within timeoutMs; empty
// on any failure.
std::vector<std::string> DnsQueryA(const std::string& name, int timeoutMs);

}  // namespace zarn::platform
