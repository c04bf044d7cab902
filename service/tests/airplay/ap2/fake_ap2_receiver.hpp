// A scripted AirPlay 2 receiver on loopback: it accepts one connection and runs a script
// against it on its own thread, reading requests and answering them plain or sealed, so
// that tests can cut heads and frames wherever they like.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "airplay/ap2/ap2_crypto.hpp"
#include "airplay/ap2/ap2_rtsp.hpp"
#include "base/socket.hpp"
#include "base/text.hpp"

namespace corvane::ap2::test {

struct FakeRequest {
  std::string head;  // request line and headers, up to the blank line
  std::vector<std::uint8_t> body;
  std::string line() const { return head.substr(0, head.find("\r\n")); }
  bool has_header(std::string_view name) const { return head.find(std::string(name) + ": ") != std::string::npos; }
};

// The receiver's end of one connection.
class FakePeer {
 public:
  explicit FakePeer(int fd) : fd_(fd) {
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // Keys as the receiver sees them: it reads with the sender's write key and writes with
  // the sender's read key.
  void seal_with(const Key32& sender_write, const Key32& sender_read) {
    read_key_.emplace(CountedKey{sender_write.copy(), 0});
    write_key_.emplace(CountedKey{sender_read.copy(), 0});
  }
  std::optional<CountedKey>& write_key() { return write_key_; }
  const std::optional<CountedKey>& read_key() const { return read_key_; }

  // The next request, or none when the sender closed (or nothing came within 5 s).
  std::optional<FakeRequest> read_request() {
    for (;;) {
      const auto end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        FakeRequest request;
        request.head = buffer_.substr(0, end);
        std::size_t length = 0;
        const std::string lower = ascii_lower(request.head);
        if (const auto at = lower.find("content-length: "); at != std::string::npos) {
          length = std::stoul(lower.substr(at + 16));
        }
        while (buffer_.size() < end + 4 + length) {
          if (!fill()) return std::nullopt;
        }
        request.body.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(end + 4),
                            buffer_.begin() + static_cast<std::ptrdiff_t>(end + 4 + length));
        buffer_.erase(0, end + 4 + length);
        return request;
      }
      if (!fill()) return std::nullopt;
    }
  }

  // Sends a response (sealed once keys are set).
  void send(std::string_view text) {
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    send_raw(write_key_ ? seal_control(*write_key_, bytes) : bytes);
  }
  void send(std::string_view head, std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> bytes(head.begin(), head.end());
    bytes.insert(bytes.end(), body.begin(), body.end());
    send_raw(write_key_ ? seal_control(*write_key_, bytes) : bytes);
  }
  // False when the sender has gone.
  bool send_raw(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool send_raw(std::string_view text) {
    return send_raw(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // The bytes one at a time, `pause` apart, until all are out or the sender has gone: a
  // receiver that answers, but never quite in time.
  void trickle(std::span<const std::uint8_t> bytes, std::chrono::milliseconds pause) {
    for (const std::uint8_t byte : bytes) {
      if (!send_raw(std::span(&byte, 1))) return;
      std::this_thread::sleep_for(pause);
    }
  }
  void trickle(std::string_view text, std::chrono::milliseconds pause) {
    trickle(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), pause);
  }

  // Reads `chunk` bytes at a time, `pause` apart, for `span`: a receiver that takes what it
  // is sent, but never quite in time.
  void read_slowly(std::size_t chunk, std::chrono::milliseconds pause, std::chrono::milliseconds span) {
    std::vector<std::uint8_t> bytes(chunk);
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      if (::recv(fd_, bytes.data(), bytes.size(), 0) <= 0) return;
      std::this_thread::sleep_for(pause);
    }
  }

  // True when the sender closes (end of stream) within `timeout` without sending more.
  bool closed_without_more(std::chrono::milliseconds timeout) {
    if (!buffer_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char byte = 0;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  // Reads more bytes; sealed frames are opened whole.
  bool fill() {
    if (!read_key_) {
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    std::uint8_t length[2];
    if (!read_exact(length, 2)) return false;
    const std::size_t n = length[0] | length[1] << 8;
    std::vector<std::uint8_t> frame(n + 16);
    if (!read_exact(frame.data(), frame.size())) return false;
    auto plain = open_control_block(*read_key_, static_cast<std::uint16_t>(n), frame);
    if (!plain) return false;
    frames_read_.push_back(n);
    buffer_.append(plain->begin(), plain->end());
    return true;
  }
  bool read_exact(std::uint8_t* out, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::recv(fd_, out, size, 0);
      if (n <= 0) return false;
      out += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

 public:
  std::vector<std::size_t> frames_read_;  // plaintext sizes of the sealed frames read

 private:
  int fd_;
  std::string buffer_;
  std::optional<CountedKey> read_key_;
  std::optional<CountedKey> write_key_;
};

// A TCP listener on 127.0.0.1 at an ephemeral port, which is stored in `port`.
inline UniqueFd loopback_listener(std::uint16_t& port) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::listen(listener.get(), 4);
  socklen_t size = sizeof address;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
  return listener;
}

class FakeAp2Receiver {
 public:
  using Script = std::function<void(FakePeer&)>;

  explicit FakeAp2Receiver(Script script) {
    listener_ = loopback_listener(port_);
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd p[2]{{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(p, 2, 10'000) <= 0 || (p[1].revents & POLLIN) != 0) return;
      UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) return;
      FakePeer peer(connection.get());
      script(peer);
    });
  }
  // Stops waiting for a connection that never came, then joins.
  ~FakeAp2Receiver() {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    join();
  }
  FakeAp2Receiver(const FakeAp2Receiver&) = delete;
  FakeAp2Receiver& operator=(const FakeAp2Receiver&) = delete;

  std::uint16_t port() const { return port_; }
  // Waits for the script to end (it ends by itself: every read times out after 5 s).
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  UniqueFd listener_;
  UniqueFd stop_{::eventfd(0, EFD_CLOEXEC)};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

inline const IpAddress kLoopback = boost::asio::ip::make_address("127.0.0.1");

// A connection to the fake (throws when it cannot connect, which ends the test).
inline std::unique_ptr<Ap2RtspConnection> connect_to(const FakeAp2Receiver& fake,
                                                     std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                                     const IpAddress& local = kLoopback) {
  auto connection = Ap2RtspConnection::connect(kLoopback, fake.port(), local, timeout);
  if (!connection) throw std::runtime_error(connection.error().chain());
  return std::move(*connection);
}

}  // namespace corvane::ap2::test
