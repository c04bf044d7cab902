// AirPlay discovery and timing costs: the time from starting discovery to the first
// resolved receiver (in the lab only: browsing anywhere else would reach the real
// network), the timing responder's turnaround from a request's receipt to its reply's send
// (as the reply's own two timestamps tell), and one 128-packet retransmission over loopback.
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "airplay/discovery.hpp"
#include "airplay/timing.hpp"
#include "base/socket.hpp"
#include "upnp/ssdp.hpp"

namespace {

using namespace corvane;
using namespace corvane::airplay;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

struct Udp {
  UniqueFd fd;
  SocketAddress address;
  Udp() {
    // Port 0 lets the kernel pick a free port, so the real address has to be read back after the
    // bind.
    const SocketAddress wanted{boost::asio::ip::make_address("127.0.0.1"), 0};
    fd = std::move(*udp_socket_for(wanted.ip));
    const Sockaddr bound = to_sockaddr(wanted);
    if (::bind(fd.get(), bound.get(), bound.length) != 0) std::abort();
    address = *local_address_of(fd.get());
    // One second bounds each receive. Without it, a single lost datagram would block the measuring
    // loops forever.
    timeval tv{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Asks for 4 MiB, which the kernel may cap, so that a burst of 128 replies (128 x 1424 =
    // 182272 bytes) can queue while the reader is still draining it.
    const int big = 4 << 20;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  void send(const std::vector<std::uint8_t>& bytes, const SocketAddress& to) const {
    const Sockaddr target = to_sockaddr(to);
    ::sendto(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL, target.get(), target.length);
  }
  ssize_t receive(std::vector<std::uint8_t>& buffer) const { return ::recv(fd.get(), buffer.data(), buffer.size(), 0); }
};

// Takes its own copy because it sorts. The index is p x count cut to an integer and held to the
// last element: with 2000 values, 0.99 picks index 1980, and 1.0 gives 2000, held to 1999, the
// maximum.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// Reads a big-endian number; the caller must provide 8 readable bytes.
std::uint64_t be64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | at[i];
  return value;
}

// NTP time to microseconds (the fraction is 2^-32 s).
double ntp_us(std::uint64_t ntp) {
  // The high 32 bits are whole seconds and the low 32 the fraction: a fraction of 0x80000000
  // becomes 500000 µs.
  return static_cast<double>(ntp >> 32) * 1e6 + static_cast<double>(ntp & 0xFFFFFFFFull) * 1e6 / 4294967296.0;
}

// Variables alone are not enough: LAB_PROG_IP must also be one of this host's own addresses, so
// settings left over in another environment don't start discovery there.
bool in_lab() {
  const char* prog = std::getenv("LAB_PROG_IP");
  if (!prog || !std::getenv("LAB_AP1_IP")) return false;
  for (const auto& ip : ssdp::local_ipv4_addrs()) {
    if (ip.to_string() == prog) return true;
  }
  return false;
}

void first_resolved_receiver() {
  if (!in_lab()) {
    std::printf("start to first resolved receiver: skipped (needs the lab: lab exec airplay_bench)\n");
    return;
  }
  auto discovery = AirplayDiscovery::create();
  const auto start = SteadyClock::now();
  auto browsing = AirplayDiscovery::start(discovery, std::nullopt);
  if (!browsing) {
    std::printf("start to first resolved receiver: discovery failed: %s\n", browsing.error().chain().c_str());
    return;
  }
  while (discovery->list().empty() && SteadyClock::now() - start < 10s) std::this_thread::sleep_for(1ms);
  // The wait also ends after 10 s with nothing found; the line printed then shows "0 listed".
  const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
  std::printf("start to first resolved receiver: %.1f ms (%zu listed)\n", ms, discovery->list().size());
}

void timing_turnaround() {
  constexpr int kRequests = 2000;
  Udp responder_socket;
  Udp receiver;
  const SocketAddress responder = responder_socket.address;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto thread = spawn_timing_responder(std::move(responder_socket.fd), receiver.address.ip, stop, "bench");
  std::vector<double> turnaround;
  std::vector<double> round_trip;
  std::vector<std::uint8_t> request(32, 0);
  std::vector<std::uint8_t> reply(64);
  for (int i = 0; i < kRequests; ++i) {
    const auto sent = SteadyClock::now();
    receiver.send(request, responder);
    // A time-out or a reply of another length adds to neither list, so the printed count is of
    // answered requests.
    if (receiver.receive(reply) != 32) continue;
    round_trip.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - sent).count());
    // Both stamps come from the responder's clock, so the difference leaves out the loopback trip
    // that `round_trip` includes.
    turnaround.push_back(ntp_us(be64(&reply[24])) - ntp_us(be64(&reply[16])));
  }
  stop->store(true);
  thread->join();
  std::printf("timing reply turnaround, receipt to send (%zu requests, 100 ns clock steps): median %.1f µs, p99 %.1f "
              "µs, max %.1f µs; loopback round trip median %.1f µs\n",
              turnaround.size(), percentile(turnaround, 0.5), percentile(turnaround, 0.99),
              percentile(turnaround, 1.0), percentile(round_trip, 0.5));
}

void resend_128() {
  constexpr int kRounds = 50;
  Udp control_socket;
  Udp receiver;
  const SocketAddress responder = control_socket.address;
  auto buffer = ResendBuffer::create();
  // Packets of an ALAC frame's size: 12-byte RTP header and 352 frames uncompressed.
  for (int seq = 0; seq < 512; ++seq) buffer->push(static_cast<std::uint16_t>(seq), std::vector<std::uint8_t>(1420, 0x5A));
  auto stats = std::make_shared<ResendStats>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto thread = spawn_resend_responder(std::move(control_socket.fd), receiver.address, buffer, stats, stop, "bench");
  std::vector<double> round_ms;
  std::vector<std::uint8_t> datagram(2048);
  for (int round = 0; round < kRounds; ++round) {
    // Starts stay below 384, so the last packet asked for is at most 383 + 127 = 510, within the
    // 512 stored.
    const std::uint16_t first = static_cast<std::uint16_t>(round * 7 % 384);
    // Start and count are big-endian: round 40 starts at 280, sent as 0x01, 0x18.
    const std::vector<std::uint8_t> request{0x80, 0xD5, 0, 1, static_cast<std::uint8_t>(first >> 8),
                                            static_cast<std::uint8_t>(first), 0, 128};
    const auto start = SteadyClock::now();
    receiver.send(request, responder);
    int got = 0;
    while (got < 128 && receiver.receive(datagram) > 0) ++got;
    // A round cut short by the time-out is left out, so its one-second wait doesn't distort the
    // figures.
    if (got == 128) round_ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
  }
  stop->store(true);
  // Joined before the counter is read, so the total is final.
  thread->join();
  // The 1424 is fixed text, not measured; it must follow the 1420-byte packet size above.
  std::printf("128-packet resend over loopback (%zu rounds, 1424-byte replies): median %.3f ms, max %.3f ms; %llu "
              "packets re-sent in all\n",
              round_ms.size(), percentile(round_ms, 0.5), percentile(round_ms, 1.0),
              static_cast<unsigned long long>(stats->resent.load()));
}

}  // namespace

int main() {
  first_resolved_receiver();
  timing_turnaround();
  resend_128();
  return 0;
}
