/*
 * Feeds fixed-size PCM blocks to the codec and drains it after each one, so finished access units
 * leave with the call that released them.
 */
#include "airplay/ap2/aac_encoder.hpp"

#include <utility>

namespace corvane::ap2 {

Result<AacEncoder> AacEncoder::create() {
  auto codec = airplay::CodecEncoder::open(CORVANE_CODEC_AAC_LC);
  if (!codec) return std::unexpected(std::move(codec.error()));
  return AacEncoder(std::move(*codec));
}

Result<std::vector<std::vector<std::uint8_t>>> AacEncoder::encode(std::span<const std::int16_t> samples) {
  // Checked before the time stamp moves, so a block of the wrong size leaves sample_time_
  // unchanged.
  if (samples.size() != kSamples) return fail("AAC encode needs {} samples, got {}", kSamples, samples.size());
  // Advanced once the input is ready, also when the encoder then refuses it.
  sample_time_ += kInputDuration;
  if (auto sent = codec_.send(samples); !sent) return std::unexpected(std::move(sent.error()));
  return collect_output();
}

Result<std::vector<std::vector<std::uint8_t>>> AacEncoder::collect_output() {
  std::vector<std::vector<std::uint8_t>> units;
  for (;;) {
    auto unit = codec_.receive();
    if (!unit) return std::unexpected(std::move(unit.error()));
    // A result without a unit means the codec has nothing more ready; this is the loop's only
    // successful exit.
    if (!*unit) return units;
    if (!(*unit)->empty()) units.emplace_back((*unit)->begin(), (*unit)->end());
  }
}

}  // namespace corvane::ap2
