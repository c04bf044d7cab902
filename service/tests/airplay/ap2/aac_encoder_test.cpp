#include "airplay/ap2/aac_encoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include <fmt/format.h>

#include "airplay/ap2/aac_decoder.hpp"

namespace corvane::ap2 {
namespace {

// One input: 1024 stereo frames of a tone at `hz` (both channels), continuing from `frame`.
std::vector<std::int16_t> tone_block(double hz, std::int64_t frame) {
  std::vector<std::int16_t> out(AacEncoder::kSamples);
  for (std::size_t i = 0; i < AacEncoder::kSamples / 2; ++i) {
    const double t = static_cast<double>(frame + static_cast<std::int64_t>(i)) / 44100.0;
    const auto v = static_cast<std::int16_t>(std::lround(12000.0 * std::sin(2 * std::numbers::pi * hz * t)));
    out[2 * i] = v;
    out[2 * i + 1] = v;
  }
  return out;
}

// The frequency from the first and last rising zero crossings (interpolated) of a span.
double frequency(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double first = -1, last = -1;
  int crossings = 0;
  for (std::size_t i = from + 1; i < to; ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      const double at = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  return crossings < 2 ? 0 : (crossings - 1) * 44100.0 / (last - first);
}

TEST(AacEncoder, RefusesInputsOfAnyOtherSizeAndKeepsItsTime) {
  auto encoder = AacEncoder::create();
  ASSERT_TRUE(encoder) << fmt::format("{:#}", encoder.error());
  for (std::size_t n : {2047, 2049, 0}) {
    std::vector<std::int16_t> samples(n);
    auto result = encoder->encode(samples);
    ASSERT_FALSE(result);
    EXPECT_EQ(fmt::format("{:#}", result.error()), fmt::format("AAC encode needs 2048 samples, got {}", n));
    EXPECT_EQ(encoder->sample_time(), 0);
  }
  // Still usable, and each input moves the time stamp by 1024 / 44100 s.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(encoder->encode(tone_block(440, 0)));
    EXPECT_EQ(encoder->sample_time(), i * 232199);
  }
}

TEST(AacEncoder, GivesRawAccessUnitsThatDecodeBackToTheTone) {
  auto encoder = AacEncoder::create();
  ASSERT_TRUE(encoder) << fmt::format("{:#}", encoder.error());
  std::vector<std::vector<std::uint8_t>> units;
  for (int i = 0; i < 100; ++i) {
    auto out = encoder->encode(tone_block(440, i * 1024));
    ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
    // The encoder's priming delay holds the first input back.
    if (i == 0) {
      EXPECT_TRUE(out->empty());
    }
    for (auto& unit : *out) units.push_back(std::move(unit));
  }
  ASSERT_EQ(units.size(), 99u);
  for (const auto& unit : units) {
    ASSERT_GE(unit.size(), 2u);
    // No ADTS: its syncword is twelve set bits. A raw stereo access unit starts with a
    // channel pair element (id 1), or with a fill element (id 6: libavcodec names itself
    // in one in its first unit).
    EXPECT_FALSE(unit[0] == 0xFF && (unit[1] & 0xF0) == 0xF0);
    const int element = unit[0] >> 5;
    EXPECT_TRUE(element == 1 || (element == 6 && &unit == &units.front())) << element;
  }
  const auto decoded = testing::decode_aac_left(units);
  ASSERT_TRUE(decoded);
  const std::vector<float>& left = *decoded;
  ASSERT_GE(left.size(), 99u * 1024);
  // Past the decoder's own start-up, one and a half seconds of the tone.
  EXPECT_NEAR(frequency(left, 4096, 4096 + 66150), 440.0, 2.0);
  float peak = 0;
  for (std::size_t i = 4096; i < left.size(); ++i) peak = std::max(peak, std::abs(left[i]));
  EXPECT_NEAR(peak, 12000.0f / 32768.0f, 0.05f);
}

TEST(AacEncoder, MovesLikeAResource) {
  auto encoder = AacEncoder::create();
  ASSERT_TRUE(encoder);
  ASSERT_TRUE(encoder->encode(tone_block(440, 0)));
  AacEncoder moved = std::move(*encoder);
  EXPECT_EQ(moved.sample_time(), 232199);
  auto other = AacEncoder::create();
  ASSERT_TRUE(other);
  *other = std::move(moved);
  EXPECT_EQ(other->sample_time(), 232199);
  auto out = other->encode(tone_block(440, 1024));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 1u);
}

}  // namespace
}  // namespace corvane::ap2
