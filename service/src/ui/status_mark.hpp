// The streaming state at a glance, as the window icon, the header mark and the tray icon
// show it: idle (no session, or streaming off), standing by (streaming, no audio flowing)
// or live (streaming and audio flowing).
#pragma once

namespace corvane {

enum class StatusMark { Idle, Standby, Live };

constexpr StatusMark status_mark(bool has_session, bool streaming_enabled, bool audio_active) {
  if (!has_session || !streaming_enabled) return StatusMark::Idle;
  return audio_active ? StatusMark::Live : StatusMark::Standby;
}

}  // namespace corvane
