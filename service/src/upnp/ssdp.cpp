/*
 * Searches the network for renderers and turns their answers into a list. discover opens the
 * sockets through search_socket, which sends the searches at once, and hands them to
 * collect_responses. That function polls them until the deadline, lets LocationCollector judge
 * each datagram, and only then fetches the accepted locations through fetch_description and
 * http_get. Trouble with one datagram or one device is logged and skipped so that the others still
 * count. spawn repeats the cycle on a detached thread and touches the shared list only after a
 * search that succeeded.
 */
#include "upnp/ssdp.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "upnp/device_description.hpp"
#include "base/panic.hpp"
#include "platform/interfaces.hpp"
#include "upnp/sonos.hpp"
#include "upnp/ssdp_wire.hpp"
#include "upnp/upnp_http.hpp"

namespace corvane::ssdp {
namespace {

const log::Target kLog{"corvane::ssdp"};

using Clock = std::chrono::steady_clock;

// The whole description exchange; a peer that trickles its answer is cut off here.
constexpr std::chrono::milliseconds kDescriptionDeadline{6000};
// Answers larger than this are no SSDP answers; they count as a receive error.
constexpr std::size_t kDatagramBuffer = 4096;
// Limits how long one silent socket holds up the others in collect_responses. With four idle
// sockets, one round takes about 200 ms.
constexpr std::chrono::milliseconds kReceiveTimeout{50};
// Lets the search cross one multicast router; a value of 1 would keep it on the local link.
constexpr int kMulticastTtl = 2;

Error system_error(int error_number) { return Error(std::strerror(error_number)); }

// One datagram from the socket: its bytes and sender, nothing on a time-out, or an error.
Result<std::optional<std::pair<std::string, SocketAddress>>> receive(int fd) {
  char buffer[kDatagramBuffer];
  sockaddr_storage from{};
  iovec io{buffer, sizeof buffer};
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  const ssize_t n = ::recvmsg(fd, &message, 0);
  if (n < 0) {
    // The socket carries SO_RCVTIMEO, so a quiet 50 ms ends in EAGAIN or EWOULDBLOCK. These and an
    // interrupting signal mean that there is no datagram yet, and the caller simply polls again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    return std::unexpected(system_error(errno));
  }
  // A cut datagram is not parsed as if it had ended there.
  if (message.msg_flags & MSG_TRUNC) return fail("datagram larger than {} bytes", kDatagramBuffer);
  // recvmsg has replaced msg_namelen with the real length of the sender's address, so that value
  // is passed on and not the size of the storage.
  auto sender = from_sockaddr(reinterpret_cast<const sockaddr*>(&from), message.msg_namelen);
  if (!sender) return fail("datagram from an unknown address family");
  return std::pair{std::string(buffer, static_cast<std::size_t>(n)), *sender};
}

}  // namespace

void spawn(std::shared_ptr<RendererList> list, std::chrono::seconds interval,
           std::optional<Ipv4Address> discovery_ip) {
  // The lambda holds its own share of the list, which therefore lives as long as the endless loop,
  // whatever the caller does with its pointer.
  auto started = spawn_detached("corvane-ssdp", [list = std::move(list), interval, discovery_ip] {
    for (;;) {
      // A failed search leaves the previous list in place, while a successful search that found
      // nothing replaces it with an empty one.
      if (auto renderers = discover(kSearchWindow, discovery_ip)) {
        kLog.info("SSDP discovery: {} renderer(s) found", renderers->size());
        list->replace(std::move(*renderers));
      } else {
        kLog.warn("SSDP discovery failed: {}", renderers.error());
      }
      // The pause begins after the search has ended. With an interval of 60 s and a window of 3 s,
      // searches start at least 63 s apart, plus the time for the fetches.
      std::this_thread::sleep_for(interval);
    }
  });
  if (!started) panic(fmt::format("spawning SSDP thread: {}", started.error()));
}

Result<std::vector<Renderer>> discover(std::chrono::milliseconds timeout, std::optional<Ipv4Address> discovery_ip) {
  std::vector<UniqueFd> sockets;
  // With a given address there is no fallback: if its socket cannot be set up, the whole search
  // fails. Without one, a failing interface is skipped as long as another works.
  if (discovery_ip) {
    auto socket = search_socket(*discovery_ip);
    if (!socket) return std::unexpected(std::move(socket.error()));
    sockets.push_back(std::move(*socket));
  } else {
    for (const auto& address : local_ipv4_addrs()) {
      auto socket = search_socket(address);
      if (!socket) {
        kLog.debug("SSDP search on {} failed: {:#}", address.to_string(), socket.error());
        continue;
      }
      sockets.push_back(std::move(*socket));
    }
    // Reached when no address was listed as well as when each listed one failed. The wildcard
    // address leaves the choice of interface to the kernel.
    if (sockets.empty()) {
      auto socket = search_socket(Ipv4Address::any());
      if (!socket) return std::unexpected(std::move(socket.error()));
      sockets.push_back(std::move(*socket));
    }
  }
  return collect_responses(std::move(sockets), timeout);
}

std::vector<Ipv4Address> local_ipv4_addrs() { return usable_ipv4_addrs(); }

Result<UniqueFd> search_socket(const Ipv4Address& ip) {
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::unexpected(system_error(errno));
  const int on = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return std::unexpected(system_error(errno));
  }
  // The count is in milliseconds and the field in microseconds, so 50 becomes 50000. The seconds
  // part is fixed at 0, so kReceiveTimeout must stay below one second.
  const timeval receive_timeout{0, static_cast<suseconds_t>(kReceiveTimeout.count() * 1000)};
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof receive_timeout) != 0) {
    return std::unexpected(system_error(errno));
  }
  // Port 0 lets the kernel pick a free port. Devices answer to the port a search came from, so the
  // socket that sends is also the one that must be read.
  const Sockaddr local = to_sockaddr(SocketAddress{ip, 0});
  if (::bind(socket.get(), local.get(), local.length) != 0) return std::unexpected(system_error(errno));
  const unsigned char ttl = kMulticastTtl;
  if (::setsockopt(socket.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
    return std::unexpected(system_error(errno));
  }
  if (!ip.is_unspecified()) {
    in_addr interface{};
    const auto bytes = ip.to_bytes();
    // to_bytes gives the address in network order, which is what in_addr holds, so the bytes are
    // copied without swapping.
    std::memcpy(&interface, bytes.data(), bytes.size());
    if (::setsockopt(socket.get(), IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) != 0) {
      return std::unexpected(system_error(errno));
    }
  }
  kLog.debug("SSDP searching from {}", ip.to_string());
  const Sockaddr group =
      to_sockaddr(SocketAddress{boost::asio::ip::make_address_v4(std::string(kMulticastGroup)), kSsdpPort});
  // A failure on either target fails the whole socket, even when the first datagram has already
  // gone out.
  for (const auto target : kSearchTargets) {
    const std::string datagram = search_datagram(target);
    if (::sendto(socket.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL, group.get(), group.length) < 0) {
      return std::unexpected(system_error(errno).context(fmt::format("sending SSDP M-SEARCH from {}", ip.to_string())));
    }
  }
  return socket;
}

std::vector<Renderer> collect_responses(std::vector<UniqueFd> sockets, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  LocationCollector collector;
  // The deadline is tested only between rounds, so the window can overrun by up to one receive
  // time-out for each socket.
  while (Clock::now() < deadline) {
    for (const auto& socket : sockets) {
      auto received = receive(socket.get());
      // An error costs this one read; the socket stays in the rotation and is tried again in the
      // next round.
      if (!received) {
        kLog.debug("SSDP recv error: {}", received.error());
        continue;
      }
      if (!*received) continue;
      const auto& [datagram, sender] = **received;
      const auto offer = collector.offer(datagram, sender.ip);
      // Repeats and datagrams without a location pass without a log line. Repeats are normal,
      // since a device may answer both search targets.
      if (offer.outcome == LocationCollector::Outcome::Added) {
        kLog.debug("SSDP response LOCATION={} from {}", sanitize_for_log(offer.location), sender.to_string());
      } else if (offer.outcome == LocationCollector::Outcome::Refused) {
        kLog.debug("SSDP response LOCATION={} from {} not followed: {}", sanitize_for_log(offer.location),
                   sender.to_string(), offer.reason);
      }
    }
  }
  // Fetching starts only after the window has closed, so a slow device cannot make the search miss
  // answers from others. The fetches run one after another, so their times add up.
  std::vector<Renderer> renderers;
  for (const auto& location : collector.locations()) {
    auto renderer = fetch_description(location);
    if (!renderer) {
      kLog.debug("device fetch {} failed: {}", sanitize_for_log(location), renderer.error());
      continue;
    }
    renderers.push_back(std::move(*renderer));
  }
  // Sonos players of one group become one speaker before the list is shown.
  sonos::refresh_topology(renderers);
  return renderers;
}

Result<std::string> http_get(std::string_view url_text, std::chrono::milliseconds timeout) {
  auto url = upnp_http::parse_url(url_text);
  if (!url) return std::unexpected(std::move(url.error()));
  if (url->scheme != "http") return fail("only http:// supported, got {}", sanitize_for_log(url->scheme, 32));
  if (url->host.empty()) return fail("no host");
  const std::string path = url->path.empty() ? "/" : url->path;

  // A host may resolve to several addresses, but only the first is tried; there is no retry on the
  // others.
  auto addresses = upnp_http::resolve(url->host_address, url->port);
  if (!addresses) return std::unexpected(std::move(addresses.error()));
  if (addresses->empty()) return fail("no addrs");

  const std::string request = upnp_http::request_head(fmt::format("GET {} HTTP/1.0", path),
                                                     {{"Host", url->host_port()},
                                                      {"User-Agent", std::string(upnp_http::kUserAgent)},
                                                      {"Connection", "close"},
                                                      {"Accept", "text/xml, application/xml, */*"}});
  // The given timeout bounds single steps and kDescriptionDeadline the whole exchange. With 3 s
  // per step, a peer that sends a few bytes every 2 s never hits the step limit but is stopped
  // after 6 s.
  const upnp_http::Limits limits{timeout, timeout, kDescriptionDeadline, upnp_http::kMaxResponseBytes, ""};
  auto response = upnp_http::exchange(SocketAddress{addresses->front(), url->port}, request, "", limits);
  if (!response) return std::unexpected(std::move(response.error()));

  auto body = upnp_http::response_body(*response);
  if (!body) return fail("response missing header/body separator ({} bytes)", response->size());
  if (body->starts_with("\xEF\xBB\xBF")) body->remove_prefix(3);
  const std::string decoded = upnp_http::decode_body(*body);
  const std::string shown = sanitize_for_log(url_text);
  kLog.debug("http_get {} → {} body bytes", shown, decoded.size());
  if (decoded.size() < 200) kLog.debug("  body: {}", sanitize_for_log(utf8_lossy(decoded)));
  return utf8_lossy(decoded);
}

Result<Renderer> fetch_description(std::string_view location) {
  const std::string shown = sanitize_for_log(location);
  auto body = with_context(http_get(location, kDescriptionTimeout), fmt::format("GET {}", shown));
  if (!body) return std::unexpected(std::move(body.error()));

  auto url = with_context(upnp_http::parse_url(location), fmt::format("parse location {}", shown));
  if (!url) return std::unexpected(std::move(url.error()));
  if (url->host.empty()) return fail("no host in location {}", shown);

  Renderer renderer;
  renderer.base_url = url->base();
  auto addresses = upnp_http::resolve(url->host_address, url->port);
  // A failed lookup and an empty one both leave resolved_ips empty, so the next check covers both
  // and front() is valid after it.
  if (addresses && !addresses->empty()) renderer.resolved_ips = std::move(*addresses);
  if (renderer.resolved_ips.empty()) return fail("could not resolve host {}", sanitize_for_log(url->host));
  renderer.ip = renderer.resolved_ips.front();

  auto description = ssdp::parse_description(*body);
  if (!description) return std::unexpected(std::move(description.error()));
  renderer.friendly_name = std::move(description->friendly_name);
  renderer.udn = std::move(description->udn);

  // Service URLs are followed later for SOAP and GENA, so they must stay on the host and
  // port the description came from.
  std::optional<Error> off_host;
  // The lambda must return a string, so it cannot report failure itself. It keeps the first
  // offending URL in off_host, which is examined once after the last URL is resolved. A
  // description fetched from port 1400 that names a service on port 80 of the same host is thus
  // refused as a whole.
  const auto absolute = [&](const std::string& raw) {
    std::string resolved = resolve_url(renderer.base_url, raw);
    auto service = upnp_http::parse_url(resolved);
    if (!off_host && (!service || service->scheme != "http" || service->host != url->host || service->port != url->port)) {
      off_host = Error(fmt::format("service URL {} is not http on {}", sanitize_for_log(resolved), renderer.base_url));
    }
    return resolved;
  };
  // An absent optional URL stays absent and is no error, but one that is present must pass the
  // same host and port check as the required ones.
  const auto absolute_optional = [&](std::optional<std::string>& raw) {
    if (raw) raw = absolute(*raw);
    return std::move(raw);
  };
  renderer.av_transport_control_url = absolute(description->av_transport_control_url);
  renderer.rendering_control_url = absolute(description->rendering_control_url);
  renderer.rendering_control_event_url = absolute(description->rendering_control_event_url);
  renderer.av_transport_event_url = absolute_optional(description->av_transport_event_url);
  renderer.zone_group_topology_url = absolute_optional(description->zone_group_topology_url);
  renderer.group_rendering_control_url = absolute_optional(description->group_rendering_control_url);
  renderer.group_rendering_control_event_url = absolute_optional(description->group_rendering_control_event_url);
  if (off_host) return std::unexpected(std::move(*off_host));
  return renderer;
}

}  // namespace corvane::ssdp
