// The audio/ folder: the source interface and packets (audio_source), the test tone
// (sine_source), the loopback capture of an output device (wasapi_source), this loop and
// what it reads of the program (audio_controls), and the fan-out of its packets to every
// consumer (broadcaster). The driver's source is in driver_link/.
//
// The audio pump: pulls packets from the one audio source (or makes paced silence while
// the driver's stream is stopped), checks the format, replaces silence with faint comfort
// noise, compensates clock drift, applies latency trims, and broadcasts each packet as
// little-endian bytes. Its tunables are AudioControls atomics read afresh before every
// packet.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/audio_controls.hpp"
#include "audio/audio_source.hpp"
#include "base/clock.hpp"

namespace corvane::audio_loop {

// Opens the audio source again after it failed.
using SourceOpener = std::function<Result<std::unique_ptr<AudioSource>>()>;

// The waits between attempts to reopen a failed source: 1 s, doubling up to 10 s.
inline constexpr std::chrono::seconds kFirstReopenWait{1};
inline constexpr std::chrono::seconds kLongestReopenWait{10};

// Runs until AudioControls::shutdown is set (success). When the source fails: without
// `reopen` the loop ends with its error; with it the loop logs the failure once, sends
// paced silence (so stream clients and speakers stay connected) and tries `reopen` after
// each wait of the back-off until a source opens, then logs the recovery once and goes on
// with it (an audio server or driver host that restarted). Destroys the source and lets go
// of `controls` (the controller, in the program) before it returns. `clock` paces silence,
// the back-off and the statistics line.
Result<void> run(std::shared_ptr<AudioControls> controls, std::unique_ptr<AudioSource> source,
                 Clock& clock = Clock::system(), SourceOpener reopen = {});

// A peak of 7 or less is quiet (dither and noise floors of silent streams stay below it).
inline constexpr std::uint32_t kQuietPeak = 7;

// Quiet packets in a row make a silence; while silent, samples become comfort noise in
// -4..3 so that speakers which power down on digital silence stay awake.
class SilenceDetector {
 public:
  SilenceDetector(std::uint32_t threshold, bool noise_enabled)
      : threshold_(threshold == 0 ? 1 : threshold), noise_enabled_(noise_enabled) {}

  void process(std::vector<std::int16_t>& samples);
  bool silent() const { return silent_; }

 private:
  std::uint32_t quiet_packets_ = 0;  // saturating
  std::uint32_t threshold_;
  std::uint32_t noise_state_ = 0x9E3779B9;
  bool silent_ = false;
  bool noise_enabled_;
};

// Adds or drops one frame now and then to follow a clock that runs `ppm` fast or slow.
// The accumulator stays within ±1 frame: it can correct at most one frame per packet, so
// an excess is dropped rather than paid back long after the ppm has changed.
class DriftCompensator {
 public:
  void process(std::int32_t ppm, std::vector<std::int16_t>& samples, std::uint16_t channels);
  double accumulator() const { return accumulator_; }

 private:
  double accumulator_ = 0.0;
};

// Removes (pending > 0) or repeats (pending < 0) up to `step` frames at the end of the
// packet and takes from `pending` what it actually applied. Returns that signed count.
std::int64_t apply_latency_trim(std::atomic<std::int64_t>& pending, std::uint32_t step,
                                std::vector<std::int16_t>& samples, std::uint16_t channels);

// Counts packets and says when 10 s have passed since the last report.
class StatsWindow {
 public:
  explicit StatsWindow(Clock::Instant start) : start_(start) {}
  // Counts one packet; returns the count since the last report once 10 s have passed.
  std::optional<std::uint64_t> count_packet(Clock::Instant now);

 private:
  std::uint64_t packets_ = 0;
  Clock::Instant start_;
};

// Each sample low byte first.
std::vector<std::uint8_t> pcm_to_le_bytes(std::span<const std::int16_t> samples);

}  // namespace corvane::audio_loop
