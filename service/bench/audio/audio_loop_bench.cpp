// The audio loop's cost per 10 ms packet with comfort noise, drift compensation and a
// latency trim all working on every packet, and the resampler's cost per output frame
// from 48 kHz to 44.1 kHz.
#include <benchmark/benchmark.h>

#include "audio/audio_loop.hpp"
#include "app/app.hpp"
#include "audio/wasapi_source.hpp"

namespace corvane {
namespace {

// Never sleeps: the loop runs flat out.
class InstantClock final : public Clock {
 public:
  Instant now() override { return now_ += std::chrono::milliseconds(10); }
  void sleep_until(Instant) override {}

 private:
  Instant now_{};
};

// Hands out `count` silent packets (so every one becomes comfort noise), then ends the loop.
class SilentSource final : public AudioSource {
 public:
  SilentSource(App& app, Receiver<PcmChunk>& chunks, std::int64_t count) : app_(app), chunks_(chunks), left_(count) {}
  Result<AudioPacket> next_packet() override {
    while (chunks_.try_recv()) {
    }
    if (left_-- <= 0) {
      app_.shutdown.store(true);
      return fail("done");
    }
    AudioPacket packet;
    packet.samples.assign(kPacketSamples, 0);
    return packet;
  }
  std::string_view name() const override { return "silent"; }

 private:
  App& app_;
  Receiver<PcmChunk>& chunks_;
  std::int64_t left_;
};

void AudioLoopPacket(benchmark::State& state) {
  AppConfig config;
  config.silence_packets_threshold = 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto app = App::create(config);
    app->rate_fudge_ppm = 10000;                      // a frame added on every packet
    app->pending_adjust_frames = 1'000'000'000'000;  // 4 frames removed on every packet
    auto chunks = app->broadcaster->subscribe(std::nullopt);
    InstantClock clock;
    auto source = std::make_unique<SilentSource>(*app, chunks, 10'000);
    state.ResumeTiming();
    benchmark::DoNotOptimize(audio_loop::run(app, std::move(source), clock));
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
  state.counters["ns_per_packet"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 10'000,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(AudioLoopPacket)->Unit(benchmark::kMillisecond);

void Resample48kTo44k(benchmark::State& state) {
  CaptureChunk chunk;
  chunk.sample_rate = 48000;
  chunk.channels = 2;
  for (int i = 0; i < 480; ++i) {
    const auto v = static_cast<std::int16_t>(i * 37);
    chunk.samples.push_back(v);
    chunk.samples.push_back(static_cast<std::int16_t>(-v));
  }
  LoopbackPacketizer packetizer;
  std::int64_t frames = 0;
  for (auto _ : state) {
    packetizer.resample_to_44100(chunk);  // 480 frames in, 441 on average out
    while (packetizer.has_packet()) {
      benchmark::DoNotOptimize(packetizer.take_packet());
      frames += 441;
    }
  }
  state.counters["ns_per_output_frame"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(Resample48kTo44k);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
