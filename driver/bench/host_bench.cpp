// Figures of the driver host on the real clock: DPC lateness against the 2 ms grid, the
// I/O-control round trip over the socket, and the host's CPU while one reader takes
// audio at 44.1 kHz. CORVANE_BENCH_SECONDS shortens the timed runs (default 30 s).
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "host.h"
#include "kernel/kx.h"
#include "support/host_process.h"

namespace {

using namespace corvane::host;

// Runs the driver host, its socket server and their clients in one process and prints timing
// figures. The first run makes 20000 version calls one after another with no stream open. The
// second plays a generated 440 Hz tone for the chosen time while a reader thread drains audio over
// its own connection. Lateness samples arrive through a callback into a vector guarded by a mutex,
// and the reader's own CPU time is subtracted from the process total.
class ToneSource final : public RenderSource {
 public:
  unsigned channels() const override { return 2; }
  std::size_t read(std::int16_t* samples, std::size_t frames, int, bool&) override {
    for (std::size_t i = 0; i < frames; ++i, ++n_) {
      auto v = static_cast<std::int16_t>(8000 * std::sin(n_ * 2 * 3.14159265358979 * 440 / 44100));
      samples[2 * i] = samples[2 * i + 1] = v;
    }
    return frames;
  }

 private:
  std::uint64_t n_ = 0;
};

// Takes the samples by value, so sorting leaves the caller's order alone. The rank is cut down to
// an index, not interpolated: 20000 samples at 0.99 give 0.99 * 19999 = 19799.01, so element
// 19799. No samples give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1)))];
}

// The process clock sums all threads, while the thread clock covers only the calling one, so a
// thread's figure has to be read on that thread.
double cpu_seconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

}  // namespace

int main() {
  int seconds = 30;
  // Text that is not a number becomes 0 and is raised to 1, so it gives a one-second run rather
  // than the default.
  if (const char* s = std::getenv("CORVANE_BENCH_SECONDS")) seconds = std::max(1, std::atoi(s));
  std::string dir = std::filesystem::temp_directory_path() / ("corvane-host-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);

  DriverHost host(HostOptions{});
  if (auto ok = host.start(); !ok) {
    std::fprintf(stderr, "host start failed: %s\n", ok.error().message().c_str());
    return 1;
  }
  ControlServer server;
  if (auto ok = server.listen(dir + "/driver.sock"); !ok) {
    std::fprintf(stderr, "listen failed: %s\n", ok.error().message().c_str());
    return 1;
  }

  // I/O-control round trip: GET_VERSION over the socket.
  SocketClient client;
  client.connect(dir + "/driver.sock");
  std::vector<double> trips;
  for (int i = 0; i < 20000; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto reply = client.call(IOCTL_CORVANE_GET_VERSION, nullptr, 0, 8);
    if (!reply) return 1;
    trips.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("ioctl round trip over the socket (GET_VERSION, %zu calls): p50 %.1f us  p99 %.1f us\n", trips.size(),
              percentile(trips, 0.5), percentile(trips, 0.99));

  // DPC lateness and CPU while one reader takes audio.
  std::mutex mutex;
  std::vector<double> lateness;
  // The callback holds references to the local mutex and vector, so it is removed before they go
  // out of scope.
  KxSetDpcLatenessObserver([&](LONG64 ns) {
    std::lock_guard lock(mutex);
    lateness.push_back(ns / 1e3);
  });
  std::atomic<bool> stop{false};
  std::atomic<double> reader_cpu{0};
  std::atomic<std::uint64_t> bytes{0};
  std::thread reader([&] {
    SocketClient audio;
    audio.connect(dir + "/driver.sock");
    while (!stop.load()) {
      auto reply = audio.call(IOCTL_CORVANE_GET_AUDIO_PACKET, nullptr, 0, 8232, std::chrono::seconds(1));
      // The first 40 bytes of a reply are not counted as audio: a full reply of 8232 bytes adds
      // 8192.
      if (reply && reply->data.size() > 40) bytes += reply->data.size() - 40;
      // An empty reply means a short sleep, which keeps the loop from spinning and inflating the
      // reader's CPU figure.
      if (reply && reply->data.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reader_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  });
  host.play(std::make_unique<ToneSource>());
  // Both clocks are read after play has returned, so opening the stream and its pre-roll stay out
  // of the figures.
  double cpu_before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_before;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  host.stop();
  stop = true;
  reader.join();
  KxSetDpcLatenessObserver({});
  {
    std::lock_guard lock(mutex);
    std::printf("DPC lateness against the 2 ms grid over %d s (%zu ticks): p50 %.1f us  p99 %.1f us  max %.1f us\n",
                seconds, lateness.size(), percentile(lateness, 0.5), percentile(lateness, 0.99),
                lateness.empty() ? 0.0 : *std::max_element(lateness.begin(), lateness.end()));
  }
  // With 1.5 s of process time, 0.6 s of it in the reader, over 30 s, the host gets 0.9 / 30 = 3 %
  // and the reader 2 %.
  double host_cpu = cpu - reader_cpu.load();
  std::printf("host CPU at 44.1 kHz with one reader: %.2f %% of one core (reader %.2f %%, %.0f bytes/s delivered)\n",
              100 * host_cpu / wall, 100 * reader_cpu.load() / wall, bytes.load() / wall);
  std::printf("%s\n", host.stats_line().c_str());
  client.close();
  server.stop();
  host.shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
