// The driver path against the real driver host, in three figures:
// - round trip of one I/O control over the host socket: the version request (the transport
//   alone) and an audio read on the host's simulated clock, which hands out audio as fast
//   as it is read (transport plus the driver's work);
// - CPU of the audio thread per packet while the host renders in real time (read and
//   decode, what the driver path adds to the audio loop);
// - latency from a Windows volume change in the host to the program's log line;
// and, for scale, the cost of a bare socket round trip between two threads.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "driver_link/ioctl_source.hpp"
#include "support/driver_host_tools.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using namespace corvane;
using SteadyClock = std::chrono::steady_clock;

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

double thread_cpu_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

void point_this_process_at(const test::TempHome& home) {
  for (const auto& [name, value] : home.env()) ::setenv(name.c_str(), value.c_str(), 1);
}

std::unique_ptr<test::Child> start_host(const test::TempHome& home, std::vector<std::string> args) {
  auto host = std::make_unique<test::Child>(CORVANE_DRIVER_HOST, args, home.env());
  if (!host->wait_for_stdout("ready\n", 20s)) {
    std::fprintf(stderr, "driver host did not start: %s\n", host->err().c_str());
    std::exit(1);
  }
  return host;
}

// What one message each way costs on this machine without any driver: the floor under
// the figures above.
void socket_floor() {
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair);
  constexpr int kRounds = 20000;
  std::thread echo([&] {
    char buffer[64];
    for (int i = 0; i < kRounds; ++i) {
      const ssize_t n = ::recv(pair[1], buffer, sizeof buffer, 0);
      (void)!::send(pair[1], buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }
  });
  char message[24] = {};
  const double cpu_start = thread_cpu_us();
  const auto start = SteadyClock::now();
  for (int i = 0; i < kRounds; ++i) {
    (void)!::send(pair[0], message, sizeof message, MSG_NOSIGNAL);
    (void)!::recv(pair[0], message, sizeof message, 0);
  }
  const double wall = std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count();
  const double cpu = thread_cpu_us() - cpu_start;
  echo.join();
  ::close(pair[0]);
  ::close(pair[1]);
  std::printf("floor: one socket message each way between two threads: %.1f us wall, %.1f us CPU of the caller\n",
              wall / kRounds, cpu / kRounds);
}

void round_trips() {
  test::TempHome home;
  point_this_process_at(home);
  auto host = start_host(home, {"--simulated-clock", "--raw", "/dev/zero"});
  auto handle = open_driver_device();
  if (!handle) {
    std::fprintf(stderr, "open: %s\n", handle.error().chain().c_str());
    std::exit(1);
  }
  std::vector<double> version_us;
  std::uint8_t version[8];
  for (int i = 0; i < 20000; ++i) {
    std::uint32_t returned = 0;
    const auto start = SteadyClock::now();
    win32::device_io_control(handle->get(), IOCTL_CORVANE_GET_VERSION, nullptr, 0, version, 8, &returned);
    version_us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
  }
  std::printf("version request round trip: p50 %.1f us, p99 %.1f us (%zu requests)\n", percentile(version_us, 0.5),
              percentile(version_us, 0.99), version_us.size());

  auto source = IoctlSource::open(false);
  if (!source) std::exit(1);
  std::vector<double> read_us;
  std::size_t frames = 0;
  const auto begin = SteadyClock::now();
  for (int i = 0; i < 20000; ++i) {
    const auto start = SteadyClock::now();
    auto packet = (*source)->next_packet();
    read_us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
    if (!packet) break;
    frames += packet->samples.size() / 2;
  }
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - begin).count();
  std::printf("audio read round trip (simulated clock): p50 %.1f us, p99 %.1f us, %.1f frames per read, "
              "%.0fx real time\n",
              percentile(read_us, 0.5), percentile(read_us, 0.99), static_cast<double>(frames) / read_us.size(),
              static_cast<double>(frames) / 44100.0 / seconds);
  host->signal(SIGTERM);
  host->wait(20s);
}

void cpu_per_packet() {
  test::TempHome home;
  point_this_process_at(home);
  const auto wav = home.root() / "tone.wav";
  test::write_tone_wav(wav, 2, 12.0);
  auto host = start_host(home, {"--render", wav.string(), "--stop-at-eof"});
  auto source = IoctlSource::open(false);
  if (!source) std::exit(1);
  // 10 s in the middle of the tone, on this thread.
  std::size_t packets = 0, frames = 0;
  const auto until = SteadyClock::now() + 10s;
  const double cpu_start = thread_cpu_us();
  const auto wall_start = SteadyClock::now();
  while (SteadyClock::now() < until) {
    auto packet = (*source)->next_packet();
    if (!packet || (packet->flags & kFlagStopDrain)) break;
    ++packets;
    frames += packet->samples.size() / 2;
  }
  const double cpu = thread_cpu_us() - cpu_start;
  const double wall = std::chrono::duration<double, std::micro>(SteadyClock::now() - wall_start).count();
  std::printf("driver path CPU (real-time host): %.2f us per packet (%.1f frames each), %.2f us per 10 ms of audio, "
              "%.3f %% of one core\n",
              cpu / static_cast<double>(packets), static_cast<double>(frames) / static_cast<double>(packets),
              cpu / (static_cast<double>(frames) / 441.0), 100.0 * cpu / wall);
  host->signal(SIGTERM);
  host->wait(20s);
}

void volume_latency() {
  test::TempHome home;
  const auto admin_path = home.root() / "admin.sock";
  auto host = start_host(home, {"--admin-socket", admin_path.string()});
  test::Child program(CORVANE_BINARY,
                      {"--headless", "--source", "driver", "--no-discovery", "--no-airplay", "--bind", "127.0.0.1",
                       "--port", "0"},
                      home.env());
  if (!program.wait_for_stderr("Corvane driver opened (proto=1 build=8, events=true)", 20s)) {
    std::fprintf(stderr, "program did not open the driver: %s\n", program.err().c_str());
    std::exit(1);
  }
  test::HostAdmin admin(admin_path);
  if (!admin.connected()) {
    std::fprintf(stderr, "admin socket unreachable\n");
    std::exit(1);
  }
  std::vector<double> ms;
  for (int i = 0; i < 60; ++i) {
    // A new level each time, so that none is the level already known.
    const int level = -9000 + 100 * i;
    const std::string line = fmt::format("(mb={})\n", level);
    const auto start = SteadyClock::now();
    admin.send(fmt::format("volume {}", level));
    if (!program.wait_for_stderr(line, 5s)) break;
    ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
  }
  std::printf("host volume change to the program's log line: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu changes)\n",
              percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0), ms.size());
  program.signal(SIGINT);
  program.wait(20s);
  host->signal(SIGTERM);
  host->wait(20s);
}

}  // namespace

int main() {
  socket_floor();
  round_trips();
  cpu_per_packet();
  volume_latency();
  return 0;
}
