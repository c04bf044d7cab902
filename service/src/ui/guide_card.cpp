/*
 * Draws the getting-started card and decides whether it is due. guide_card draws inside the
 * callback given to frame: the button is placed from the right, the cursor goes back to the row's
 * left for the title, and a badge with a text group follows for each step. A click is only noted
 * while drawing and is acted on after the frame and the ID scope are closed.
 */
#include "ui/guide_card.hpp"

#include <algorithm>
#include <cfloat>

#include "ui/fonts.hpp"
#include "ui/widgets.hpp"

namespace corvane::gui {
namespace {

// ImGui adds ItemSpacing.y below the dummy, so it is taken off first: with a spacing of 8,
// space(12) submits 4 points and moves the cursor down 12.
void space(float height) { ImGui::Dummy(ImVec2(0, std::max(0.0f, height - ImGui::GetStyle().ItemSpacing.y))); }

constexpr float kBadge = 22;

// The step's number on a filled circle.
void badge(const Palette& p, const char* number) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Drawing through the draw list does not move the layout, so the dummy reserves the circle's
  // room.
  ImGui::Dummy(ImVec2(kBadge, kBadge));
  const ImVec2 centre(at.x + kBadge / 2, at.y + kBadge / 2);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddCircleFilled(centre, kBadge / 2, to_u32(p.accent_weak), 24);
  ImFont* small = font(kSmallSize);
  const ImVec2 size = small->CalcTextSizeA(kSmallSize, FLT_MAX, 0, number);
  draw->AddText(small, kSmallSize, ImVec2(centre.x - size.x / 2, centre.y - size.y / 2), to_u32(p.on_highlight),
                number);
}

}  // namespace

const std::array<GuideStep, 3> kGuideSteps{{
    {"1", "Set Corvane as your Windows audio output",
     "Right-click the speaker icon in your taskbar and choose Open sound settings. Under Output, pick Corvane. (To "
     "route only one app, open Volume mixer instead and set that app's output to Corvane.)"},
    {"2", "Choose a speaker", "Speakers on your network appear in the list below. Click one to start streaming."},
    {"3", "Adjust the latency if audio drifts",
     "If audio lags the picture, use \u221225 / \u2212100 ms in the Latency card. If it glitches or drops out, use "
     "+25 / +100 ms. Resync speaker restarts the connection \u2014 an instant fix at the cost of a brief click."},
}};

bool guide_shown(bool guide_hidden, bool onboarding_dismissed) { return !guide_hidden && !onboarding_dismissed; }

void guide_card(const Palette& p, WindowController& controller, bool& guide_hidden) {
  bool hide = false;
  ImGui::PushID("guide");
  frame(card_style(p), [&] {
    // The header row: the title at the left, the button at the right end.
    const ImVec2 row = ImGui::GetCursorScreenPos();
    RightToLeft area;
    area.place(120);
    hide = secondary_button(p, "Hide this guide", 120);
    hover_tooltip("Hide this guide. It won't reappear on future launches.");
    ImGui::PushFont(font(kBodySize));
    ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + (kButtonHeight - ImGui::GetTextLineHeight()) / 2));
    ImGui::PopFont();
    section_title("Getting started", p.text);
    // The title leaves the cursor above the button's lower edge, so the steps start from the
    // button's height instead.
    ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + kButtonHeight));
    ImGui::Dummy(ImVec2(1, 0));
    space(8);

    for (const GuideStep& step : kGuideSteps) {
      const ImVec2 step_row = ImGui::GetCursorScreenPos();
      badge(p, step.number);
      ImGui::SetCursorScreenPos(ImVec2(step_row.x + kBadge + 12, step_row.y));
      ImGui::BeginGroup();
      text_colored(p.text, step.title);
      ImGui::PushFont(font(kSmallSize));
      text_wrapped_colored(p.text_secondary, step.text);
      ImGui::PopFont();
      ImGui::EndGroup();
      // The taller of text and badge sets the step's height: a 16-point group still takes 22.
      const float bottom = std::max(ImGui::GetItemRectMax().y, step_row.y + kBadge);
      ImGui::SetCursorScreenPos(ImVec2(step_row.x, bottom));
      ImGui::Dummy(ImVec2(1, 0));
      space(12);
    }
  });
  ImGui::PopID();
  if (hide) {
    // guide_shown needs both flags clear, so this hides the card without waiting for the
    // controller.
    guide_hidden = true;
    controller.dismiss_onboarding();
  }
}

}  // namespace corvane::gui
