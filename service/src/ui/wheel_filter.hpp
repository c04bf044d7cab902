// The mouse-wheel filter: touchpad scrolling (fractional line counts) and point deltas reach
// the toolkit as steps of at most 7 points, while a plain wheel notch (whole lines) passes
// unchanged. GLFW reports wheel offsets in lines; the frame loop feeds the filter's output
// to ImGui one step per frame, so a large delta becomes a short smooth scroll.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

namespace corvane::gui {

enum class WheelUnit { Point, Line, Page };

struct WheelEvent {
  WheelUnit unit = WheelUnit::Line;
  float dx = 0;
  float dy = 0;
  friend bool operator==(const WheelEvent&, const WheelEvent&) = default;
};

class WheelFilter {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  explicit WheelFilter(float points_per_line) : points_per_line_(points_per_line) {}
  // The events that one raw wheel event becomes, in order.
  std::vector<WheelEvent> split(const WheelEvent& event, Instant now);

 private:
  float points_per_line_;
  std::optional<Instant> last_fractional_;
};

}  // namespace corvane::gui
