/*
 * Scroll events are cut into equal steps of at most 7 points, except for page events and for
 * whole-line notches with no fractional line event in the last 300 ms.
 */
#include "ui/wheel_filter.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::gui {
namespace {

constexpr float kMaxStep = 7.0f;
constexpr auto kFractionalWindow = std::chrono::milliseconds(300);

bool fractional(float value) { return value != std::trunc(value); }

// A delta of (0, 20) gives ceil(20 / 7) = 3 steps of about 6.67; a zero delta still gives one zero
// step.
std::vector<WheelEvent> in_steps(float dx, float dy) {
  const float length = std::hypot(dx, dy);
  const int n = std::max(1, static_cast<int>(std::ceil(length / kMaxStep)));
  return std::vector<WheelEvent>(static_cast<std::size_t>(n), WheelEvent{WheelUnit::Point, dx / n, dy / n});
}

}  // namespace

std::vector<WheelEvent> WheelFilter::split(const WheelEvent& event, Instant now) {
  switch (event.unit) {
    case WheelUnit::Page:
      return {event};
    case WheelUnit::Point:
      return in_steps(event.dx, event.dy);
    case WheelUnit::Line:
      if (fractional(event.dx) || fractional(event.dy)) {
        // Only fractional events renew the window; whole-line events inside it are split too.
        last_fractional_ = now;
      } else if (!last_fractional_ || now - *last_fractional_ >= kFractionalWindow) {
        return {event};
      }
      return in_steps(event.dx * points_per_line_, event.dy * points_per_line_);
  }
  return {event};
}

}  // namespace corvane::gui
