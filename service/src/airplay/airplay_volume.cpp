/*
 * Maps a 0..100 level to decibels and hands it to the session's callback; muting sends silence
 * without touching the stored level.
 */
#include "airplay/airplay_volume.hpp"

#include <algorithm>

namespace corvane::airplay {

float volume_db(std::uint32_t level) {
  if (level == 0) return -144.0f;
  constexpr float kStep = static_cast<float>(30.0 / 99.0);
  const float w = static_cast<float>(std::min<std::uint32_t>(level, 100));
  return (w - 1.0f) * kStep - 30.0f;
}

Result<void> AirplayVolume::set_volume(std::uint32_t level) {
  // Stored before sending, so the new level stays even when the send fails.
  volume_ = std::min<std::uint32_t>(level, 100);
  return send_(volume_db(level));
}

Result<void> AirplayVolume::set_mute(bool muted) {
  const std::uint32_t volume = volume_.load();
  return send_(muted || volume == 0 ? -144.0f : volume_db(volume));
}

}  // namespace corvane::airplay
