/*
 * Wraps POSIX socket calls so that a new descriptor is owned at once and failures come back as
 * values. Creating functions hand a UniqueFd through their Result, so an early return closes the
 * socket. Addresses pass through to_sockaddr on the way into the system and from_sockaddr on the
 * way back. A time limit is one fixed end point, looked at again as a loop goes round and not
 * restarted by an interruption or a partial transfer.
 */
#include "base/socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvane {

// The held descriptor is closed before the new one is stored, so `fd` must not be the one already
// held. The destructor and move assignment release through here.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Sockaddr to_sockaddr(const SocketAddress& address) {
  Sockaddr out;
  if (address.ip.is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(address.port);
    const auto bytes = address.ip.to_v4().to_bytes();
    // The address bytes are already in network order and are copied as they are; only the port
    // needs htons.
    std::memcpy(&in->sin_addr, bytes.data(), bytes.size());
    out.length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    const auto v6 = address.ip.to_v6();
    const auto bytes = v6.to_bytes();
    std::memcpy(&in6->sin6_addr, bytes.data(), bytes.size());
    in6->sin6_scope_id = static_cast<std::uint32_t>(v6.scope_id());
    out.length = sizeof(sockaddr_in6);
  }
  return out;
}

std::optional<SocketAddress> from_sockaddr(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return std::nullopt;
  // The family alone is not enough: the length must cover the whole structure before its fields
  // are read, so a truncated address gives none.
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    Ipv4Address::bytes_type bytes;
    std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
    return SocketAddress{Ipv4Address(bytes), ntohs(in->sin_port)};
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    Ipv6Address::bytes_type bytes;
    std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
    return SocketAddress{Ipv6Address(bytes, in6->sin6_scope_id), ntohs(in6->sin6_port)};
  }
  return std::nullopt;
}

namespace {
Result<UniqueFd> socket_for(const IpAddress& address, int type, const char* what) {
  const int family = address.is_v4() ? AF_INET : AF_INET6;
  UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno_error(what));
  if (family == AF_INET6) {
    const int on = 1;
    // Without this, an IPv6 socket bound to the wildcard address could, depending on the system's
    // setting, take IPv4 traffic too and clash with an IPv4 socket on the same port.
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
      return std::unexpected(errno_error("setting IPV6_V6ONLY"));
    }
  }
  return fd;
}
}  // namespace

Result<UniqueFd> udp_socket_for(const IpAddress& address) {
  return socket_for(address, SOCK_DGRAM, "creating UDP socket");
}

Result<UniqueFd> tcp_socket_for(const IpAddress& address) {
  return socket_for(address, SOCK_STREAM | SOCK_NONBLOCK, "creating TCP socket");
}

Result<UniqueFd> bind_udp(const SocketAddress& local) {
  auto fd = udp_socket_for(local.ip);
  if (!fd) return fd;
  const Sockaddr address = to_sockaddr(local);
  // The system's reason stays a text of its own, for callers that name only that.
  if (::bind(fd->get(), address.get(), address.length) != 0)
    return std::unexpected(Error(std::strerror(errno)).context("bind"));
  return fd;
}

Result<UniqueFd> tcp_connect(const SocketAddress& peer, std::chrono::milliseconds timeout) {
  auto created = tcp_socket_for(peer.ip);
  if (!created) return created;
  UniqueFd fd = std::move(*created);
  const Sockaddr address = to_sockaddr(peer);
  if (::connect(fd.get(), address.get(), address.length) != 0) {
    // A non-blocking connect normally answers EINPROGRESS and goes on in the background; any other
    // errno is treated as final.
    if (errno != EINPROGRESS) return std::unexpected(errno_error("connect"));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and not 0, which would report a
      // time-out early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail("connection timed out");
      pollfd entry{fd.get(), POLLOUT, 0};
      // The cap keeps the value within poll's int: a time-out of 150 s is waited out as 60, 60 and
      // 30 s. A slice that ends and an interruption both go round to the deadline check.
      const int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
      if (ready < 0 && errno != EINTR) return std::unexpected(errno_error("poll"));
      if (ready > 0) break;
    }
    // Writable means only that the attempt is over, not that it succeeded: a refused connection
    // wakes the poll too. SO_ERROR holds the outcome, 0 for a connection.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) return std::unexpected(errno_error("connect", error));
  }
  if (auto blocking = set_nonblocking(fd.get(), false); !blocking) return std::unexpected(std::move(blocking.error()));
  return fd;
}

void set_no_delay(int fd) {
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Result<void> set_nonblocking(int fd, bool nonblocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
  // the O_NONBLOCK bit changes.
  if (flags < 0 || ::fcntl(fd, F_SETFL, nonblocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(errno_error(nonblocking ? "setting O_NONBLOCK" : "clearing O_NONBLOCK"));
  }
  return {};
}

Result<UniqueFd> duplicate_socket(int fd) {
  // Both descriptors refer to one open socket: O_NONBLOCK and socket options set through either
  // apply to both, and closing one leaves the connection open through the other.
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return std::unexpected(errno_error("duplicating the socket"));
  return copy;
}

namespace {
Result<void> set_timeout(int fd, int option, const char* name, std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return fail("a socket time-out must be positive");
  // Whole seconds, then the remainder in microseconds: 1500 ms gives 1 s and 500 * 1000 = 500000
  // µs, which stays below a million as the system requires.
  const timeval value{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) {
    return std::unexpected(errno_error(fmt::format("setting {}", name)));
  }
  return {};
}
}  // namespace

Result<void> set_io_timeouts(int fd, std::chrono::milliseconds timeout) {
  if (auto set = set_receive_timeout(fd, timeout); !set) return set;
  return set_send_timeout(fd, timeout);
}

Result<void> set_receive_timeout(int fd, std::chrono::milliseconds timeout) {
  return set_timeout(fd, SO_RCVTIMEO, "SO_RCVTIMEO", timeout);
}

Result<void> set_send_timeout(int fd, std::chrono::milliseconds timeout) {
  return set_timeout(fd, SO_SNDTIMEO, "SO_SNDTIMEO", timeout);
}

namespace {
Result<SocketAddress> address_of(int fd, bool peer) {
  const char* call = peer ? "getpeername" : "getsockname";
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  auto* address = reinterpret_cast<sockaddr*>(&storage);
  if ((peer ? ::getpeername(fd, address, &length) : ::getsockname(fd, address, &length)) != 0) {
    return std::unexpected(errno_error(call));
  }
  auto result = from_sockaddr(address, length);
  // A Unix-domain socket, for example, ends here, since from_sockaddr knows only the two IP
  // families.
  if (!result) return fail("{}: unexpected address family", call);
  return *result;
}
}  // namespace

Result<SocketAddress> local_address_of(int fd) { return address_of(fd, false); }

Result<SocketAddress> peer_address_of(int fd) { return address_of(fd, true); }

Result<std::uint16_t> local_port_of(int fd) {
  auto address = local_address_of(fd);
  if (!address) return std::unexpected(std::move(address.error()));
  return address->port;
}

std::expected<std::size_t, int> receive_before(int fd, std::span<std::uint8_t> buffer, Deadline deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.at() - std::chrono::steady_clock::now());
    // Checked before anything is read, so a deadline already passed gives EAGAIN even when bytes
    // are waiting.
    if (left.count() <= 0) return std::unexpected(EAGAIN);
    pollfd entry{fd, POLLIN, 0};
    // A wait of at most a minute at a time; the deadline is looked at again after each.
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) return std::unexpected(errno);
    if (ready <= 0) continue;
    // MSG_DONTWAIT because readiness can prove false: on a blocking socket a plain recv could then
    // sleep past the deadline. EAGAIN sends the loop back to poll instead.
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<void, int> send_before(int fd, std::span<const std::uint8_t> bytes, std::optional<Deadline> deadline) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process; with it the send fails with EPIPE.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      // Looked at only after progress with bytes left: the first send is tried even when the
      // deadline has passed, and bytes that all went out count as success however late.
      if (!bytes.empty() && deadline && deadline->passed()) return std::unexpected(EAGAIN);
      continue;
    }
    if (n == 0) return std::unexpected(0);
    if (errno == EINTR) continue;
    return std::unexpected(errno == EWOULDBLOCK ? EAGAIN : errno);
  }
  return {};
}

Result<void> send_all(int fd, std::span<const std::uint8_t> bytes) {
  const auto sent = send_before(fd, bytes, std::nullopt);
  if (sent) return {};
  if (sent.error() == 0) return fail("write accepted no bytes");
  if (sent.error() == EAGAIN) return fail("write timed out");
  return std::unexpected(errno_error("write", sent.error()));
}

Result<void> send_datagram(int fd, std::span<const std::uint8_t> datagram, const SocketAddress& to) {
  const Sockaddr address = to_sockaddr(to);
  for (;;) {
    const ssize_t sent = ::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL, address.get(), address.length);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return std::unexpected(errno_error("sendto"));
    // A datagram is one message, so a remainder cannot be sent on as in send_before. An empty
    // datagram passes, 0 being equal to 0.
    if (static_cast<std::size_t>(sent) != datagram.size()) return fail("sendto: short send ({} bytes)", sent);
    return {};
  }
}

}  // namespace corvane
