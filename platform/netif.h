// Network interfaces of the host, in the order the system lists them.
#pragma once

#include <string>
#include <vector>

namespace zarn::platform {

// Ordinals are part of the Python interface (get_mac_addresses "kind").
enum class NetKind { Undefined, Ethernet, Wifi, Tunnel, Ppp, Cellular, Software };

struct NetInterface {
  std::string name;
  std::string mac;  // "aa:bb:cc:dd:ee:ff", "" without a six-byte hardware address
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv4Broadcast;  // of each ipv4 entry; "" where it has none
  std::vector<std::string> ipv4Netmask;    // of each ipv4 entry
  std::vector<bool> ipv4Dynamic;           // of each ipv4 entry: leased (DHCP), not permanent
  std::vector<std::string> ipv6;
  bool up = false;
  bool loopback = false;
  int ifindex = 0;
  int mtu = 0;
  int speedMbps = 0;  // 0 when unknown
  NetKind kind = NetKind::Undefined;
  std::string gateway;  // IPv4 default gateway through this interface, or ""
  std::string dhcpServer;  // of the interface's lease file, or ""
};

std::vector<NetInterface> NetInterfaces();

// The process-wide copy of NetInterfaces, read again when flushed (or first asked).
std::vector<NetInterface> CachedNetInterfaces();
void FlushNetInterfacesCache();

// The local address the system picks to reach `remote` (a name or an address): a
// UDP connect, which sends nothing. "" when remote does not resolve or is unreachable.
std::string LocalAddressFor(const std::string& remote);

}  // namespace zarn::platform
