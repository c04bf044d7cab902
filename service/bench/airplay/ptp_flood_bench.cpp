// Our PTP grandmaster's Sync period and jitter while another host floods its general port
// (320) with a million datagrams a second, which it rightly ignores: the goal is a Sync every
// 125 ms ± 5 ms all the same. It runs in a network namespace of its own (root only), so
// that ports 319 and 320 of its loopback are free whatever else runs on the machine: the
// grandmaster on 127.0.0.1, a receiver on 127.0.0.2 that only listens, the flood from
// 127.0.0.3.
//
// The periods are taken from the Syncs' own origin timestamps (stamped just before each one
// is sent), so they show the grandmaster's schedule without the listener's own delays; the
// Announce period comes from arrival times.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "airplay/ap2/ap2_ptp.hpp"
#include "airplay/ap2/ap2_ptp_wire.hpp"
#include "base/socket.hpp"
#include "support/udp_flood.hpp"

namespace {

using namespace std::chrono_literals;
using corvane::IpAddress;
using corvane::SocketAddress;

IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

bool private_loopback() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

corvane::UniqueFd bound(const IpAddress& address, std::uint16_t port) {
  auto fd = corvane::udp_socket_for(address);
  if (!fd) return {};
  const corvane::Sockaddr at = corvane::to_sockaddr(SocketAddress{address, port});
  if (::bind(fd->get(), at.get(), at.length) != 0) return {};
  return std::move(*fd);
}

struct Periods {
  std::vector<double> sync_ms;      // from the Syncs' origin timestamps
  std::vector<double> announce_ms;  // from arrival times
};

// What the receiver hears for `span`.
Periods listen(int event, int general, std::chrono::seconds span) {
  Periods out;
  std::array<std::uint8_t, 512> buffer{};
  // What came before is not this span's.
  while (::recv(event, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0 ||
         ::recv(general, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
  }
  std::optional<std::int64_t> last_sync;
  std::optional<std::chrono::steady_clock::time_point> last_announce;
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    pollfd fds[2]{{event, POLLIN, 0}, {general, POLLIN, 0}};
    if (::poll(fds, 2, 50) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      const ssize_t n = ::recv(event, buffer.data(), buffer.size(), 0);
      if (n >= 44 && (buffer[0] & 0x0F) == 0x0) {
        const auto stamp = corvane::ap2::parse_ptp_body_timestamp(std::span(buffer.data(), 44));
        if (stamp && last_sync) out.sync_ms.push_back(static_cast<double>(*stamp - *last_sync) / 1e6);
        if (stamp) last_sync = *stamp;
      }
    }
    if (fds[1].revents & POLLIN) {
      const ssize_t n = ::recv(general, buffer.data(), buffer.size(), 0);
      const auto now = std::chrono::steady_clock::now();
      if (n >= 34 && (buffer[0] & 0x0F) == 0xB) {
        if (last_announce) out.announce_ms.push_back(std::chrono::duration<double, std::milli>(now - *last_announce).count());
        last_announce = now;
      }
    }
  }
  return out;
}

void print(const char* what, const std::vector<double>& periods, double goal_ms) {
  if (periods.empty()) {
    std::printf("  %-9s none received\n", what);
    return;
  }
  double sum = 0;
  for (double p : periods) sum += p;
  const double mean = sum / static_cast<double>(periods.size());
  double sq = 0;
  std::vector<double> off;
  for (double p : periods) {
    sq += (p - mean) * (p - mean);
    off.push_back(std::abs(p - goal_ms));
  }
  std::sort(off.begin(), off.end());
  const auto [low, high] = std::minmax_element(periods.begin(), periods.end());
  std::printf("  %-9s %4zu periods: mean %7.2f ms, jitter (sd) %5.2f ms, min %7.2f, max %7.2f, "
              "|period - %.0f| p99 %5.2f ms, max %5.2f ms\n",
              what, periods.size(), mean, std::sqrt(sq / static_cast<double>(periods.size())), *low, *high, goal_ms,
              off[off.size() * 99 / 100], off.back());
}

}  // namespace

int main() {
  if (!private_loopback()) {
    std::printf("skipped: needs root for a network namespace of its own\n");
    return 0;
  }
  const IpAddress local = ip("127.0.0.1");
  const IpAddress receiver = ip("127.0.0.2");
  corvane::UniqueFd event = bound(receiver, 319);
  corvane::UniqueFd general = bound(receiver, 320);
  if (!event || !general) {
    std::printf("the receiver's ports 319/320 could not be bound\n");
    return 1;
  }
  auto master = corvane::ap2::PtpMaster::start(receiver, local, "Bench");
  if (!master) {
    std::printf("%s\n", master.error().chain().c_str());
    return 1;
  }
  std::this_thread::sleep_for(300ms);

  std::printf("PTP grandmaster, Sync goal 125 ms ± 5 ms, Announce 1000 ms\n");
  std::printf("quiet network (10 s):\n");
  const Periods quiet = listen(event.get(), general.get(), 10s);
  print("Sync", quiet.sync_ms, 125);
  print("Announce", quiet.announce_ms, 1000);

  constexpr std::uint64_t kRate = 1'000'000;
  const auto flood_start = std::chrono::steady_clock::now();
  Periods flooded;
  std::uint64_t sent = 0;
  {
    corvane::test::UdpFlood flood(ip("127.0.0.3"), {local, 320}, corvane::ap2::build_ptp_follow_up(0x666, 1, 0),
                                  {.threads = 4, .rate = kRate});
    std::this_thread::sleep_for(500ms);  // the socket's buffer is full from here on
    flooded = listen(event.get(), general.get(), 10s);
    sent = flood.sent();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
  std::printf("flood on :320 from another address, %.2f M datagrams/s sent (goal %.1f M) (10 s):\n",
              static_cast<double>(sent) / seconds / 1e6, static_cast<double>(kRate) / 1e6);
  print("Sync", flooded.sync_ms, 125);
  print("Announce", flooded.announce_ms, 1000);

  const auto stopping = std::chrono::steady_clock::now();
  master->stop();
  std::printf("stop: %.1f ms\n", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopping).count());
  return 0;
}
