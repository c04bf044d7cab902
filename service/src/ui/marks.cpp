/*
 * Rasterises the status picture from plain shapes. mark_image tests sixteen points in each pixel,
 * on_laptop before on_arc, and turns the two counts into one colour and an alpha. The state
 * changes nothing but the colour of the arcs, which comes from arc_color. The geometry is in
 * fractions of the side, so the shapes scale with the requested size.
 */
#include "ui/marks.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace corvane::gui {
namespace {

// The picture in a unit square, y downwards.
constexpr float kScreenLeft = 0.06f, kScreenTop = 0.50f, kScreenRight = 0.56f, kScreenBottom = 0.80f;
constexpr float kStroke = 0.055f;
constexpr float kBaseLeft = 0.00f, kBaseTop = 0.83f, kBaseRight = 0.62f, kBaseBottom = 0.90f;
constexpr float kArcX = 0.36f, kArcY = 0.62f;
constexpr float kArcRadii[] = {0.26f, 0.43f, 0.60f};
constexpr float kArcWidth = 0.065f;

bool in_rect(float x, float y, float l, float t, float r, float b) { return x >= l && x <= r && y >= t && y <= b; }

bool on_laptop(float x, float y) {
  // The outer rectangle less one that is a stroke smaller on every side leaves just the outline.
  const bool screen = in_rect(x, y, kScreenLeft, kScreenTop, kScreenRight, kScreenBottom) &&
                      !in_rect(x, y, kScreenLeft + kStroke, kScreenTop + kStroke, kScreenRight - kStroke,
                               kScreenBottom - kStroke);
  return screen || in_rect(x, y, kBaseLeft, kBaseTop, kBaseRight, kBaseBottom);
}

// y runs downwards, so dy is flipped to make angles grow upwards. At (0.66, 0.32) both offsets are
// 0.30: 45° and a distance of 0.424, within 0.0325 of the radius 0.43, so on the middle arc.
bool on_arc(float x, float y) {
  const float dx = x - kArcX;
  const float dy = kArcY - y;
  // Between 15° and 75° above the horizontal: the upper right, clear of the laptop.
  const float angle = std::atan2(dy, dx) * 180.0f / std::numbers::pi_v<float>;
  if (angle < 15.0f || angle > 75.0f) return false;
  const float distance = std::hypot(dx, dy);
  return std::any_of(std::begin(kArcRadii), std::end(kArcRadii),
                     [distance](float r) { return std::fabs(distance - r) <= kArcWidth / 2; });
}

}  // namespace

Color arc_color(StatusMark mark) {
  switch (mark) {
    case StatusMark::Idle: return kLaptopColor;
    case StatusMark::Standby: return {21, 163, 73};
    case StatusMark::Live: return {34, 197, 94};
  }
  return kLaptopColor;
}

std::vector<std::uint8_t> mark_image(StatusMark mark, int size) {
  constexpr int kSamples = 4;  // per axis, for smooth edges
  const Color arcs = arc_color(mark);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4, 0);
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      int laptop = 0;
      int arc = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          // The samples sit at 0.125, 0.375, 0.625 and 0.875 of the pixel, never on its border.
          const float x = (px + (sx + 0.5f) / kSamples) / size;
          const float y = (py + (sy + 0.5f) / kSamples) / size;
          if (on_laptop(x, y)) {
            ++laptop;
          } else if (on_arc(x, y)) {
            ++arc;
          }
        }
      }
      const int covered = laptop + arc;
      if (covered == 0) continue;
      // Each pixel holds one shape or the other; where both touch, the larger share wins.
      const Color& color = laptop >= arc ? kLaptopColor : arcs;
      std::uint8_t* out = &pixels[(static_cast<std::size_t>(py) * static_cast<std::size_t>(size) + px) * 4];
      out[0] = color.r;
      out[1] = color.g;
      out[2] = color.b;
      // Sixteen hits give 255 and eight give 127, rounded down. The colour above stays unscaled
      // because the alpha is straight.
      out[3] = static_cast<std::uint8_t>(covered * 255 / (kSamples * kSamples));
    }
  }
  return pixels;
}

}  // namespace corvane::gui
