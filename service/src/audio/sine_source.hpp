// The 440 Hz test tone: a quarter-scale sine on both channels, paced to real time against
// an absolute deadline so that sleep rounding never accumulates.
#pragma once

#include <array>
#include <cstdint>

#include "audio/audio_source.hpp"
#include "base/clock.hpp"

namespace corvane {

class SineSource final : public AudioSource {
 public:
  // The first packet comes at once (the deadline is the creation time).
  explicit SineSource(Clock& clock = Clock::system());

  // Never fails.
  Result<AudioPacket> next_packet() override;
  std::string_view name() const override { return "sine-440"; }

 private:
  Clock& clock_;
  std::array<std::int16_t, kPacketSamples> buffer_{};
  Clock::Instant deadline_;
  Clock::Duration period_ = std::chrono::milliseconds(10);
  std::uint64_t frames_per_packet_ = kPacketFrames;
  std::uint64_t total_frames_ = 0;
  float phase_ = 0.0f;  // radians
};

}  // namespace corvane
