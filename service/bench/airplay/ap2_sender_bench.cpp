// The AirPlay 2 senders in real time for 60 s, fed by one broadcaster with a 10 ms tone:
// the realtime sender (sealed ALAC over UDP) and the buffered sender (sealed AAC-LC on TCP),
// each against a fake receiver on loopback, and beside them in the same run two minimal
// senders that send packets of the same size on the same absolute deadlines and do
// nothing else.
//
// Prints the pacing at the realtime fake receiver over 30 s from its first second on (mean
// interval between datagrams against 7.9819 ms, standard deviation, maximum), the RTP time
// the datagrams carry against their arrival times over the whole run, and each sender thread's CPU time per packet as a ratio to
// its minimal sender's.
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "airplay/ap2/ap2_session_audio.hpp"
#include "sender_bench.hpp"

namespace corvane::ap2 {
namespace {

using Steady = std::chrono::steady_clock;
constexpr auto kRun = std::chrono::seconds(60);
constexpr auto kPacingFrom = std::chrono::seconds(1);  // leaves the start-up out
constexpr auto kPacingWindow = std::chrono::seconds(30);
constexpr auto kCpuFrom = std::chrono::seconds(2);  // leaves the threads' set-up out

using bench::thread_cpu_s;
using bench::udp_socket;

// The system clock; each reading also notes the reading thread's CPU time (the sender's,
// since only it reads this clock) and the sender's published RTP time, and the first
// reading, the sender's start.
class CpuNotingClock final : public Clock {
 public:
  CpuNotingClock(const std::atomic<std::uint32_t>& rtp, std::uint32_t frames) : rtp_(rtp), frames_(frames) {}
  Instant now() override {
    const Instant t = Steady::now();
    std::call_once(once_, [&] { start = t; });
    const double cpu = thread_cpu_s();
    if (t - start >= kCpuFrom && cpu_at_from < 0) {
      cpu_at_from = cpu;
      rtp_at_from = rtp_.load();
    }
    cpu_last = cpu;
    rtp_last = rtp_.load();
    return t;
  }
  void sleep_until(Instant deadline) override { std::this_thread::sleep_until(deadline); }
  double cpu_per_packet() const {
    const std::uint32_t packets = (rtp_last - rtp_at_from) / frames_;
    return packets == 0 ? 0 : (cpu_last - cpu_at_from) / packets;
  }
  Instant start{};
  std::atomic<double> cpu_at_from{-1};
  std::atomic<double> cpu_last{0};
  std::atomic<std::uint32_t> rtp_at_from{0};
  std::atomic<std::uint32_t> rtp_last{0};

 private:
  std::once_flag once_;
  const std::atomic<std::uint32_t>& rtp_;
  const std::uint32_t frames_;
};


struct TcpPair {
  UniqueFd sender;
  UniqueFd receiver;
};
TcpPair tcp_pair() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const Sockaddr any = to_sockaddr({Ipv4Address::loopback(), 0});
  (void)::bind(listener.get(), any.get(), any.length);
  (void)::listen(listener.get(), 1);
  TcpPair pair;
  pair.sender = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const Sockaddr to = to_sockaddr(*local_address_of(listener.get()));
  (void)::connect(pair.sender.get(), to.get(), to.length);
  pair.receiver = UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return pair;
}

// What a fake receiver saw: arrival times (within the pacing window), the first and last
// datagram's arrival and RTP time, and counts.
struct Arrivals {
  std::vector<Steady::time_point> at;
  Steady::time_point first_at{};
  Steady::time_point last_at{};
  std::uint32_t first_rtp = 0;
  std::uint32_t last_rtp = 0;
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
};

// A minimal sender: packets of `size` bytes on start + (n + 1) x period, UDP or TCP.
struct Minimal {
  std::uint64_t sent = 0;
  double cpu_from = -1;
  double cpu_last = 0;
  std::uint64_t sent_from = 0;
};
void run_minimal(int socket, const SocketAddress* to, std::size_t size, std::uint64_t period_ns,
                 const std::atomic<bool>& stop, Minimal& m) {
  std::vector<std::uint8_t> packet(size, 0x5A);
  const Sockaddr address = to ? to_sockaddr(*to) : Sockaddr{};
  const auto start = Steady::now();
  while (!stop.load()) {
    std::this_thread::sleep_until(airplay::slot_deadline(start, m.sent, period_ns));
    if (to) {
      (void)::sendto(socket, packet.data(), packet.size(), MSG_NOSIGNAL, address.get(), address.length);
    } else {
      (void)send_all(socket, packet);
    }
    ++m.sent;
    if (Steady::now() - start >= kCpuFrom && m.cpu_from < 0) {
      m.cpu_from = thread_cpu_s();
      m.sent_from = m.sent;
    }
    m.cpu_last = thread_cpu_s();
  }
}

double per_packet(double from, double last, std::uint64_t packets) {
  return packets == 0 ? 0 : (last - from) / static_cast<double>(packets);
}

void run() {
  Broadcaster broadcaster;
  std::atomic<bool> stop{false};
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);

  // The realtime sender and its fake receiver.
  UniqueFd rt_sink = udp_socket();
  auto rt_rtp = std::make_shared<std::atomic<std::uint32_t>>(0);
  CpuNotingClock rt_clock(*rt_rtp, kAlacPacketFrames);
  RealtimeSenderArgs rt{.audio_rx = broadcaster.subscribe(std::nullopt)};
  rt.name = "bench-realtime";
  rt.data_addr = *local_address_of(rt_sink.get());
  rt.socket = udp_socket();
  rt.stop_flag = stop_flag;
  rt.dead_flag = std::make_shared<std::atomic<bool>>(false);
  rt.rtp_time = rt_rtp;
  rt.resend_buffer = airplay::ResendBuffer::create();
  rt.key = Key32::random();
  airplay::RtpPacing rt_pacing;
  rt_pacing.clock = &rt_clock;

  // The buffered AAC sender and its fake receiver.
  TcpPair tcp = tcp_pair();
  auto bf_rtp = std::make_shared<std::atomic<std::uint32_t>>(0);
  CpuNotingClock bf_clock(*bf_rtp, kAacPacketFrames);
  BufferedSenderArgs bf{.audio_rx = broadcaster.subscribe(std::nullopt)};
  bf.name = "bench-buffered";
  bf.data_socket = std::move(tcp.sender);
  bf.stop_flag = stop_flag;
  bf.rtp_time = bf_rtp;
  bf.seq = std::make_shared<std::atomic<std::uint16_t>>(0);
  bf.anchor = [](const RateAnchor&) -> Result<void> { return {}; };
  bf.clock = std::make_shared<airplay::PtpClock>();
  bf.dead_flag = std::make_shared<std::atomic<bool>>(false);
  bf.key = Key32::random();
  bf.use_aac = true;
  airplay::RtpPacing bf_pacing;
  bf_pacing.clock = &bf_clock;

  auto rt_thread = std::move(*spawn_realtime_sender(std::move(rt), std::move(rt_pacing)));
  auto bf_thread = std::move(*spawn_buffered_sender(std::move(bf), std::move(bf_pacing)));

  // The minimal senders beside them.
  UniqueFd min_udp_sink = udp_socket();
  const SocketAddress min_udp_to = *local_address_of(min_udp_sink.get());
  TcpPair min_tcp = tcp_pair();
  Minimal min_udp;
  Minimal min_tcp_stats;
  std::thread min_udp_thread([&] {
    UniqueFd socket = udp_socket();
    run_minimal(socket.get(), &min_udp_to, 1452, airplay::kRtpPacketPeriodNs, stop, min_udp);
  });
  // An AAC-LC frame at 192 kbit/s is about 557 bytes, framed about 595.
  std::thread min_tcp_thread(
      [&] { run_minimal(min_tcp.sender.get(), nullptr, 595, kAacPacketPeriodNs, stop, min_tcp_stats); });

  // The fake receivers: realtime arrival times, and every TCP stream drained.
  Arrivals rt_arrivals;
  Arrivals bf_arrivals;
  const auto run_start = Steady::now();
  std::thread receivers([&] {
    std::vector<pollfd> fds{{rt_sink.get(), POLLIN, 0},
                            {tcp.receiver.get(), POLLIN, 0},
                            {min_udp_sink.get(), POLLIN, 0},
                            {min_tcp.receiver.get(), POLLIN, 0}};
    std::vector<std::uint8_t> buffer(65536);
    while (!stop.load()) {
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        for (;;) {
          const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
          if (n <= 0) break;
          if (i == 0 && n >= 12) {
            const auto now = Steady::now();
            const std::uint32_t rtp = std::uint32_t{buffer[4]} << 24 | std::uint32_t{buffer[5]} << 16 |
                                      std::uint32_t{buffer[6]} << 8 | buffer[7];
            if (rt_arrivals.packets == 0) {
              rt_arrivals.first_at = now;
              rt_arrivals.first_rtp = rtp;
            }
            rt_arrivals.last_at = now;
            rt_arrivals.last_rtp = rtp;
            if (now - run_start >= kPacingFrom && now - run_start < kPacingFrom + kPacingWindow) {
              rt_arrivals.at.push_back(now);
            }
            ++rt_arrivals.packets;
          } else if (i == 1) {
            bf_arrivals.bytes += static_cast<std::uint64_t>(n);
          }
        }
      }
    }
  });

  // The audio: a 10 ms tone, broadcast as the audio loop does.
  bench::broadcast_tone(broadcaster, kRun);
  stop_flag->store(true);
  stop.store(true);
  rt_thread.join();
  bf_thread.join();
  min_udp_thread.join();
  min_tcp_thread.join();
  receivers.join();

  // Pacing at the receiver.
  const auto& at = rt_arrivals.at;
  std::vector<double> intervals;
  for (std::size_t i = 1; i < at.size(); ++i) {
    intervals.push_back(std::chrono::duration<double, std::milli>(at[i] - at[i - 1]).count());
  }
  double mean = 0;
  for (double x : intervals) mean += x;
  mean /= static_cast<double>(intervals.size());
  double variance = 0;
  for (double x : intervals) variance += (x - mean) * (x - mean);
  const double sd = std::sqrt(variance / static_cast<double>(intervals.size()));
  const double max = *std::max_element(intervals.begin(), intervals.end());
  const double target = static_cast<double>(airplay::kRtpPacketPeriodNs) / 1e6;
  std::printf("AirPlay 2 realtime pacing at the fake receiver over %lld s (from %lld s on): %zu intervals, mean %.5f ms (target %.5f, "
              "%+.4f %%), sd %.4f ms, max %.4f ms\n",
              static_cast<long long>(kPacingWindow.count()), static_cast<long long>(kPacingFrom.count()),
              intervals.size(), mean, target,
              (mean - target) / target * 100, sd, max);
  // The RTP clock against the wall clock, from the first datagram's arrival to the last's.
  const double wall = std::chrono::duration<double>(rt_arrivals.last_at - rt_arrivals.first_at).count();
  const double rtp_s = static_cast<double>(rt_arrivals.last_rtp - rt_arrivals.first_rtp) / 44100.0;
  std::printf("AirPlay 2 realtime RTP clock against the wall clock at the receiver over %.3f s: %.6f s of RTP time "
              "(%+.3f ms, %+.1f ppm)\n",
              wall, rtp_s, (rtp_s - wall) * 1e3, (rtp_s - wall) / wall * 1e6);

  // CPU per packet against the minimal senders.
  const std::uint64_t rt_packets = rt_arrivals.packets;
  const double rt_cpu = rt_clock.cpu_per_packet();
  const double min_udp_cpu = per_packet(min_udp.cpu_from, min_udp.cpu_last, min_udp.sent - min_udp.sent_from);
  const double bf_cpu = bf_clock.cpu_per_packet();
  const double min_tcp_cpu =
      per_packet(min_tcp_stats.cpu_from, min_tcp_stats.cpu_last, min_tcp_stats.sent - min_tcp_stats.sent_from);
  std::printf("CPU per packet from %lld s on: realtime ALAC %.1f us = %.2f x minimal UDP sender (%.1f us); buffered "
              "AAC-LC %.1f us = %.2f x minimal TCP sender (%.1f us); %llu realtime datagrams, %llu buffered bytes\n",
              static_cast<long long>(kCpuFrom.count()), rt_cpu * 1e6, rt_cpu / min_udp_cpu, min_udp_cpu * 1e6,
              bf_cpu * 1e6, bf_cpu / min_tcp_cpu, min_tcp_cpu * 1e6, static_cast<unsigned long long>(rt_packets),
              static_cast<unsigned long long>(bf_arrivals.bytes));
}

}  // namespace
}  // namespace corvane::ap2

int main() { corvane::ap2::run(); }
