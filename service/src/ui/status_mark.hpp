// The streaming state at a glance, as the window icon, the header mark and the tray icon
// show it: idle (no session, or streaming off), standing by (streaming, no audio flowing)
// or live (streaming and audio flowing); and its one picture at any size: a laptop outline
// at the lower left with three concentric arcs radiating from it to the upper right, on a
// transparent background, edges anti-aliased by partial alpha in the same colour. The laptop
// is always indigo; the arcs are indigo (idle), dark green (standing by) or green (live).
#pragma once

#include <cstdint>
#include <vector>

namespace corvane {

enum class StatusMark : std::uint8_t { Idle = 0, Standby = 1, Live = 2 };

constexpr StatusMark status_mark(bool has_session, bool streaming_enabled, bool audio_active) {
  if (!has_session || !streaming_enabled) return StatusMark::Idle;
  return audio_active ? StatusMark::Live : StatusMark::Standby;
}

struct MarkColour {
  std::uint8_t r, g, b;
  friend bool operator==(const MarkColour&, const MarkColour&) = default;
};
inline constexpr MarkColour kMarkIndigo{84, 92, 196};
inline constexpr MarkColour kMarkDarkGreen{21, 163, 73};
inline constexpr MarkColour kMarkGreen{34, 197, 94};

// The arcs' colour for a mark (the laptop is always indigo).
MarkColour arc_colour(StatusMark mark);

// The picture, `size` × `size` pixels of 4 bytes (red, green, blue, alpha; straight alpha),
// rows from the top: the tray's 32 × 32, the header mark's 64 × 64, the window icon's
// 128 × 128.
std::vector<std::uint8_t> mark_picture(StatusMark mark, int size);

}  // namespace corvane
