/*
 * Exercises the path from captured loopback audio to outgoing packets: raw sample bytes become
 * signed 16-bit values, chunks at different rates and channel counts become 44100 Hz stereo, and
 * the packetizer hands the result out 441 frames at a time. The packetizer carries state from one
 * chunk to the next, so the resampling tests feed it in pieces and compare the joined output.
 * Other tests cover the choice of capture format and the search for an output device by its
 * description.
 */
#include "audio/wasapi_source.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace corvane {
namespace {

using pulse::OutputDevice;
using pulse::SampleFormat;

// Copies the values' memory as it stands, so the bytes are in the host's order and T must be
// trivially copyable.
template <class T>
std::vector<std::uint8_t> bytes_of(std::vector<T> values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

TEST(LoopbackConversion, SampleFormats) {
  // Floats are scaled by 32767, cut toward zero and clamped: 0.5 gives 16383.5 and so 16383, -1.0
  // gives -32767, and only values beyond full scale such as -2.0 reach -32768. NaN becomes
  // silence.
  EXPECT_EQ(convert_to_s16(SampleFormat::F32,
                           bytes_of<float>({1.5f, -1.0f, -2.0f, 0.5f, std::numeric_limits<float>::quiet_NaN(), 0.0f})),
            (std::vector<std::int16_t>{32767, -32767, -32768, 16383, 0, 0}));
  EXPECT_EQ(convert_to_s16(SampleFormat::I16, bytes_of<std::int16_t>({-32768, 5, 32767})),
            (std::vector<std::int16_t>{-32768, 5, 32767}));
  // Unsigned samples have their midpoint at 32768, so conversion subtracts that much.
  EXPECT_EQ(convert_to_s16(SampleFormat::U16, bytes_of<std::uint16_t>({0, 32768, 65535})),
            (std::vector<std::int16_t>{-32768, 0, 32767}));
}

TEST(LoopbackConversion, FormatsTheServerCannotGiveDirectlyAreAskedAsFloat) {
  struct Case {
    const char* native;
    SampleFormat asked;
  };
  for (const Case c : {Case{"s16le", SampleFormat::I16}, Case{"float32le", SampleFormat::F32},
                       Case{"s32le", SampleFormat::F32}, Case{"s24le", SampleFormat::F32}, Case{"u8", SampleFormat::F32}}) {
    OutputDevice device;
    device.native_format = c.native;
    device.rate = 48000;
    device.channels = 2;
    auto config = pulse::default_capture_config(device);
    ASSERT_TRUE(config) << c.native;
    EXPECT_EQ(config->format, c.asked) << c.native;
    EXPECT_EQ(config->rate, 48000u);
    EXPECT_EQ(config->channels, 2);
  }
  // Rate and channels keep their defaults here; a known format alone must not yield a config.
  OutputDevice broken;
  broken.native_format = "s16le";
  EXPECT_FALSE(pulse::default_capture_config(broken));
}

CaptureChunk chunk(std::vector<std::int16_t> samples, std::uint32_t rate, std::uint16_t channels) {
  return CaptureChunk{std::move(samples), rate, channels};
}

// Takes whole packets only. A remainder shorter than 441 frames stays in the packetizer, where
// pending_samples() still counts it.
std::vector<std::int16_t> drain(LoopbackPacketizer& p) {
  std::vector<std::int16_t> out;
  while (p.has_packet()) {
    auto packet = p.take_packet();
    out.insert(out.end(), packet.samples.begin(), packet.samples.end());
  }
  return out;
}

TEST(LoopbackResampler, At44100StereoPassesThroughOneFrameLate) {
  LoopbackPacketizer p;
  std::vector<std::int16_t> in;
  for (int i = 0; i < 1000; ++i) {
    in.push_back(static_cast<std::int16_t>(i));
    in.push_back(static_cast<std::int16_t>(-i));
  }
  // Two chunks, so the carried last frame is crossed too.
  p.resample_to_44100(chunk({in.begin(), in.begin() + 600}, 44100, 2));
  // The first chunk held 600 samples, which is 300 frames, so output frame 300 has to come from
  // the frame carried over.
  p.resample_to_44100(chunk({in.begin() + 600, in.end()}, 44100, 2));
  const auto out = drain(p);
  // 1000 input frames fill two packets of 441 frames; the rest stays pending.
  ASSERT_EQ(out.size(), 882u * 2);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
  for (std::size_t f = 1; f < out.size() / 2; ++f) {
    ASSERT_EQ(out[2 * f], in[2 * (f - 1)]) << f;
    ASSERT_EQ(out[2 * f + 1], in[2 * (f - 1) + 1]) << f;
  }
}

// Mono is copied to both sides. Of six channels the first two are kept and the others dropped, not
// mixed in.
TEST(LoopbackResampler, MonoAndSixChannels) {
  LoopbackPacketizer mono;
  mono.resample_to_44100(chunk({7, 8, 9}, 44100, 1));
  LoopbackPacketizer six;
  six.resample_to_44100(chunk({1, 2, 30, 40, 50, 60, 3, 4, 30, 40, 50, 60}, 44100, 6));
  // Read the pending samples through a packet's worth of padding.
  mono.resample_to_44100(chunk(std::vector<std::int16_t>(2000, 0), 44100, 2));
  six.resample_to_44100(chunk(std::vector<std::int16_t>(2000, 0), 44100, 2));
  const auto m = mono.take_packet().samples;
  const auto s = six.take_packet().samples;
  // The leading pair of zeros is the one-frame delay, so the first input frame appears at index 2.
  EXPECT_EQ((std::vector<std::int16_t>(m.begin(), m.begin() + 6)), (std::vector<std::int16_t>{0, 0, 7, 7, 8, 8}));
  EXPECT_EQ((std::vector<std::int16_t>(s.begin(), s.begin() + 6)), (std::vector<std::int16_t>{0, 0, 1, 2, 3, 4}));
}

TEST(LoopbackResampler, From48000Gives441FramesPer480AcrossChunkBoundaries) {
  LoopbackPacketizer p;
  // A ramp of 48000 frames in chunks of odd sizes: every output frame must lie on the ramp
  // at its own position, so nothing is skipped or repeated at a boundary.
  std::size_t fed = 0;
  // Sizes are in frames. The single-frame chunk is the hardest case, as it has no neighbour of its
  // own to interpolate with.
  const std::size_t sizes[] = {480, 17, 1000, 333, 480, 1};
  std::size_t k = 0;
  while (fed < 48000) {
    const std::size_t n = std::min(sizes[k++ % 6], 48000 - fed);
    std::vector<std::int16_t> s;
    for (std::size_t i = 0; i < n; ++i) {
      // The wrap at 30000 keeps the ramp within 16 bits; 48000 would not fit.
      const auto v = static_cast<std::int16_t>((fed + i) % 30000);
      s.push_back(v);
      s.push_back(v);
    }
    p.resample_to_44100(chunk(std::move(s), 48000, 2));
    fed += n;
  }
  const auto out = drain(p);
  // Both counts are in interleaved samples, hence the halving. Frames too few for a packet must be
  // added or the total falls short.
  const std::size_t frames = out.size() / 2 + p.pending_samples() / 2;
  EXPECT_NEAR(static_cast<double>(frames), 44100.0, 2.0);
  const double step = 48000.0 / 44100.0;
  for (std::size_t f = 2; f < out.size() / 2; ++f) {
    // Output frame f lies at input position f * 48000 / 44100, less the one-frame delay: frame 441
    // falls on 480 - 1 = 479.
    const double expected = std::fmod(static_cast<double>(f) * step - 1.0, 30000.0);
    if (expected < 2.0 || expected > 29998.0) continue;  // the ramp's wrap
    ASSERT_NEAR(out[2 * f], expected, 1.5) << "frame " << f;
  }
}

TEST(LoopbackPacketizer, FramePositionsCount441PerPacket) {
  LoopbackPacketizer p;
  p.resample_to_44100(chunk(std::vector<std::int16_t>(2 * 4500, 1), 44100, 2));
  AudioPacket packet;
  // 4500 frames are enough for ten packets, which use 4410. The position expected after the tenth
  // is 4410, so it marks the end of a packet, not its start.
  for (int i = 0; i < 10; ++i) packet = p.take_packet();
  EXPECT_EQ(packet.frame_position, 4410u);
  EXPECT_EQ(packet.flags, 0u);
  EXPECT_EQ(packet.sample_rate, 44100u);
  EXPECT_EQ(packet.channels, 2);
}

// Zero channels cannot form a frame, and one sample is only half a stereo frame, so neither chunk
// may leave anything pending.
TEST(LoopbackPacketizer, EmptyAndChannelLessChunksAreDiscarded) {
  LoopbackPacketizer p;
  p.resample_to_44100(chunk({1, 2, 3}, 44100, 0));
  p.resample_to_44100(chunk({1}, 44100, 2));
  EXPECT_EQ(p.pending_samples(), 0u);
}

OutputDevice device(std::string description, bool monitor = true) {
  OutputDevice d;
  d.description = std::move(description);
  if (monitor) d.monitor_source = "x.monitor";
  return d;
}

TEST(LoopbackDeviceMatch, CaseInsensitiveContainsInListingOrder) {
  // "Kitchen Speakers" has no monitor source to capture from, so the search for "KITCHEN" must
  // pass over it and take the next match in the list.
  std::vector<OutputDevice> devices = {device("Built-in Audio Analog Stereo"), device("Kitchen Speakers", false),
                                       device("USB Kitchen DAC"), device("Second Kitchen DAC")};
  devices.push_back(OutputDevice{});  // no readable name
  struct Case {
    const char* text;
    const char* chosen;  // nullptr: no match
  };
  for (const Case c : {Case{"KITCHEN", "USB Kitchen DAC"}, Case{"analog", "Built-in Audio Analog Stereo"},
                       Case{"", "Built-in Audio Analog Stereo"}, Case{"Bathroom", nullptr}}) {
    auto match = match_output_device(devices, c.text);
    if (c.chosen) {
      ASSERT_TRUE(match) << c.text;
      EXPECT_EQ(match->description, c.chosen);
    } else {
      ASSERT_FALSE(match);
      EXPECT_EQ(match.error().chain(), std::string("no output device matches ") + c.text);
    }
  }
}

}  // namespace
}  // namespace corvane
