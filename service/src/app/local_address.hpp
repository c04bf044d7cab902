// The addresses of this PC that the program uses: where the HTTP server listens (bind),
// what speakers are told to reach it at (advertised), and which interface discovery
// searches from. Also the route probe that picks the local address towards one speaker.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/net.hpp"

namespace corvane {

// The whole text as a dotted-quad IPv4 address, else as an IPv6 address in standard
// notation (no brackets, no zone suffix). The error reads "invalid IP address syntax".
Result<IpAddress> parse_ip_text(std::string_view text);

// `--bind` with the `--port` port; the error reads "parsing --bind {text}".
Result<SocketAddress> parse_bind_address(std::string_view bind_text, std::uint16_t port);

// Whether a UDP socket can be bound to the address with port 0: the address is this PC's.
bool can_bind_ip(const IpAddress& address);

// This PC's outward address: the local address the routing table picks towards a public
// address. Connecting a UDP socket sends nothing.
Result<std::string> local_ip_probe();

// The advertised address: `--advertise-ip` unchecked when given, else the probe, else the
// first usable IPv4 interface address, else the probe's error.
Result<std::string> advertised_address(const std::optional<std::string>& advertise_ip);

// The IPv4 interface that discovery searches from: `--advertise-ip` when it is IPv4, else
// `--bind` when it is IPv4 and not 0.0.0.0, else none (every interface).
std::optional<Ipv4Address> discovery_ip(const std::optional<std::string>& advertise_ip, std::string_view bind_text);

// The local address of the route towards `peer`: a UDP socket connected to port 9 of the
// peer (nothing is sent). None when there is no route or the address is unspecified.
std::optional<IpAddress> route_probe(const IpAddress& peer);

}  // namespace corvane
