// AAC-LC encoding for the buffered AirPlay 2 stream, on libavcodec's own AAC encoder in the
// codec module (airplay/codec_module.hpp): 1024 stereo frames of 16-bit PCM at 44100 Hz
// in, raw AAC access units (no ADTS or other framing) at 192 kbit/s out. Without the
// module the encoder cannot be created.
//
// The encoder holds audio back (its priming delay), so one input yields no access unit, one
// or several; callers send what comes. Audio still inside the encoder when the stream stops
// is dropped with it. One encoder is used by one thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "airplay/codec_module.hpp"
#include "base/error.hpp"

namespace corvane::ap2 {

class AacEncoder {
 public:
  // Frames per input and the interleaved samples that carry them.
  static constexpr int kFrames = 1024;
  static constexpr std::size_t kSamples = 2048;
  // 1024 / 44100 s in 100-nanosecond units, rounded down: the time stamp step per input.
  static constexpr std::int64_t kInputDuration = 232199;

  static Result<AacEncoder> create();

  // Encodes exactly 2048 interleaved samples (L, R, L, R, ...) and returns every access
  // unit the encoder has ready afterwards (possibly none). A failed call leaves the encoder
  // usable.
  Result<std::vector<std::vector<std::uint8_t>>> encode(std::span<const std::int16_t> samples);

  // The time stamp of the next input, in 100-nanosecond units.
  std::int64_t sample_time() const { return sample_time_; }

 private:
  explicit AacEncoder(airplay::CodecEncoder codec) : codec_(std::move(codec)) {}
  Result<std::vector<std::vector<std::uint8_t>>> collect_output();

  airplay::CodecEncoder codec_;
  std::int64_t sample_time_ = 0;
};

}  // namespace corvane::ap2
