// The getting-started guide: a card that walks a new user through the three things needed to
// hear the computer on a speaker. It shows until the user hides it ("Hide this guide"),
// which hides it at once for this run and, through the saved preference, for later runs too;
// the help popup's "Show getting-started again" brings it back.
#pragma once

#include <array>

#include "ui/controller.hpp"
#include "ui/look.hpp"

namespace corvane::gui {

struct GuideStep {
  const char* number;
  const char* title;
  const char* text;
};
// The three steps, in order.
extern const std::array<GuideStep, 3> kGuideSteps;

// Whether the card list shows the guide this frame.
bool guide_shown(bool guide_hidden, bool onboarding_dismissed);

// The card, frame included. "Hide this guide" sets `guide_hidden` and saves the dismissal.
void guide_card(const Palette& palette, WindowController& controller, bool& guide_hidden);

}  // namespace corvane::gui
