#include "platform/host_names.h"

#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace zarn::platform {

namespace {
std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}
}  // namespace

std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string LocalUserName() {
  for (const char* var : {"USERNAME", "USER"})
    if (std::string v = EnvValue(var); !v.empty()) return v;
  if (struct passwd* pw = getpwuid(geteuid()); pw && pw->pw_name) return pw->pw_name;
  return "";
}

std::string LocalComputerName() {
  if (std::string v = EnvValue("COMPUTERNAME"); !v.empty()) return v;
  std::string host = HostName();
  return host.substr(0, host.find('.'));
}

std::string ComputerFQDN() {
  std::string host = HostName();
  if (host.empty()) return "";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  std::string out = host;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
    if (res->ai_canonname && *res->ai_canonname) out = res->ai_canonname;
    freeaddrinfo(res);
  }
  return out;
}

std::string ComputerNameOfKind(int kind) {
  switch (kind) {
    case ComputerNameNetBIOS:
    case ComputerNamePhysicalNetBIOS:
      return LocalComputerName();
    case ComputerNameDnsHostname:
    case ComputerNamePhysicalDnsHostname: {
      std::string host = HostName();
      return host.substr(0, host.find('.'));
    }
    case ComputerNameDnsDomain:
    case ComputerNamePhysicalDnsDomain: {
      std::string fqdn = ComputerFQDN();
      auto dot = fqdn.find('.');
      return dot == std::string::npos ? "" : fqdn.substr(dot + 1);
    }
    case ComputerNameDnsFullyQualified:
    case ComputerNamePhysicalDnsFullyQualified:
      return ComputerFQDN();
  }
  return "";
}

std::string UserDomainName() { return LocalComputerName(); }

}  // namespace zarn::platform
