#include "ui/status_mark.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace corvane {
namespace {

// The drawing on a grid of 32 × 32 units, y downwards. Straight edges lie on whole units, so
// they fall on pixel edges at 32, 64 and 128 pixels; only the arcs' edges are blended.
constexpr double kGrid = 32;

struct Box {
  double left, top, right, bottom;
  bool holds(double x, double y) const { return x >= left && x < right && y >= top && y < bottom; }
};
constexpr Box kScreen{3, 16, 19, 26};
constexpr Box kScreenInside{5, 18, 17, 24};
constexpr Box kBase{1, 27, 21, 29};

// Rings around a point just above the laptop's screen, near its right end, between 15° and
// 75° above the horizontal: they radiate up and to the right without touching the laptop or
// the picture's edges.
constexpr double kArcX = 16.5;
constexpr double kArcY = 15.5;
constexpr double kArcRadii[] = {5, 9.25, 13.5};
constexpr double kArcWidth = 2.5;
constexpr double kArcFrom = 15;
constexpr double kArcTo = 75;

bool on_laptop(double x, double y) {
  return (kScreen.holds(x, y) && !kScreenInside.holds(x, y)) || kBase.holds(x, y);
}

bool on_arc(double x, double y) {
  const double dx = x - kArcX;
  const double dy = kArcY - y;
  const double angle = std::atan2(dy, dx) * 180 / std::numbers::pi;
  if (angle < kArcFrom || angle > kArcTo) return false;
  const double distance = std::hypot(dx, dy);
  return std::ranges::any_of(kArcRadii, [distance](double r) { return std::abs(distance - r) <= kArcWidth / 2; });
}

}  // namespace

MarkColour arc_colour(StatusMark mark) {
  switch (mark) {
    case StatusMark::Idle:
      return kMarkIndigo;
    case StatusMark::Standby:
      return kMarkDarkGreen;
    case StatusMark::Live:
      return kMarkGreen;
  }
  return kMarkIndigo;
}

std::vector<std::uint8_t> mark_picture(StatusMark mark, int size) {
  constexpr int kSamples = 4;  // per axis: 16 coverage samples a pixel
  const MarkColour arcs = arc_colour(mark);
  const double unit = kGrid / size;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4, 0);
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      int laptop = 0;
      int arc = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double x = (px + (sx + 0.5) / kSamples) * unit;
          const double y = (py + (sy + 0.5) / kSamples) * unit;
          if (on_laptop(x, y)) {
            ++laptop;
          } else if (on_arc(x, y)) {
            ++arc;
          }
        }
      }
      const int covered = laptop + arc;
      if (covered == 0) continue;
      // The shapes never touch, so a pixel takes the colour of whichever covers it.
      const MarkColour colour = arc > laptop ? arcs : kMarkIndigo;
      std::uint8_t* out = &pixels[(static_cast<std::size_t>(py) * static_cast<std::size_t>(size) +
                                   static_cast<std::size_t>(px)) * 4];
      out[0] = colour.r;
      out[1] = colour.g;
      out[2] = colour.b;
      out[3] = static_cast<std::uint8_t>(covered * 255 / (kSamples * kSamples));
    }
  }
  return pixels;
}

}  // namespace corvane
