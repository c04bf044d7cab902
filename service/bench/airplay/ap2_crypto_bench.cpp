// The AirPlay 2 sender's crypto costs: sealing control messages (throughput over the
// 1024-byte framing), sealing one audio payload of 1416 bytes (352 stereo frames of
// uncompressed ALAC), and the client's share of SRP on the 3072-bit group.
#include <benchmark/benchmark.h>

#include "airplay/ap2/ap2_crypto.hpp"
#include "airplay/ap2/srp.hpp"

namespace corvane::ap2 {
namespace {

void BM_SealControl(benchmark::State& state) {
  CountedKey key{Key32::random(), 0};
  const std::vector<std::uint8_t> message(static_cast<std::size_t>(state.range(0)), 0x41);
  for (auto _ : state) benchmark::DoNotOptimize(seal_control(key, message));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealControl)->Arg(300)->Arg(64 * 1024);

void BM_SealAudio1416(benchmark::State& state) {
  const Key32 key = Key32::random();
  const std::array<std::uint8_t, 12> header{0x80, 0x60, 0, 1, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
  const std::vector<std::uint8_t> payload(1416, 0x11);
  std::uint64_t counter = 0;
  for (auto _ : state) benchmark::DoNotOptimize(seal_audio(key, header, counter++, payload));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1416);
}
BENCHMARK(BM_SealAudio1416);

void BM_SrpClientExchange(benchmark::State& state) {
  std::vector<std::uint8_t> salt(16, 1);
  // Any B that is not 0 mod N costs the same.
  std::vector<std::uint8_t> server_public(384, 0x5a);
  for (auto _ : state) {
    SrpClient client("3939");
    benchmark::DoNotOptimize(client.process_challenge(salt, server_public));
  }
}
BENCHMARK(BM_SrpClientExchange)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::ap2

BENCHMARK_MAIN();
