/*
 * Turns the system's interface list into addresses with prefix lengths, and answers whether
 * another address falls inside one of those networks. interface_networks does the walk over the
 * getifaddrs list. interface_addresses strips its result down to bare addresses, and
 * usable_ipv4_addrs filters, sorts and deduplicates those. A failed listing travels up as an error
 * through the first two and becomes an empty vector in the last.
 */
#include "platform/interfaces.hpp"

#include <ifaddrs.h>

#include <algorithm>

#include "base/socket.hpp"

namespace corvane {

namespace {

std::optional<IpAddress> address_of(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  const auto family = address->sa_family;
  // An ifaddrs entry carries no length, so it is derived from the family. A family other than
  // AF_INET gets the IPv6 size, and from_sockaddr decides whether it is accepted.
  const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  auto socket_address = from_sockaddr(address, length);
  if (!socket_address) return std::nullopt;
  return socket_address->ip;
}

// The number of leading one bits of a netmask.
unsigned prefix_of(const IpAddress& mask) {
  unsigned bits = 0;
  const auto count = [&](const auto& bytes) {
    for (unsigned char byte : bytes) {
      for (int bit = 7; bit >= 0 && ((byte >> bit) & 1); --bit) ++bits;
      if (byte != 0xFF) break;
    }
  };
  if (mask.is_v4()) {
    count(mask.to_v4().to_bytes());
  } else {
    count(mask.to_v6().to_bytes());
  }
  return bits;
}

template <class Bytes>
bool same_prefix(const Bytes& a, const Bytes& b, unsigned bits) {
  for (std::size_t i = 0; i < a.size() && bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
    const unsigned take = std::min(bits, 8u);
    const auto mask = static_cast<unsigned char>(0xFF << (8 - take));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

}  // namespace

bool InterfaceNetwork::contains(const IpAddress& ip) const {
  if (address.is_v4() != ip.is_v4()) return false;
  if (address.is_v4()) return same_prefix(address.to_v4().to_bytes(), ip.to_v4().to_bytes(), prefix_length);
  return same_prefix(address.to_v6().to_bytes(), ip.to_v6().to_bytes(), prefix_length);
}

Result<std::vector<InterfaceNetwork>> interface_networks() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(errno_error("listing network interfaces"));
  std::vector<InterfaceNetwork> networks;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    auto address = address_of(entry->ifa_addr);
    // An entry may have a null address; it is skipped and does not fail the listing.
    if (!address) continue;
    const auto mask = address_of(entry->ifa_netmask);
    // No netmask: the address alone.
    const unsigned full = address->is_v4() ? 32 : 128;
    // The mask counts only when its family matches the address; otherwise the full length makes
    // the network hold just that one address.
    networks.push_back({*address, mask && mask->is_v4() == address->is_v4() ? prefix_of(*mask) : full});
  }
  ::freeifaddrs(list);
  return networks;
}

Result<std::vector<IpAddress>> interface_addresses() {
  auto networks = interface_networks();
  if (!networks) return std::unexpected(std::move(networks.error()));
  std::vector<IpAddress> addresses;
  for (const auto& network : *networks) addresses.push_back(network.address);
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
  // std::unique drops only adjacent repeats, so the sort has to come first.
  std::ranges::sort(usable);
  usable.erase(std::unique(usable.begin(), usable.end()), usable.end());
  return usable;
}

}  // namespace corvane
