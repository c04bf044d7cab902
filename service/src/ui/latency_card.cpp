/*
 * Draws the latency controls and reports how much of an adjustment is pending. latency_card reads
 * the controller's state first, then draws the header, two step columns side by side and the
 * resync button. Step clicks go straight to the controller, so the indicator, worked out before
 * them, can reflect a click on the next call at the earliest.
 */
#include "ui/latency_card.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ui/fonts.hpp"
#include "ui/gui_app.hpp"
#include "ui/widgets.hpp"

namespace corvane::gui {
namespace {

struct Step {
  const char* label;
  const char* tooltip;
  std::int32_t ms;  // positive trims
  float width;
};

// The label gives the change in latency and `ms` the amount to remove, so their signs are
// opposite: "−25 ms" sends 25, and "+25 ms" below sends -25.
constexpr Step kTrims[] = {
    {"\u221225 ms", "Reduce latency by 25 ms (smaller step)", 25, 78},
    {"\u2212100 ms", "Reduce latency by 100 ms. Removes audio gradually over ~2 s so the trim isn't audible.", 100, 86},
};
constexpr Step kPads[] = {
    {"+25 ms", "Add 25 ms of headroom (smaller step)", -25, 78},
    {"+100 ms", "Add 100 ms of headroom (larger step)", -100, 86},
};

void header_row(const Palette& p, const LatencyIndicator& indicator) {
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::PushFont(font(kBodySize));
  const float title_height = ImGui::GetTextLineHeight();
  text_colored(p.text, "Latency");
  ImGui::PopFont();
  ImGui::PushFont(font(kSmallSize));
  const std::string& text = indicator.text;
  const float indicator_width = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
  // The indicator ends at the right edge and is centred on the title's line: 12-point text beside
  // a 14-point title sits 1 point lower.
  ImGui::SetCursorScreenPos(
      ImVec2(top.x + width - indicator_width, top.y + (title_height - ImGui::GetTextLineHeight()) / 2));
  text_colored(indicator.pending ? p.warning : p.text_muted, indicator.text);
  ImGui::PopFont();
  // One dummy from the row's start stands for both texts, so the layout continues below the title.
  ImGui::SetCursorScreenPos(top);
  ImGui::Dummy(ImVec2(1, title_height));
}

// One of the two columns: a question, what the steps do, and the two step buttons.
// Returns the column's bottom.
float step_column(const Palette& p, WindowController& controller, float left, float top, float width,
                  const char* question, const char* answer, const Step (&steps)[2]) {
  ImGui::SetCursorScreenPos(ImVec2(left, top));
  ImGui::BeginGroup();
  // `left` is a screen position, but the wrap position is relative to the window's content, hence
  // the window offset and the scroll. With left 500, width 200, the window at 100 and no scroll,
  // it is 600.
  ImGui::PushTextWrapPos(left + width - ImGui::GetWindowPos().x + ImGui::GetScrollX());
  ImGui::PushFont(font(kSmallSize));
  text_colored(p.text, question);
  text_colored(p.text_secondary, answer);
  ImGui::PopFont();
  ImGui::PopTextWrapPos();
  space(8);
  for (const Step& step : steps) {
    // Compared by address: all steps but the first stay on the same line.
    if (&step != &steps[0]) ImGui::SameLine();
    if (secondary_button(p, step.label, step.width)) controller.adjust_latency(step.ms);
    hover_tooltip(step.tooltip);
  }
  ImGui::EndGroup();
  return ImGui::GetItemRectMax().y;
}

}  // namespace

LatencyIndicator latency_indicator(std::int64_t pending_frames) {
  // Multiplying first keeps the precision: 4410 frames give 100 ms. Fewer than 45 frames either
  // way truncate to 0 and read as in sync.
  const auto ms = static_cast<std::int32_t>(pending_frames * 1000 / 44100);
  if (ms > 0) return {fmt::format("Trimming {} ms\u2026", ms), true};
  // Widened before negating, because the lowest 32-bit value has no positive counterpart.
  if (ms < 0) return {fmt::format("Padding {} ms\u2026", -static_cast<std::int64_t>(ms)), true};
  return {"In sync", false};
}

void latency_card(const Palette& p, GuiApp& window) {
  WindowController& controller = window.controller();
  const LatencyIndicator indicator = latency_indicator(controller.pending_adjust_frames());
  const bool has_session = controller.has_session();
  ImGui::PushID("latency");
  header_row(p, indicator);
  space(8);

  const ImVec2 columns = ImGui::GetCursorScreenPos();
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  const float column_width = (ImGui::GetContentRegionAvail().x - gap) / 2;
  const float left_bottom = step_column(p, controller, columns.x, columns.y, column_width, "Audio lags the picture?",
                                        "Trim the buffer so the speaker catches up.", kTrims);
  const float right_bottom =
      step_column(p, controller, columns.x + column_width + gap, columns.y, column_width,
                  "Audio glitching or dropping?", "Add headroom so the buffer doesn't run dry.", kPads);
  // The columns were placed by hand, so one dummy as tall as the longer column moves the layout
  // past both.
  ImGui::SetCursorScreenPos(columns);
  ImGui::Dummy(ImVec2(1, std::max(left_bottom, right_bottom) - columns.y));

  space(12);
  separator(p);
  space(8);
  // A disabled button never reports a click, so resync is not called without a session.
  ImGui::BeginDisabled(!has_session);
  const bool resync = danger_button(p, "\u27F3  Resync speaker", 180);
  ImGui::EndDisabled();
  hover_tooltip(has_session ? "Stops and restarts the speaker. Causes a brief audio click but clears any "
                              "accumulated latency. (Ctrl+Shift+R)"
                            : "Connect to a speaker first.");
  if (resync) {
    if (auto result = controller.resync(); !result) {
      controller.set_status(fmt::format("Resync failed: {}", result.error()));
    }
  }
  ImGui::PopID();
}

}  // namespace corvane::gui
