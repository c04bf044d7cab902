// A flood of one datagram, sent to one address from another (a second host, as far as the
// receiving end can tell) by a few threads with sendmmsg: as fast as they go, or at a rate
// in bursts every millisecond, until the object goes or its time limit has passed.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/socket.hpp"

namespace corvane::test {

class UdpFlood {
 public:
  struct Options {
    int threads = 4;
    std::uint64_t rate = 0;  // datagrams a second in all; 0: as fast as the threads go
    std::chrono::milliseconds limit{std::chrono::minutes(1)};
  };

  UdpFlood(const IpAddress& from, const SocketAddress& to, std::vector<std::uint8_t> datagram, Options options)
      : datagram_(std::move(datagram)) {
    const auto until = std::chrono::steady_clock::now() + options.limit;
    const std::uint64_t per_ms = options.rate / 1000 / static_cast<std::uint64_t>(options.threads);
    for (int t = 0; t < options.threads; ++t) {
      threads_.emplace_back([this, from, to, until, per_ms] { send_until(from, to, until, per_ms); });
    }
  }
  ~UdpFlood() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  UdpFlood(const UdpFlood&) = delete;
  UdpFlood& operator=(const UdpFlood&) = delete;

  std::uint64_t sent() const { return sent_.load(); }

 private:
  void send_until(const IpAddress& from, const SocketAddress& to, std::chrono::steady_clock::time_point until,
                  std::uint64_t per_ms) {
    auto fd = udp_socket_for(from);
    if (!fd) return;
    const Sockaddr here = to_sockaddr(SocketAddress{from, 0});
    const Sockaddr there = to_sockaddr(to);
    if (::bind(fd->get(), here.get(), here.length) != 0 || ::connect(fd->get(), there.get(), there.length) != 0) return;
    std::array<iovec, 64> vectors{};
    std::array<mmsghdr, 64> messages{};
    for (std::size_t k = 0; k < messages.size(); ++k) {
      vectors[k] = {const_cast<std::uint8_t*>(datagram_.data()), datagram_.size()};
      messages[k].msg_hdr.msg_iov = &vectors[k];
      messages[k].msg_hdr.msg_iovlen = 1;
    }
    auto next = std::chrono::steady_clock::now();
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      if (per_ms == 0) {
        const int sent = ::sendmmsg(fd->get(), messages.data(), messages.size(), 0);
        if (sent > 0) sent_ += static_cast<std::uint64_t>(sent);
        continue;
      }
      for (std::uint64_t burst = 0; burst < per_ms;) {
        const auto n = static_cast<unsigned>(std::min<std::uint64_t>(messages.size(), per_ms - burst));
        const int sent = ::sendmmsg(fd->get(), messages.data(), n, 0);
        if (sent <= 0) break;
        burst += static_cast<std::uint64_t>(sent);
        sent_ += static_cast<std::uint64_t>(sent);
      }
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
  }

  const std::vector<std::uint8_t> datagram_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::vector<std::thread> threads_;
};

}  // namespace corvane::test
