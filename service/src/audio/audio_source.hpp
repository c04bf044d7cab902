// Audio packets and the one interface every audio source implements (the driver client,
// the loopback capture of an output device, the 440 Hz test tone).
//
// The pipeline's one format is 44100 Hz, 2 channels, interleaved signed 16-bit samples;
// one packet is 10 ms: 441 frames, 882 samples, 1764 bytes once written as bytes.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvane {

inline constexpr std::uint32_t kPipelineRate = 44100;
inline constexpr std::uint16_t kPipelineChannels = 2;
inline constexpr std::size_t kPacketFrames = 441;
inline constexpr std::size_t kPacketSamples = kPacketFrames * kPipelineChannels;

// AudioPacket::flags bits. Only the driver client sets them.
inline constexpr std::uint32_t kFlagNewStream = 1u << 0;  // first packet after the driver's stream started
inline constexpr std::uint32_t kFlagStopDrain = 1u << 1;  // silence substituted after the stream stopped

struct AudioPacket {
  std::vector<std::int16_t> samples;  // interleaved, left then right for stereo
  std::uint64_t capture_qpc = 0;      // monotonic time stamp when made; 0 in substituted silence
  std::uint64_t frame_position = 0;   // the source's running frame count to the end of this packet
  std::uint32_t sample_rate = kPipelineRate;
  std::uint32_t flags = 0;
  std::uint16_t channels = kPipelineChannels;
};

// Owned by one thread at a time: created on the main thread, moved to the audio thread,
// destroyed when the audio loop ends.
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Blocks until the next packet is there; an error ends the audio loop.
  virtual Result<AudioPacket> next_packet() = 0;
  // The source's name for the log: "corvane-ioctl", "wasapi-loopback" or "sine-440".
  virtual std::string_view name() const = 0;
};

}  // namespace corvane
