// What now-playing forwarding costs the program: the CPU of one 2 s cycle (an MPRIS read of
// the current player on a private session bus and the comparison with what was sent) while
// mpv plays, alone and among scripted players, and that as a share of one core.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <benchmark/benchmark.h>

#include "app/now_playing.hpp"
#include "desktop/mpris.hpp"
#include "support/mpris_players.hpp"

namespace {

using namespace std::chrono_literals;

void cycle(benchmark::State& state) {
  corvane::test::SessionBus bus;
  corvane::test::MpvPlayer mpv(bus, "Bench Song", "Bench Artist", "Bench Album");
  std::vector<std::unique_ptr<corvane::test::FakeMprisPlayer>> others;
  for (int i = 0; i < state.range(0); ++i) {
    // Paused players named before mpv: each is asked for its status every cycle.
    others.push_back(std::make_unique<corvane::test::FakeMprisPlayer>(
        bus, "a" + std::to_string(i), "Paused", R"({"xesam:title":["s","Other"]})"));
  }
  auto reader = std::make_shared<corvane::desktop::MprisReader>(bus.address());
  for (int i = 0; i < 100 && !(reader->read() && reader->read()->title == "Bench Song"); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  int sends = 0;
  corvane::NowPlayingForwarder forwarder([reader] { return reader->read(); },
                                         [&]() -> std::optional<corvane::NowPlayingSend> {
                                           return [&](const corvane::NowPlaying&) -> corvane::Result<void> {
                                             ++sends;
                                             return {};
                                           };
                                         });
  for (auto _ : state) forwarder.cycle();
  if (sends != 1) state.SkipWithError("the track was not sent exactly once");
  state.SetLabel("CPU per cycle (the cycle runs every 2 s)");
}

BENCHMARK(cycle)->Arg(0)->Arg(4)->Unit(benchmark::kMicrosecond);

// The thread as the program runs it, for 20 s: its CPU over that time per 2 s.
void thread_for_20s() {
  corvane::test::SessionBus bus;
  corvane::test::MpvPlayer mpv(bus, "Bench Song", "Bench Artist", "Bench Album");
  auto reader = std::make_shared<corvane::desktop::MprisReader>(bus.address());
  std::atomic<bool> shutdown{false};
  double cpu_seconds = 0;
  corvane::NowPlayingForwarder forwarder([reader] { return reader->read(); },
                                         [&]() -> std::optional<corvane::NowPlayingSend> {
                                           return [](const corvane::NowPlaying&) -> corvane::Result<void> { return {}; };
                                         });
  std::thread thread([&] {
    corvane::run_now_playing(forwarder, shutdown);
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  });
  std::this_thread::sleep_for(20s);
  shutdown = true;
  thread.join();
  std::printf("corvane-now-playing over 20 s (10 cycles): %.3f ms CPU per 2 s, %.4f %% of one core\n",
              cpu_seconds * 1000 / 10, cpu_seconds / 20 * 100);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  thread_for_20s();
  return 0;
}
