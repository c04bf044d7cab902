// The addresses of this machine's network interfaces, listed with getifaddrs (in place of
// the Windows adapter-address list).
#pragma once

#include <vector>

#include "base/error.hpp"
#include "base/net.hpp"

namespace corvane {

// One address of an interface with the length of its network prefix (from its netmask).
struct InterfaceNetwork {
  IpAddress address;
  unsigned prefix_length = 0;
  // Whether `ip` lies in this network (same family, same first prefix_length bits).
  bool contains(const IpAddress& ip) const;
};

// Every IPv4 and IPv6 address of every interface, in the system's order.
Result<std::vector<IpAddress>> interface_addresses();

// Every IPv4 and IPv6 address of every interface with its network, in the system's order.
Result<std::vector<InterfaceNetwork>> interface_networks();

// The IPv4 addresses that can reach other hosts: no 127/8, no link-local 169.254/16, no
// 0.0.0.0; ascending, without repeats. Empty when the interfaces cannot be listed.
std::vector<Ipv4Address> usable_ipv4_addrs();

}  // namespace corvane
