// The work of one AirPlay audio packet (352 stereo frames): the libavcodec ALAC encode of a
// tone and of noise, the escape frame, and the AES-128-CBC encryption of its payload.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "airplay/alac.hpp"
#include "airplay/rtp.hpp"

namespace corvane::airplay {
namespace {

// Builds interleaved stereo PCM, left then right, as 16-bit samples with the low byte first. The
// generator's seed is fixed, so each run measures the same noise.
std::vector<std::uint8_t> pcm_packets(bool noisy, std::size_t packets) {
  std::mt19937 random(1);
  std::uniform_int_distribution<int> noise(-32768, 32767);
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < packets * kAlacFramesPerPacket * 2; ++i) {
    // Halving i gives both channels of a frame the same tone value: i = 6 and i = 7 are both frame
    // 3. Noise draws a new value per channel.
    const auto s = noisy ? static_cast<std::int16_t>(noise(random))
                         : static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i / 2) / 44100));
    out.push_back(static_cast<std::uint8_t>(s));
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
  }
  return out;
}

// The argument picks the input: 0 for the tone, anything else for noise. One encoder serves all
// iterations, so its creation stays out of the timing.
void AlacEncode(benchmark::State& state) {
  constexpr std::size_t kPackets = 125;  // one second
  const auto pcm = pcm_packets(state.range(0) != 0, kPackets);
  auto encoder = AlacEncoder::create();
  std::array<std::uint8_t, kAlacMaxFrameBytes> out{};
  std::size_t i = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The index wraps at the end of the PCM, so iteration 125 reads packet 0 again and the span
    // never passes the buffer.
    const std::span<const std::uint8_t, kAlacPacketPcmBytes> packet(pcm.data() + (i++ % kPackets) * kAlacPacketPcmBytes,
                                                                    kAlacPacketPcmBytes);
    auto length = encoder->encode(packet, out);
    bytes += *length;
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(state.range(0) ? "noise" : "tone");
  state.counters["frame_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(AlacEncode)->Arg(0)->Arg(1);

void EscapeFrame(benchmark::State& state) {
  const auto pcm = pcm_packets(true, 1);
  std::vector<std::int16_t> samples(kAlacFramesPerPacket * 2);
  // Both buffers hold 352 x 2 samples of 2 bytes, 1408 in all; the copy relies on a little-endian
  // host.
  std::memcpy(samples.data(), pcm.data(), pcm.size());
  std::array<std::uint8_t, kAlacEscapeFrameBytes> out{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(write_alac_escape_frame(samples, out));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(EscapeFrame);

// The cipher object is built before the loop, so only the encryption of an escape-frame-sized
// payload is timed.
void AesPayload(benchmark::State& state) {
  std::array<std::uint8_t, 16> key{1, 2, 3}, iv{4, 5, 6};
  AesCbcPayload aes(key, iv);
  std::array<std::uint8_t, kAlacEscapeFrameBytes> payload{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(aes.encrypt(payload.data(), payload.size()));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(AesPayload);

}  // namespace
}  // namespace corvane::airplay

BENCHMARK_MAIN();
