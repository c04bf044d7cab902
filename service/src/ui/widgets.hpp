// What the window needs of its toolkit beyond what ImGui 1.86 offers: cursors it lacks (help,
// not allowed), repaint requests, the bool animation, a spinner, card frames drawn behind
// their content, right-to-left rows and the message row. The rules among them (animation
// steps, the message row's choice, the repaint deadline) are plain functions.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include <imgui.h>

#include "ui/look.hpp"

namespace corvane::gui {

// ---- cursors ----
enum class Cursor { Arrow, TextInput, ResizeAll, ResizeNS, ResizeEW, ResizeNESW, ResizeNWSE, Hand, NotAllowed, Help };
// The cursor for the rest of this frame (the last call wins); without one, the toolkit's.
void set_cursor(Cursor cursor);
// This frame's cursor, and the request cleared for the next frame.
Cursor take_frame_cursor();

// ---- repaint requests ----
using Instant = std::chrono::steady_clock::time_point;
// The earliest repaint any part of the frame asked for. A request stands until a frame runs
// at or after it; the frame loop sleeps until then unless input or a wake comes first.
class RepaintClock {
 public:
  void request_at(Instant when) {
    if (!deadline_ || when < *deadline_) deadline_ = when;
  }
  // Called as a frame starts: a deadline that has come is used up.
  void frame_started(Instant now) {
    if (deadline_ && *deadline_ <= now) deadline_.reset();
  }
  std::optional<Instant> deadline() const { return deadline_; }
  // How long the loop may wait from `now` (zero when due; none without a request).
  std::optional<std::chrono::nanoseconds> wait_from(Instant now) const;

 private:
  std::optional<Instant> deadline_;
};
// The window's clock (drawing code asks through these).
RepaintClock& repaint_clock();
void request_repaint_after(std::chrono::milliseconds delay);
void request_repaint();

// ---- bool animation ----
// One step of the animation toward 1 (target true) or 0 over `duration` seconds, linear.
float animation_step(float current, bool target, float dt, float duration);
// The animated value of `id` this frame; asks for the next frame while it moves. A new id
// starts at its target.
float animate_bool(ImGuiID id, bool target, float duration);

// ---- spinner ----
void spinner(float size, Color color);

struct Rect {
  ImVec2 min, max;
};

// ---- card frame ----
struct FrameStyle {
  ImVec2 margin{18, 16};  // inner margin: left and right, top and bottom
  float rounding = 8;
  float border_width = 1;
  Color border;
  Color fill;
};
// The card frame of the window's cards: margin 18 × 16, radius 8, 1 point of `border`, `surface`.
FrameStyle card_style(const Palette& palette);
// Draws `content` inside a frame as wide as the available width; the frame's fill and
// border are drawn behind the content once its height is known. Returns the frame's rect.
Rect frame(const FrameStyle& style, const std::function<void()>& content);

// ---- right-to-left row ----
// Places items from the right end of the available width leftwards, on one line.
class RightToLeft {
 public:
  RightToLeft();
  // Moves the cursor so that an item `width` wide ends at the current right edge; the edge
  // then moves left past it and `gap`.
  void place(float width, float gap = 0);
  // The width left between the row's start and the current right edge.
  float remaining() const { return right_ - left_; }
  float left() const { return left_; }
  float top() const { return top_; }

 private:
  float left_, right_, top_;
};

// ---- message row ----
// Stacked (text above, buttons below at the right) when the text would get less than 240
// points beside a button group `buttons_width` wide.
bool message_row_stacked(float available_width, float buttons_width);
// The message in `color` as a wrapping label and the caller's buttons (drawn by `buttons`
// with the cursor where the group starts).
void message_row(std::string_view text, Color color, float buttons_width, const std::function<void()>& buttons);

}  // namespace corvane::gui
