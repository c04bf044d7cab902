/*
 * Draws the tray pictures by testing 16 sample points in each pixel against a laptop outline and
 * three quarter rings. The number of hits sets the pixel's alpha, and the shape with more hits
 * sets its colour. `icon_picture` draws all the variants on its first call and afterwards returns
 * views of the same static storage.
 */
#include "ui/tray_icon.hpp"

#include <cmath>

namespace corvane::tray {
namespace {

using Picture = std::array<std::uint8_t, kIconSize * kIconSize * 4>;

// The drawing, in pixel units with the origin at the top left.
constexpr double kArcCentreX = 19.0;
constexpr double kArcCentreY = 13.0;
constexpr double kArcRadii[] = {4.5, 8.5, 12.5};
constexpr double kArcWidth = 2.4;

// The left and top edges count as inside, the right and bottom ones do not, so boxes that share an
// edge never both claim a point.
bool in_box(double x, double y, double left, double top, double right, double bottom) {
  return x >= left && x < right && y >= top && y < bottom;
}

bool on_laptop(double x, double y) {
  // The outer box less the inner one leaves a frame 2 pixels thick.
  const bool screen = in_box(x, y, 3, 16, 19, 26) && !in_box(x, y, 5, 18, 17, 24);
  // The bottom edge at 29.5 covers half of pixel row 29: 8 of 16 samples hit, giving alpha 8 * 255
  // / 16 = 127.
  const bool base = in_box(x, y, 1, 27, 21, 29.5);
  return screen || base;
}

// Quarter circles from straight right to straight up, seen from their common centre.
bool on_arc(double x, double y) {
  const double dx = x - kArcCentreX;
  // Flipped because y grows downwards, so a positive `dy` means above the centre.
  const double dy = kArcCentreY - y;
  if (dx < 0 || dy < 0) return false;
  const double distance = std::hypot(dx, dy);
  for (const double radius : kArcRadii) {
    // Radius 4.5 with width 2.4 covers distances from 3.3 to 5.7; the next ring starts at 7.3,
    // which leaves a clear gap.
    if (std::abs(distance - radius) <= kArcWidth / 2) return true;
  }
  return false;
}

Picture draw(Rgb arcs) {
  constexpr int kSamples = 4;  // per axis: 16 coverage samples a pixel
  Picture out{};
  for (int py = 0; py < kIconSize; ++py) {
    for (int px = 0; px < kIconSize; ++px) {
      int laptop = 0;
      int arc = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double x = px + (sx + 0.5) / kSamples;
          const double y = py + (sy + 0.5) / kSamples;
          if (on_laptop(x, y)) {
            ++laptop;
          } else if (on_arc(x, y)) {
            ++arc;
          }
        }
      }
      // The shapes never touch, so a pixel takes the colour of whichever covers it.
      const Rgb colour = arc > laptop ? arcs : kIndigo;
      const int covered = laptop + arc;
      std::uint8_t* pixel = &out[static_cast<std::size_t>((py * kIconSize + px) * 4)];
      // An untouched pixel keeps the zeros `out` was initialised with and so is fully transparent.
      if (covered == 0) continue;
      pixel[0] = colour.r;
      pixel[1] = colour.g;
      pixel[2] = colour.b;
      pixel[3] = static_cast<std::uint8_t>(covered * 255 / (kSamples * kSamples));
    }
  }
  return out;
}

}  // namespace

Rgb arc_colour(StatusMark mark) {
  switch (mark) {
    case StatusMark::Idle:
      return kIndigo;
    case StatusMark::Standby:
      return kDarkGreen;
    case StatusMark::Live:
      return kGreen;
  }
  return kIndigo;
}

std::span<const std::uint8_t> icon_picture(StatusMark mark) {
  // The order must follow the values of `StatusMark`, which index the array. Being static, the
  // pictures outlive every span returned.
  static const Picture pictures[] = {draw(arc_colour(StatusMark::Idle)), draw(arc_colour(StatusMark::Standby)),
                                     draw(arc_colour(StatusMark::Live))};
  return pictures[static_cast<int>(mark)];
}

}  // namespace corvane::tray
