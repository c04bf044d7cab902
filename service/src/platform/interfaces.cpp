#include "platform/interfaces.hpp"

#include <ifaddrs.h>

#include <algorithm>

#include "base/socket.hpp"

namespace corvane {

Result<std::vector<IpAddress>> interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(errno_error("listing network interfaces"));
  std::vector<IpAddress> addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    const auto family = entry->ifa_addr->sa_family;
    const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (auto address = from_sockaddr(entry->ifa_addr, length)) addresses.push_back(address->ip);
  }
  ::freeifaddrs(list);
  return addresses;
}

std::vector<Ipv4Address> usable_ipv4_addrs() {
  std::vector<Ipv4Address> usable;
  auto all = interface_addresses();
  if (!all) return usable;
  for (const IpAddress& address : *all) {
    if (!address.is_v4()) continue;
    const auto bytes = address.to_v4().to_bytes();
    if (bytes[0] == 127 || (bytes[0] == 169 && bytes[1] == 254) || address.is_unspecified()) continue;
    usable.push_back(address.to_v4());
  }
  std::ranges::sort(usable);
  usable.erase(std::unique(usable.begin(), usable.end()), usable.end());
  return usable;
}

}  // namespace corvane
