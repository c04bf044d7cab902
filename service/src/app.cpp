/*
 * Turns audio adjustments into atomics and keeps the audio-active flag in step with stream starts
 * and stops. Latency changes add up in one frame counter, while the tunables are clamped and
 * replaced. Start, stop and drain acceptance share a mutex, which makes the epoch check and the
 * flag change one step.
 */
#include "app.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace corvane {
namespace {
const log::Target kLog{"corvane::app"};
}

App::App(AppConfig config)
    : web_ui_enabled(std::make_shared<std::atomic<bool>>(config.web)), config_(std::move(config)) {}

std::shared_ptr<App> App::create(AppConfig config) { return std::shared_ptr<App>(new App(std::move(config))); }

std::int64_t App::adjust_latency(std::int32_t ms) {
  // Widened to 64 bits before multiplying, so no input overflows; division truncates toward zero,
  // so -15 ms gives -661 frames.
  const std::int64_t frames = static_cast<std::int64_t>(ms) * 44100 / 1000;
  const std::int64_t pending = pending_adjust_frames.fetch_add(frames, std::memory_order_seq_cst) + frames;
  kLog.info("latency adjust: {:+} ms ({:+} frames) → pending {} frames ({} ms)", ms, frames, pending, pending / 44);
  return pending;
}

void App::set_audio_tunables(std::uint64_t pace_ms, std::int32_t ppm, std::uint32_t step_frames) {
  silence_pace_ms.store(std::clamp<std::uint64_t>(pace_ms, 1, 1000), std::memory_order_relaxed);
  rate_fudge_ppm.store(std::clamp(ppm, -10000, 10000), std::memory_order_relaxed);
  latency_adjust_step_frames.store(std::clamp<std::uint32_t>(step_frames, 1, 4096), std::memory_order_relaxed);
}

void App::on_audio_stream_start() {
  std::lock_guard lock(audio_stream_mutex_);
  audio_stream_epoch_.fetch_add(1, std::memory_order_seq_cst);
  audio_active.store(true);
}

void App::on_audio_stream_stop() {
  std::lock_guard lock(audio_stream_mutex_);
  audio_active.store(false);
}

bool App::accept_stop_drain(std::uint64_t epoch_before_read) {
  std::lock_guard lock(audio_stream_mutex_);
  // A stream started since the caller read the epoch has raised it; a stale drain then leaves the
  // new stream's flag set.
  if (audio_stream_epoch_.load(std::memory_order_seq_cst) != epoch_before_read) return false;
  audio_active.store(false);
  return true;
}

}  // namespace corvane
