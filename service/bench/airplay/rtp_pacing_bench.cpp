// The AirPlay RTP sender in real time for 2 minutes: three streams fed by one broadcaster
// with a 10 ms tone (escape frames in the clear, escape frames with AES, libavcodec ALAC
// with AES), and beside them in the same run a minimal UDP sender that sends a packet of
// the same size on the same absolute deadlines and does nothing else.
//
// Prints per stream the lateness of each send against its deadline over the first 60 s
// (p50, p99, max), the drift of the last send against n x 7981859 ns after the whole run,
// and the thread's CPU time as a ratio to the minimal sender's.
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "airplay/rtp.hpp"
#include "sender_bench.hpp"

namespace corvane::airplay {
namespace {

using Steady = std::chrono::steady_clock;
constexpr auto kRun = std::chrono::seconds(120);
constexpr auto kPacingWindow = std::chrono::seconds(60);
constexpr auto kCpuFrom = std::chrono::seconds(2);  // leaves the threads' set-up out
constexpr auto kPeriod = std::chrono::nanoseconds(kRtpPacketPeriodNs);

using bench::thread_cpu_s;
using bench::udp_socket;

// The system clock, noting the sender's start instant (its first reading).
class StartRecorder final : public Clock {
 public:
  Instant now() override {
    const Instant t = Steady::now();
    std::call_once(once_, [&] { start = t; });
    return t;
  }
  void sleep_until(Instant deadline) override { std::this_thread::sleep_until(deadline); }
  Instant start{};

 private:
  std::once_flag once_;
};

struct Record {
  std::vector<double> late_us;  // within the pacing window
  Steady::time_point last_send{};
  std::uint64_t sent = 0;
  double cpu_at_from = -1;
  double cpu_last = 0;
  std::uint64_t sent_at_from = 0;
};

void note(Record& r, Steady::time_point start, Steady::time_point now) {
  const auto due = start + kPeriod * static_cast<std::int64_t>(r.sent + 1);
  if (now - start < kPacingWindow) r.late_us.push_back(std::chrono::duration<double, std::micro>(now - due).count());
  r.last_send = now;
  ++r.sent;
  if (now - start >= kCpuFrom && r.cpu_at_from < 0) {
    r.cpu_at_from = thread_cpu_s();
    r.sent_at_from = r.sent;
  }
  r.cpu_last = thread_cpu_s();
}


struct Stream {
  const char* name = "";
  bool escape = false;
  bool aes = false;
  StartRecorder clock;
  Record record;
  UniqueFd sink = udp_socket();
  std::thread thread;
};

void report(const char* name, Record& r, Steady::time_point start, double minimal_cpu_per_packet) {
  auto& late = r.late_us;
  std::sort(late.begin(), late.end());
  const auto at = [&](double q) { return late[static_cast<std::size_t>(q * static_cast<double>(late.size() - 1))]; };
  const double elapsed = std::chrono::duration<double>(r.last_send - start).count();
  const double expected = static_cast<double>(r.sent) * static_cast<double>(kRtpPacketPeriodNs) / 1e9;
  const double cpu_per_packet = (r.cpu_last - r.cpu_at_from) / static_cast<double>(r.sent - r.sent_at_from);
  std::printf("%-22s lateness p50 %7.1f us  p99 %7.1f us  max %8.1f us | %6llu packets, last at %.6f s vs n x period "
              "%.6f s (drift %+.1f us) | CPU %5.1f us/packet = %.2f x minimal\n",
              name, at(0.5), at(0.99), late.back(), static_cast<unsigned long long>(r.sent), elapsed, expected,
              (elapsed - expected) * 1e6, cpu_per_packet * 1e6, cpu_per_packet / minimal_cpu_per_packet);
}

void run() {
  Broadcaster broadcaster;
  std::atomic<bool> stop{false};
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);

  std::vector<std::unique_ptr<Stream>> streams;
  for (auto [name, escape, aes] : {std::tuple{"escape, none", true, false}, std::tuple{"escape, AES", true, true},
                                   std::tuple{"libavcodec ALAC, AES", false, true}}) {
    auto& s = streams.emplace_back(std::make_unique<Stream>());
    s->name = name;
    s->escape = escape;
    s->aes = aes;
  }

  for (auto& s : streams) {
    RtpSenderConfig config{.pcm = broadcaster.subscribe(std::nullopt)};
    config.name = s->name;
    config.destination = *local_address_of(s->sink.get());
    config.socket = udp_socket();
    if (s->aes) config.cipher = RtpCipher{SecretBytes<16>::random(), SecretBytes<16>::random()};
    config.stop = stop_flag;
    config.rtptime = std::make_shared<std::atomic<std::uint32_t>>(0);
    config.dead = std::make_shared<std::atomic<bool>>(false);
    config.uncompressed_alac = s->escape;
    Stream* raw = s.get();
    config.on_sent = [raw](std::uint16_t, std::span<const std::uint8_t>) {
      note(raw->record, raw->clock.start, Steady::now());
    };
    RtpPacing pacing;
    pacing.clock = &s->clock;
    s->thread = std::move(*spawn_rtp_sender(std::move(config), std::move(pacing)));
  }

  // The minimal sender: a packet of the same size on the same deadlines.
  Record minimal;
  UniqueFd minimal_sink = udp_socket();
  Steady::time_point minimal_start{};
  std::thread minimal_thread([&] {
    UniqueFd socket = udp_socket();
    const Sockaddr to = to_sockaddr(*local_address_of(minimal_sink.get()));
    std::vector<std::uint8_t> packet(kRtpHeaderBytes + 1416, 0x5A);
    minimal_start = Steady::now();
    while (!stop.load()) {
      std::this_thread::sleep_until(minimal_start + kPeriod * static_cast<std::int64_t>(minimal.sent + 1));
      (void)::sendto(socket.get(), packet.data(), packet.size(), MSG_NOSIGNAL, to.get(), to.length);
      note(minimal, minimal_start, Steady::now());
    }
  });

  // Drains the receivers so that the loopback queues never fill.
  std::thread drain([&] {
    std::vector<pollfd> fds;
    for (auto& s : streams) fds.push_back({s->sink.get(), POLLIN, 0});
    fds.push_back({minimal_sink.get(), POLLIN, 0});
    std::uint8_t buffer[2048];
    while (!stop.load()) {
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (auto& p : fds) {
        while (::recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
      }
    }
  });

  // The audio: a 10 ms tone, broadcast as the audio loop does.
  bench::broadcast_tone(broadcaster, kRun);
  stop_flag->store(true);
  stop.store(true);
  for (auto& s : streams) s->thread.join();
  minimal_thread.join();
  drain.join();

  const double minimal_cpu = (minimal.cpu_last - minimal.cpu_at_from) / static_cast<double>(minimal.sent - minimal.sent_at_from);
  std::printf("RTP pacing over %lld s (lateness over the first %lld s), CPU from %lld s on\n",
              static_cast<long long>(kRun.count()), static_cast<long long>(kPacingWindow.count()),
              static_cast<long long>(kCpuFrom.count()));
  for (auto& s : streams) report(s->name, s->record, s->clock.start, minimal_cpu);
  report("minimal UDP sender", minimal, minimal_start, minimal_cpu);
}

}  // namespace
}  // namespace corvane::airplay

int main() { corvane::airplay::run(); }
