// The tray icon's three pictures, one per StatusMark: a laptop outline in the lower left
// and three concentric broadcast arcs to its upper right, on a transparent background,
// edges anti-aliased by partial alpha in the same colour. The laptop is always indigo; the
// arcs are indigo (idle), dark green (standing by) or green (live).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "ui/status_mark.hpp"

namespace corvane::tray {

inline constexpr int kIconSize = 32;

struct Rgb {
  std::uint8_t r, g, b;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};
inline constexpr Rgb kIndigo{84, 92, 196};
inline constexpr Rgb kDarkGreen{21, 163, 73};
inline constexpr Rgb kGreen{34, 197, 94};

// The arcs' colour for a mark.
Rgb arc_colour(StatusMark mark);

// 32 × 32 RGBA pixels (8 bits a channel, straight alpha, rows from the top): 4096 bytes,
// drawn once per process.
std::span<const std::uint8_t> icon_picture(StatusMark mark);

}  // namespace corvane::tray
