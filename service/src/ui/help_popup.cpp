/*
 * Draws the help button, its popup and the theme switch from the right edge of a header row.
 * help_and_theme lays out the two controls and opens the popup; popup_content fills it while it is
 * open, taking its status line and the choice of buttons from help_status. Changes go back through
 * the references in HeaderControls and through calls on the controller. The popup's width is
 * remembered in ImGui's state storage, because its position has to be set before its content is
 * measured.
 */
#include "ui/help_popup.hpp"

#include <algorithm>
#include <cfloat>
#include <variant>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "ui/fonts.hpp"
#include "ui/widgets.hpp"

namespace corvane::gui {
namespace {

void space(float height) { ImGui::Dummy(ImVec2(0, std::max(0.0f, height - ImGui::GetStyle().ItemSpacing.y))); }

// Joins several lambdas into one callable for std::visit; a variant alternative that none of them
// accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The popup's column: at least this wide, and at most 360 points.
constexpr float kColumn = 240;
constexpr float kColumnMax = 360;
constexpr std::size_t kShownFailureChars = 90;

// Shown both for a blank version, before any check, and for a check that ends in DevelopmentBuild.
constexpr const char* kDevelopmentBuild = "Development build \u2014 update checks are off.";

struct Segment {
  ThemePreference value;
  const char* label;
  const char* tooltip;
};
// In the order they are added; the header's right-to-left flow shows them reversed.
constexpr Segment kSegments[] = {
    {ThemePreference::System, "System", "Match your Windows light/dark mode"},
    {ThemePreference::Light, "Light", "Use the light theme regardless of Windows"},
    {ThemePreference::Dark, "Dark", "Use the dark theme regardless of Windows"},
};

// 12 points on either side of the text. The width depends on the current font, so help_and_theme,
// which sums the widths, and theme_switch, which draws them, must run with the same font.
float segment_width(const char* label) { return ImGui::CalcTextSize(label).x + 24; }

// The three segments in a frame with 2 points inside, 2 points apart, reading "Dark",
// "Light", "System" from the left; `left` is the frame's left edge.
void theme_switch(const Palette& p, ThemePreference& theme, ImVec2 left_top, float width) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // The frame is 36 points high: the 32-point buttons plus 2 above and 2 below.
  const ImVec2 max(left_top.x + width, left_top.y + kButtonHeight + 4);
  draw->AddRectFilled(left_top, max, to_u32(p.surface), 4);
  draw->AddRect(left_top, max, to_u32(p.border), 4, 0, 1);
  ImGui::PushID("theme_switch");
  float x = left_top.x + 2;
  for (auto segment = std::rbegin(kSegments); segment != std::rend(kSegments); ++segment) {
    const bool current = segment->value == theme;
    const Color none{0, 0, 0, 0};
    const ButtonLook look = current ? ButtonLook{p.accent, p.accent, p.accent, none, p.on_accent}
                                    : ButtonLook{none, p.surface_hover, p.surface_active, none, p.text_secondary};
    const float w = segment_width(segment->label);
    ImGui::SetCursorScreenPos(ImVec2(x, left_top.y + 2));
    // The new value takes effect in the middle of the loop, so segments already drawn keep their
    // old colours until the next frame.
    if (styled_button(look, segment->label, w)) theme = segment->value;
    hover_tooltip(segment->tooltip);
    x += w + 2;
  }
  ImGui::PopID();
}

// `window` is a copy, but its members are references, so writing to guide_hidden reaches the
// caller's flag.
void popup_content(const Palette& p, WindowController& controller, HeaderControls window) {
  // Taken once per call, so that the width, the spinner, the text and the buttons agree with each
  // other.
  const HelpStatus status = help_status(update::kOwnVersion, controller.update_status(), controller.check_for_updates());
  // The column is as wide as the status line wants, within 240 … 360 points, and the buttons
  // fill it.
  ImGui::PushFont(font(kSmallSize));
  // The room for the spinner and the gap after it. With a 12-point line and 8 points of spacing it
  // is 20, so a 250-point text asks for a column of 270; a 400-point text is held to 360 and
  // wraps.
  const float mark = status.busy ? ImGui::GetTextLineHeight() + ImGui::GetStyle().ItemSpacing.x : 0;
  const float column = std::clamp(ImGui::CalcTextSize(status.text.c_str()).x + mark, kColumn, kColumnMax);
  ImGui::PopFont();

  text_colored(p.text, "Corvane v" CORVANE_VERSION);
  space(8);
  ImGui::Separator();
  if (secondary_button(p, "Open log folder", column)) {
    if (const auto folder = app_data_dir()) (void)open_link(folder->string());  // a failure is the opener's to log
    ImGui::CloseCurrentPopup();
  }
  if (secondary_button(p, "Report an issue on GitHub", column)) {
    (void)open_link(issue_page());
    ImGui::CloseCurrentPopup();
  }
  ImGui::Separator();

  ImGui::PushFont(font(kSmallSize));
  if (status.busy) {
    spinner(ImGui::GetTextLineHeight(), p.text_secondary);
    ImGui::SameLine();
  }
  // The wrap position is counted from the window's left, and the cursor is already past the
  // spinner. Taking `mark` off makes the text end at the column's right edge.
  ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + column - mark);
  text_colored(p.text_secondary, status.text);
  ImGui::PopTextWrapPos();
  ImGui::PopFont();
  // secondary_button draws as well as tests, so the && leaves the button out altogether while busy
  // is set.
  if (!status.busy && secondary_button(p, "Check for updates now", column)) controller.check_for_updates_now();
  if (controller.onboarding_dismissed() && secondary_button(p, "Show getting-started again", column)) {
    controller.show_onboarding_again();
    // Both the controller's dismissal and this run's flag have to be cleared before guide_shown is
    // true again.
    window.guide_hidden = false;
    ImGui::CloseCurrentPopup();
  }
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) ImGui::CloseCurrentPopup();
}

}  // namespace

std::string_view issue_page() { return CORVANE_ISSUE_PAGE; }

// The order of the tests matters: a blank version comes before everything else, and a running
// check hides the result of the previous one.
HelpStatus help_status(std::string_view own_version, const update::UpdateCheckSlot::Snapshot& status,
                       bool daily_checks) {
  // busy is true with no check running, which keeps the manual check button away.
  if (trim_unicode(own_version).empty()) return {kDevelopmentBuild, true};
  if (status.checking) return {"Checking for updates\u2026", true};
  // busy stays false here, so a manual check is offered even when the automatic ones are off.
  if (!status.last) {
    return {daily_checks ? "Updates: not checked yet since launch." : "Automatic update checks are off (Advanced).",
            false};
  }
  return std::visit(
      Overloaded{
          [](const update::UpToDate&) { return HelpStatus{"You have the latest version.", false}; },
          [](const update::Available& available) {
            return HelpStatus{fmt::format("{} is available.", update::shown_tag(available.release.tag)), false};
          },
          [](const update::DevelopmentBuild&) { return HelpStatus{kDevelopmentBuild, false}; },
          [](const update::Failed& failed) {
            return HelpStatus{
                fmt::format("Couldn't check for updates: {}", utf8_prefix(failed.message, kShownFailureChars)), false};
          }},
      status.last->first);
}

void help_and_theme(const Palette& p, WindowController& controller, HeaderControls window, float row_height) {
  RightToLeft area;
  // Read before area.place moves the cursor; both controls are centred from this same top.
  const float top = area.top();

  // The help button, rightmost.
  area.place(32, 8);
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top + (row_height - kButtonHeight) / 2));
  const bool help = styled_button({p.surface, p.surface_hover, p.surface_active, p.border_strong, p.text_secondary},
                                  "?##help", 32);
  hover_tooltip("About + log folder + report an issue");
  // Kept for placing the popup, since the theme switch replaces the button as ImGui's last item.
  const ImVec2 button_min = ImGui::GetItemRectMin();
  const ImVec2 button_max = ImGui::GetItemRectMax();

  // The theme switch, 8 points to its left.
  float switch_width = 4 + 4;
  for (const Segment& segment : kSegments) switch_width += segment_width(segment.label);
  area.place(switch_width);
  theme_switch(p, window.theme, ImVec2(ImGui::GetCursorScreenPos().x, top + (row_height - kButtonHeight - 4) / 2),
               switch_width);

  // A click on the button while the popup is open reaches the toolkit as a click outside
  // it, which closes it; so a click opens it only when it is closed.
  if (help) ImGui::OpenPopup("help_popup");
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID width_id = ImGui::GetID("help_popup_width");
  const float padding = ImGui::GetStyle().WindowPadding.x;
  // The width from the last frame the popup was drawn, or the smallest possible width before the
  // first.
  const float width = storage->GetFloat(width_id, kColumn + 2 * padding);
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const float right = viewport->WorkPos.x + viewport->WorkSize.x - 8;
  // The popup hangs from the button's left edge unless it would pass the right margin. In a work
  // area 800 wide starting at 0, `right` is 792, so a 272-point popup under a button at 760 starts
  // at 520. The outer max keeps 8 points free at the left.
  ImGui::SetNextWindowPos(ImVec2(std::max(viewport->WorkPos.x + 8, std::min(button_min.x, right - width)),
                                 button_max.y + 4));
  ImGui::SetNextWindowSizeConstraints(ImVec2(kColumn + 2 * padding, 0), ImVec2(kColumnMax + 2 * padding, FLT_MAX));
  if (ImGui::BeginPopup("help_popup")) {
    popup_content(p, controller, window);
    storage->SetFloat(width_id, ImGui::GetWindowWidth());
    ImGui::EndPopup();
  }
}

}  // namespace corvane::gui
