#include "platform/netif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>

namespace zarn::platform {

namespace {
NetInterface& Entry(std::vector<NetInterface>& list, const char* name) {
  for (auto& e : list)
    if (e.name == name) return e;
  list.push_back(NetInterface{});
  list.back().name = name;
  return list.back();
}
}  // namespace

std::vector<NetInterface> NetInterfaces() {
  std::vector<NetInterface> list;
  ifaddrs* addrs = nullptr;
  if (getifaddrs(&addrs) != 0) return list;
  for (ifaddrs* a = addrs; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    NetInterface& e = Entry(list, a->ifa_name);
    e.up = (a->ifa_flags & IFF_UP) != 0;
    e.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (!a->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    switch (a->ifa_addr->sa_family) {
      case AF_INET:
        if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf)) {
          e.ipv4.emplace_back(buf);
          char bcast[INET_ADDRSTRLEN] = {};
          if ((a->ifa_flags & IFF_BROADCAST) && a->ifa_broadaddr && a->ifa_broadaddr->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_broadaddr)->sin_addr, bcast, sizeof bcast);
          e.ipv4Broadcast.emplace_back(bcast);
        }
        break;
      case AF_INET6:
        if (inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof buf))
          e.ipv6.emplace_back(buf);
        break;
      case AF_PACKET: {
        auto* ll = reinterpret_cast<sockaddr_ll*>(a->ifa_addr);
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
  return list;
}

}  // namespace zarn::platform
