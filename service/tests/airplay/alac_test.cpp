/*
 * Checks ALAC packets in two ways: escape frames, which carry uncompressed PCM, are compared with
 * exact bytes, and both escape frames and encoder output are decoded by libavcodec and must give
 * back the samples they were made of. The helpers build interleaved stereo input; little_endian
 * turns it into the bytes the encoder takes, while alac_escape_frame takes the samples themselves.
 * A packet is 352 frames: 704 samples or 1408 PCM bytes.
 */
#include "airplay/alac.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "airplay/alac_decoder.hpp"

namespace corvane::airplay {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The header takes 23 bits and a 32-bit frame count follows, so the PCM starts one bit before a
// byte boundary. 352 is 0x160, which that one bit shifts to 0x02 0xC0. With 11264 PCM bits and a
// 3-bit end tag, 11322 bits are padded to 1416 bytes.
TEST(AlacEscapeFrame, SilencePacketOf352Frames) {
  const std::vector<std::int16_t> silence(704, 0);
  const Bytes frame = alac_escape_frame(silence);
  ASSERT_EQ(frame.size(), 1416u);
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 7), (Bytes{0x20, 0x00, 0x12, 0x00, 0x00, 0x02, 0xC0}));
  EXPECT_EQ(Bytes(frame.end() - 2, frame.end()), (Bytes{0x01, 0xC0}));
}

TEST(AlacEscapeFrame, GoldenBytes) {
  struct Case {
    std::vector<std::int16_t> samples;
    Bytes expected;
  };
  // Samples go in high byte first, one bit off the byte grid: 0x1234 shifts to 0x2468 and takes in
  // the top bit of -2 (0xFFFE), giving 0x24 0x69.
  const Bytes two_frames{0x20, 0x00, 0x12, 0x00, 0x00, 0x00, 0x04, 0x24,
                         0x69, 0xFF, 0xFC, 0xFF, 0xFF, 0x00, 0x01, 0xC0};
  const std::vector<Case> cases{
      {{0x1234, -2, 0x7FFF, -32768}, two_frames},
      // A lone trailing sample is not a frame and is left out.
      {{0x1234, -2, 0x7FFF, -32768, 99}, two_frames},
      {{}, {0x20, 0x00, 0x12, 0x00, 0x00, 0x00, 0x01, 0xC0}},
  };
  for (const auto& c : cases) EXPECT_EQ(alac_escape_frame(c.samples), c.expected) << c.samples.size();
}

// The channels differ in pitch and level, so swapped channels cannot pass the comparison.
std::vector<std::int16_t> tone(std::size_t frames) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i < frames; ++i) {
    out.push_back(static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 44100)));
    out.push_back(static_cast<std::int16_t>(9000 * std::sin(2 * M_PI * 660.0 * static_cast<double>(i) / 44100)));
  }
  return out;
}

// Full-range noise hardly compresses, which drives the encoder towards its largest frames.
std::vector<std::int16_t> noise(std::size_t frames) {
  std::mt19937 random(18);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i < frames * 2; ++i) out.push_back(static_cast<std::int16_t>(sample(random)));
  return out;
}

Bytes little_endian(std::span<const std::int16_t> samples) {
  Bytes out;
  for (std::int16_t s : samples) {
    out.push_back(static_cast<std::uint8_t>(s));
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
  }
  return out;
}

// Encoder frames and escape frames both decode to exactly the PCM they were made of, under
// the announced stream description, and no frame is larger than the output area.
TEST(AlacEncoder, RoundTripThroughLibavcodecIsBitExact) {
  constexpr std::size_t kPackets = 40;
  struct Case {
    const char* name;
    std::vector<std::int16_t> samples;
  };
  const std::vector<Case> cases{
      {"tone", tone(kPackets * 352)},
      {"noise", noise(kPackets * 352)},
      {"silence", std::vector<std::int16_t>(kPackets * 704, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoder = AlacEncoder::create();
    ASSERT_TRUE(encoder) << encoder.error().chain();
    // One decoder for each kind of frame, so neither stream is decoded with state left by the
    // other.
    testing::AlacDecoder decoder;
    testing::AlacDecoder escape_decoder;
    ASSERT_TRUE(decoder.opened());
    std::size_t largest = 0;
    std::size_t total = 0;
    for (std::size_t p = 0; p < kPackets; ++p) {
      const std::span<const std::int16_t> packet(c.samples.data() + p * 704, 704);
      const Bytes pcm = little_endian(packet);
      std::array<std::uint8_t, kAlacMaxFrameBytes> out{};
      auto length = encoder->encode(std::span<const std::uint8_t, kAlacPacketPcmBytes>(pcm.data(), pcm.size()), out);
      ASSERT_TRUE(length) << length.error().chain();
      largest = std::max(largest, *length);
      total += *length;
      auto decoded = decoder.decode(std::span(out.data(), *length));
      ASSERT_TRUE(decoded) << "packet " << p;
      ASSERT_EQ(*decoded, std::vector<std::int16_t>(packet.begin(), packet.end())) << "packet " << p;

      auto escaped = escape_decoder.decode(alac_escape_frame(packet));
      ASSERT_TRUE(escaped) << "packet " << p;
      ASSERT_EQ(*escaped, std::vector<std::int16_t>(packet.begin(), packet.end())) << "packet " << p;
    }
    EXPECT_LE(largest, kAlacMaxFrameBytes);
    std::printf("%-8s largest frame %zu bytes, average %zu\n", c.name, largest, total / kPackets);
  }
}

TEST(AlacEncoder, RefusesAnOutputAreaTooSmall) {
  auto encoder = AlacEncoder::create();
  ASSERT_TRUE(encoder);
  const Bytes pcm = little_endian(noise(352));
  // 1408 bytes of noise cannot shrink to 1000, so the call has to fail.
  std::array<std::uint8_t, 1000> out{};
  EXPECT_FALSE(encoder->encode(std::span<const std::uint8_t, kAlacPacketPcmBytes>(pcm.data(), pcm.size()), out));
}

}  // namespace
}  // namespace corvane::airplay
