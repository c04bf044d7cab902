// What the audio loop reads of the program, and what the controller, the driver events and
// the front ends set for it: the quit flag, whether the driver's stream runs (with the
// stop-drain epoch guard), the latency trim, the loop's tunables, the packet count and the
// one fan-out of its packets. The controller is one (App derives from it); the loop knows
// only this.
//
// Values read on the hot path are atomics read without locks, afresh before every packet.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "audio/broadcaster.hpp"

namespace corvane {

class AudioControls {
 public:
  AudioControls(std::uint32_t silence_packets_threshold, bool no_silence_injection)
      : silence_packets_threshold(silence_packets_threshold), no_silence_injection(no_silence_injection) {}
  AudioControls(const AudioControls&) = delete;
  AudioControls& operator=(const AudioControls&) = delete;

  // Driver stream start and stop, and the audio loop's stop drain, go through these three
  // so that a stop drain read before a newer stream start can never silence that stream:
  // the loop notes the epoch before each read, and a drain only clears `audio_active` when
  // no start came in since. Writes are rare and short; readers load `audio_active` freely.
  std::uint64_t audio_stream_epoch() const { return audio_stream_epoch_.load(std::memory_order_seq_cst); }
  void on_audio_stream_start();
  void on_audio_stream_stop();
  // True when the drain was taken (audio_active is now false); false when it was stale.
  bool accept_stop_drain(std::uint64_t epoch_before_read);

  // Fixed at start-up: quiet packets in a row that make a silence, and no comfort noise.
  const std::uint32_t silence_packets_threshold;
  const bool no_silence_injection;

  // Set once by any way to quit (sequentially consistent store); never reset.
  std::atomic<bool> shutdown{false};
  // The driver stream is running; the audio loop sends paced silence while it is false.
  std::atomic<bool> audio_active{true};
  // Latency-adjust frames still to apply: positive to remove, negative to repeat.
  std::atomic<std::int64_t> pending_adjust_frames{0};
  std::atomic<std::uint64_t> silence_pace_ms{10};
  std::atomic<std::int32_t> rate_fudge_ppm{0};
  std::atomic<std::uint32_t> latency_adjust_step_frames{4};
  std::atomic<std::uint64_t> packets_sent{0};
  // The one fan-out of processed packets to the stream clients and AirPlay senders.
  std::shared_ptr<Broadcaster> broadcaster = std::make_shared<Broadcaster>();

 private:
  std::mutex audio_stream_mutex_;
  std::atomic<std::uint64_t> audio_stream_epoch_{0};
};

}  // namespace corvane
