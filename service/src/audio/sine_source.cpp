#include "audio/sine_source.hpp"

#include <algorithm>
#include <cmath>

namespace corvane {
namespace {
// A quarter of full scale (32767 / 4), so the tone is clearly audible but never loud.
constexpr float kAmplitude = 8191.75f;
// 2π·440/44100 and 2π, both as the 32-bit floats the phase is accumulated in.
constexpr float kPhaseStep = 0.06268938f;
constexpr float kTwoPi = 6.2831855f;
}  // namespace

SineSource::SineSource(Clock& clock) : clock_(clock), deadline_(clock.now()) {}

Result<AudioPacket> SineSource::next_packet() {
  if (const auto now = clock_.now(); now < deadline_) clock_.sleep_until(deadline_);
  deadline_ += period_;
  // A late caller gets this packet at once but no burst of catch-up packets.
  if (const auto now = clock_.now(); deadline_ < now) deadline_ = now + period_;

  for (std::uint64_t frame = 0; frame < frames_per_packet_; ++frame) {
    const float value = std::clamp(std::sin(phase_) * kAmplitude, -32768.0f, 32767.0f);
    const auto sample = static_cast<std::int16_t>(value);  // truncates toward zero
    buffer_[2 * frame] = sample;
    buffer_[2 * frame + 1] = sample;
    phase_ += kPhaseStep;
    if (phase_ > kTwoPi) phase_ -= kTwoPi;
  }
  total_frames_ += frames_per_packet_;

  AudioPacket packet;
  packet.samples.assign(buffer_.begin(), buffer_.end());
  packet.capture_qpc = monotonic_ns();
  packet.frame_position = total_frames_;
  packet.sample_rate = kPipelineRate;
  packet.flags = 0;
  packet.channels = kPipelineChannels;
  return packet;
}

}  // namespace corvane
