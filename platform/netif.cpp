/*
 * Builds the list of network interfaces from several Linux sources. NetInterfaces first walks
 * getifaddrs and gathers addresses by interface name, then adds sysfs details and lease servers,
 * then gateways from the route table and dynamic flags from a netlink dump. The later passes need
 * the names, indexes and address lists of the earlier ones, so their order matters. A detail that
 * cannot be read stays empty, zero or false, while a failed getifaddrs gives an empty list.
 * LocalAddressFor stands apart and asks the kernel's routing for a source address.
 */
#include "platform/netif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_addr.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

namespace zarn::platform {

namespace {
// getifaddrs reports an interface once per address, hence the search before adding. The reference
// points into the vector, so a later call that adds an entry may invalidate it.
NetInterface& Entry(std::vector<NetInterface>& list, const char* name) {
  for (auto& e : list)
    if (e.name == name) return e;
  list.push_back(NetInterface{});
  list.back().name = name;
  return list.back();
}

// One value of /sys/class/net/<name>/<item>; "" when absent.
std::string SysValue(const std::string& name, const char* item) {
  std::ifstream in("/sys/class/net/" + name + "/" + item);
  std::string line;
  std::getline(in, line);
  return line;
}

int SysInt(const std::string& name, const char* item) {
  std::string v = SysValue(name, item);
  return v.empty() ? 0 : std::atoi(v.c_str());
}

bool SysExists(const std::string& name, const char* item) {
  return access(("/sys/class/net/" + name + "/" + item).c_str(), F_OK) == 0;
}

// By the wireless folder, the ARPHRD type, DEVTYPE and whether the device is virtual.
NetKind KindOf(const std::string& name) {
  // Wireless signs are tested first because a Wi-Fi device commonly reports type 1 too and would
  // otherwise end up as Ethernet below.
  if (SysExists(name, "wireless") || SysExists(name, "phy80211")) return NetKind::Wifi;
  std::ifstream uevent("/sys/class/net/" + name + "/uevent");
  std::string devType;
  for (std::string line; std::getline(uevent, line);)
    if (line.rfind("DEVTYPE=", 0) == 0) devType = line.substr(8);
  if (devType == "wlan") return NetKind::Wifi;
  if (devType == "wwan") return NetKind::Cellular;
  const int type = SysInt(name, "type");
  switch (type) {
    case 512: return NetKind::Ppp;                                   // ARPHRD_PPP
    case 768: case 769: case 776: case 778: case 65534: return NetKind::Tunnel;  // tunnels, none
    case 519: return NetKind::Cellular;                              // ARPHRD_RAWIP
  }
  char real[4096];
  const std::string link = "/sys/class/net/" + name;
  // readlink does not terminate the text, so one byte is kept free for the zero. This test has to
  // precede the Ethernet one: virtual devices such as bridges also report type 1.
  ssize_t n = readlink(link.c_str(), real, sizeof real - 1);
  if (n > 0) {
    real[n] = 0;
    if (std::string(real).find("/devices/virtual/") != std::string::npos) return NetKind::Software;
  }
  if (type == 1) return NetKind::Ethernet;  // ARPHRD_ETHER
  return NetKind::Undefined;
}

std::string Ipv4Text(uint32_t networkOrder) {
  in_addr a{};
  a.s_addr = networkOrder;
  char buf[INET_ADDRSTRLEN] = {};
  return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

// The default route's gateway of each interface, from /proc/net/route (hex, host order of the kernel).
void FillGateways(std::vector<NetInterface>& list) {
  std::ifstream in("/proc/net/route");
  std::string line;
  // The first line holds the column titles.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gw, flags;
    if (!(fields >> iface >> dest >> gw >> flags)) continue;
    if (dest != "00000000") continue;
    // The number already has the address's memory layout and needs no byte swap: on a
    // little-endian machine "0100000A" is stored as the bytes 0A 00 00 01.
    const uint32_t g = static_cast<uint32_t>(std::strtoul(gw.c_str(), nullptr, 16));
    // The first default route with a gateway wins; later ones for the same interface do not
    // replace it.
    for (auto& e : list)
      if (e.name == iface && e.gateway.empty() && g != 0) e.gateway = Ipv4Text(g);
  }
}

// The IPv4 addresses (ifindex, text) the kernel holds as dynamic: without
// IFA_F_PERMANENT, which is how DHCP clients add their leases. One netlink dump.
std::set<std::pair<int, std::string>> DynamicIpv4() {
  std::set<std::pair<int, std::string>> out;
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return out;
  struct {
    nlmsghdr h;
    ifaddrmsg m;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = RTM_GETADDR;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.m.ifa_family = AF_INET;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    close(fd);
    return out;
  }
  alignas(nlmsghdr) char buf[16384];
  // A dump can span several datagrams with several messages each, so reading goes on until an end
  // or error message, or until recv yields nothing. What was collected by then is still returned.
  for (bool done = false; !done;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) continue;
      auto* m = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
      if (m->ifa_family != AF_INET) continue;
      // The header field has only 8 bits; the IFA_FLAGS attribute carries all 32 and replaces it
      // when present.
      uint32_t flags = m->ifa_flags;
      std::string local, address;
      int attrLen = static_cast<int>(IFA_PAYLOAD(h));
      for (auto* a = IFA_RTA(m); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
        if (a->rta_type == IFA_FLAGS && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
          std::memcpy(&flags, RTA_DATA(a), sizeof flags);
        } else if ((a->rta_type == IFA_LOCAL || a->rta_type == IFA_ADDRESS) && RTA_PAYLOAD(a) == 4) {
          uint32_t v = 0;
          std::memcpy(&v, RTA_DATA(a), 4);
          (a->rta_type == IFA_LOCAL ? local : address) = Ipv4Text(v);
        }
      }
      // On a point-to-point link IFA_ADDRESS is the peer and IFA_LOCAL the interface's own
      // address, so the local one is preferred.
      const std::string& ip = local.empty() ? address : local;
      if (!ip.empty() && !(flags & IFA_F_PERMANENT)) out.emplace(static_cast<int>(m->ifa_index), ip);
    }
  }
  close(fd);
  return out;
}

// The DHCP server of an interface's lease: systemd-networkd's (and NetworkManager's
// internal client, same keys) or dhclient's last lease of the interface.
std::string DhcpServerOf(const std::string& name, int ifindex) {
  const std::string networkd[] = {"/run/systemd/netif/leases/" + std::to_string(ifindex),
                                  "/var/lib/NetworkManager/internal-" + name + ".lease"};
  for (const auto& path : networkd) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("SERVER_ADDRESS=", 0) == 0) return line.substr(15);
  }
  std::string server;
  for (const std::string& path : {"/var/lib/dhcp/dhclient." + name + ".leases", std::string("/var/lib/dhcp/dhclient.leases")}) {
    std::ifstream in(path);
    bool ours = false;
    for (std::string line; std::getline(in, line);) {
      // Each lease block starts as not ours until its interface line is seen, so a server line
      // counts only after that line.
      if (line.find("lease {") != std::string::npos) ours = false;
      if (line.find("interface \"" + name + "\";") != std::string::npos) ours = true;
      const size_t at = line.find("option dhcp-server-identifier ");
      if (ours && at != std::string::npos) {
        // 30 is the length of the searched text. The trim drops the closing semicolon; if nothing
        // else is left, npos + 1 is 0 and the whole text is erased.
        std::string v = line.substr(at + 30);
        v.erase(v.find_last_not_of("; \t\r") + 1);
        // Overwritten by each later match, so the last lease in the file decides.
        server = v;
      }
    }
    if (!server.empty()) return server;
  }
  return "";
}

}  // namespace

// Connecting a datagram socket sends no data to the remote: it makes the kernel choose a route and
// source address, which getsockname then reads. The resolved addresses are tried in order until
// one gives a text; "" when none does. A host name may make this wait for name resolution.
std::string LocalAddressFor(const std::string& remote) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (remote.empty() || getaddrinfo(remote.c_str(), "53", &hints, &found) != 0 || !found) return "";
  std::string out;
  for (addrinfo* a = found; a && out.empty(); a = a->ai_next) {
    int fd = socket(a->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      char buf[INET6_ADDRSTRLEN] = {};
      const void* addr = local.ss_family == AF_INET
                             ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr)
                             : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr);
      if (inet_ntop(local.ss_family, addr, buf, sizeof buf)) out = buf;
    }
    close(fd);
  }
  freeaddrinfo(found);
  return out;
}

std::vector<NetInterface> NetInterfaces() {
  std::vector<NetInterface> list;
  ifaddrs* addrs = nullptr;
  if (getifaddrs(&addrs) != 0) return list;
  for (ifaddrs* a = addrs; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    NetInterface& e = Entry(list, a->ifa_name);
    e.up = (a->ifa_flags & IFF_UP) != 0;
    e.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    // An interface without an address still keeps its entry and flags.
    if (!a->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    switch (a->ifa_addr->sa_family) {
      case AF_INET:
        if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf)) {
          e.ipv4.emplace_back(buf);
          char bcast[INET_ADDRSTRLEN] = {};
          if ((a->ifa_flags & IFF_BROADCAST) && a->ifa_broadaddr && a->ifa_broadaddr->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_broadaddr)->sin_addr, bcast, sizeof bcast);
          // Added even when empty, as is the netmask, so that the three IPv4 lists keep the same
          // index for the same address.
          e.ipv4Broadcast.emplace_back(bcast);
          char mask[INET_ADDRSTRLEN] = {};
          if (a->ifa_netmask && a->ifa_netmask->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr, mask, sizeof mask);
          e.ipv4Netmask.emplace_back(mask);
        }
        break;
      case AF_INET6:
        if (inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof buf))
          e.ipv6.emplace_back(buf);
        break;
      case AF_PACKET: {
        auto* ll = reinterpret_cast<sockaddr_ll*>(a->ifa_addr);
        // Other address lengths are skipped: six bytes make 17 characters, which with the ending
        // zero fill mac exactly.
        if (ll->sll_halen == 6) {
          char mac[18];
          std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", ll->sll_addr[0], ll->sll_addr[1],
                        ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
          e.mac = mac;
        }
        break;
      }
    }
  }
  freeifaddrs(addrs);
  for (auto& e : list) {
    e.ifindex = static_cast<int>(if_nametoindex(e.name.c_str()));
    e.mtu = SysInt(e.name, "mtu");
    const int speed = SysInt(e.name, "speed");
    // The kernel can report -1 for an unknown speed, and an unreadable item gives 0; both end as
    // 0.
    e.speedMbps = speed > 0 ? speed : 0;
    e.kind = e.loopback ? NetKind::Undefined : KindOf(e.name);
    if (!e.loopback) e.dhcpServer = DhcpServerOf(e.name, e.ifindex);
  }
  FillGateways(list);
  const auto dynamic = DynamicIpv4();
  // One flag per IPv4 address, at the same index. The interface index is part of the key because
  // two interfaces may hold the same address.
  for (auto& e : list)
    for (const auto& ip : e.ipv4) e.ipv4Dynamic.push_back(dynamic.count({e.ifindex, ip}) != 0);
  return list;
}

}  // namespace zarn::platform
