// The window's picture of its state: a laptop outline at the lower left with three arcs
// radiating from it to the upper right, the laptop always indigo, the arcs indigo (idle),
// dark green (standing by) or green (live). Drawn at start from shapes, as straight RGBA
// rows from the top: the 128 × 128 window icon and the 64 × 64 header mark.
#pragma once

#include <cstdint>
#include <vector>

#include "ui/look.hpp"
#include "ui/status.hpp"

namespace corvane::gui {

inline constexpr Color kLaptopColor{84, 92, 196};
Color arc_color(StatusMark mark);

// `size` × `size` pixels, 4 bytes each (red, green, blue, alpha; not premultiplied).
std::vector<std::uint8_t> mark_image(StatusMark mark, int size);

}  // namespace corvane::gui
