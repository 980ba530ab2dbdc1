/*
 * Finds user, computer and domain names on POSIX. The user and short computer names can be set
 * through environment variables, with the system asked only when those are empty; the DNS kinds go
 * straight to gethostname and the resolver. ComputerNameOfKind picks among these sources and cuts
 * the domain out of ComputerFQDN.
 */
#include "platform/host_names.h"

#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zarn::platform {

namespace {
std::string HostName() {
  char buf[256] = {};
  // The byte held back stays zero, so even a truncated name is terminated.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}
}  // namespace

std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void SetEnvValue(const char* name, const char* value) {
  if (value) setenv(name, value, 1);
  else unsetenv(name);
}

std::string LocalUserName() {
  for (const char* var : {"USERNAME", "USER"})
    if (std::string v = EnvValue(var); !v.empty()) return v;
  std::string name, home;
  return CurrentPasswdEntry(name, home) ? name : "";
}

bool CurrentPasswdEntry(std::string& name, std::string& home) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may answer -1 for "no fixed limit"; 4096 is then the first guess.
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  struct passwd entry{};
  struct passwd* found = nullptr;
  int rc;
  // ERANGE means the entry did not fit. From 4096 the buffer doubles up to 1 MiB, and if that is
  // still too small the function returns false.
  while ((rc = getpwuid_r(geteuid(), &entry, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (rc != 0 || !found) return false;
  // The entry's strings lie inside buf, so they are copied out before it goes.
  name = entry.pw_name ? entry.pw_name : "";
  home = entry.pw_dir ? entry.pw_dir : "";
  return true;
}

std::string LocalComputerName() {
  if (std::string v = EnvValue("COMPUTERNAME"); !v.empty()) return v;
  std::string host = HostName();
  // Without a dot, find gives npos and substr keeps the whole name.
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
  // May ask a name server, so the caller can be held up by the network.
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
      // "pc.site.test" gives "site.test"; a name without a dot has no domain.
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
