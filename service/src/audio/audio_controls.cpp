/*
 * Changes the stream-running flag and its start counter under one mutex.
 */
#include "audio/audio_controls.hpp"

namespace corvane {

void AudioControls::on_audio_stream_start() {
  std::lock_guard lock(audio_stream_mutex_);
  audio_stream_epoch_.fetch_add(1, std::memory_order_seq_cst);
  audio_active.store(true);
}

void AudioControls::on_audio_stream_stop() {
  std::lock_guard lock(audio_stream_mutex_);
  audio_active.store(false);
}

bool AudioControls::accept_stop_drain(std::uint64_t epoch_before_read) {
  std::lock_guard lock(audio_stream_mutex_);
  // With 4 noted before the read and a start since, the epoch is 5, so the drain is refused and
  // the flag left alone.
  if (audio_stream_epoch_.load(std::memory_order_seq_cst) != epoch_before_read) return false;
  audio_active.store(false);
  return true;
}

}  // namespace corvane
