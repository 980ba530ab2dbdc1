/*
 * Lists the host's interfaces through the IP Helper API and finds the local address of a route
 * through Winsock. NetInterfaces fetches all adapters into one buffer as a linked list, then turns
 * each adapter into a NetInterface, walking its unicast and gateway chains while the buffer is
 * still alive. Both public functions turn socket addresses into text through AddressText, whose
 * empty result means no usable address. Failures are not reported apart: they give an empty list
 * or an empty string.
 */
#include "platform/netif.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/win32_support.h"

namespace zarn::platform {

namespace {
// The port is not part of the text. A family other than AF_INET is read as IPv6, so the unicast
// and gateway loops check the family before they call this.
std::string AddressText(const SOCKADDR* sa) {
  wchar_t buf[INET6_ADDRSTRLEN] = {};
  const void* addr = sa->sa_family == AF_INET
                         ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr)
                         : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  return InetNtopW(sa->sa_family, addr, buf, INET6_ADDRSTRLEN) ? detail::Utf8(buf) : "";
}
}  // namespace

std::string LocalAddressFor(const std::string& remote) {
  static std::once_flag once;
  // Winsock must be started before getaddrinfo or socket is called; call_once makes concurrent
  // first callers wait until that is done.
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (remote.empty() || getaddrinfo(remote.c_str(), "53", &hints, &found) != 0 || !found) return "";
  std::string out;
  // Tries the resolved addresses in order until one gives a local address. Connecting a UDP socket
  // makes the system choose a route and bind the socket, and getsockname then reads the chosen
  // address.
  for (addrinfo* a = found; a && out.empty(); a = a->ai_next) {
    SOCKET s = socket(a->ai_family, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) continue;
    sockaddr_storage local{};
    int len = sizeof local;
    if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0)
      out = AddressText(reinterpret_cast<const SOCKADDR*>(&local));
    closesocket(s);
  }
  freeaddrinfo(found);
  return out;
}

std::vector<NetInterface> NetInterfaces() {
  std::vector<NetInterface> list;
  ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_INCLUDE_GATEWAYS;
  ULONG size = 16 * 1024;
  std::unique_ptr<char[]> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the sizing call and the next: ask a few times.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.reset(new char[size]);
    // On ERROR_BUFFER_OVERFLOW the call stores the needed size in `size`, so the next attempt
    // allocates that much.
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()), &size);
  }
  if (rc != NO_ERROR) return list;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()); a; a = a->Next) {
    NetInterface e;
    e.name = a->FriendlyName && *a->FriendlyName ? detail::Utf8(a->FriendlyName) : a->AdapterName;
    e.up = a->OperStatus == IfOperStatusUp;
    e.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    if (a->PhysicalAddressLength == 6) {
      const BYTE* m = a->PhysicalAddress;
      // Six pairs of hex digits, five colons and the terminator make 18 characters.
      char mac[18];
      std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
      e.mac = mac;
    }
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const SOCKADDR* sa = u->Address.lpSockaddr;
      if (!sa || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
      std::string text = AddressText(sa);
      // Skipped before anything is pushed, so the four ipv4 vectors stay equally long and share
      // their indexes.
      if (text.empty()) continue;
      if (sa->sa_family == AF_INET6) {
        e.ipv6.push_back(text);
        continue;
      }
      e.ipv4.push_back(text);
      e.ipv4Dynamic.push_back(u->PrefixOrigin == IpPrefixOriginDhcp);
      {
        sockaddr_in m{};
        m.sin_family = AF_INET;
        // The mask is built in host order and then swapped: a /24 shifts by 8 and gives
        // 0xFFFFFF00, or 255.255.255.0. A /0 is handled apart because shifting a 32-bit value by
        // 32 is undefined.
        m.sin_addr.s_addr = u->OnLinkPrefixLength == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - u->OnLinkPrefixLength));
        e.ipv4Netmask.push_back(AddressText(reinterpret_cast<const SOCKADDR*>(&m)));
      }
      // The broadcast address of the subnet: the host bits all set; none for a /31, a /32 or the loopback.
      std::string broadcast;
      if (u->OnLinkPrefixLength < 31 && !e.loopback) {
        sockaddr_in b = *reinterpret_cast<const sockaddr_in*>(sa);
        uint32_t host = u->OnLinkPrefixLength == 0 ? 0xFFFFFFFFu : (0xFFFFFFFFu >> u->OnLinkPrefixLength);
        b.sin_addr.s_addr |= htonl(host);
        broadcast = AddressText(reinterpret_cast<const SOCKADDR*>(&b));
      }
      e.ipv4Broadcast.push_back(broadcast);
    }
    e.ifindex = static_cast<int>(a->IfIndex);
    e.mtu = static_cast<int>(a->Mtu);
    e.speedMbps = static_cast<int>(a->TransmitLinkSpeed / 1000000);
    switch (a->IfType) {
      case IF_TYPE_ETHERNET_CSMACD: e.kind = NetKind::Ethernet; break;
      case IF_TYPE_IEEE80211: e.kind = NetKind::Wifi; break;
      case IF_TYPE_TUNNEL: e.kind = NetKind::Tunnel; break;
      case IF_TYPE_PPP: e.kind = NetKind::Ppp; break;
      case 243: case 244: e.kind = NetKind::Cellular; break;  // IF_TYPE_WWANPP, IF_TYPE_WWANPP2
      default: break;
    }
    // Takes the first IPv4 gateway; IPv6 gateways in the same chain are passed over.
    for (auto* g = a->FirstGatewayAddress; g && e.gateway.empty(); g = g->Next)
      if (g->Address.lpSockaddr && g->Address.lpSockaddr->sa_family == AF_INET) e.gateway = AddressText(g->Address.lpSockaddr);
    list.push_back(std::move(e));
  }
  return list;
}

}  // namespace zarn::platform
