// Network interfaces of the host, in the order the system lists them.
#pragma once

#include <string>
#include <vector>

namespace zarn::platform {

struct NetInterface {
  std::string name;
  std::string mac;  // "aa:bb:cc:dd:ee:ff", "" without a six-byte hardware address
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv4Broadcast;  // of each ipv4 entry; "" where it has none
  std::vector<std::string> ipv6;
  bool up = false;
  bool loopback = false;
};

std::vector<NetInterface> NetInterfaces();

}  // namespace zarn::platform
