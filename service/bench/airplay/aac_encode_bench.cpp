// The AAC-LC encoder's cost per input of 1024 stereo frames (23.2 ms of audio), on a tone
// with a little noise so that the encoder has real work in every band.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "airplay/ap2/aac_encoder.hpp"

namespace corvane::ap2 {
namespace {

void AacEncodeUnit(benchmark::State& state) {
  auto encoder = AacEncoder::create();
  if (!encoder) {
    state.SkipWithError(encoder.error().chain().c_str());
    return;
  }
  std::mt19937 noise(7);
  std::uniform_int_distribution<int> dither(-300, 300);
  std::vector<std::vector<std::int16_t>> blocks(64, std::vector<std::int16_t>(AacEncoder::kSamples));
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    for (std::size_t i = 0; i < AacEncoder::kSamples / 2; ++i) {
      const double t = static_cast<double>(b * 1024 + i) / 44100.0;
      const double v = 9000.0 * std::sin(2 * std::numbers::pi * 440.0 * t);
      blocks[b][2 * i] = static_cast<std::int16_t>(v + dither(noise));
      blocks[b][2 * i + 1] = static_cast<std::int16_t>(0.7 * v + dither(noise));
    }
  }
  std::size_t next = 0;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    auto units = encoder->encode(blocks[next++ % blocks.size()]);
    if (!units) {
      state.SkipWithError(units.error().chain().c_str());
      return;
    }
    for (const auto& unit : *units) bytes += static_cast<std::int64_t>(unit.size());
    benchmark::DoNotOptimize(units);
  }
  state.counters["bytes/unit"] = benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
  state.SetLabel("per 1024-frame input (23.2 ms of audio)");
}
BENCHMARK(AacEncodeUnit)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane::ap2

BENCHMARK_MAIN();
