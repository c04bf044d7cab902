/*
 * Turns packets from an audio source into byte chunks for the broadcaster, on the thread that
 * calls run(). A packet is pulled from the source or, while the stream is inactive or the source
 * is down, made as silence against a deadline. It then passes the silence detector, the drift
 * compensator and the latency trim, which edit its sample vector in place. The first two carry
 * state between packets in their own objects; the trim carries its remainder in a counter shared
 * with other threads.
 */
#include "audio/audio_loop.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/log.hpp"

namespace corvane::audio_loop {
namespace {

const log::Target kLog{"corvane::audio_loop"};

constexpr auto kStatsInterval = std::chrono::seconds(10);

// Samples widen to int before abs, so -32768 gives 32768 without overflow; an empty span gives 0.
std::uint32_t peak_of(std::span<const std::int16_t> samples) {
  std::uint32_t peak = 0;
  for (const std::int16_t s : samples) peak = std::max<std::uint32_t>(peak, static_cast<std::uint32_t>(std::abs(s)));
  return peak;
}

// Needs at least one whole frame, or the subtraction for `start` wraps around. `start` stays fixed
// while the vector grows, so all copies repeat the same frame.
void append_last_frame(std::vector<std::int16_t>& samples, std::uint16_t channels, std::size_t copies) {
  const std::size_t start = samples.size() - channels;
  samples.reserve(samples.size() + copies * channels);
  for (std::size_t copy = 0; copy < copies; ++copy) {
    for (std::size_t c = 0; c < channels; ++c) samples.push_back(samples[start + c]);
  }
}

// The flag alone is not enough: a flagged packet with a non-zero sample passes as ordinary audio.
bool is_stop_drain(const AudioPacket& packet) {
  return !packet.samples.empty() && (packet.flags & kFlagStopDrain) != 0 &&
         std::all_of(packet.samples.begin(), packet.samples.end(), [](std::int16_t s) { return s == 0; });
}

AudioPacket paced_silence() {
  AudioPacket packet;
  packet.samples.assign(kPacketSamples, 0);
  packet.flags = kFlagStopDrain;
  return packet;
}

// A pace of 0 would never move the deadline past the current time and the silent branch would
// spin, hence the floor of 1 ms.
Clock::Duration silence_pace(const AudioControls& controls) {
  return std::chrono::milliseconds(
      std::max<std::uint64_t>(1, controls.silence_pace_ms.load(std::memory_order_relaxed)));
}

}  // namespace

void SilenceDetector::process(std::vector<std::int16_t>& samples) {
  if (!samples.empty() && peak_of(samples) > kQuietPeak) {
    quiet_packets_ = 0;
    silent_ = false;
    return;
  }
  // An empty packet counts as quiet too. With a threshold of 3, the third quiet packet in a row
  // sets silent_ and already gets the noise itself.
  if (quiet_packets_ != UINT32_MAX) ++quiet_packets_;
  if (quiet_packets_ >= threshold_) silent_ = true;
  if (!silent_ || !noise_enabled_) return;
  for (std::int16_t& s : samples) {
    noise_state_ = noise_state_ * 1664525u + 1013904223u;
    // The top three bits give 0..7, so subtracting 4 gives -4..3.
    s = static_cast<std::int16_t>(static_cast<std::int32_t>(noise_state_ >> 29) - 4);
  }
}

void DriftCompensator::process(std::int32_t ppm, std::vector<std::int16_t>& samples, std::uint16_t channels) {
  if (ppm == 0 || samples.empty() || channels == 0) return;
  const std::size_t frames = samples.size() / channels;
  // 441 frames at 100 ppm add 0.0441, so the 23rd packet reaches 1.0143, gains one frame and
  // leaves 0.0143.
  accumulator_ += static_cast<double>(ppm) * static_cast<double>(frames) * 0.000001;
  if (accumulator_ >= 1.0) {
    accumulator_ -= 1.0;
    if (frames >= 1) append_last_frame(samples, channels, 1);
  } else if (accumulator_ <= -1.0) {
    accumulator_ += 1.0;
    if (frames >= 1) samples.resize(samples.size() - channels);
  }
  // At 5000 ppm a packet adds 2.205; one frame is paid, and the 1.205 left over is cut to 1.0.
  accumulator_ = std::clamp(accumulator_, -1.0, 1.0);
}

std::int64_t apply_latency_trim(std::atomic<std::int64_t>& pending, std::uint32_t step,
                                std::vector<std::int16_t>& samples, std::uint16_t channels) {
  const std::int64_t p = pending.load(std::memory_order_relaxed);
  if (samples.empty() || p == 0 || channels == 0) return 0;
  const std::int64_t n = std::min<std::int64_t>(p < 0 ? -p : p, std::max<std::uint32_t>(1, step));
  const auto frames = static_cast<std::int64_t>(samples.size() / channels);
  if (p > 0) {
    // Other threads add to the counter at any time, so only what was removed is taken off;
    // a trim longer than the packet goes on in the next ones.
    const std::int64_t removed = std::min(n, frames);
    // With 500 pending, a step of 600 and a 441-frame packet, n is 500 but 441 go: the packet ends
    // up empty and 59 frames stay pending.
    samples.resize(removed == n ? samples.size() - static_cast<std::size_t>(n) * channels : 0);
    if (removed > 0) pending.fetch_sub(removed);
    return removed;
  }
  if (frames < 1) return 0;
  append_last_frame(samples, channels, static_cast<std::size_t>(n));
  pending.fetch_add(n);
  return -n;
}

std::optional<std::uint64_t> StatsWindow::count_packet(Clock::Instant now) {
  ++packets_;
  if (now - start_ < kStatsInterval) return std::nullopt;
  const std::uint64_t count = packets_;
  packets_ = 0;
  // The next window starts at this packet, not at a fixed 10 s grid, so a late report does not
  // shorten the one after it.
  start_ = now;
  return count;
}

std::vector<std::uint8_t> pcm_to_le_bytes(std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> bytes(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Shifting the unsigned value makes the result independent of the host's byte order: -2 is
    // 0xFFFE and goes out as FE FF.
    const auto u = static_cast<std::uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
  }
  return bytes;
}

Result<void> run(std::shared_ptr<AudioControls> controls, std::unique_ptr<AudioSource> source, Clock& clock,
                 SourceOpener reopen) {
  kLog.info("audio loop: source = {}", source->name());
  SilenceDetector detector(controls->silence_packets_threshold, !controls->no_silence_injection);
  DriftCompensator drift;
  Clock::Instant silence_deadline = clock.now();
  StatsWindow stats(silence_deadline);
  // While the source is down: when to try again, and the wait after that.
  Clock::Instant reopen_at = silence_deadline;
  Clock::Duration reopen_wait = kFirstReopenWait;
  bool reopen_failure_logged = false;
  // The next attempt after one wait of the back-off, which then doubles.
  const auto schedule_reopen = [&] {
    // Successive waits are 1, 2, 4, 8, 10 and again 10 s, counted from the end of the failed
    // attempt.
    reopen_at = clock.now() + reopen_wait;
    reopen_wait = std::min<Clock::Duration>(reopen_wait * 2, kLongestReopenWait);
  };

  while (!controls->shutdown.load()) {
    if (!source && clock.now() >= reopen_at) {
      if (auto opened = reopen()) {
        source = std::move(*opened);
        kLog.info("audio source reopened: {}", source->name());
        reopen_wait = kFirstReopenWait;
        reopen_failure_logged = false;
      } else {
        if (!reopen_failure_logged) kLog.warn("reopening the audio source failed: {} — retrying", opened.error());
        reopen_failure_logged = true;
        schedule_reopen();
      }
    }
    AudioPacket packet;
    if (source && controls->audio_active.load(std::memory_order_relaxed)) {
      // Read before the blocking pull: read afterwards, a drain from the old stream could be
      // paired with the epoch of a stream that started during the wait.
      const std::uint64_t epoch = controls->audio_stream_epoch();
      auto next = source->next_packet();
      if (!next) {
        // A source that fails while the program is shutting down ends the loop as a success.
        if (controls->shutdown.load()) break;
        if (reopen) {
          kLog.error("audio source error: {} — sending silence until it is back", next.error());
          source.reset();
          schedule_reopen();
          continue;
        }
        kLog.error("audio source error: {} — exiting loop", next.error());
        Error error = std::move(next.error());
        source.reset();
        controls.reset();
        return std::unexpected(std::move(error));
      }
      packet = std::move(*next);
      if (packet.flags & kFlagNewStream) kLog.info("stream restart from source (new session)");
      if (packet.sample_rate != kPipelineRate || packet.channels != kPipelineChannels) {
        kLog.warn("unexpected source format: rate={} ch={}; expected {}/{}", packet.sample_rate, packet.channels,
                  kPipelineRate, kPipelineChannels);
        continue;
      }
      if (is_stop_drain(packet)) {
        if (controls->accept_stop_drain(epoch)) {
          // The drain packet itself is still broadcast below, so the first made silence is due one
          // pace later.
          silence_deadline = clock.now() + silence_pace(*controls);
          kLog.debug("audio: stream-stop drain received; emitting silence until StreamStart");
        } else {
          kLog.debug("audio: stream-stop drain from before the latest StreamStart ignored");
        }
      }
    } else {
      // Paced silence (the stream stopped, or the source is down) against an absolute
      // deadline; a late wake-up takes now as the base, so there is no burst of catch-up
      // packets.
      const Clock::Duration pace = silence_pace(*controls);
      Clock::Instant base = clock.now();
      if (base < silence_deadline) {
        clock.sleep_until(silence_deadline);
        // Counting from the deadline and not from the actual wake-up keeps sleep overshoot from
        // adding up.
        base = silence_deadline;
      }
      silence_deadline = base + pace;
      packet = paced_silence();
    }

    // The detector comes first because it must judge the source's own samples; the later steps may
    // shorten the packet, even to nothing.
    detector.process(packet.samples);
    drift.process(controls->rate_fudge_ppm.load(std::memory_order_relaxed), packet.samples, packet.channels);
    apply_latency_trim(controls->pending_adjust_frames,
                       controls->latency_adjust_step_frames.load(std::memory_order_relaxed), packet.samples,
                       packet.channels);

    controls->broadcaster->broadcast(
        std::make_shared<const std::vector<std::uint8_t>>(pcm_to_le_bytes(packet.samples)));
    controls->packets_sent.fetch_add(1);
    if (const auto count = stats.count_packet(clock.now())) {
      // Tested inside the window check, so the count restarts every window even with debug lines
      // off.
      if (log::enabled(log::Level::Debug)) {
        kLog.debug("{} packets streamed in last 10s, {} subscriber(s), pending latency-adjust {} frames", *count,
                   controls->broadcaster->subscriber_count(), controls->pending_adjust_frames.load());
      }
    }
  }

  kLog.info("audio loop: exiting");
  // Explicit resets fix the order, source before controls, and finish both before the caller sees
  // the result.
  source.reset();
  controls.reset();
  return {};
}

}  // namespace corvane::audio_loop
