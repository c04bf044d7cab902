// Pacing in real time over 60 s each, side by side: the test tone's packet intervals, and
// the audio loop's paced silence (what a speaker gets while the driver's stream is
// stopped). Prints p50/p99/max of the intervals and the packet count against elapsed time.
#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "audio/audio_loop.hpp"
#include "app/app.hpp"
#include "audio/sine_source.hpp"

namespace corvane {
namespace {

using Clock_ = std::chrono::steady_clock;
constexpr auto kRun = std::chrono::seconds(60);

// The system clock, noting when each sleep really ended.
class WakeRecorder final : public Clock {
 public:
  Instant now() override { return Clock_::now(); }
  void sleep_until(Instant deadline) override {
    std::this_thread::sleep_until(deadline);
    wakes.push_back(Clock_::now());
  }
  std::vector<Instant> wakes;
};

void report(const char* what, std::vector<Clock_::time_point> times, double expected_per_s) {
  std::vector<double> intervals;
  for (std::size_t i = 1; i < times.size(); ++i) {
    intervals.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
  }
  std::sort(intervals.begin(), intervals.end());
  const auto at = [&](double q) { return intervals[static_cast<std::size_t>(q * (intervals.size() - 1))]; };
  const double elapsed = std::chrono::duration<double>(times.back() - times.front()).count();
  std::printf("%-14s interval p50 %.3f ms  p99 %.3f ms  max %.3f ms  min %.3f ms;  %zu packets in %.3f s (expected %.0f)\n",
              what, at(0.5), at(0.99), intervals.back(), intervals.front(), times.size(), elapsed,
              elapsed * expected_per_s + 1);
}

void sine() {
  SineSource source;
  std::vector<Clock_::time_point> times;
  const auto end = Clock_::now() + kRun;
  while (Clock_::now() < end) {
    (void)source.next_packet();
    times.push_back(Clock_::now());
  }
  report("sine-440", std::move(times), 100.0);
}

// An always-stopped stream: the loop never calls it.
class Idle final : public AudioSource {
 public:
  Result<AudioPacket> next_packet() override { return fail("not called"); }
  std::string_view name() const override { return "idle"; }
};

void paced_silence() {
  auto app = App::create({});
  app->audio_active = false;
  WakeRecorder clock;
  auto chunks = app->broadcaster->subscribe(std::nullopt);
  std::thread stopper([&] {
    std::this_thread::sleep_for(kRun);
    app->shutdown = true;
  });
  std::thread drain([&] {
    while (chunks.recv()) {
    }
  });
  (void)audio_loop::run(app, std::make_unique<Idle>(), clock);
  stopper.join();
  app->broadcaster.reset();
  chunks.close();
  drain.join();
  report("paced silence", std::move(clock.wakes), 100.0);
}

}  // namespace
}  // namespace corvane

int main() {
  std::thread tone(corvane::sine);
  corvane::paced_silence();
  tone.join();
}
