// IP and socket addresses as every module passes them around.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

namespace corvane {

using IpAddress = boost::asio::ip::address;
using Ipv4Address = boost::asio::ip::address_v4;
using Ipv6Address = boost::asio::ip::address_v6;

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address; others unchanged.
IpAddress canonical_ip(const IpAddress& address);

// The address as a URL writes its host: "1.2.3.4", or "[::1]" for IPv6.
std::string url_host(const IpAddress& address);

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  // "1.2.3.4:80" or "[::1]:80".
  std::string to_string() const { return fmt::format("{}:{}", url_host(ip), port); }
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

}  // namespace corvane
