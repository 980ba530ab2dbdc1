// Connection-less LDAP (CLDAP) discovery of domain controllers: the netlogon
// query over UDP, the strict reading of its answer (outside input), and the
// choice of a controller from the listed servers, DNS and the answer's site.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::ldap {

// The fields of an extended NETLOGON answer (opcodes 23 and 25).
struct TCldapDomainInfo {
  uint16_t opcode = 0;
  uint32_t flags = 0;
  std::array<uint8_t, 16> guid{};
  std::string forest, domain, hostName, netbiosDomain, netbiosHostname, user, serverSite, clientSite;
  std::string ip;   // dotted IPv4 of the server's address, or ""
  std::string unk;  // next closest site, or ""
  uint32_t ntVersion = 0;
};

// The search request: base "", scope base, attribute "Netlogon", filter
// (&(DnsDomain=domain)(NtVer=ntVersion as 4 little-endian bytes)); no DnsDomain
// term when domain is empty.
std::string CldapRequest(int32_t messageId, std::string_view domain, uint32_t ntVersion = 0x1E);

// Reads one datagram: true with the answer when it holds a search entry of that
// message id carrying a readable netlogon value.
bool ParseCldapDatagram(std::string_view datagram, int32_t messageId, TCldapDomainInfo& out);
// Reads a NETLOGON blob; false on any overrun, another opcode or a bad name.
bool ParseNetlogon(std::string_view blob, TCldapDomainInfo& out);

// One query to host:port waiting at most timeoutMs; false without an answer.
bool CldapQuery(const std::string& host, int port, std::string_view domain, int timeoutMs, TCldapDomainInfo& out);

// "host:port" texts: "[v6]:port", a bare IPv6 literal (no port), else split at the
// first ":". Port is "" when not given.
struct THostPort {
  std::string host, port;
};
THostPort SplitHostPort(const std::string& text);

// A name that may stand as one label of a DNS name: 1-63 bytes, no "." and no
// control characters or blanks.
bool IsSingleDnsLabel(std::string_view text);

// The controller discovery of the module: "" when there is no candidate.
// NameServer: an IP address with optional port ("" the configured servers).
std::string CldapGetBestLdapController(const std::vector<std::string>& servers, const std::string& domain,
                                       const std::string& nameServer, int timeoutMs);
std::string CldapGetLdapController(const std::string& domain, const std::string& nameServer, int timeoutMs);
// SRV targets as "target:port"; empty on any failure.
std::vector<std::string> LdapServersFromDns(const std::string& srvName, const std::string& nameServer,
                                            int timeoutMs);

}  // namespace zarn::ldap
