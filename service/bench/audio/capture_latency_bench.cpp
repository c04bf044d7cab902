// Capture latency from PulseAudio to packet, against a private daemon with a 48 kHz null
// sink: a playback stream with a 5 ms buffer plays silence with a loud 10 ms burst every
// 250 ms; the loopback source captures the sink's monitor. For each burst it prints the
// time from writing the burst to the packet that carries its first sample, and the same
// less the playback stream's own reported latency (what the capture side adds).
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "support/pulse_daemon.hpp"
#include "audio/wasapi_source.hpp"

namespace {

using corvane::AudioPacket;
using SteadyClock = std::chrono::steady_clock;

struct Burst {
  SteadyClock::time_point written;
  double playback_latency_ms;
};

std::mutex g_mutex;
std::vector<Burst> g_bursts;
std::atomic<bool> g_stop{false};

void play(const std::string& sink) {
  pa_sample_spec ss{PA_SAMPLE_S16LE, 48000, 2};
  pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(pa_usec_to_bytes(5000, &ss)),
                      static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1)};
  int error = 0;
  pa_simple* s = pa_simple_new(nullptr, "latency-bench", PA_STREAM_PLAYBACK, sink.c_str(), "bursts", &ss, nullptr,
                               &attr, &error);
  if (!s) {
    std::fprintf(stderr, "playback: %s\n", pa_strerror(error));
    std::exit(1);
  }
  std::vector<std::int16_t> block(48 * 2);  // 1 ms
  int ms = 0;
  while (!g_stop.load()) {
    const int phase = ms % 250;
    std::fill(block.begin(), block.end(), static_cast<std::int16_t>(phase < 10 ? 20000 : 0));
    // Blocks while the 5 ms buffer is full: the server paces us.
    pa_simple_write(s, block.data(), block.size() * 2, &error);
    if (phase == 0 && ms >= 500) {
      const auto written = SteadyClock::now();
      const pa_usec_t latency = pa_simple_get_latency(s, &error);
      std::lock_guard lock(g_mutex);
      g_bursts.push_back({written, static_cast<double>(latency) / 1000.0});
    }
    ++ms;
  }
  pa_simple_free(s);
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * (v.size() - 1))];
}

}  // namespace

int main() {
  corvane::test::PulseDaemon daemon;
  if (!daemon.ready()) return 1;
  daemon.use_in_this_process();
  auto source = corvane::WasapiSource::start(std::nullopt);
  if (!source) {
    std::fprintf(stderr, "capture: %s\n", source.error().chain().c_str());
    return 1;
  }
  std::thread player(play, "corvane_test");

  std::vector<SteadyClock::time_point> onsets;
  bool loud = false;
  const auto end = SteadyClock::now() + std::chrono::seconds(20);
  while (SteadyClock::now() < end) {
    auto packet = (*source)->next_packet();
    if (!packet) break;
    const auto now = SteadyClock::now();
    const bool has_sound = std::any_of(packet->samples.begin(), packet->samples.end(),
                                       [](std::int16_t s) { return s > 10000; });
    if (has_sound && !loud) onsets.push_back(now);
    loud = has_sound;
  }
  g_stop = true;
  player.join();

  std::vector<double> total;
  std::vector<double> capture;
  std::lock_guard lock(g_mutex);
  for (const Burst& burst : g_bursts) {
    // The first onset seen after the burst was written belongs to it.
    auto it = std::find_if(onsets.begin(), onsets.end(), [&](auto t) { return t >= burst.written; });
    if (it == onsets.end()) continue;
    const double ms = std::chrono::duration<double, std::milli>(*it - burst.written).count();
    if (ms > 200) continue;  // not this burst's
    total.push_back(ms);
    capture.push_back(ms - burst.playback_latency_ms);
  }
  if (total.empty()) {
    std::printf("no bursts measured\n");
    return 1;
  }
  std::printf("bursts measured: %zu of %zu\n", total.size(), g_bursts.size());
  std::printf("write -> packet:          p50 %.2f ms  p90 %.2f ms  max %.2f ms\n", percentile(total, 0.5),
              percentile(total, 0.9), percentile(total, 1.0));
  std::printf("capture (less playback):  p50 %.2f ms  p90 %.2f ms  max %.2f ms\n", percentile(capture, 0.5),
              percentile(capture, 0.9), percentile(capture, 1.0));
  return 0;
}
