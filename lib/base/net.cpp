/*
 * Reduces v4-mapped IPv6 addresses to plain IPv4, so both spellings compare equal, and brackets
 * IPv6 hosts to keep their colons apart from a port.
 */
#include "base/net.hpp"

namespace corvane {

IpAddress canonical_ip(const IpAddress& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::string url_host(const IpAddress& address) {
  return address.is_v6() ? fmt::format("[{}]", address.to_string()) : address.to_string();
}

}  // namespace corvane
