// The addresses of this machine's network interfaces, listed with getifaddrs (in place of
// the Windows adapter-address list).
#pragma once

#include <vector>

#include "base/error.hpp"
#include "base/net.hpp"

namespace corvane {

// Every IPv4 and IPv6 address of every interface, in the system's order.
Result<std::vector<IpAddress>> interface_addresses();

// The IPv4 addresses that can reach other hosts: no 127/8, no link-local 169.254/16, no
// 0.0.0.0; ascending, without repeats. Empty when the interfaces cannot be listed.
std::vector<Ipv4Address> usable_ipv4_addrs();

}  // namespace corvane
