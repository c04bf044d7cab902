/*
 * Draws the two announcement strips and turns a click on one into a controller call or an opened
 * page. Each banner first asks the controller whether it is due, then hands a message and a button
 * array to the shared strip, which lays them out and reports a click as an index into that array.
 * The banner acts on the index only after the strip is drawn and its ID scope is popped. Between
 * frames, what was dismissed is known only to the controller.
 */
#include "ui/banners.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "app/update_check.hpp"
#include "ui/widgets.hpp"

namespace corvane::gui {
namespace {

// ImGui adds its item spacing after the dummy, so that much is taken off: with a spacing of 4, a
// height of 8 gives a dummy of 4. A height below the spacing still leaves the full spacing.
void space(float height) { ImGui::Dummy(ImVec2(0, std::max(0.0f, height - ImGui::GetStyle().ItemSpacing.y))); }

struct BannerButton {
  const char* label;
  float width;
  bool primary;
  std::string_view tooltip;
};

// The strip: the message and the buttons, given rightmost first, 8 points apart. Returns
// which button was clicked (its index), if any; the caller acts once the strip is drawn.
std::optional<std::size_t> banner_strip(const Palette& p, std::string_view message,
                                        std::span<const BannerButton> buttons) {
  float group = 0;
  for (const BannerButton& button : buttons) group += button.width;
  // Needs at least one button, as the unsigned size less one would wrap on an empty span. The
  // donation buttons give 84 + 96 + 8 = 188.
  group += 8.0f * static_cast<float>(buttons.size() - 1);
  std::optional<std::size_t> clicked;
  space(8);
  FrameStyle style;
  style.margin = ImVec2(16, 12);
  style.border_width = 0;
  style.fill = p.accent_weak;
  frame(style, [&] {
    message_row(message, p.on_highlight, group, [&] {
      // Left to right here, so the first one listed ends up rightmost.
      for (std::size_t i = buttons.size(); i-- > 0;) {
        const BannerButton& button = buttons[i];
        const bool pressed = button.primary ? primary_button(p, button.label, button.width)
                                            : secondary_button(p, button.label, button.width);
        hover_tooltip(button.tooltip);
        // The index follows the caller's order, not the drawing order, so 0 is the rightmost
        // button.
        if (pressed) clicked = i;
        if (i > 0) ImGui::SameLine(0, 8);
      }
    });
  });
  return clicked;
}

std::string_view without_scheme(std::string_view address) {
  constexpr std::string_view kScheme = "https://";
  if (address.starts_with(kScheme)) address.remove_prefix(kScheme.size());
  return address;
}

}  // namespace

std::string_view donation_page() { return CORVANE_DONATION_PAGE; }

std::string update_banner_message(std::string_view tag) {
  return fmt::format("\u2B06  Corvane {} is available \u2014 you have v{}.", update::shown_tag(tag),
                     update::kOwnVersion);
}

bool update_banner(const Palette& p, WindowController& controller) {
  const std::optional<update::LatestRelease> release = controller.update_banner();
  if (!release) return false;
  ImGui::PushID("update_banner");
  const BannerButton buttons[] = {
      {"Later", 72, false, "Hide this for three days."},
      {"Skip this version", 130, false, "Don't mention this version again. A later one will still show."},
      {"Download", 100, true,
       "Opens the release page on GitHub in your browser. Run the installer from there \u2014 nothing is installed "
       "automatically."},
  };
  const auto clicked = banner_strip(p, update_banner_message(release->tag), buttons);
  ImGui::PopID();
  // The numbers are positions in the array above: reordering the buttons means changing these
  // tests too.
  if (clicked == 2) (void)open_link(release->url);  // a failure is the opener's to log; the banner stays
  if (clicked == 1) controller.skip_update(release->tag);
  if (clicked == 0) controller.snooze_update_banner(3);
  return true;
}

void donation_banner(const Palette& p, WindowController& controller) {
  if (!controller.donation_prompt_due()) return;
  ImGui::PushID("donation_banner");
  // The button holds only a view of its tooltip, so the formatted string must outlive the strip;
  // being static, it is also built just once.
  static const std::string donate_tooltip = fmt::format(
      "Opens {} in your browser. Any amount, one-off or monthly.", without_scheme(donation_page()));
  const BannerButton buttons[] = {
      {"Not now", 84, false, "Hide this for a week."},
      {"Donate", 96, true, donate_tooltip},
  };
  const auto clicked =
      banner_strip(p, "\u2615  Corvane is free and open source. Donate to support its development.", buttons);
  ImGui::PopID();
  if (clicked == 0) controller.snooze_donation_prompt(7);
  if (clicked == 1) {
    (void)open_link(donation_page());
    controller.snooze_donation_prompt(30);
  }
}

}  // namespace corvane::gui
