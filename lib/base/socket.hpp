// Plain POSIX sockets: an owned descriptor and the conversions between SocketAddress and
// the system's sockaddr forms.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "base/error.hpp"
#include "base/net.hpp"

namespace corvane {

// Closes its descriptor when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct Sockaddr {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// IPv6 keeps the address's scope id; flow information is 0.
Sockaddr to_sockaddr(const SocketAddress& address);
// None for families other than IPv4 and IPv6.
std::optional<SocketAddress> from_sockaddr(const sockaddr* address, socklen_t length);

// A close-on-exec UDP socket of the address's family; an IPv6 one is IPv6-only.
Result<UniqueFd> udp_socket_for(const IpAddress& address);
// A close-on-exec, non-blocking TCP socket of the address's family (for a connect with a
// time-out); an IPv6 one is IPv6-only.
Result<UniqueFd> tcp_socket_for(const IpAddress& address);

// A close-on-exec UDP socket bound to `local` (port 0: one the system chooses), blocking.
// Fails as udp_socket_for does, or with the system's text in the context "bind".
Result<UniqueFd> bind_udp(const SocketAddress& local);

// A close-on-exec TCP connection to `peer`, given up after `timeout` ("connection timed
// out"); the socket comes back blocking.
Result<UniqueFd> tcp_connect(const SocketAddress& peer, std::chrono::milliseconds timeout);

// Nagle's algorithm off, so that short requests leave at once. A failure only costs
// latency, so it is not reported.
void set_no_delay(int fd);

// O_NONBLOCK on or off ("setting O_NONBLOCK" or "clearing O_NONBLOCK" and the system's text).
Result<void> set_nonblocking(int fd, bool nonblocking);

// A second handle of a socket, close-on-exec ("duplicating the socket").
Result<UniqueFd> duplicate_socket(int fd);

// The receive and then the send time-out (SO_RCVTIMEO, SO_SNDTIMEO) of a blocking socket;
// a zero time-out, which the system would read as "wait for ever", is refused.
Result<void> set_io_timeouts(int fd, std::chrono::milliseconds timeout);
// The receive or the send time-out alone, with the same rule.
Result<void> set_receive_timeout(int fd, std::chrono::milliseconds timeout);
Result<void> set_send_timeout(int fd, std::chrono::milliseconds timeout);

// The socket's local address (getsockname) and its peer's (getpeername), and the port of
// the first.
Result<SocketAddress> local_address_of(int fd);
Result<SocketAddress> peer_address_of(int fd);
Result<std::uint16_t> local_port_of(int fd);

// The moment by which one whole exchange on a socket must be over. A socket's own receive
// time-out counts each receive anew, so a peer that sends a byte now and then holds a reader
// for ever; every receive of an exchange waits at most until its deadline instead.
class Deadline {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  explicit Deadline(Instant at) : at_(at) {}
  // `span` from now.
  static Deadline after(std::chrono::steady_clock::duration span) {
    return Deadline(std::chrono::steady_clock::now() + span);
  }
  Instant at() const { return at_; }
  bool passed() const { return std::chrono::steady_clock::now() >= at_; }

 private:
  Instant at_;
};

// One receive on a socket, waiting for bytes no longer than the deadline: the count read (0
// at the end of the stream), or the errno of the failure, EAGAIN once the deadline has
// passed (what a socket's own receive time-out gives). Interruptions are retried.
std::expected<std::size_t, int> receive_before(int fd, std::span<std::uint8_t> buffer, Deadline deadline);

// All of `bytes` on a blocking stream socket (MSG_NOSIGNAL), a partial send continued and
// an interrupted one repeated, given up when bytes are left once the deadline (if any) has
// passed: the socket's send time-out counts each send anew, so a peer that takes a byte now
// and then would hold the sender for ever. Fails with the errno of the failed send: EAGAIN
// when the send time-out ran out or the deadline passed, 0 when a send accepted no bytes.
std::expected<void, int> send_before(int fd, std::span<const std::uint8_t> bytes, std::optional<Deadline> deadline);

// The same without a deadline, worded: "write accepted no bytes", "write timed out" (the
// socket's send time-out ran out) or "write: " and the system's text.
Result<void> send_all(int fd, std::span<const std::uint8_t> bytes);

// One datagram to `to` (MSG_NOSIGNAL), an interrupted send repeated: "sendto: " and the
// system's text, or "sendto: short send ({n} bytes)".
Result<void> send_datagram(int fd, std::span<const std::uint8_t> datagram, const SocketAddress& to);

}  // namespace corvane
