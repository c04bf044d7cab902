/*
 * Parses address texts and asks the system which local addresses can be used. The probes share one
 * technique: bind a UDP socket to port 0, connect it to a target, and read back the local address
 * the routing table chose. advertised_address and discovery_ip put the user's options first and
 * differ in what they accept and fall back to.
 */
#include "app/local_address.hpp"

#include <cerrno>
#include <cstring>

#include "base/socket.hpp"
#include "platform/interfaces.hpp"

namespace corvane {
namespace {

// Any routable public address serves: connecting a UDP socket only asks the routing table
// for the route and the source address; no packet leaves the machine.
const Ipv4Address kPublicDns = boost::asio::ip::make_address_v4("8.8.8.8");

// Reads errno, so it must be called right after the failing call, before another one can change
// it.
Error os_error() { return Error(std::strerror(errno)); }

// Port 0 lets the system pick a free port, so a failed bind speaks of the address and not of a
// port already in use.
Result<UniqueFd> bound_udp_socket(const IpAddress& address) {
  auto fd = udp_socket_for(address);
  if (!fd) return fd;
  const Sockaddr local = to_sockaddr({address, 0});
  if (::bind(fd->get(), local.get(), local.length) != 0) return std::unexpected(os_error());
  return fd;
}

// A socket reaches peers of its own family, so the wildcard address bound before connecting has to
// match the peer's.
IpAddress unspecified_like(const IpAddress& address) {
  return address.is_v4() ? IpAddress(Ipv4Address::any()) : IpAddress(Ipv6Address::any());
}

std::optional<Ipv4Address> parse_ipv4(std::string_view text) {
  boost::system::error_code ec;
  const Ipv4Address address = boost::asio::ip::make_address_v4(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

}  // namespace

Result<IpAddress> parse_ip_text(std::string_view text) {
  if (auto v4 = parse_ipv4(text)) return IpAddress(*v4);
  // The system parser would take a zone suffix ("fe80::1%eth0"); an address text here has none.
  if (text.find('%') == std::string_view::npos) {
    boost::system::error_code ec;
    const Ipv6Address v6 = boost::asio::ip::make_address_v6(std::string(text), ec);
    if (!ec) return IpAddress(v6);
  }
  return fail("invalid IP address syntax");
}

Result<SocketAddress> parse_bind_address(std::string_view bind_text, std::uint16_t port) {
  auto ip = parse_ip_text(bind_text);
  if (!ip) return std::unexpected(std::move(ip.error()).context(fmt::format("parsing --bind {}", bind_text)));
  return SocketAddress{*ip, port};
}

bool can_bind_ip(const IpAddress& address) { return bound_udp_socket(address).has_value(); }

Result<std::string> local_ip_probe() {
  auto fd = bound_udp_socket(Ipv4Address::any());
  if (!fd) return std::unexpected(std::move(fd.error()).context("binding udp for ip discovery"));
  const Sockaddr target = to_sockaddr({kPublicDns, 53});
  // Connecting fails when there is no route to the target, as on a network without a gateway.
  if (::connect(fd->get(), target.get(), target.length) != 0) {
    return fail("could not determine local IP; pass --advertise-ip");
  }
  auto local = local_address_of(fd->get());
  if (!local) return fail("could not determine local IP; pass --advertise-ip");
  return local->ip.to_string();
}

Result<std::string> advertised_address(const std::optional<std::string>& advertise_ip) {
  // Returned as typed, so the result need not be a valid address.
  if (advertise_ip) return *advertise_ip;
  auto probed = local_ip_probe();
  if (probed) return probed;
  // A network without a route to the outside still has interface addresses that speakers on it can
  // reach. If there are none either, the probe's error is returned.
  const auto interfaces = usable_ipv4_addrs();
  if (!interfaces.empty()) return interfaces.front().to_string();
  return probed;
}

std::optional<Ipv4Address> discovery_ip(const std::optional<std::string>& advertise_ip, std::string_view bind_text) {
  if (advertise_ip) {
    if (auto v4 = parse_ipv4(*advertise_ip)) return v4;
  }
  if (auto v4 = parse_ipv4(bind_text); v4 && !v4->is_unspecified()) return v4;
  return std::nullopt;
}

std::optional<IpAddress> route_probe(const IpAddress& peer) {
  auto fd = bound_udp_socket(unspecified_like(peer));
  if (!fd) return std::nullopt;
  const Sockaddr target = to_sockaddr({peer, 9});
  if (::connect(fd->get(), target.get(), target.length) != 0) return std::nullopt;
  auto local = local_address_of(fd->get());
  // An unspecified address means the system chose no source, and it would be useless to a speaker
  // as a place to connect to.
  if (!local || local->ip.is_unspecified()) return std::nullopt;
  return local->ip;
}

}  // namespace corvane
