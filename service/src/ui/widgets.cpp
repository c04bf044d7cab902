/*
 * Drawing helpers for ImGui that share two process-wide values, the requested cursor and the
 * repaint clock. Drawing code writes to both during a frame; take_frame_cursor empties the first,
 * while a repaint deadline stands until a frame starts at or after it. Animations keep going by
 * asking for another repaint while they are being drawn. The card frame and the side-by-side
 * message row move ImGui's cursor freely, then return to their start and submit one Dummy over the
 * whole area, so that layout continues below them.
 */
#include "ui/widgets.hpp"

#include <algorithm>
#include <cmath>

#include <imgui_internal.h>

namespace corvane::gui {
namespace {

std::optional<Cursor> g_cursor;
RepaintClock g_repaint;

// Lets the content of a frame or a column see a narrower available width (ImGui 1.86 has
// no other way to narrow the content region outside child windows), restored on the way out.
class NarrowedRegion {
 public:
  // The right edges of both rectangles move together because ImGui takes an item's width from one
  // or the other, depending on the item. The left edge only ever moves right, so a region that is
  // already indented further keeps its indent.
  NarrowedRegion(float left, float right) : window_(ImGui::GetCurrentWindow()) {
    saved_content_ = window_->ContentRegionRect;
    saved_work_ = window_->WorkRect;
    window_->ContentRegionRect.Max.x = right;
    window_->WorkRect.Max.x = right;
    window_->ContentRegionRect.Min.x = std::max(window_->ContentRegionRect.Min.x, left);
  }
  ~NarrowedRegion() {
    window_->ContentRegionRect = saved_content_;
    window_->WorkRect = saved_work_;
  }
  NarrowedRegion(const NarrowedRegion&) = delete;
  NarrowedRegion& operator=(const NarrowedRegion&) = delete;

 private:
  ImGuiWindow* window_;
  ImRect saved_content_;
  ImRect saved_work_;
};

}  // namespace

void set_cursor(Cursor cursor) { g_cursor = cursor; }

Cursor take_frame_cursor() {
  // Emptying the request here limits it to one frame: a widget has to call set_cursor again in
  // each frame it wants its cursor. Help can come only from such a request, since ImGui has no
  // cursor of that kind.
  const std::optional<Cursor> requested = std::exchange(g_cursor, std::nullopt);
  if (requested) return *requested;
  switch (ImGui::GetMouseCursor()) {
    case ImGuiMouseCursor_TextInput: return Cursor::TextInput;
    case ImGuiMouseCursor_ResizeAll: return Cursor::ResizeAll;
    case ImGuiMouseCursor_ResizeNS: return Cursor::ResizeNS;
    case ImGuiMouseCursor_ResizeEW: return Cursor::ResizeEW;
    case ImGuiMouseCursor_ResizeNESW: return Cursor::ResizeNESW;
    case ImGuiMouseCursor_ResizeNWSE: return Cursor::ResizeNWSE;
    case ImGuiMouseCursor_Hand: return Cursor::Hand;
    case ImGuiMouseCursor_NotAllowed: return Cursor::NotAllowed;
    default: return Cursor::Arrow;
  }
}

std::optional<std::chrono::nanoseconds> RepaintClock::wait_from(Instant now) const {
  if (!deadline_) return std::nullopt;
  return std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(*deadline_ - now));
}

RepaintClock& repaint_clock() { return g_repaint; }

void request_repaint_after(std::chrono::milliseconds delay) {
  g_repaint.request_at(std::chrono::steady_clock::now() + delay);
}

// The deadline is the present moment, so wait_from gives zero and the next frame to start uses it
// up.
void request_repaint() { request_repaint_after(std::chrono::milliseconds(0)); }

float animation_step(float current, bool target, float dt, float duration) {
  const float goal = target ? 1.0f : 0.0f;
  // Returning here also keeps a zero duration out of the division below.
  if (duration <= 0.0f || dt >= duration) return goal;
  const float step = std::max(dt, 0.0f) / duration;
  // With dt 0.016 and duration 0.2 the step is 0.08, so 0.5 becomes 0.58 or 0.42. The clamp makes
  // the value land exactly on 0 or 1.
  return current < goal ? std::min(goal, current + step) : std::max(goal, current - step);
}

float animate_bool(ImGuiID id, bool target, float duration) {
  // The storage belongs to the current window. The pointer taken from it holds only until another
  // entry is added, so it must not be kept beyond this call.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  // A value of its own for each id: -1 marks "not seen yet".
  float* value = storage->GetFloatRef(id, -1.0f);
  if (*value < 0.0f) *value = target ? 1.0f : 0.0f;
  *value = animation_step(*value, target, ImGui::GetIO().DeltaTime, duration);
  // Exact comparison works because animation_step ends on the goal itself; once there, no more
  // frames are asked for.
  if (*value != (target ? 1.0f : 0.0f)) request_repaint();
  return *value;
}

void spinner(float size, Color color) {
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size, size));
  // Leaves room for the 2-point stroke: at size 20 the radius is 8.5 and the stroke reaches 9.5 of
  // the 10 points available.
  const float radius = size * 0.5f - 1.5f;
  const ImVec2 centre(origin.x + size * 0.5f, origin.y + size * 0.5f);
  // The angle comes from the clock at 6 radians a second, about one turn in 1.05 s, so no state is
  // stored and skipped frames don't slow it.
  const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->PathArcTo(centre, radius, start, start + IM_PI * 1.5f, 24);
  draw->PathStroke(to_u32(color), 0, 2.0f);
  request_repaint_after(std::chrono::milliseconds(33));
}

FrameStyle card_style(const Palette& palette) {
  FrameStyle style;
  style.border = palette.border;
  style.fill = palette.surface;
  return style;
}

Rect frame(const FrameStyle& style, const std::function<void()>& content) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  ImDrawListSplitter splitter;
  // Content goes to channel 1 and the background to channel 0, which Merge puts first and so
  // beneath. A local splitter, unlike the draw list's own, lets frames nest.
  splitter.Split(draw, 2);
  splitter.SetCurrentChannel(draw, 1);
  ImVec2 content_max = start;
  {
    NarrowedRegion region(start.x + style.margin.x, start.x + width - style.margin.x);
    ImGui::SetCursorScreenPos(ImVec2(start.x + style.margin.x, start.y + style.margin.y));
    // The group makes the content one item, whose bottom edge gives the card's height.
    ImGui::BeginGroup();
    content();
    ImGui::EndGroup();
    content_max = ImGui::GetItemRectMax();
  }
  const Rect rect{start, ImVec2(start.x + width, content_max.y + style.margin.y)};
  splitter.SetCurrentChannel(draw, 0);
  draw->AddRectFilled(rect.min, rect.max, to_u32(style.fill), style.rounding);
  if (style.border_width > 0 && style.border.a > 0) {
    draw->AddRect(rect.min, rect.max, to_u32(style.border), style.rounding, 0, style.border_width);
  }
  splitter.Merge(draw);
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(width, rect.max.y - rect.min.y));
  return rect;
}

RightToLeft::RightToLeft() {
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  left_ = cursor.x;
  top_ = cursor.y;
  right_ = cursor.x + ImGui::GetContentRegionAvail().x;
}

void RightToLeft::place(float width, float gap) {
  // In a row from 0 to 300, place(80, 8) puts the item at 220 and leaves the edge at 212;
  // place(50) then puts the next at 162.
  right_ -= width;
  ImGui::SetCursorScreenPos(ImVec2(right_, top_));
  right_ -= gap;
}

bool message_row_stacked(float available_width, float buttons_width) {
  // 12 is the gap between text and buttons. With buttons 160 wide, 412 available leaves exactly
  // 240 and stays side by side; 411 stacks.
  return available_width - buttons_width - 12.0f < 240.0f;
}

void message_row(std::string_view text, Color color, float buttons_width, const std::function<void()>& buttons) {
  const float available = ImGui::GetContentRegionAvail().x;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  if (message_row_stacked(available, buttons_width)) {
    text_wrapped_colored(color, text);
    ImGui::Dummy(ImVec2(0, 12 - ImGui::GetStyle().ItemSpacing.y));
    ImGui::SetCursorScreenPos(ImVec2(start.x + available - buttons_width, ImGui::GetCursorScreenPos().y));
    ImGui::BeginGroup();
    buttons();
    ImGui::EndGroup();
    return;
  }
  // Buttons at the right end, the message wrapping in the rest.
  ImGui::SetCursorScreenPos(ImVec2(start.x + available - buttons_width, start.y));
  // The buttons are drawn before the text because its vertical position depends on their height.
  ImGui::BeginGroup();
  buttons();
  ImGui::EndGroup();
  const float buttons_bottom = ImGui::GetItemRectMax().y;
  // A message shorter than the buttons sits level with their middle.
  const float wrap = available - buttons_width - 12.0f;
  const float text_height = ImGui::CalcTextSize(text.data(), text.data() + text.size(), false, wrap).y;
  // Buttons 32 high beside text 16 high push the text down by 8; text taller than the buttons
  // starts at the top.
  ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + std::max(0.0f, (buttons_bottom - start.y - text_height) / 2)));
  float text_bottom = start.y;
  {
    NarrowedRegion region(start.x, start.x + wrap);
    ImGui::BeginGroup();
    // The wrap position is measured from the window's content origin, so the screen coordinate is
    // shifted by window position and scroll.
    ImGui::PushTextWrapPos(start.x + wrap - ImGui::GetWindowPos().x + ImGui::GetScrollX());
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(color));
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    text_bottom = ImGui::GetItemRectMax().y;
  }
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(available, std::max(buttons_bottom, text_bottom) - start.y));
}

}  // namespace corvane::gui
